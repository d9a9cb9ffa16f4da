// Congestion control: the events of tcp_cc.hpp and the windows they set.
// Every write of cwnd, ssthresh and bytes_acked is in this file.
#include "core/tcp_cc.hpp"

#include <algorithm>

#include "core/tcp_priv.hpp"
#include "oryn/debug.h"

namespace oryn::tcp::cc {

namespace {

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t s = a + b;
    return s < a ? 0xFFFFFFFFU : s;
}

void set_cwnd(tcp_pcb *pcb, std::uint32_t cwnd, [[maybe_unused]] const char *why) {
    pcb->cwnd = cwnd;
    ORYN_DEBUGF(TCP_CWND_DEBUG,
                ("tcp_cc: %s: cwnd %u ssthresh %u\n", why, static_cast<unsigned>(pcb->cwnd),
                 static_cast<unsigned>(pcb->ssthresh)));
}

} // namespace

std::uint32_t ssthresh_after_loss(const tcp_pcb *pcb) {
    const std::uint32_t flight = pcb->snd_nxt - pcb->lastack;
    return std::max<std::uint32_t>(flight / 2, 2U * pcb->mss);
}

std::uint32_t initial_window(std::uint16_t mss) {
    const std::uint32_t m = mss;
    return std::min<std::uint32_t>(4 * m, std::max<std::uint32_t>(2 * m, 4380));
}

void on_open(tcp_pcb *pcb) {
    pcb->ssthresh = kSndBuf;
    pcb->bytes_acked = 0;
    set_cwnd(pcb, 1, "open");
}

void on_established(tcp_pcb *pcb) {
    pcb->bytes_acked = 0;
    set_cwnd(pcb, initial_window(pcb->mss), "established");
}

// RFC 5681 3.1: slow start grows cwnd by at most 2 SMSS per ACK (1 SMSS
// while a timeout retransmission is in progress, in the spirit of RFC 5681
// 3.1 and RFC 6582); congestion avoidance by one SMSS per cwnd bytes
// acknowledged (appropriate byte counting, RFC 3465).
void on_ack(tcp_pcb *pcb, std::uint32_t acked) {
    if (pcb->state < ESTABLISHED) return;
    if (pcb->cwnd < pcb->ssthresh) {
        const std::uint32_t k = tcp_is_flag_set(pcb, TF_RTO_RECOVERY) ? 1 : 2;
        set_cwnd(pcb, sat_add(pcb->cwnd, std::min<std::uint32_t>(acked, k * pcb->mss)),
                 "slow start");
        return;
    }
    pcb->bytes_acked = sat_add(pcb->bytes_acked, acked);
    if (pcb->bytes_acked >= pcb->cwnd) {
        pcb->bytes_acked -= pcb->cwnd;
        set_cwnd(pcb, sat_add(pcb->cwnd, pcb->mss), "congestion avoidance");
    }
}

void on_dupack(tcp_pcb *pcb) {
    set_cwnd(pcb, sat_add(pcb->cwnd, pcb->mss), "dupack");
}

// Without SACK the window is inflated by the three segments the duplicate
// ACKs say have left the network (RFC 5681 3.2 step 3); with SACK the pipe
// counts them and cwnd is ssthresh (RFC 6675 5 step 4.2).
void on_loss(tcp_pcb *pcb) {
    pcb->ssthresh = ssthresh_after_loss(pcb);
    pcb->bytes_acked = 0;
    const bool sack = tcp_is_flag_set(pcb, TF_SACK_OK);
    set_cwnd(pcb, sack ? pcb->ssthresh : pcb->ssthresh + 3U * pcb->mss, "loss");
}

// RFC 6582 3.2 step 5: deflate by what was acknowledged, add back one
// SMSS. SACK recovery keeps cwnd at ssthresh and paces by the pipe.
void on_partial_ack(tcp_pcb *pcb, std::uint32_t acked) {
    if (tcp_is_flag_set(pcb, TF_SACK_OK)) return;
    set_cwnd(pcb, pcb->cwnd > acked ? pcb->cwnd - acked + pcb->mss : pcb->mss, "partial ack");
}

void on_recovery_end(tcp_pcb *pcb) {
    pcb->bytes_acked = 0;
    set_cwnd(pcb, pcb->ssthresh, "recovered");
}

void on_rto(tcp_pcb *pcb, bool repeated) {
    if (!repeated) pcb->ssthresh = ssthresh_after_loss(pcb);
    pcb->bytes_acked = 0;
    set_cwnd(pcb, pcb->mss, "timeout");
}

} // namespace oryn::tcp::cc
