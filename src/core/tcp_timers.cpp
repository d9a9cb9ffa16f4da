// TCP timer halves: tcp_fasttmr (every 250 ms: delayed ACKs, deferred FINs,
// refused data) and tcp_slowtmr (every slow tick of 500 ms: retransmission
// time-outs, persist probing, keepalive, polling, closing-state limits).
// tcp_tmr in tcp.cpp calls them. Callbacks made here may change the active
// list: a walk clears tcp_active_pcbs_changed before such a call and starts
// again from the head when it is set afterwards; timer_mark keeps a block
// from being served twice in one round.
#include <algorithm>
#include <array>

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

// RFC 6298 5: on expiry retransmit, back the timer off (not for a SYN,
// whose retries keep the initial 3 s), and RFC 5681 3.1 (equation 4):
// ssthresh = max(FlightSize / 2, 2 SMSS), cwnd = 1 SMSS.
void retransmission_step(tcp_pcb *pcb) {
    if (pcb->rtime >= 0 && pcb->rtime < kMaxRto) pcb->rtime++;
    if (pcb->rtime < pcb->rto) return;
    ORYN_DEBUGF(TCP_RTO_DEBUG, ("tcp_slowtmr: rtime %hd pcb->rto %hd\n", pcb->rtime, pcb->rto));
    const err_t prepared = tcp_rexmit_rto_prepare(pcb);
    if (prepared != ERR_OK && !(pcb->unacked == nullptr && pcb->unsent != nullptr)) return;
    if (pcb->state != SYN_SENT) {
        const int shift = kBackoffShift[std::min<std::size_t>(pcb->nrtx, kBackoffShift.size() - 1)];
        const int base = (pcb->srtt_x8 >> 3) + pcb->rttvar_x4;
        const int calc = base << shift;
        pcb->rto = static_cast<std::int16_t>(std::min<int>(calc, kMaxRto));
    }
    pcb->rtime = 0;
    const tcpwnd_size_t flight = std::min(pcb->cwnd, pcb->snd_wnd);
    pcb->ssthresh = std::max<tcpwnd_size_t>(flight / 2, 2U * pcb->mss);
    pcb->cwnd = pcb->mss;
    ORYN_DEBUGF(TCP_CWND_DEBUG,
                ("tcp_slowtmr: cwnd %u ssthresh %u\n", static_cast<unsigned>(pcb->cwnd),
                 static_cast<unsigned>(pcb->ssthresh)));
    pcb->bytes_acked = 0;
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
    tcp_free(pcb);
    tcp_active_pcbs_changed = 0;
    if (err_fn != nullptr) err_fn(arg, ERR_ABRT);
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
// Unlinked through the link the walk holds (or the index), never by a walk
// of its own: the oldest blocks, the ones that expire, are at the tail.
void expire_time_wait() {
    tcp_pcb **link = &tcp_tw_pcbs;
    while (tcp_pcb *pcb = *link) {
        ORYN_ASSERT("tcp_slowtmr: TIME-WAIT pcb->state == TIME-WAIT", pcb->state == TIME_WAIT);
        if (idle_ticks(pcb) <= kTimeWaitTimeout) {
            link = &pcb->next;
            continue;
        }
        tcp_pcb_purge(pcb);
        if (!tw_index_unlink(pcb)) {
            *link = pcb->next;
            pcb->next = nullptr;
        }
        tcp_free(pcb);
    }
}

} // namespace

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
