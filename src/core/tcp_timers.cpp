// TCP timer halves: tcp_fasttmr (every 250 ms: delayed ACKs, deferred FINs,
// refused data) and tcp_slowtmr (every slow tick of 500 ms: retransmission
// time-outs, persist probing, keepalive, polling, closing-state limits).
// tcp_tmr in tcp.cpp calls them.
#include "core/tcp_priv.hpp"
#include "oryn/tcp.h"

// STAND-IN: the bodies of both halves come with TCP input and timers; until
// then a pass only advances the counters it owns.
extern "C" void tcp_fasttmr(void) {
    oryn::tcp::globals.timer_round++;
}

extern "C" void tcp_slowtmr(void) {
    tcp_ticks++;
    oryn::tcp::globals.timer_round++;
}
