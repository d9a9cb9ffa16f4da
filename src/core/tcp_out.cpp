// TCP output: tcp_write cuts application data into segments on the unsent
// queue (copied or referenced, filling the spare room of the last one),
// tcp_enqueue_flags queues SYN and FIN, and tcp_output sends what the send
// and congestion windows admit. Deciding what may go (windows, Nagle) is
// tcp_output; building a segment on the wire is tcp_output_segment. The
// second half of the file sends the segments that are not queued (empty
// ACK, RST, keepalive and zero-window probes) and retransmits.
#include <algorithm>
#include <cstring>

#include "core/tcp_cc.hpp"
#include "core/tcp_priv.hpp"
#include "oryn/inet_chksum.h"
#include "oryn/ip4.h"
#include "oryn/mem.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/sys.h"
#include "oryn/tcp.h"

using namespace oryn::tcp;
using oryn::seq_diff;
using oryn::seq_lt;
namespace tcpw = oryn::tcpw;

namespace {

// Adds the carries above bit 15 back into the low half, as the ones' complement checksum needs.
// Two passes are enough for any 32-bit input: 0x0001FFFF becomes 0x00010000 after the first and
// 0x0001 after the second, so stopping after one pass could lose a carry in the cast.
[[maybe_unused]] std::uint16_t fold(std::uint32_t acc) {
    acc = (acc >> 16) + (acc & 0xFFFFU);
    acc = (acc >> 16) + (acc & 0xFFFFU);
    return static_cast<std::uint16_t>(acc);
}

// Walks to the end of a queue and returns null for an empty one. tcp_output relies on that when
// nothing is in flight yet.
tcp_seg *last_of(tcp_seg *seg) {
    while (seg != nullptr && seg->next != nullptr)
        seg = seg->next;
    return seg;
}

// Unlike last_of, this needs a non-null chain, since the first next is read without a test.
pbuf *last_pbuf(pbuf *p) {
    while (p->next != nullptr)
        p = p->next;
    return p;
}

// Turns the announced window into the 16-bit header field. With rcv_ann_wnd 100000 and rcv_wscale
// 2 the scaled form gives 25000, while the unscaled form is capped at 65535. The cap comes before
// the cast because a plain cast would drop the high bits and announce a much smaller window.
std::uint16_t scaled_window(const tcp_pcb *pcb, bool unscaled) {
    const tcpwnd_size_t w = unscaled ? pcb->rcv_ann_wnd : pcb->rcv_ann_wnd >> pcb->rcv_wscale;
    return w > 0xFFFFU ? 0xFFFFU : static_cast<std::uint16_t>(w);
}

// Copies application data into a segment buffer. The self-check
// configuration sums the data while copying (checksum_copy) and keeps the
// sum in the segment (add_data_sum), so output sums only the header.
std::uint16_t copy_data(void *dst, const void *src, std::uint16_t len) {
#if ORYN_CHECKSUM_ON_COPY
    return checksum_copy(dst, src, len);
#else
    std::memcpy(dst, src, len);
    // This zero is a placeholder and not the sum of the data. It must not reach a segment's
    // checksum, which is why the summing code is tied to the same build option.
    return 0;
#endif
}

// Adds the sum of bytes that start `data_offset` bytes into the segment's
// data; an odd offset swaps the bytes of their sum (RFC 1071 2(B)).
void add_data_sum(tcp_seg *seg, std::uint16_t sum, std::uint32_t data_offset) {
#if ORYN_CHECKSUM_ON_COPY
    // A byte at an odd offset falls in the other half of its 16-bit word. A piece with sum 0x1234
    // that starts at offset 3 therefore counts as 0x3412 within the whole segment.
    if (data_offset & 1U) sum = static_cast<std::uint16_t>((sum << 8) | (sum >> 8));
    seg->chksum = fold(std::uint32_t{seg->chksum} + sum);
#else
    (void)seg;
    (void)sum;
    (void)data_offset;
#endif
}

// Nagle's algorithm (RFC 896, RFC 9293 3.7.4): with data in flight, a
// lone small segment of new data waits for an acknowledgement unless the
// queue is full, memory ran out or our FIN is queued. Data sent before
// (the tail of a retransmission cut to a smaller MSS) never waits.
bool nagle_holds(const tcp_pcb *pcb, const tcp_seg *seg) {
    if (pcb->unacked == nullptr || seq_lt(seg_seqno(seg), pcb->snd_nxt)) return false;
    if (pcb->flags & (TF_NAGLE_OFF | TF_FAST_RECOVERY)) return false;
    if (seg->next != nullptr || seg->len + seg_options_len(seg->flags) >= pcb->mss) return false;
    if (tcp_sndbuf(pcb) == 0 || pcb->snd_queuelen >= kSndQueueLen) return false;
    return (pcb->flags & (TF_MEM_ERROR | TF_FIN_QUEUED)) == 0;
}

// RFC 9293 3.8.6.2.1 (sender's window): the segment ends inside
// min(snd_wnd, cwnd) counted from the oldest unacknowledged byte.
bool fits_window(const tcp_pcb *pcb, const tcp_seg *seg, std::uint32_t wnd) {
    return seq_diff(seg_seqno(seg), pcb->lastack) + seg->len <= wnd;
}

// min(snd_wnd, cwnd). With SACK agreed, Limited Transmit (RFC 3042): the
// first and second duplicate ACK each let one more new segment go beyond
// cwnd, so a loss with few segments behind it still draws enough ACKs to
// be found.
std::uint32_t send_window(const tcp_pcb *pcb) {
    // The sum is held in 64 bits so that adding the allowance to a large cwnd cannot wrap. With
    // cwnd 4000, mss 1000 and one duplicate ACK the result is 5000, unless snd_wnd is smaller. The
    // peer's window is never exceeded by the allowance.
    std::uint64_t cwnd = pcb->cwnd;
    if (tcp_is_flag_set(pcb, TF_SACK_OK) &&
        !tcp_is_flag_set(pcb, TF_FAST_RECOVERY | TF_RTO_RECOVERY) && pcb->dupacks < kDupThresh) {
        cwnd += std::uint64_t{pcb->dupacks} * pcb->mss;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(pcb->snd_wnd, cwnd));
}

// Whether `seg` may go now. In SACK recovery (RFC 6675 5, steps 4.3 and
// C): the segment at lastack goes at once, any other while the data in
// flight (`pipe`) leaves room for it in cwnd, new data also inside the
// peer's window.
bool may_send(const tcp_pcb *pcb, const tcp_seg *seg, std::uint32_t wnd, std::uint32_t pipe) {
    // Outside SACK recovery `pipe` plays no part and callers pass 0 for it at first; wnd already
    // combines both windows.
    if (!tcp_sack_recovery(pcb)) return fits_window(pcb, seg, wnd);
    // The hole at lastack blocks all cumulative progress, so it goes out even when the pipe is
    // full.
    if (seg_seqno(seg) == pcb->lastack) return true;
    if (pipe + seg->len > pcb->cwnd) return false;
    // Sequence numbers below snd_nxt were sent before and so were already admitted by the peer's
    // window. New data is tested against snd_wnd instead of wnd, because cwnd has just been
    // applied through the pipe.
    return seq_lt(seg_seqno(seg), pcb->snd_nxt) || fits_window(pcb, seg, pcb->snd_wnd);
}

// Puts a segment on unacked in sequence order; `tail` is the last one.
void queue_unacked(tcp_pcb *pcb, tcp_seg *seg, tcp_seg *&tail) {
    // The segment comes straight from the unsent queue and its next still points into that queue,
    // so the link is cut before it joins unacked.
    seg->next = nullptr;
    if (pcb->unacked == nullptr) {
        pcb->unacked = tail = seg;
    } else if (seq_lt(seg_seqno(seg), seg_seqno(tail))) {
        // A retransmitted segment older than the tail.
        tcp_seg **cur = &pcb->unacked;
        // The segment is older than the tail, so the walk stops at the tail at the latest and
        // `tail` stays valid without an update. With 1000 and 3000 on the queue, 2000 goes between
        // them.
        while (*cur != nullptr && seq_lt(seg_seqno(*cur), seg_seqno(seg)))
            cur = &(*cur)->next;
        seg->next = *cur;
        *cur = seg;
    } else {
        // In-order segments take this constant-time path. `tail` is a reference to the caller's
        // variable, so a run of sends in tcp_output does not walk the queue for each one.
        tail->next = seg;
        tail = seg;
    }
}

err_t ip_send(pbuf *p, const ip_addr_t *src, const ip_addr_t *dst, std::uint8_t ttl,
              std::uint8_t tos, netif *nif) {
    if (IP_IS_V6(dst)) return ERR_ROUTE; // IPv6 output comes with the IPv6 layer
    return ip4_output_if(p, ip_2_ip4(src), ip_2_ip4(dst), ttl, tos, IP_PROTO_TCP, nif);
}

} // namespace

