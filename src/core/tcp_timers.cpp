// TCP timer halves: tcp_fasttmr (every 250 ms: delayed ACKs, deferred FINs,
// refused data) and tcp_slowtmr (every slow tick of 500 ms: retransmission
// time-outs, persist probing, keepalive, polling, closing-state limits).
// tcp_tmr in tcp.cpp calls them. Callbacks made here may change the active
// list: a walk clears tcp_active_pcbs_changed before such a call and starts
// again from the head when it is set afterwards; timer_mark keeps a block
// from being served twice in one round.
#include <algorithm>
#include <array>

#include "core/tcp_cc.hpp"
#include "core/tcp_priv.hpp"
#include "core/tcp_tw_index.hpp"
#include "oryn/ip.h"
#include "oryn/pbuf.h"
#include "oryn/tcp.h"

namespace {

using namespace oryn;
using namespace oryn::tcp;

// Persist slot lengths in slow ticks (RFC 9293 3.8.6.1: probe with
// exponential back-off), slots 1..7.
constexpr std::array<std::uint8_t, 7> kPersistSlots = {3, 6, 12, 24, 48, 96, 120};
// RFC 6298 5.5: back off the timer on each retransmission, by nrtx.
constexpr std::array<std::uint8_t, 13> kBackoffShift = {1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7};

std::uint32_t idle_ticks(const tcp_pcb *pcb) {
    return tcp_ticks - pcb->tmr;
}

bool marked_this_round(const tcp_pcb *pcb) {
    return pcb->timer_mark == globals.timer_round;
}

struct Removal {
    bool remove = false;
    bool reset = false;
};

// A zero-window probe, or with a window that opened a little, the part of
// the first unsent segment that fits (RFC 9293 3.8.6.1).
void persist_step(tcp_pcb *pcb, Removal &r) {
    if (pcb->persist_probe >= kMaxRtx) {
        r.remove = true;
        return;
    }
    const std::uint8_t slot = kPersistSlots[pcb->persist_backoff - 1U];
    if (pcb->persist_ticks < slot) pcb->persist_ticks++;
    if (pcb->persist_ticks < slot) return;
    bool next_slot = false;
    if (pcb->snd_wnd == 0) {
        next_slot = tcp_zero_window_probe(pcb) == ERR_OK;
    } else {
        // The window is below one segment here; never split above the MSS.
        const auto split = static_cast<std::uint16_t>(
            std::min<std::uint32_t>(pcb->snd_wnd, std::max<std::uint16_t>(pcb->mss, 1)));
        next_slot = tcp_split_unsent_seg(pcb, split) != ERR_OK || tcp_output(pcb) != ERR_OK;
    }
    if (next_slot) {
        pcb->persist_ticks = 0;
        if (pcb->persist_backoff < kPersistSlots.size()) pcb->persist_backoff++;
    }
}

// The timer counts whole slow ticks from a send inside one: with the
// RFC 6298 timer it expires only once the RTO has surely passed (the
// tick after rtime reaches it), never early.
bool rto_expired(const tcp_pcb *pcb) {
    if constexpr (kRfc6298Timer) return pcb->rtime > pcb->rto;
    return pcb->rtime >= pcb->rto;
}

// RFC 6298 5.5: back the timer off. RFC 6298 doubles the RTO in force, a
// SYN's too; the suites' timer shifts the computed value by a table and
// keeps a SYN's retries at the initial value.
void back_off(tcp_pcb *pcb) {
    if constexpr (kRfc6298Timer) {
        pcb->rto = static_cast<std::int16_t>(std::min<int>(2 * pcb->rto, kMaxRto));
        return;
    }
    if (pcb->state == SYN_SENT) return;
    const int shift = kBackoffShift[std::min<std::size_t>(pcb->nrtx, kBackoffShift.size() - 1)];
    const int base = (pcb->srtt_x8 >> 3) + pcb->rttvar_x4;
    pcb->rto = static_cast<std::int16_t>(std::min<int>(base << shift, kMaxRto));
}

// RFC 6298 5: on expiry retransmit and back the timer off; the congestion
// window drops to one segment (tcp_cc).
void retransmission_step(tcp_pcb *pcb) {
    if (pcb->rtime >= 0 && pcb->rtime < kMaxRto) pcb->rtime++;
    if (!rto_expired(pcb)) return;
    ORYN_DEBUGF(TCP_RTO_DEBUG, ("tcp_slowtmr: rtime %hd pcb->rto %hd\n", pcb->rtime, pcb->rto));
    // RFC 5681 3.1: a second timeout of data the timer already resent
    // leaves ssthresh as the first one set it.
    const bool repeated = tcp_is_flag_set(pcb, TF_RTO_RECOVERY) && pcb->nrtx > 0;
    const err_t prepared = tcp_rexmit_rto_prepare(pcb);
    if (prepared != ERR_OK && !(pcb->unacked == nullptr && pcb->unsent != nullptr)) return;
    back_off(pcb);
    pcb->rtime = 0;
    cc::on_rto(pcb, repeated);
    tcp_rexmit_rto_commit(pcb);
}

#if ORYN_DEBUG_MESSAGES
void print_remote(const char *prefix, const tcp_pcb *pcb) {
    char buf[IPADDR_STRLEN_MAX];
    ORYN_DEBUGF(TCP_DEBUG, ("%s%s\n", prefix,
                            ipaddr_ntoa_r(&pcb->remote_ip, buf, IPADDR_STRLEN_MAX) ? buf : "?"));
}
#endif

// RFC 1122 4.2.3.6: probe an idle connection, give up after the count.
void keepalive_step(tcp_pcb *pcb, Removal &r) {
    if (!ip_get_option(pcb, PCB_OPT_KEEPALIVE) ||
        (pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT)) {
        return;
    }
    const std::uint32_t idle = idle_ticks(pcb);
    if (idle > (pcb->keep_idle_ms + kKeepCnt * kKeepIntvlMs) / TCP_SLOW_INTERVAL) {
#if ORYN_DEBUG_MESSAGES
        print_remote("tcp_slowtmr: KEEPALIVE timeout. Aborting connection to ", pcb);
#endif
        r.remove = true;
        r.reset = true;
    } else if (idle > (pcb->keep_idle_ms + pcb->keep_cnt_sent * kKeepIntvlMs) / TCP_SLOW_INTERVAL) {
        if (tcp_keepalive(pcb) == ERR_OK) pcb->keep_cnt_sent++;
    }
}

Removal decide(tcp_pcb *pcb) {
    Removal r;
    if (pcb->state == SYN_SENT && pcb->nrtx >= kSynMaxRtx) {
        ORYN_DEBUGF(TCP_DEBUG, ("tcp_slowtmr: max SYN retries reached\n"));
        r.remove = true;
    } else if (pcb->nrtx >= kMaxRtx) {
        ORYN_DEBUGF(TCP_DEBUG, ("tcp_slowtmr: max DATA retries reached\n"));
        r.remove = true;
    } else if (pcb->persist_backoff > 0) {
        persist_step(pcb, r);
    } else {
        retransmission_step(pcb);
    }
    if (pcb->state == FIN_WAIT_2 && tcp_is_flag_set(pcb, TF_RXCLOSED) &&
        idle_ticks(pcb) > kFinWait2Timeout) {
        ORYN_DEBUGF(TCP_DEBUG, ("tcp_slowtmr: removing pcb stuck in FIN-WAIT-2\n"));
        r.remove = true;
    }
    if (!r.remove) keepalive_step(pcb, r);
    if (pcb->ooseq != nullptr && idle_ticks(pcb) >= 6U * static_cast<std::uint32_t>(pcb->rto)) {
        ORYN_DEBUGF(TCP_CWND_DEBUG, ("tcp_slowtmr: dropping OOSEQ queued data\n"));
        tcp_free_ooseq(pcb);
    }
    if (pcb->state == SYN_RCVD && idle_ticks(pcb) > kSynRcvdTimeout) {
        ORYN_DEBUGF(TCP_DEBUG, ("tcp_slowtmr: removing pcb stuck in SYN-RCVD\n"));
        r.remove = true;
    } else if (pcb->state == LAST_ACK && idle_ticks(pcb) > kLastAckTimeout) {
        ORYN_DEBUGF(TCP_DEBUG, ("tcp_slowtmr: removing pcb stuck in LAST-ACK\n"));
        r.remove = true;
    }
    return r;
}

// Frees a block the slow timer gave up on and tells the application.
// True: the callback changed the active list.
bool remove_active(tcp_pcb *pcb, bool reset) {
    const tcp_err_fn err_fn = pcb->err_fn;
    void *arg = pcb->cb_arg;
    tcp_pcb_purge(pcb);
    tcp_rmv_active(pcb);
    if (reset) {
        tcp_rst(pcb, pcb->snd_nxt, pcb->rcv_nxt, &pcb->local_ip, &pcb->remote_ip, pcb->lport,
                pcb->rport);
    }
    // A connection that dies after ICMP errors about it reports the last
    // one (RFC 1122 4.2.3.9: soft errors), else the abort.
    const err_t why = pcb->soft_err != ERR_OK ? pcb->soft_err : err_t{ERR_ABRT};
    tcp_free(pcb);
    tcp_active_pcbs_changed = 0;
    if (err_fn != nullptr) err_fn(arg, why);
    return tcp_active_pcbs_changed != 0;
}

// True: the callback changed the active list.
bool poll_step(tcp_pcb *pcb) {
    pcb->poll_ticks++;
    if (pcb->poll_ticks < pcb->poll_period) return false;
    pcb->poll_ticks = 0;
    ORYN_DEBUGF(TCP_DEBUG, ("tcp_slowtmr: polling application\n"));
    tcp_active_pcbs_changed = 0;
    err_t err = ERR_OK;
    if (pcb->poll_fn != nullptr) err = pcb->poll_fn(pcb->cb_arg, pcb);
    if (tcp_active_pcbs_changed) return true;
    if (err == ERR_OK) tcp_output(pcb);
    return false;
}

// One pass over the active list; false when it must start again.
bool slow_pass() {
    tcp_pcb *pcb = tcp_active_pcbs;
    while (pcb != nullptr) {
        ORYN_ASSERT("tcp_slowtmr: active pcb->state != CLOSED", pcb->state != CLOSED);
        ORYN_ASSERT("tcp_slowtmr: active pcb->state != LISTEN", pcb->state != LISTEN);
        ORYN_ASSERT("tcp_slowtmr: active pcb->state != TIME-WAIT", pcb->state != TIME_WAIT);
        if (marked_this_round(pcb)) {
            pcb = pcb->next;
            continue;
        }
        pcb->timer_mark = globals.timer_round;
        const Removal r = decide(pcb);
        tcp_pcb *next = pcb->next;
        if (r.remove) {
            if (remove_active(pcb, r.reset)) return false;
        } else if (poll_step(pcb)) {
            return false;
        }
        pcb = next;
    }
    return true;
}

// RFC 9293 3.6.1: TIME-WAIT lasts 2 MSL; the block goes without a word.
// With the index the list is in age order: freed from the oldest end up to
// the first block not yet expired. Without it, a walk that unlinks through
// the link it holds.
void expire_time_wait() {
    if (tw_index_built()) {
        while (tcp_pcb *pcb = tw_oldest()) {
            if (idle_ticks(pcb) <= kTimeWaitTimeout) return;
            tw_unlink(pcb);
            tcp_free(pcb);
        }
        return;
    }
    tcp_pcb **link = &tcp_tw_pcbs;
    while (tcp_pcb *pcb = *link) {
        ORYN_ASSERT("tcp_slowtmr: TIME-WAIT pcb->state == TIME-WAIT", pcb->state == TIME_WAIT);
        if (idle_ticks(pcb) <= kTimeWaitTimeout) {
            link = &pcb->next;
            continue;
        }
        tcp_pcb_purge(pcb);
        tw_unlink(pcb, link);
        tcp_free(pcb);
    }
}

} // namespace

