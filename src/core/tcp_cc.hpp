// Congestion control of a TCP connection (RFC 5681, RFC 6582 for peers
// without SACK, RFC 6675 with it): the only code that writes cwnd,
// ssthresh and bytes_acked. Input, output and the timers report events;
// what each event does to the windows is decided here. Read
// ssthresh_after_loss first: the one rule every reduction uses.
#pragma once

#include <cstdint>

#include "oryn/tcp.h"

namespace oryn::tcp::cc {

// A new block: nothing may go before the handshake sets the initial
// window; ssthresh starts "arbitrarily high" (RFC 5681 3.1), at the send
// buffer.
void on_open(tcp_pcb *pcb);
// The handshake completed: the initial window (RFC 5681 3.1, RFC 3390).
void on_established(tcp_pcb *pcb);
// New data acknowledged outside fast recovery: slow start or congestion
// avoidance.
void on_ack(tcp_pcb *pcb, std::uint32_t acked);
// A duplicate ACK beyond the third, without SACK (RFC 5681 3.2 step 4).
void on_dupack(tcp_pcb *pcb);
// Loss found by duplicate ACKs or the SACK scoreboard: fast recovery
// begins (RFC 5681 3.2 steps 2-3; RFC 6675 5 step 4.2 with SACK).
void on_loss(tcp_pcb *pcb);
// An ACK inside fast recovery below the recovery point (RFC 6582 3.2 step 5).
void on_partial_ack(tcp_pcb *pcb, std::uint32_t acked);
// Fast recovery ended: deflate to ssthresh (RFC 5681 3.2 step 6).
void on_recovery_end(tcp_pcb *pcb);
// The retransmission timer expired (RFC 5681 3.1 equation 4, "loss
// window" of one segment). `repeated`: the data had already been resent
// by the timer, and ssthresh is held (RFC 5681 3.1).
void on_rto(tcp_pcb *pcb, bool repeated);

// RFC 5681 3.1 equation 4 (RFC 6675 5 step 4.2 uses the same):
// max(FlightSize / 2, 2 SMSS), FlightSize being the data sent and not yet
// acknowledged.
std::uint32_t ssthresh_after_loss(const tcp_pcb *pcb);
// RFC 3390: min(4 SMSS, max(2 SMSS, 4380 bytes)).
std::uint32_t initial_window(std::uint16_t mss);

} // namespace oryn::tcp::cc