namespace oryn::tcp {

// ---- the options a segment carries ------------------------------------------------------

// RFC 7323 3.2: TSecr echoes TS.Recent; a SYN not answering one echoes 0.
tcpw::SentOptions seg_options(const tcp_pcb *pcb, std::uint8_t segflags, std::uint16_t mss) {
    tcpw::SentOptions o;
    if (segflags & SEG_OPT_MSS) o.mss = mss;
    if (segflags & SEG_OPT_WSCALE) o.wscale = kRcvScale;
    o.sack_perm = (segflags & SEG_OPT_SACK_PERM) != 0;
    if (segflags & kSegOptTs) {
        const bool echo = pcb != nullptr && tcp_is_flag_set(pcb, TF_TIMESTAMP);
        o.ts = tcpw::TimestampPair{pcb != nullptr ? tcp_ts_now() : 0, echo ? pcb->ts_recent : 0};
    }
    return o;
}

std::uint8_t seg_options_len(std::uint8_t segflags) {
    if ((segflags & kSegOptions) == 0) return 0;
    return static_cast<std::uint8_t>(seg_options(nullptr, segflags, 0).length());
}

// RFC 7323 3.2: once agreed, every segment but a RST carries timestamps.
tcpw::SentOptions ctrl_options(const tcp_pcb *pcb) {
    if (!kTimestamps || !tcp_is_flag_set(pcb, TF_TIMESTAMP)) return {};
    return seg_options(pcb, kSegOptTs, 0);
}

// ---- queueing --------------------------------------------------------------------------
err_t tcp_write_check(tcp_pcb *pcb, std::uint16_t len) {
    // Data may be queued before the handshake completes, so both SYN states pass. After our side
    // has closed, the state is none of these four and the write is refused.
    if (pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT && pcb->state != SYN_SENT &&
        pcb->state != SYN_RCVD) {
        ORYN_DEBUGF(TCP_OUTPUT_DEBUG | ORYN_DBG_STATE | ORYN_DBG_LEVEL_SEVERE,
                    ("tcp_write() called in invalid state\n"));
        return ERR_NOTCONN;
    }
    // An empty write succeeds before the memory tests, so it does not set TF_MEM_ERROR even when
    // the buffer is full.
    if (len == 0) return ERR_OK;
    if (len > pcb->snd_buf) {
        ORYN_DEBUGF(TCP_OUTPUT_DEBUG | ORYN_DBG_LEVEL_SEVERE,
                    ("tcp_write: too much data (len=%hu > snd_buf=%u)\n", len,
                     static_cast<unsigned>(pcb->snd_buf)));
        tcp_set_flags(pcb, TF_MEM_ERROR);
        return ERR_NOMEM;
    }
    // This limit counts pbufs, not segments or bytes. Many tiny referenced writes can reach it
    // while snd_buf still has room.
    if (pcb->snd_queuelen >= kSndQueueLen) {
        ORYN_DEBUGF(TCP_OUTPUT_DEBUG | ORYN_DBG_LEVEL_SEVERE,
                    ("tcp_write: too long queue %hu (max %hu)\n", pcb->snd_queuelen,
                     static_cast<std::uint16_t>(kSndQueueLen)));
        STATS_INC(tcp.memerr);
        tcp_set_flags(pcb, TF_MEM_ERROR);
        return ERR_NOMEM;
    }
    // snd_queuelen covers unsent and unacked together, so it has to be zero exactly when both
    // queues are empty. Code that moves or trims segments must keep the count in step.
    if (pcb->snd_queuelen != 0) {
        ORYN_ASSERT("tcp_write: pbufs on queue => at least one queue non-empty",
                    pcb->unacked != nullptr || pcb->unsent != nullptr);
    } else {
        ORYN_ASSERT("tcp_write: no pbufs on queue => both queues empty",
                    pcb->unacked == nullptr && pcb->unsent == nullptr);
    }
    return ERR_OK;
}

// Allocates a buffer for `length` bytes and reports the usable extra bytes in *oversize. The
// pbuf's own length covers just the requested data, so the spare tail stays hidden until tcp_write
// fills it. Returns null, with *oversize untouched, when there is no memory.
pbuf *tcp_pbuf_prealloc(pbuf_layer layer, std::uint16_t length, std::uint16_t max_length,
                        std::uint16_t *oversize, const tcp_pcb *pcb, std::uint8_t apiflags,
                        bool first_seg) {
    std::uint16_t alloc = length;
    if (length < max_length) {
        // Spare room when more data is likely to follow before this segment
        // leaves: the next small write then fills this buffer.
        const bool leaves_at_once =
            !(apiflags & TCP_WRITE_MORE) &&
            (tcp_is_flag_set(pcb, TF_NAGLE_OFF) ||
             (first_seg && pcb->unsent == nullptr && pcb->unacked == nullptr));
        if (!leaves_at_once) {
            // The 32-bit sum avoids overflow before the comparison. The result is capped at
            // max_length: for length 1400, max_length 1460 and a larger wish, 1460 bytes are
            // allocated and *oversize becomes 60.
            const std::uint32_t want = MEM_ALIGN_SIZE(std::uint32_t{length} + TCP_OVERSIZE);
            alloc = static_cast<std::uint16_t>(want < max_length ? want : max_length);
        }
    }
    pbuf *p = pbuf_alloc(layer, alloc, PBUF_HEAP);
    if (p == nullptr) return nullptr;
    // The spare room is computed from the first pbuf's length alone, so a chained allocation would
    // give a wrong count.
    ORYN_ASSERT("need unchained pbuf", p->next == nullptr);
    *oversize = static_cast<std::uint16_t>(p->len - length);
    // Trimming comes after *oversize has been derived from the allocated length; the other order
    // would always yield zero.
    p->len = p->tot_len = length;
    return p;
}

tcp_seg *tcp_create_segment(const tcp_pcb *pcb, pbuf *p, std::uint8_t hdrflags, std::uint32_t seqno,
                            std::uint8_t optflags) {
    const std::uint8_t optlen = seg_options_len(optflags);
    auto *seg = static_cast<tcp_seg *>(memp_malloc(MEMP_TCP_SEG));
    if (seg == nullptr) {
        ORYN_DEBUGF(TCP_OUTPUT_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("tcp_create_segment: no memory.\n"));
        pbuf_free(p);
        return nullptr;
    }
    std::memset(seg, 0, sizeof *seg);
    seg->flags = optflags;
    seg->p = p;
    ORYN_ASSERT("p->tot_len >= optlen", p->tot_len >= optlen);
    seg->len = static_cast<std::uint16_t>(p->tot_len - optlen);
    if (pbuf_add_header(p, TCP_HLEN)) {
        ORYN_DEBUGF(TCP_OUTPUT_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("tcp_create_segment: no room for TCP header in pbuf.\n"));
        STATS_INC(tcp.err);
        tcp_seg_free(seg);
        return nullptr;
    }
    seg->tcphdr = static_cast<tcp_hdr *>(p->payload);
    tcpw::emit_header(hdr_bytes(seg),
                      {pcb->lport, pcb->rport, seqno, 0, tcpw::kHeaderLen + optlen, hdrflags, 0});
    return seg;
}

// ---- sending queued segments ---------------------------------------------------------
netif *tcp_pick_netif(const tcp_pcb *pcb) {
    return tcp_route(pcb, &pcb->local_ip, &pcb->remote_ip);
}

// The segment's own reference accounts for a count of 1. While another holder exists, the header
// must not be rewritten nor the payload moved, so the retransmission paths ask here first.
bool tcp_seg_busy(const tcp_seg *seg) {
    // A driver or an address-resolution queue still holds the packet.
    return seg->p->ref != 1;
}

// Puts a segment back for retransmission in sequence order. One with seqno 1000 goes ahead of
// unsent data starting at 3000, so tcp_output meets it first.
void tcp_unsent_insert(tcp_pcb *pcb, tcp_seg *seg) {
    tcp_seg **cur = &pcb->unsent;
    while (*cur != nullptr && seq_lt(seg_seqno(*cur), seg_seqno(seg)))
        cur = &(*cur)->next;
    seg->next = *cur;
    *cur = seg;
    // unsent_oversize describes the last unsent segment. tcp_output cleared this segment's own
    // spare room when it was sent, so the block must say 0 too, or tcp_write would append to a
    // segment that was already on the wire.
    if (seg->next == nullptr) pcb->unsent_oversize = 0;
}

err_t tcp_output_segment(tcp_seg *seg, tcp_pcb *pcb, netif *nif) {
    if (tcp_seg_busy(seg)) {
        ORYN_DEBUGF(TCP_RTO_DEBUG | ORYN_DBG_LEVEL_SERIOUS, ("tcp_output_segment: segment busy\n"));
        return ERR_OK;
    }
    tcpw::TcpView h = seg_hdr(seg);
    h.set_ackno(pcb->rcv_nxt);
    // RFC 7323 2.2: the window of a segment carrying SYN is never scaled.
    h.set_window(scaled_window(pcb, (h.flags() & TCP_SYN) != 0));
    pcb->rcv_ann_edge = pcb->rcv_nxt + pcb->rcv_ann_wnd;
    pcb->ts_last_ack_sent = pcb->rcv_nxt;

    if (seg->flags & kSegOptions) {
        const tcpw::SentOptions opts =
            seg_options(pcb, seg->flags, tcp_eff_send_mss_netif(kMss, nif, &pcb->remote_ip));
        const std::uint8_t *end = opts.write(hdr_bytes(seg) + tcpw::kHeaderLen);
        ORYN_ASSERT("options not filled", end == hdr_bytes(seg) + h.header_len());
    }

    seg->tx_stamp = ++globals.tx_count; // the order of transmissions, for SACK recovery

    // A segment sent before has had its payload moved back over the IP
    // header by that send.
    const auto before =
        static_cast<std::size_t>(hdr_bytes(seg) - static_cast<std::uint8_t *>(seg->p->payload));
    // RFC 6298 5.1: the retransmission timer runs while data is in flight.
    if (pcb->rtime < 0) pcb->rtime = 0;
    // Karn's rule (RFC 6298 3): only a first transmission is timed.
    if (pcb->rttest == 0 && before == 0) {
        pcb->rttest = tcp_ticks;
        pcb->rtseq = h.seqno();
        pcb->rtt_start_ms = sys_now();
        ORYN_DEBUGF(TCP_RTO_DEBUG,
                    ("tcp_output_segment: rtseq %u\n", static_cast<unsigned>(pcb->rtseq)));
    }
    ORYN_DEBUGF(TCP_OUTPUT_DEBUG, ("tcp_output_segment: %u:%u\n", static_cast<unsigned>(h.seqno()),
                                   static_cast<unsigned>(h.seqno() + seg->len)));

    if (before == 0) {
        MIB2_STATS_INC(tcpoutsegs);
    } else {
        pbuf_remove_header(seg->p, before);
    }

    h.set_chksum_raw(0);
    std::uint16_t sum;
#if ORYN_CHECKSUM_ON_COPY
    if (seg->flags & TF_SEG_DATA_CHECKSUMMED) {
        const std::uint16_t head = ip_chksum_pseudo_partial(
            seg->p, IP_PROTO_TCP, seg->p->tot_len, static_cast<std::uint16_t>(h.header_len()),
            &pcb->local_ip, &pcb->remote_ip);
        sum = static_cast<std::uint16_t>(
            ~fold(std::uint32_t{static_cast<std::uint16_t>(~head)} + seg->chksum));
    } else
#endif
    {
        sum = ip_chksum_pseudo(seg->p, IP_PROTO_TCP, seg->p->tot_len, &pcb->local_ip,
                               &pcb->remote_ip);
    }
    h.set_chksum_raw(sum);
    STATS_INC(tcp.xmit);
    return ip_send(seg->p, &pcb->local_ip, &pcb->remote_ip, pcb->ttl, pcb->tos, nif);
}

// ---- control segments ------------------------------------------------------------------
pbuf *tcp_alloc_ctrl_header(tcp_pcb *pcb, const tcpw::SentOptions &opts, std::uint16_t datalen,
                            std::uint32_t seqno) {
    const auto optlen = static_cast<std::uint16_t>(opts.length());
    const auto total = static_cast<std::uint16_t>(TCP_HLEN + optlen + datalen);
    pbuf *p = pbuf_alloc(PBUF_LAYER_IP, total, PBUF_HEAP);
    if (p == nullptr) return nullptr;
    ORYN_ASSERT("check that first pbuf can hold struct tcp_hdr", p->len >= TCP_HLEN + optlen);
    tcpw::emit_header(static_cast<std::uint8_t *>(p->payload),
                      {pcb->lport, pcb->rport, seqno, pcb->rcv_nxt,
                       static_cast<std::size_t>(TCP_HLEN + optlen), TCP_ACK,
                       scaled_window(pcb, false)});
    if (optlen > 0) {
        std::uint8_t *opt = static_cast<std::uint8_t *>(p->payload) + tcpw::kHeaderLen;
        const std::uint8_t *end = opts.write(opt);
        ORYN_ASSERT("options not filled", end == opt + optlen);
    }
    pcb->rcv_ann_edge = pcb->rcv_nxt + pcb->rcv_ann_wnd;
    pcb->ts_last_ack_sent = pcb->rcv_nxt;
    return p;
}

// Takes plain numbers instead of a block, so a reset can also answer a segment that belongs to no
// connection. The header has no options, and the checksum is added when it is sent.
pbuf *tcp_build_rst(std::uint32_t seqno, std::uint32_t ackno, std::uint16_t local_port,
                    std::uint16_t remote_port) {
    pbuf *p = pbuf_alloc(PBUF_LAYER_IP, TCP_HLEN, PBUF_HEAP);
    if (p == nullptr) return nullptr;
    tcpw::emit_header(static_cast<std::uint8_t *>(p->payload),
                      {local_port, remote_port, seqno, ackno, tcpw::kHeaderLen,
                       static_cast<std::uint8_t>(TCP_RST | TCP_ACK), kRstWindow});
    return p;
}

// Completes and sends a control packet on a given interface. It consumes p whatever the result, so
// callers must not touch or free p afterwards. The payload must start at the TCP header.
err_t tcp_send_ctrl_netif(netif *nif, pbuf *p, const ip_addr_t *src, const ip_addr_t *dst,
                          std::uint8_t ttl, std::uint8_t tos) {
    auto h = *tcpw::TcpView::fixed(static_cast<std::uint8_t *>(p->payload), p->len);
    // The sum covers the addresses as well as the whole packet, so header flags, options and data
    // must be final by now.
    h.set_chksum_raw(ip_chksum_pseudo(p, IP_PROTO_TCP, p->tot_len, src, dst));
    STATS_INC(tcp.xmit);
    const err_t err = ip_send(p, src, dst, ttl, tos, nif);
    pbuf_free(p);
    return err;
}

// Chooses the interface by routing and hands over to tcp_send_ctrl_netif. pcb may be null, in
// which case the default TTL and a type of service of 0 are used.
err_t tcp_send_ctrl(const tcp_pcb *pcb, pbuf *p, const ip_addr_t *src, const ip_addr_t *dst) {
    netif *nif = tcp_route(pcb, src, dst);
    if (nif == nullptr) {
        // The same ownership rule holds on this early exit: p is gone once this method returns.
        pbuf_free(p);
        return ERR_ROUTE;
    }
    return tcp_send_ctrl_netif(nif, p, src, dst, pcb != nullptr ? pcb->ttl : TCP_TTL,
                               pcb != nullptr ? pcb->tos : 0);
}

} // namespace oryn::tcp