namespace oryn::tcp {

// Jacobson's fixed point (srtt scaled by 8, rttvar by 4): SRTT += (R -
// SRTT) / 8, RTTVAR += (|R - SRTT| - RTTVAR) / 4 (RFC 6298 2.3).
void tcp_rtt_sample(tcp_pcb *pcb, std::uint32_t ticks) {
    const bool first = !tcp_is_flag_set(pcb, TF_RTT_SAMPLED);
    tcp_set_flags(pcb, TF_RTT_SAMPLED);
    const auto r = static_cast<std::int16_t>(std::min<std::uint32_t>(ticks, 0x0FFF));
    ORYN_DEBUGF(TCP_RTO_DEBUG,
                ("tcp_receive: experienced rtt %hu ticks (%hu msec).\n",
                 static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(r * TCP_SLOW_INTERVAL)));
    if (kRfc6298Timer && first) {
        // RFC 6298 2.2: SRTT = R, RTTVAR = R / 2.
        pcb->srtt_x8 = static_cast<std::int16_t>(r << 3);
        pcb->rttvar_x4 = static_cast<std::int16_t>(r << 1);
    } else {
        auto m = static_cast<std::int16_t>(r - (pcb->srtt_x8 >> 3));
        pcb->srtt_x8 = static_cast<std::int16_t>(pcb->srtt_x8 + m);
        if (m < 0) m = static_cast<std::int16_t>(-m);
        m = static_cast<std::int16_t>(m - (pcb->rttvar_x4 >> 2));
        pcb->rttvar_x4 = static_cast<std::int16_t>(pcb->rttvar_x4 + m);
    }
    pcb->rto = tcp_rto_computed(pcb);
    ORYN_DEBUGF(TCP_RTO_DEBUG,
                ("tcp_receive: RTO %hu (%hu milliseconds)\n", static_cast<std::uint16_t>(pcb->rto),
                 static_cast<std::uint16_t>(pcb->rto * TCP_SLOW_INTERVAL)));
}

// RFC 6298 5.7: a SYN (or SYN+ACK) that timed out leaves no sample (Karn),
// and the 1 s initial RTO has just proved too short for this path; data
// starts with 3 s, kept by the estimator (RTTVAR) until the first sample.
void tcp_rto_after_handshake(tcp_pcb *pcb) {
    constexpr std::int16_t kSynFallbackRto = 6; // slow ticks: 3 s
    if constexpr (kRfc6298Timer) {
        if (pcb->nrtx == 0 || tcp_is_flag_set(pcb, TF_RTT_SAMPLED)) return;
        pcb->rttvar_x4 = kSynFallbackRto;
        pcb->rto = kSynFallbackRto;
    }
}

// RTO = SRTT + max(G, 4 RTTVAR) with G one tick, at least 1 s (RFC 6298
// 2.3, 2.4); the suites' timer takes SRTT + 4 RTTVAR as it stands.
std::int16_t tcp_rto_computed(const tcp_pcb *pcb) {
    int rto = pcb->srtt_x8 >> 3;
    if constexpr (kRfc6298Timer) {
        rto += std::max<int>(1, pcb->rttvar_x4);
        rto = std::max<int>(rto, kMinRto);
    } else {
        rto += pcb->rttvar_x4;
    }
    return static_cast<std::int16_t>(std::min<int>(rto, kMaxRto));
}

} // namespace oryn::tcp

