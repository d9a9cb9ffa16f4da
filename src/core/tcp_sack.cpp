// The sender's SACK scoreboard (RFC 6675): which segments on unacked the
// peer reported holding, which of the others are lost, and how much data is
// in flight while recovery resends them. Input calls it with the blocks of
// each acknowledgement (tcp_in.cpp, process_ack); output paces recovery by
// tcp_sack_pipe (tcp_out.cpp). Read tcp_sack_mark, then
// tcp_sack_requeue_lost.
#include <algorithm>

#include "core/tcp_priv.hpp"
#include "oryn/stats.h"
#include "oryn/timeouts.h"

namespace oryn::tcp {

namespace {

bool sacked(const tcp_seg *seg) {
    return (seg->flags & TF_SEG_SACKED) != 0;
}

// RFC 2018 4 and RFC 6675 5: only a block inside what was sent and not yet
// acknowledged says anything (a D-SACK below lastack, RFC 2883, does not).
bool block_valid(const tcp_pcb *pcb, const tcpw::SackEdges &b) {
    return seq_lt(b.left, b.right) && seq_lt(pcb->lastack, b.left) &&
           seq_leq(b.right, pcb->snd_nxt);
}

// Keeps the kDupThresh latest transmission stamps, latest first.
void keep_latest(std::uint32_t (&latest)[kDupThresh], std::size_t &count, std::uint32_t stamp) {
    std::size_t i = count < kDupThresh ? count++ : kDupThresh;
    for (; i > 0 && seq_gt(stamp, latest[i - 1]); i--)
        if (i < kDupThresh) latest[i] = latest[i - 1];
    if (i < kDupThresh) latest[i] = stamp;
}

// Takes *link off unacked and queues it for retransmission.
bool requeue_at(tcp_pcb *pcb, tcp_seg **link) {
    tcp_seg *seg = *link;
    if (tcp_seg_busy(seg)) return false; // the next acknowledgement tries again
    *link = seg->next;
    seg->flags |= TF_SEG_RETRANSMITTED;
    tcp_unsent_insert(pcb, seg);
    pcb->rttest = 0; // Karn's rule: no sample while retransmitted data is out
    MIB2_STATS_INC(tcpretranssegs);
    return true;
}

// Only a synchronized connection: a SYN+ACK is never probed (a flood of
// forged SYNs must not draw more answers than the timeout sends).
bool wants_probe(const tcp_pcb *pcb) {
    return pcb->state >= ESTABLISHED && tcp_is_flag_set(pcb, TF_SACK_OK) &&
           pcb->unacked != nullptr && pcb->persist_backoff == 0;
}

// The last segment sent, once more (RFC 8985 7.3). Not new data: a
// duplicate draws the peer's ACK at once (RFC 5681 4.2, RFC 2883), where a
// new segment alone may wait for the peer's delayed ACK.
void send_probe(tcp_pcb *pcb) {
    tcp_seg *last = pcb->unacked;
    while (last->next != nullptr)
        last = last->next;
    if (tcp_seg_busy(last)) return;
    if (netif *nif = tcp_pick_netif(pcb); nif != nullptr) {
        const bool timing = pcb->rttest != 0;
        MIB2_STATS_INC(tcpretranssegs);
        (void)tcp_output_segment(last, pcb, nif);
        if (!timing) pcb->rttest = 0; // Karn's rule: a copy is not timed
    }
}

// Every pass counts, in persist_probe, the passes without a segment from
// the peer (tcp_process clears it; the persist timer, which owns it
// otherwise, runs only with nothing in flight). The first probe goes once
// the quiet passes cover twice the smoothed round trip (RFC 8985 7.2's
// PTO), at least two of them, the next ones after twice, four times ...
// that, so a path with a long round trip sees no needless copies.
std::uint32_t probe_after_passes(const tcp_pcb *pcb) {
    const std::uint32_t pto_ms = 2U * (pcb->srtt_ms_x8 >> 3U);
    return std::max<std::uint32_t>(2, pto_ms / kProbeIntervalMs + 1);
}

bool probe_due(std::uint32_t quiet, std::uint32_t first) {
    if (quiet < first || quiet % first != 0) return false;
    const std::uint32_t k = quiet / first;
    return (k & (k - 1)) == 0;
}

void probe_timer(void *) {
    globals.probe_armed = false;
    bool again = false;
    for (tcp_pcb *pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (!wants_probe(pcb)) continue;
        again = true;
        if (pcb->persist_probe == 0xFF) continue; // long quiet: the timeout's turn
        pcb->persist_probe++;
        if (!probe_due(pcb->persist_probe, probe_after_passes(pcb))) continue;
        ORYN_DEBUGF(TCP_RTO_DEBUG,
                    ("tcp_probe: no ACK since %u\n", static_cast<unsigned>(pcb->lastack)));
        send_probe(pcb); // sends directly: no callback, the list stays as it is
    }
    if (again && !globals.probe_armed) {
        globals.probe_armed = true;
        sys_timeout(kProbeIntervalMs, probe_timer, nullptr);
    }
}

} // namespace

void tcp_probe_arm(const tcp_pcb *pcb) {
    if (globals.probe_armed || !wants_probe(pcb)) return;
    globals.probe_armed = true;
    sys_timeout(kProbeIntervalMs, probe_timer, nullptr);
}

bool tcp_sack_mark(tcp_pcb *pcb, const tcpw::SackEdges *blocks, std::size_t n) {
    bool newly = false;
    for (std::size_t i = 0; i < n; i++) {
        if (!block_valid(pcb, blocks[i])) continue;
        for (tcp_seg *seg = pcb->unacked; seg != nullptr; seg = seg->next) {
            const std::uint32_t start = seg_seqno(seg);
            if (!seq_lt(start, blocks[i].right)) break; // unacked is in sequence order
            if (sacked(seg) || seg->len == 0) continue;
            if (seq_leq(blocks[i].left, start) && seq_leq(start + seg->len, blocks[i].right)) {
                seg->flags |= TF_SEG_SACKED;
                newly = true;
            }
        }
    }
    return newly;
}

bool tcp_sack_requeue(tcp_pcb *pcb, tcp_seg *seg) {
    tcp_seg **link = &pcb->unacked;
    while (*link != nullptr && *link != seg)
        link = &(*link)->next;
    return *link != nullptr && requeue_at(pcb, link);
}

// IsLost with DupThresh counted in segments sent after the one in question:
// the third latest transmission among the SACKed segments decides, so a
// segment sent before it is lost whether it was an original or already a
// retransmission.
std::size_t tcp_sack_requeue_lost(tcp_pcb *pcb) {
    std::uint32_t latest[kDupThresh] = {};
    std::size_t count = 0;
    for (const tcp_seg *seg = pcb->unacked; seg != nullptr; seg = seg->next)
        if (sacked(seg)) keep_latest(latest, count, seg->tx_stamp);
    if (count < kDupThresh) return 0;
    const std::uint32_t third = latest[kDupThresh - 1];
    std::size_t moved = 0;
    tcp_seg **link = &pcb->unacked;
    while (*link != nullptr) {
        if (!sacked(*link) && seq_lt((*link)->tx_stamp, third) && requeue_at(pcb, link)) {
            moved++; // *link is now the following segment
        } else {
            link = &(*link)->next;
        }
    }
    return moved;
}

void tcp_sack_forget(tcp_pcb *pcb) {
    constexpr auto marks = static_cast<std::uint8_t>(TF_SEG_SACKED | TF_SEG_RETRANSMITTED);
    for (tcp_seg *q : {pcb->unacked, pcb->unsent})
        for (tcp_seg *seg = q; seg != nullptr; seg = seg->next)
            seg->flags &= static_cast<std::uint8_t>(~marks);
}

std::uint32_t tcp_sack_pipe(const tcp_pcb *pcb) {
    std::uint32_t pipe = 0;
    for (const tcp_seg *seg = pcb->unacked; seg != nullptr; seg = seg->next)
        if (!sacked(seg)) pipe += seg->len;
    return pipe;
}

} // namespace oryn::tcp