namespace {

// ---- tcp_write, in its phases --------------------------------------------------------
// A write is planned first (the spare room of the last unsent segment, then
// its extension up to the segment size, then new segments), with every
// allocation made into the plan; only when all of them succeeded does the
// commit change the block. A failure frees the plan and leaves the block as
// it was.
struct WritePlan {
    const std::uint8_t *data;
    std::uint16_t len;
    std::uint8_t apiflags;
    bool copy;
    std::uint16_t mss_local; // the largest segment this write cuts, options included
    std::uint8_t optflags;   // the options of new segments (kSegOptTs)
    std::uint8_t optlen;
    std::uint16_t queuelen;         // snd_queuelen after the commit
    tcp_seg *last_unsent = nullptr; // the segment phases 1 and 2 extend
    tcp_seg *touched = nullptr;     // the segment that gets PSH
    tcp_seg *queue = nullptr;       // phase 3: new segments, in order
    tcp_seg *queue_tail = nullptr;
    pbuf *concat_p = nullptr;          // phase 2: data chained onto last_unsent
    std::uint16_t pos = 0;             // bytes of data planned so far
    std::uint16_t oversize;            // spare room at the end of the last buffer
    std::uint16_t oversize_used = 0;   // phase 1: bytes for last_unsent's spare room
    std::uint16_t extendlen = 0;       // phase 2: bytes that lengthen its last reference
    std::uint16_t concat_oversize = 0; // spare room of concat_p
    std::uint16_t concat_sum = 0;      // data sum of a copied concat_p
};

// Never larger than half the largest window the peer offered (RFC 9293
// 3.8.6.2.1, sender's silly window avoidance).
std::uint16_t write_segment_size(const tcp_pcb *pcb) {
    std::uint32_t half_peak = pcb->snd_wnd_peak / 2;
    if (half_peak > 0xFFFF) half_peak = 0xFFFF;
    auto mss_local = static_cast<std::uint16_t>(pcb->mss < half_peak ? pcb->mss : half_peak);
    if (mss_local == 0) mss_local = pcb->mss;
    // An interface MTU of 40 bytes or less leaves a send MSS of 0, and a
    // zero segment size would never finish cutting the data.
    if (mss_local == 0) mss_local = kMinSendMss;
    return mss_local;
}

err_t abandon_write(WritePlan &w, tcp_pcb *pcb) {
    tcp_set_flags(pcb, TF_MEM_ERROR);
    STATS_INC(tcp.memerr);
    if (w.concat_p != nullptr) pbuf_free(w.concat_p);
    tcp_segs_free(w.queue);
    ORYN_DEBUGF(TCP_QLEN_DEBUG,
                ("tcp_write: %hd (with mem err)\n", static_cast<std::int16_t>(pcb->snd_queuelen)));
    return ERR_NOMEM;
}

// Phase 2: a buffer for the data that extends last_unsent up to the
// segment size (or, for a reference, the lengthening of its last one).
bool plan_extension(WritePlan &w, tcp_pcb *pcb, std::uint16_t space) {
    const std::uint16_t seglen = ORYN_MIN(space, static_cast<std::uint16_t>(w.len - w.pos));
    w.touched = w.last_unsent;
    if (w.copy) {
        w.concat_p =
            tcp_pbuf_prealloc(PBUF_LAYER_RAW, seglen, space, &w.oversize, pcb, w.apiflags, true);
        if (w.concat_p == nullptr) {
            ORYN_DEBUGF(TCP_OUTPUT_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                        ("tcp_write : could not allocate memory for pbuf copy size %hu\n", seglen));
            return false;
        }
        w.concat_oversize = w.oversize;
        w.concat_sum = copy_data(w.concat_p->payload, w.data + w.pos, seglen);
        w.queuelen = static_cast<std::uint16_t>(w.queuelen + pbuf_clen(w.concat_p));
    } else {
        pbuf *tail = last_pbuf(w.last_unsent->p);
        if (tail->type_bits == PBUF_ROM &&
            static_cast<const std::uint8_t *>(tail->payload) + tail->len == w.data + w.pos) {
            // The caller's buffer continues the last reference.
            ORYN_ASSERT("tcp_write: ROM pbufs cannot be oversized", w.pos == 0);
            w.extendlen = seglen;
        } else {
            w.concat_p = pbuf_alloc(PBUF_LAYER_RAW, seglen, PBUF_ROM);
            if (w.concat_p == nullptr) {
                ORYN_DEBUGF(TCP_OUTPUT_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                            ("tcp_write: could not allocate memory for zero-copy pbuf\n"));
                return false;
            }
            w.concat_p->payload = const_cast<std::uint8_t *>(w.data + w.pos);
            w.queuelen = static_cast<std::uint16_t>(w.queuelen + pbuf_clen(w.concat_p));
        }
    }
    w.pos = static_cast<std::uint16_t>(w.pos + seglen);
    return true;
}

// Phases 1 and 2: the last unsent segment takes what fits into its spare
// room, then (when it carries data) what extends it to the segment size.
bool plan_last_unsent(WritePlan &w, tcp_pcb *pcb) {
    if (pcb->unsent == nullptr) {
        ORYN_ASSERT("unsent_oversize mismatch (pcb->unsent is NULL)", pcb->unsent_oversize == 0);
        return true;
    }
    tcp_seg *last = w.last_unsent = last_of(pcb->unsent);
    const std::uint16_t used = last->len + seg_options_len(last->flags);
    // The segment size may have shrunk since that segment was queued (the
    // peer's SYN+ACK or a later MSS option, a smaller window): a segment
    // already at or over it is not extended, its spare room stays unused.
    // A retransmission waiting there is never extended.
    std::uint16_t space = seg_extendable(pcb, last) && w.mss_local > used
                              ? static_cast<std::uint16_t>(w.mss_local - used)
                              : std::uint16_t{0};
    ORYN_ASSERT("unsent_oversize mismatch (pcb vs. last_unsent)",
                pcb->unsent_oversize == last->oversize_left);
    if (w.oversize > space) {
        // Filling the spare room would pass the segment size: give it up.
        w.oversize = 0;
        last->oversize_left = 0;
        pcb->unsent_oversize = 0;
    }
    // Phase 1: the spare room at the end of the last segment.
    if (w.oversize > 0) {
        ORYN_ASSERT("inconsistent oversize vs. space", w.oversize <= space);
        w.touched = last;
        w.oversize_used = ORYN_MIN(space, ORYN_MIN(w.oversize, w.len));
        w.pos = w.oversize_used;
        w.oversize = static_cast<std::uint16_t>(w.oversize - w.oversize_used);
        space = static_cast<std::uint16_t>(space - w.oversize_used);
    }
    ORYN_ASSERT("inconsistent oversize vs. len", w.oversize == 0 || w.pos == w.len);
    // Phase 2: extend the last segment up to the segment size.
    if (w.pos < w.len && space > 0 && last->len > 0) return plan_extension(w, pcb, space);
    return true;
}

// One new segment of `seglen` bytes: its packet, copied or referenced.
pbuf *new_segment_packet(WritePlan &w, tcp_pcb *pcb, std::uint16_t seglen,
                         std::uint16_t *data_sum) {
    // The options' room lies in front of the data; output fills it.
    if (w.copy) {
        pbuf *p =
            tcp_pbuf_prealloc(PBUF_LAYER_TRANSPORT, static_cast<std::uint16_t>(w.optlen + seglen),
                              w.mss_local, &w.oversize, pcb, w.apiflags, w.queue == nullptr);
        if (p == nullptr) {
            ORYN_DEBUGF(TCP_OUTPUT_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                        ("tcp_write : could not allocate memory for pbuf copy size %hu\n", seglen));
            return nullptr;
        }
        ORYN_ASSERT("tcp_write: check that first pbuf can hold the complete seglen",
                    p->len >= w.optlen + seglen);
        *data_sum =
            copy_data(static_cast<std::uint8_t *>(p->payload) + w.optlen, w.data + w.pos, seglen);
        return p;
    }
    ORYN_ASSERT("oversize == 0", w.oversize == 0);
    pbuf *ref = pbuf_alloc(PBUF_LAYER_RAW, seglen, PBUF_ROM);
    if (ref == nullptr) {
        ORYN_DEBUGF(TCP_OUTPUT_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("tcp_write: could not allocate memory for zero-copy pbuf\n"));
        return nullptr;
    }
    ref->payload = const_cast<std::uint8_t *>(w.data + w.pos);
    pbuf *p = pbuf_alloc(PBUF_LAYER_TRANSPORT, w.optlen, PBUF_HEAP);
    if (p == nullptr) {
        pbuf_free(ref);
        ORYN_DEBUGF(TCP_OUTPUT_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("tcp_write: could not allocate memory for header pbuf\n"));
        return nullptr;
    }
    pbuf_cat(p, ref);
    return p;
}

// Phase 3: new segments of at most mss_local bytes for the rest.
bool plan_new_segments(WritePlan &w, tcp_pcb *pcb) {
    // RFC 6691: the options take their room from the segment size.
    const auto room = static_cast<std::uint16_t>(w.mss_local > w.optlen ? w.mss_local - w.optlen
                                                                        : std::uint16_t{1});
    while (w.pos < w.len) {
        const std::uint16_t seglen = ORYN_MIN(static_cast<std::uint16_t>(w.len - w.pos), room);
        std::uint16_t data_sum = 0;
        pbuf *p = new_segment_packet(w, pcb, seglen, &data_sum);
        if (p == nullptr) return false;
        w.queuelen = static_cast<std::uint16_t>(w.queuelen + pbuf_clen(p));
        if (w.queuelen > kSndQueueLen) {
            ORYN_DEBUGF(TCP_OUTPUT_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                        ("tcp_write: queue too long %hu (%d)\n", w.queuelen,
                         static_cast<int>(kSndQueueLen)));
            pbuf_free(p);
            return false;
        }
        tcp_seg *seg = tcp_create_segment(pcb, p, 0, pcb->snd_queue_end + w.pos, w.optflags);
        if (seg == nullptr) return false;
        seg->oversize_left = w.oversize;
        if (w.copy && kChecksumOnCopy) {
            add_data_sum(seg, data_sum, 0);
            seg->flags |= TF_SEG_DATA_CHECKSUMMED;
        }
        if (w.queue == nullptr) {
            w.queue = seg;
        } else {
            ORYN_ASSERT("prev_seg != NULL", w.queue_tail != nullptr);
            w.queue_tail->next = seg;
        }
        w.queue_tail = seg;
        w.touched = seg;
        ORYN_DEBUGF(TCP_OUTPUT_DEBUG | ORYN_DBG_TRACE,
                    ("tcp_write: queueing %u:%u\n",
                     static_cast<unsigned>(pcb->snd_queue_end + w.pos),
                     static_cast<unsigned>(pcb->snd_queue_end + w.pos + seglen)));
        w.pos = static_cast<std::uint16_t>(w.pos + seglen);
    }
    return true;
}

// Phases 1 and 2 made real on the last unsent segment.
void commit_to_last_unsent(const WritePlan &w, tcp_pcb *pcb) {
    tcp_seg *last = w.last_unsent;
    if (w.oversize_used > 0) {
        pbuf *tail = last_pbuf(last->p);
        const std::uint16_t sum = copy_data(static_cast<std::uint8_t *>(tail->payload) + tail->len,
                                            w.data, w.oversize_used);
        if (last->flags & TF_SEG_DATA_CHECKSUMMED) add_data_sum(last, sum, last->len);
        for (pbuf *q = last->p; q != nullptr; q = q->next)
            q->tot_len = static_cast<std::uint16_t>(q->tot_len + w.oversize_used);
        tail->len = static_cast<std::uint16_t>(tail->len + w.oversize_used);
        last->len = static_cast<std::uint16_t>(last->len + w.oversize_used);
        ORYN_ASSERT("last_unsent->oversize_left >= oversize_used",
                    last->oversize_left >= w.oversize_used);
        last->oversize_left = static_cast<std::uint16_t>(last->oversize_left - w.oversize_used);
    }
    pcb->unsent_oversize = w.oversize;
    if (w.concat_p != nullptr) {
        ORYN_ASSERT("tcp_write: cannot concatenate when pcb->unsent is empty", last != nullptr);
        if (w.copy && (last->flags & TF_SEG_DATA_CHECKSUMMED)) {
            add_data_sum(last, w.concat_sum, last->len);
        } else {
            last->flags &= static_cast<std::uint8_t>(~TF_SEG_DATA_CHECKSUMMED);
        }
        pbuf_cat(last->p, w.concat_p);
        last->len = static_cast<std::uint16_t>(last->len + w.concat_p->tot_len);
        if (w.copy)
            last->oversize_left =
                static_cast<std::uint16_t>(last->oversize_left + w.concat_oversize);
    } else if (w.extendlen > 0) {
        ORYN_ASSERT("tcp_write: extension of reference requires reference",
                    last != nullptr && last_pbuf(last->p)->type_bits == PBUF_ROM);
        pbuf *q = last->p;
        for (; q->next != nullptr; q = q->next)
            q->tot_len = static_cast<std::uint16_t>(q->tot_len + w.extendlen);
        q->tot_len = static_cast<std::uint16_t>(q->tot_len + w.extendlen);
        q->len = static_cast<std::uint16_t>(q->len + w.extendlen);
        last->len = static_cast<std::uint16_t>(last->len + w.extendlen);
        last->flags &= static_cast<std::uint8_t>(~TF_SEG_DATA_CHECKSUMMED);
    }
}

// The commit: nothing before it changed the block.
void commit_write(const WritePlan &w, tcp_pcb *pcb) {
    commit_to_last_unsent(w, pcb);
    if (w.last_unsent == nullptr) {
        pcb->unsent = w.queue;
    } else {
        w.last_unsent->next = w.queue;
    }
    pcb->snd_queue_end += w.len;
    pcb->snd_buf -= w.len;
    pcb->snd_queuelen = w.queuelen;
    ORYN_DEBUGF(TCP_QLEN_DEBUG, ("tcp_write: %hd (after enqueued)\n",
                                 static_cast<std::int16_t>(pcb->snd_queuelen)));
    if (pcb->snd_queuelen != 0)
        ORYN_ASSERT("tcp_write: valid queue length",
                    pcb->unacked != nullptr || pcb->unsent != nullptr);
    if (w.touched != nullptr && !(w.apiflags & TCP_WRITE_MORE)) {
        tcpw::TcpView h = seg_hdr(w.touched);
        h.set_flags(static_cast<std::uint8_t>(h.flags() | TCP_PSH));
    }
}

} // namespace