extern "C" void tcp_fasttmr(void) {
    ++globals.timer_round;
    tcp_pcb *pcb = tcp_active_pcbs;
    while (pcb != nullptr) {
        if (marked_this_round(pcb)) {
            pcb = pcb->next;
            continue;
        }
        pcb->timer_mark = globals.timer_round;
        if (tcp_is_flag_set(pcb, TF_ACK_PENDING)) {
            // RFC 1122 4.2.3.2: a delayed ACK waits at most this long.
            ORYN_DEBUGF(TCP_DEBUG, ("tcp_fasttmr: delayed ACK\n"));
            tcp_set_flags(pcb, TF_ACK_FORCE);
            tcp_output(pcb);
            tcp_clear_flags(pcb, TF_ACK_PENDING | TF_ACK_FORCE);
        }
        if (tcp_is_flag_set(pcb, TF_CLOSE_DEFERRED)) {
            ORYN_DEBUGF(TCP_DEBUG, ("tcp_fasttmr: pending FIN\n"));
            tcp_clear_flags(pcb, TF_CLOSE_DEFERRED);
            tcp_close_send_fin(pcb);
        }
        tcp_pcb *next = pcb->next;
        if (pcb->refused_data != nullptr) {
            tcp_active_pcbs_changed = 0;
            tcp_process_refused_data(pcb);
            if (tcp_active_pcbs_changed) {
                pcb = tcp_active_pcbs; // blocks served this round are skipped
                continue;
            }
        }
        pcb = next;
    }
}

extern "C" void tcp_slowtmr(void) {
    ++tcp_ticks;
    ++globals.timer_round;
    while (!slow_pass()) {
    }
    expire_time_wait();
}