extern "C" {

err_t tcp_write(struct tcp_pcb *pcb, const void *arg, uint16_t len, uint8_t apiflags) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("tcp_write: invalid pcb", pcb != nullptr, return ERR_ARG);
    ORYN_ERROR("tcp_write: arg == NULL (programmer violates API)", arg != nullptr, return ERR_ARG);
    ORYN_DEBUGF(TCP_OUTPUT_DEBUG,
                ("tcp_write(pcb=%p, data=%p, len=%hu, apiflags=%hu)\n", static_cast<void *>(pcb),
                 arg, len, static_cast<std::uint16_t>(apiflags)));
    const err_t err = tcp_write_check(pcb, len);
    if (err != ERR_OK || len == 0) return err;

    WritePlan w{};
    w.data = static_cast<const std::uint8_t *>(arg);
    w.len = len;
    w.apiflags = apiflags;
    w.copy = (apiflags & TCP_WRITE_COPY) != 0;
    w.mss_local = write_segment_size(pcb);
    w.optflags = kTimestamps && tcp_is_flag_set(pcb, TF_TIMESTAMP) ? kSegOptTs : 0;
    w.optlen = seg_options_len(w.optflags);
    w.queuelen = pcb->snd_queuelen;
    w.oversize = pcb->unsent_oversize;
    if (!plan_last_unsent(w, pcb) || !plan_new_segments(w, pcb)) return abandon_write(w, pcb);
    commit_write(w, pcb);
    return ERR_OK;
}

err_t tcp_enqueue_flags(struct tcp_pcb *pcb, uint8_t flags) {
    ORYN_ERROR("tcp_enqueue_flags: need either TCP_SYN or TCP_FIN in flags (programmer violates "
               "API)",
               (flags & (TCP_SYN | TCP_FIN)) != 0, return ERR_VAL);
    ORYN_ERROR("tcp_enqueue_flags: invalid pcb", pcb != nullptr, return ERR_ARG);
    ORYN_DEBUGF(TCP_QLEN_DEBUG, ("tcp_enqueue_flags: queuelen: %hu\n", pcb->snd_queuelen));

    std::uint8_t optflags = 0;
    if (flags & TCP_SYN) {
        optflags = SEG_OPT_MSS;
        // A SYN+ACK offers window scaling and SACK only when the peer's SYN
        // did (RFC 7323 1.3, RFC 2018 2); an active open always offers them.
        const bool synack = pcb->state == SYN_RCVD;
        if (!synack || tcp_is_flag_set(pcb, TF_WSCALE)) optflags |= SEG_OPT_WSCALE;
        if (kSackOut && (!synack || tcp_is_flag_set(pcb, TF_SACK_OK)))
            optflags |= SEG_OPT_SACK_PERM;
        if (kTimestamps && (!synack || tcp_is_flag_set(pcb, TF_TIMESTAMP))) optflags |= kSegOptTs;
    }
    const std::uint8_t optlen = seg_options_len(optflags);

    pbuf *p = pbuf_alloc(PBUF_LAYER_TRANSPORT, optlen, PBUF_HEAP);
    tcp_seg *seg = nullptr;
    if (p != nullptr) {
        ORYN_ASSERT("tcp_enqueue_flags: check that first pbuf can hold optlen", p->len >= optlen);
        seg = tcp_create_segment(pcb, p, flags, pcb->snd_queue_end, optflags);
    }
    if (seg == nullptr) {
        tcp_set_flags(pcb, TF_MEM_ERROR);
        STATS_INC(tcp.memerr);
        return ERR_NOMEM;
    }
    if constexpr (MEM_ALIGNMENT >= 4)
        ORYN_ASSERT("seg->tcphdr not aligned",
                    (reinterpret_cast<std::uintptr_t>(seg->tcphdr) % MEM_ALIGNMENT) == 0);
    ORYN_ASSERT("tcp_enqueue_flags: invalid segment length", seg->len == 0);
    ORYN_DEBUGF(TCP_OUTPUT_DEBUG | ORYN_DBG_TRACE,
                ("tcp_enqueue_flags: queueing %u:%u (0x%hx)\n",
                 static_cast<unsigned>(pcb->snd_queue_end),
                 static_cast<unsigned>(pcb->snd_queue_end + 1), static_cast<std::uint16_t>(flags)));

    if (pcb->unsent == nullptr) {
        pcb->unsent = seg;
    } else {
        last_of(pcb->unsent)->next = seg;
    }
    pcb->unsent_oversize = 0;
    pcb->snd_queue_end++; // SYN and FIN each take one sequence number
    if (flags & TCP_FIN) tcp_set_flags(pcb, TF_FIN_QUEUED);
    pcb->snd_queuelen = static_cast<std::uint16_t>(pcb->snd_queuelen + pbuf_clen(seg->p));
    ORYN_DEBUGF(TCP_QLEN_DEBUG, ("tcp_enqueue_flags: %hd (after enqueued)\n",
                                 static_cast<std::int16_t>(pcb->snd_queuelen)));
    if (pcb->snd_queuelen != 0)
        ORYN_ASSERT("tcp_enqueue_flags: invalid queue length",
                    pcb->unacked != nullptr || pcb->unsent != nullptr);
    return ERR_OK;
}

err_t tcp_send_fin(struct tcp_pcb *pcb) {
    ORYN_ERROR("tcp_send_fin: invalid pcb", pcb != nullptr, return ERR_ARG);
    if (pcb->unsent != nullptr) {
        tcp_seg *last = last_of(pcb->unsent);
        tcpw::TcpView h = seg_hdr(last);
        if ((h.flags() & (TCP_SYN | TCP_FIN | TCP_RST)) == 0 && seg_extendable(pcb, last)) {
            // The FIN rides on the last data segment.
            h.set_flags(static_cast<std::uint8_t>(h.flags() | TCP_FIN));
            tcp_set_flags(pcb, TF_FIN_QUEUED);
            return ERR_OK;
        }
    }
    return tcp_enqueue_flags(pcb, TCP_FIN);
}

err_t tcp_split_unsent_seg(struct tcp_pcb *pcb, uint16_t split) {
    ORYN_ERROR("tcp_split_unsent_seg: invalid pcb", pcb != nullptr, return ERR_ARG);
    tcp_seg *useg = pcb->unsent;
    if (useg == nullptr) return ERR_NOMEM;
    ORYN_ERROR("Can't split segment into length 0", split != 0, return ERR_VAL);
    // The peer may have lowered the MSS after this segment was queued (its
    // SYN+ACK): the first part is never larger than a segment may be now.
    if (pcb->mss != 0 && split > pcb->mss) split = pcb->mss;
    if (useg->len <= split) return ERR_OK;
    return tcp_split_seg(pcb, useg, split);
}

} // extern "C"

namespace oryn::tcp {

err_t tcp_split_seg(tcp_pcb *pcb, tcp_seg *useg, std::uint16_t split) {
    const auto optflags = static_cast<std::uint8_t>(useg->flags & kSegOptions);
    const std::uint8_t optlen = seg_options_len(optflags);
    const auto remainder = static_cast<std::uint16_t>(useg->len - split);
    ORYN_DEBUGF(TCP_OUTPUT_DEBUG,
                ("tcp_enqueue: split_unsent_seg: %u\n", static_cast<unsigned>(split)));

    pbuf *p =
        pbuf_alloc(PBUF_LAYER_TRANSPORT, static_cast<std::uint16_t>(remainder + optlen), PBUF_HEAP);
    if (p == nullptr) {
        ORYN_DEBUGF(TCP_OUTPUT_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("tcp_split_unsent_seg: could not allocate memory for pbuf remainder %u\n",
                     static_cast<unsigned>(remainder)));
        STATS_INC(tcp.memerr);
        return ERR_NOMEM;
    }
    // The data starts behind header and options, whether or not the packet
    // still has the IP header in front.
    const auto offset = static_cast<std::uint16_t>(useg->p->tot_len - useg->len + split);
    if (pbuf_copy_partial(useg->p, static_cast<std::uint8_t *>(p->payload) + optlen, remainder,
                          offset) != remainder) {
        ORYN_DEBUGF(TCP_OUTPUT_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("tcp_split_unsent_seg: could not copy pbuf remainder %u\n",
                     static_cast<unsigned>(remainder)));
        pbuf_free(p);
        STATS_INC(tcp.memerr);
        return ERR_NOMEM;
    }
    tcpw::TcpView uh = seg_hdr(useg);
    std::uint8_t split_flags = uh.flags();
    std::uint8_t remainder_flags = 0;
    if (split_flags & TCP_PSH) {
        split_flags &= static_cast<std::uint8_t>(~TCP_PSH);
        remainder_flags |= TCP_PSH;
    }
    if (split_flags & TCP_FIN) {
        split_flags &= static_cast<std::uint8_t>(~TCP_FIN);
        remainder_flags |= TCP_FIN;
    }
    tcp_seg *seg = tcp_create_segment(pcb, p, remainder_flags, uh.seqno() + split, optflags);
    if (seg == nullptr) {
        ORYN_DEBUGF(TCP_OUTPUT_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("tcp_split_unsent_seg: could not create new TCP segment\n"));
        STATS_INC(tcp.memerr);
        return ERR_NOMEM;
    }

    pcb->snd_queuelen = static_cast<std::uint16_t>(pcb->snd_queuelen - pbuf_clen(useg->p));
    pbuf_realloc(useg->p, static_cast<std::uint16_t>(useg->p->tot_len - remainder));
    useg->len = static_cast<std::uint16_t>(useg->len - remainder);
    uh.set_flags(split_flags);
    useg->oversize_left = 0;
    // The data sum no longer covers the shortened segment: sum it at output.
    useg->flags &= static_cast<std::uint8_t>(~TF_SEG_DATA_CHECKSUMMED);
    pcb->snd_queuelen =
        static_cast<std::uint16_t>(pcb->snd_queuelen + pbuf_clen(useg->p) + pbuf_clen(seg->p));
    seg->next = useg->next;
    useg->next = seg;
    if (seg->next == nullptr) pcb->unsent_oversize = 0;
    return ERR_OK;
}

// A queued segment longer than a segment may now be (the path's MTU or the
// peer's MSS went down since it was cut) leaves in parts of the new size.
// Failing for lack of memory, it goes whole (and is cut at the next try).
void tcp_fit_to_mss(tcp_pcb *pcb, tcp_seg *seg) {
    const std::uint8_t optlen = seg_options_len(seg->flags);
    if (seg->len + optlen <= pcb->mss || pcb->mss <= optlen) return;
    if (tcp_seg_busy(seg)) return; // a driver still holds its packet: output skips it
    (void)tcp_split_seg(pcb, seg, static_cast<std::uint16_t>(pcb->mss - optlen));
}

} // namespace oryn::tcp

extern "C" {

err_t tcp_output(struct tcp_pcb *pcb) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("tcp_output: invalid pcb", pcb != nullptr, return ERR_ARG);
    ORYN_ERROR("don't call tcp_output for listen-pcbs", pcb->state != LISTEN, return ERR_VAL);
    // Input sends once it has finished with the block.
    if (tcp_input_pcb == pcb) return ERR_OK;

    const std::uint32_t wnd = send_window(pcb);
    tcp_seg *seg = pcb->unsent;
    if (seg == nullptr) {
        ORYN_DEBUGF(TCP_OUTPUT_DEBUG,
                    ("tcp_output: nothing to send (%p)\n", static_cast<void *>(pcb)));
        if (tcp_is_flag_set(pcb, TF_ACK_FORCE)) return tcp_send_empty_ack(pcb);
        tcp_clear_flags(pcb, TF_MEM_ERROR);
        return ERR_OK;
    }
    ORYN_DEBUGF(TCP_CWND_DEBUG,
                ("tcp_output: snd_wnd %u, cwnd %u, wnd %u, effwnd %u, seq %u, ack %u\n",
                 static_cast<unsigned>(pcb->snd_wnd), static_cast<unsigned>(pcb->cwnd),
                 static_cast<unsigned>(wnd),
                 static_cast<unsigned>(seg_seqno(seg) - pcb->lastack + seg->len),
                 static_cast<unsigned>(seg_seqno(seg)), static_cast<unsigned>(pcb->lastack)));

    netif *nif = tcp_pick_netif(pcb);
    if (nif == nullptr) return ERR_ROUTE;
    if (ip_addr_isany(&pcb->local_ip)) {
        const ip_addr_t *src = tcp_netif_source(nif, &pcb->remote_ip);
        if (src == nullptr) return ERR_ROUTE;
        ip_addr_copy(pcb->local_ip, *src);
    }

    std::uint32_t pipe = tcp_sack_recovery(pcb) ? tcp_sack_pipe(pcb) : 0;
    tcp_fit_to_mss(pcb, seg);
    if (!may_send(pcb, seg, wnd, pipe)) {
        // RFC 9293 3.8.6.1: a zero (or too small) send window with nothing
        // in flight starts the persist timer, which probes the window.
        if (wnd == pcb->snd_wnd && pcb->unacked == nullptr && pcb->persist_backoff == 0) {
            pcb->persist_ticks = 0;
            pcb->persist_backoff = 1;
            pcb->persist_probe = 0;
        }
        if (tcp_is_flag_set(pcb, TF_ACK_FORCE)) return tcp_send_empty_ack(pcb);
        tcp_clear_flags(pcb, TF_MEM_ERROR);
        return ERR_OK;
    }
    pcb->persist_backoff = 0;

    tcp_seg *useg = last_of(pcb->unacked);
    while (seg != nullptr && may_send(pcb, seg, wnd, pipe)) {
        ORYN_ASSERT("RST not expected here!", (seg_flags(seg) & TCP_RST) == 0);
        if (nagle_holds(pcb, seg)) break;
        ORYN_DEBUGF(TCP_CWND_DEBUG,
                    ("tcp_output: snd_wnd %u, cwnd %u, wnd %u, effwnd %u, seq %u, ack %u, i %hd\n",
                     static_cast<unsigned>(pcb->snd_wnd), static_cast<unsigned>(pcb->cwnd),
                     static_cast<unsigned>(wnd),
                     static_cast<unsigned>(seg_seqno(seg) + seg->len - pcb->lastack),
                     static_cast<unsigned>(seg_seqno(seg)), static_cast<unsigned>(pcb->lastack),
                     static_cast<std::int16_t>(0)));
        if (pcb->state != SYN_SENT) {
            tcpw::TcpView h = seg_hdr(seg);
            h.set_flags(static_cast<std::uint8_t>(h.flags() | TCP_ACK));
        }
        const err_t err = tcp_output_segment(seg, pcb, nif);
        if (err != ERR_OK) {
            tcp_set_flags(pcb, TF_MEM_ERROR);
            return err;
        }
        pcb->unsent = seg->next;
        seg->oversize_left = 0;
        pipe += seg->len;
        if (pcb->state != SYN_SENT) tcp_clear_flags(pcb, TF_ACK_PENDING | TF_ACK_FORCE);
        const std::uint32_t end = seg_seqno(seg) + seg_seqlen(seg);
        if (seq_lt(pcb->snd_nxt, end)) pcb->snd_nxt = end;
        if (seg_seqlen(seg) > 0) {
            queue_unacked(pcb, seg, useg);
        } else {
            tcp_seg_free(seg);
        }
        seg = pcb->unsent;
        if (seg != nullptr) tcp_fit_to_mss(pcb, seg);
    }
    if (pcb->unsent == nullptr) pcb->unsent_oversize = 0;
    tcp_clear_flags(pcb, TF_MEM_ERROR);
    tcp_probe_arm(pcb);
    return ERR_OK;
}

// ---- control segments ------------------------------------------------------------------
err_t tcp_send_empty_ack(struct tcp_pcb *pcb) {
    tcpw::SentOptions opts = ctrl_options(pcb);
    if (kSackOut && tcp_is_flag_set(pcb, TF_SACK_OK))
        opts.add_sack(pcb->sack_blocks, TCP_SACK_BLOCKS);
    pbuf *p = tcp_alloc_ctrl_header(pcb, opts, 0, pcb->snd_nxt);
    if (p == nullptr) {
        // The fast timer retries within 250 ms.
        tcp_set_flags(pcb, TF_ACK_PENDING | TF_ACK_FORCE);
        ORYN_DEBUGF(TCP_OUTPUT_DEBUG, ("tcp_output: (ACK) could not allocate pbuf\n"));
        return ERR_BUFFER;
    }
    ORYN_DEBUGF(TCP_OUTPUT_DEBUG,
                ("tcp_output: sending ACK for %u\n", static_cast<unsigned>(pcb->rcv_nxt)));
    const err_t err = tcp_send_ctrl(pcb, p, &pcb->local_ip, &pcb->remote_ip);
    if (err != ERR_OK) {
        tcp_set_flags(pcb, TF_ACK_PENDING | TF_ACK_FORCE);
    } else {
        tcp_clear_flags(pcb, TF_ACK_PENDING | TF_ACK_FORCE);
    }
    return err;
}

namespace {
// The RST both senders below send, counted; nothing when an address is
// missing or there is no memory.
pbuf *counted_rst(uint32_t seqno, uint32_t ackno, const ip_addr_t *local_ip,
                  const ip_addr_t *remote_ip, uint16_t local_port, uint16_t remote_port) {
    ORYN_ERROR("tcp_rst: invalid local_ip", local_ip != nullptr, return nullptr);
    ORYN_ERROR("tcp_rst: invalid remote_ip", remote_ip != nullptr, return nullptr);
    pbuf *p = tcp_build_rst(seqno, ackno, local_port, remote_port);
    if (p == nullptr) {
        ORYN_DEBUGF(TCP_DEBUG, ("tcp_rst: could not allocate memory for pbuf\n"));
        return nullptr;
    }
    MIB2_STATS_INC(tcpoutrsts);
    ORYN_DEBUGF(TCP_RST_DEBUG, ("tcp_rst: seqno %u ackno %u.\n", static_cast<unsigned>(seqno),
                                static_cast<unsigned>(ackno)));
    return p;
}
} // namespace

// pcb may be null when the reset answers a segment without a connection; it supplies just the
// routing hints, TTL and type of service. The send result is dropped, since a lost reset is not
// retried.
void tcp_rst(const struct tcp_pcb *pcb, uint32_t seqno, uint32_t ackno, const ip_addr_t *local_ip,
             const ip_addr_t *remote_ip, uint16_t local_port, uint16_t remote_port) {
    pbuf *p = counted_rst(seqno, ackno, local_ip, remote_ip, local_port, remote_port);
    if (p != nullptr) (void)tcp_send_ctrl(pcb, p, local_ip, remote_ip);
}

// For callers that already know the interface, so no route lookup takes place. The default TTL and
// a type of service of 0 apply as there is no block.
void tcp_rst_netif(struct netif *netif, uint32_t seqno, uint32_t ackno, const ip_addr_t *local_ip,
                   const ip_addr_t *remote_ip, uint16_t local_port, uint16_t remote_port) {
    if (netif == nullptr) {
        ORYN_DEBUGF(TCP_DEBUG, ("tcp_rst_netif: no netif given\n"));
        return;
    }
    pbuf *p = counted_rst(seqno, ackno, local_ip, remote_ip, local_port, remote_port);
    if (p != nullptr) (void)tcp_send_ctrl_netif(netif, p, local_ip, remote_ip, TCP_TTL, 0);
}

err_t tcp_keepalive(struct tcp_pcb *pcb) {
    ORYN_DEBUGF(TCP_DEBUG,
                ("tcp_keepalive: sending KEEPALIVE probe to %s\n", ipaddr_ntoa(&pcb->remote_ip)));
    ORYN_DEBUGF(TCP_DEBUG, ("tcp_keepalive: tcp_ticks %u   pcb->tmr %u pcb->keep_cnt_sent %hu\n",
                            static_cast<unsigned>(tcp_ticks), static_cast<unsigned>(pcb->tmr),
                            static_cast<std::uint16_t>(pcb->keep_cnt_sent)));
    // RFC 9293 3.8.4: a byte the peer has already acknowledged draws an ACK.
    pbuf *p = tcp_alloc_ctrl_header(pcb, ctrl_options(pcb), 0, pcb->snd_nxt - 1);
    if (p == nullptr) {
        ORYN_DEBUGF(TCP_DEBUG, ("tcp_keepalive: could not allocate memory for pbuf\n"));
        return ERR_NOMEM;
    }
    const err_t err = tcp_send_ctrl(pcb, p, &pcb->local_ip, &pcb->remote_ip);
    ORYN_DEBUGF(TCP_DEBUG, ("tcp_keepalive: seqno %u ackno %u err %d.\n",
                            static_cast<unsigned>(pcb->snd_nxt - 1),
                            static_cast<unsigned>(pcb->rcv_nxt), static_cast<int>(err)));
    return err;
}

err_t tcp_zero_window_probe(struct tcp_pcb *pcb) {
    ORYN_DEBUGF(TCP_DEBUG, ("tcp_zero_window_probe: sending ZERO WINDOW probe to %s\n",
                            ipaddr_ntoa(&pcb->remote_ip)));
    ORYN_DEBUGF(TCP_DEBUG,
                ("tcp_zero_window_probe: tcp_ticks %u   pcb->tmr %u pcb->keep_cnt_sent %hu\n",
                 static_cast<unsigned>(tcp_ticks), static_cast<unsigned>(pcb->tmr),
                 static_cast<std::uint16_t>(pcb->keep_cnt_sent)));
    tcp_seg *seg = pcb->unsent;
    if (seg == nullptr) return ERR_OK;
    if (pcb->persist_probe < 0xFF) pcb->persist_probe++;

    // RFC 9293 3.8.6.1: probe with the next byte (or the bare FIN).
    const bool is_fin = (seg_flags(seg) & TCP_FIN) != 0 && seg->len == 0;
    const std::uint16_t len = is_fin ? 0 : 1;
    const std::uint32_t seqno = seg_seqno(seg);
    const tcpw::SentOptions opts = ctrl_options(pcb);
    pbuf *p = tcp_alloc_ctrl_header(pcb, opts, len, seqno);
    if (p == nullptr) {
        ORYN_DEBUGF(TCP_DEBUG, ("tcp_zero_window_probe: no memory for pbuf\n"));
        return ERR_NOMEM;
    }
    auto *bytes = static_cast<std::uint8_t *>(p->payload);
    if (is_fin) {
        tcpw::TcpView h = *tcpw::TcpView::fixed(bytes, p->len);
        h.set_flags(static_cast<std::uint8_t>(TCP_ACK | TCP_FIN));
    } else {
        // The data starts behind header and options, whether or not the
        // packet still has the IP header in front.
        pbuf_copy_partial(seg->p, bytes + tcpw::kHeaderLen + opts.length(), 1,
                          static_cast<std::uint16_t>(seg->p->tot_len - seg->len));
    }
    if (seq_lt(pcb->snd_nxt, seqno + 1)) pcb->snd_nxt = seqno + 1;
    const err_t err = tcp_send_ctrl(pcb, p, &pcb->local_ip, &pcb->remote_ip);
    ORYN_DEBUGF(TCP_DEBUG, ("tcp_zero_window_probe: seqno %u ackno %u err %d.\n",
                            static_cast<unsigned>(pcb->snd_nxt - 1),
                            static_cast<unsigned>(pcb->rcv_nxt), static_cast<int>(err)));
    return err;
}

// ---- retransmission --------------------------------------------------------------------
err_t tcp_rexmit_rto_prepare(struct tcp_pcb *pcb) {
    ORYN_ERROR("tcp_rexmit_rto_prepare: invalid pcb", pcb != nullptr, return ERR_ARG);
    // Moves everything in flight back to unsent without sending. ERR_VAL means nothing was moved,
    // either because unacked is empty or because a packet is still held, and the caller must then
    // not commit.
    if (pcb->unacked == nullptr) return ERR_VAL;
    // RFC 6298 5.4: resend from the oldest unacknowledged segment; none may
    // still be held by the driver.
    tcp_seg *last = pcb->unacked;
    // The whole queue is checked before anything changes, so a busy segment cannot leave the block
    // half converted. The loop also leaves `last` at the end of unacked for the steps below.
    for (;; last = last->next) {
        if (tcp_seg_busy(last)) {
            ORYN_DEBUGF(TCP_RTO_DEBUG, ("tcp_rexmit_rto: segment busy\n"));
            return ERR_VAL;
        }
        if (last->next == nullptr) break;
    }
    if (tcp_is_flag_set(pcb, TF_SACK_OK)) {
        // RFC 6675 5.1: a timeout ends SACK recovery and resends from
        // lastack; what the peer reported holding is not trusted further.
        tcp_sack_forget(pcb);
        tcp_clear_flags(pcb, TF_FAST_RECOVERY);
    }
    // unsent may hold retransmissions older than segments on unacked (a
    // hole waiting for room in the pipe): merge, so unsent stays in order.
    if (pcb->unsent == nullptr || seq_lt(seg_seqno(last_of(pcb->unsent)), seg_seqno(last)))
        pcb->unsent_oversize = last->oversize_left;
    // Both list heads are saved first, because the merge writes its result through pcb->unsent
    // from the first step on. With 2000 and 3000 unacked and 1000 and 4000 unsent, the new order
    // is 1000, 2000, 3000, 4000.
    tcp_seg *from_unacked = pcb->unacked;
    tcp_seg *from_unsent = pcb->unsent;
    tcp_seg **tail = &pcb->unsent;
    while (from_unacked != nullptr && from_unsent != nullptr) {
        tcp_seg *&lower =
            seq_lt(seg_seqno(from_unsent), seg_seqno(from_unacked)) ? from_unsent : from_unacked;
        *tail = lower;
        // `lower` refers to the chosen list head itself, so this advances that list. It has to
        // read next before the following round overwrites that link through `tail`.
        lower = lower->next;
        tail = &(*tail)->next;
    }
    *tail = from_unacked != nullptr ? from_unacked : from_unsent;
    pcb->unacked = nullptr;
    tcp_set_flags(pcb, TF_RTO_RECOVERY);
    // Recovery lasts until everything that was in flight at the timeout is acknowledged. A last
    // segment at 3000 with 500 bytes gives 3500.
    pcb->rto_end = seg_seqno(last) + seg_seqlen(last);
    pcb->rttest = 0; // Karn's rule: no sample from retransmitted data
    return ERR_OK;
}

void tcp_rexmit_rto_commit(struct tcp_pcb *pcb) {
    ORYN_ERROR("tcp_rexmit_rto_commit: invalid pcb", pcb != nullptr, return );
    // Saturates at 255, so a long outage cannot wrap the count to 0 and look like a first attempt.
    if (pcb->nrtx < 0xFF) pcb->nrtx++;
    (void)tcp_output(pcb);
}

// Sends only if the queues could be converted; otherwise nrtx is not raised.
void tcp_rexmit_rto(struct tcp_pcb *pcb) {
    ORYN_ERROR("tcp_rexmit_rto: invalid pcb", pcb != nullptr, return );
    if (tcp_rexmit_rto_prepare(pcb) == ERR_OK) tcp_rexmit_rto_commit(pcb);
}

// Requeues just the oldest unacknowledged segment, the one the peer is waiting for. The rest stay
// on unacked. snd_queuelen is left alone because the pbufs remain queued.
err_t tcp_rexmit(struct tcp_pcb *pcb) {
    ORYN_ERROR("tcp_rexmit: invalid pcb", pcb != nullptr, return ERR_ARG);
    if (pcb->unacked == nullptr) return ERR_VAL;
    tcp_seg *seg = pcb->unacked;
    if (tcp_seg_busy(seg)) {
        ORYN_DEBUGF(TCP_RTO_DEBUG, ("tcp_rexmit busy\n"));
        return ERR_VAL;
    }
    // Unlinked before the insertion, which overwrites the segment's next pointer.
    pcb->unacked = seg->next;
    tcp_unsent_insert(pcb, seg);
    if (pcb->nrtx < 0xFF) pcb->nrtx++;
    pcb->rttest = 0;
    MIB2_STATS_INC(tcpretranssegs);
    // Input sends it with its final tcp_output.
    return ERR_OK;
}

void tcp_rexmit_fast(struct tcp_pcb *pcb) {
    ORYN_ERROR("tcp_rexmit_fast: invalid pcb", pcb != nullptr, return );
    if (pcb->unacked == nullptr || tcp_is_flag_set(pcb, TF_FAST_RECOVERY)) return;
    ORYN_DEBUGF(TCP_FR_DEBUG,
                ("tcp_receive: dupacks %hu (%u), fast retransmit %u\n",
                 static_cast<std::uint16_t>(pcb->dupacks), static_cast<unsigned>(pcb->lastack),
                 static_cast<unsigned>(seg_seqno(pcb->unacked))));
    if (tcp_rexmit(pcb) != ERR_OK) return;
    cc::on_loss(pcb);            // RFC 5681 3.2 steps 2 and 3
    pcb->rto_end = pcb->snd_nxt; // RFC 6582 3.2 step 2: the recovery point
    tcp_set_flags(pcb, TF_FAST_RECOVERY);
    pcb->rtime = 0; // no timeout right after the fast retransmit
}

} // extern "C"
