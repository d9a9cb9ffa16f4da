// TCP input: the checks a received segment passes, the search for its
// control block, the listener's passive open, TIME_WAIT, the state machine
// (tcp_process) and the receive processing of a synchronized connection
// (tcp_receive: acknowledgements, windows, congestion control, in-order
// delivery and the out-of-order queue). The steps follow RFC 9293 3.10.7.
// Read tcp_input first, then tcp_process, then tcp_receive.
#include <algorithm>
#include <array>
#include <cstring>

#include "core/tcp_cc.hpp"
#include "core/tcp_priv.hpp"
#include "core/tcp_active_index.hpp"
#include "core/tcp_tw_index.hpp"
#include "oryn/debug.h"
#include "oryn/inet_chksum.h"
#include "oryn/ip.h"
#include "oryn/ip4.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/prot/ip4.h"
#include "oryn/stats.h"
#include "oryn/sys.h"

namespace oryn::tcp {

// The segment under processing; lives on tcp_input's stack for one call.
struct InputContext {
    tcp_seg inseg;          // the segment: p's payload at the data
    std::uint32_t seqno;    // sequence number (host order)
    std::uint32_t ackno;    // acknowledgement number
    std::uint16_t wnd;      // window field, not scaled
    std::uint16_t src_port; // ports of the segment
    std::uint16_t dest_port;
    std::uint8_t flags;                                     // the low six flag bits
    std::uint16_t tcplen;                                   // data length, plus one for SYN or FIN
    std::uint8_t opt_len;                                   // option bytes
    std::uint8_t opts[tcpw::kMaxOptionLen];                 // the option area, made contiguous
    std::array<tcpw::SackEdges, tcpw::kMaxSackBlocks> sack; // SACK blocks as received
    std::uint8_t sack_count;
    std::optional<tcpw::TimestampPair> ts; // timestamps, once agreed (RFC 7323)
    std::uint8_t recv_flags;               // RF_*
    pbuf *recv_data;                       // in-order data for the application
    std::uint32_t recv_acked;              // data bytes newly acknowledged

    bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
    tcpw::TcpView hdr() const { return seg_hdr(&inseg); }
    // The segment's sequence length as its header now says.
    std::uint16_t inseg_tcplen() const { return static_cast<std::uint16_t>(seg_seqlen(&inseg)); }
};

} // namespace oryn::tcp

namespace {

using namespace oryn;
using namespace oryn::tcp;
using tcpw::TcpView;

// A peer's MSS is never taken below this: a tiny MSS would make every
// segment we send a few bytes long (the floor Linux applies, 48 octets).
constexpr std::uint16_t kMinPeerMss = 48;

// RFC 5961 7: at most one challenge ACK per connection in this interval
// (the per-connection limit Linux applies, tcp_invalid_ratelimit); a
// per-connection limit, unlike a global one, tells an off-path attacker
// nothing about other connections.
constexpr std::uint32_t kChallengeAckIntervalMs = 500;

// Out-of-order data one connection may hold: data bytes and packet buffers.
// Beyond them the segments with the highest sequence numbers are dropped
// (the peer retransmits them), so a peer sending many small segments with
// holes cannot take the packet pool. In the library both follow from the
// window: a whole window of segments of half the MSS (or of full ones in
// two buffers each) is kept, so data SACKed within the window is never
// dropped again (no reneging, RFC 2018 8) unless the peer cuts its data
// into smaller pieces.
constexpr std::uint32_t kOoseqMaxBytes = ORYN_SELFCHECK ? TCP_WND - TCP_MSS : TCP_WND;
constexpr std::uint32_t kOoseqMaxPbufs =
    ORYN_SELFCHECK ? 10 : 2 * ((std::uint32_t{TCP_WND} + TCP_MSS - 1) / TCP_MSS);

// The context of the segment tcp_input is processing, for
// tcp_trigger_input_pcb_close alone (a close from inside a callback);
// everything else is handed the context explicitly.
InputContext *current_input = nullptr;

// Flags of a segment as its header now says (trimming may clear FIN).
bool seg_has(const tcp_seg *seg, std::uint8_t flag) {
    return (seg_flags(seg) & flag) != 0;
}

void seg_set_flags(tcp_seg *seg, std::uint8_t flags) {
    seg_hdr(seg).set_flags(flags);
}

// Cuts a segment to `len` data bytes (its packet holds just the data).
void seg_cut(tcp_seg *seg, std::uint16_t len) {
    seg->len = len;
    pbuf_realloc(seg->p, len);
}

void count_drop() {
    STATS_INC(tcp.drop);
    MIB2_STATS_INC(tcpinerrs);
}

void drop_packet(pbuf *p) {
    count_drop();
    pbuf_free(p);
}

void tcp_ack_now(tcp_pcb *pcb) {
    tcp_set_flags(pcb, TF_ACK_FORCE);
}

// A challenge ACK (RFC 5961 3.2, 4.2, 5.2), rate-limited (RFC 5961 7).
void challenge_ack(tcp_pcb *pcb) {
    const std::uint32_t now = sys_now();
    if (pcb->challenge_sent != 0 && now - pcb->challenge_ms < kChallengeAckIntervalMs) return;
    pcb->challenge_ms = now;
    pcb->challenge_sent = 1;
    tcp_ack_now(pcb);
}

// The RST that answers the segment under processing (RFC 9293 3.10.7.1):
// with ACK it takes its sequence number from the acknowledgement;
// without, its sequence number is 0. Either way it acknowledges
// SEG.SEQ + SEG.LEN.
std::uint32_t answer_rst_seqno(InputContext &in) {
    return in.has(TCP_ACK) ? in.ackno : 0;
}

void send_rst_answer(InputContext &in, const tcp_pcb *pcb) {
    tcp_rst(pcb, answer_rst_seqno(in), in.seqno + in.tcplen, ip_current_dest_addr(),
            ip_current_src_addr(), in.dest_port, in.src_port);
}

void send_rst_answer_netif(InputContext &in, netif *inp) {
    tcp_rst_netif(inp, answer_rst_seqno(in), in.seqno + in.tcplen, ip_current_dest_addr(),
                  ip_current_src_addr(), in.dest_port, in.src_port);
}

// ---- checks of a received segment ---------------------------------------------------

bool dest_is_broadcast_or_multicast(netif *inp) {
    const ip_addr_t *dest = ip_current_dest_addr();
    if (ip_current_is_v6())
        return (dest->u_addr.ip6.addr[0] & PP_HTONL(0xff000000UL)) == PP_HTONL(0xff000000UL);
    return ip4_addr_isbroadcast(ip_2_ip4(dest), inp) || ip4_addr_ismulticast(ip_2_ip4(dest));
}

// Skips `off` bytes at the front of a packet; leading pbufs that end
// before the cut are kept with length 0 (the first one must stay, it is
// the segment's).
void skip_front(pbuf *p, std::uint16_t off) {
    const auto new_tot = static_cast<std::uint16_t>(p->tot_len - off);
    while (p->len < off) {
        off = static_cast<std::uint16_t>(off - p->len);
        p->tot_len = new_tot;
        p->len = 0;
        p = p->next;
    }
    pbuf_remove_header(p, off);
}

// Steps over the header and its options, which may lie in any number of
// pbufs after the fixed part; the option bytes are copied into the input
// context. The header is read through its checked view, in place when the
// first pbuf holds it whole, else from a copy taken across the chain.
// False: the header is not all there.
bool step_over_header(InputContext &in, pbuf *p, std::size_t hdrlen) {
    auto *bytes = static_cast<std::uint8_t *>(p->payload);
    std::uint8_t whole[tcpw::kMaxHeaderLen];
    Parsed<TcpView> hdr;
    if (p->len >= hdrlen) {
        hdr = TcpView::from(bytes, p->len);
    } else if (pbuf_copy_partial(p, whole, static_cast<std::uint16_t>(hdrlen), 0) == hdrlen) {
        hdr = TcpView::from(whole, hdrlen);
    }
    if (!hdr) {
        ORYN_DEBUGF(TCP_INPUT_DEBUG | ORYN_DBG_LEVEL_SERIOUS,
                    ("tcp_input: options overflow the packet (%hu bytes)\n", p->tot_len));
        return false;
    }
    const std::span<const std::uint8_t> opts = hdr->options();
    in.opt_len = static_cast<std::uint8_t>(opts.size());
    std::copy(opts.begin(), opts.end(), in.opts);
    skip_front(p, static_cast<std::uint16_t>(hdrlen));
    return true;
}

// The checks before any block is looked at. On success `in` describes the
// segment and p's payload is at its data; otherwise p is freed and counted.
bool parse_segment(InputContext &in, pbuf *p, netif *inp) {
    if (p->len < tcpw::kHeaderLen) {
        ORYN_DEBUGF(TCP_INPUT_DEBUG,
                    ("tcp_input: short packet (%hu bytes) discarded\n", p->tot_len));
        STATS_INC(tcp.lenerr);
        drop_packet(p);
        return false;
    }
    auto *bytes = static_cast<std::uint8_t *>(p->payload);
    const TcpView hdr = *TcpView::fixed(bytes, p->len);
    tcp_debug_print(reinterpret_cast<const tcp_hdr *>(bytes));

    if (dest_is_broadcast_or_multicast(inp)) {
        STATS_INC(tcp.proterr);
        drop_packet(p);
        return false;
    }
    if constexpr (ORYN_CHECKSUM_CHECK_INPUT) {
        const std::uint16_t sum = ip_chksum_pseudo(p, IP_PROTO_TCP, p->tot_len,
                                                   ip_current_src_addr(), ip_current_dest_addr());
        if (sum != 0) {
            ORYN_DEBUGF(TCP_INPUT_DEBUG,
                        ("tcp_input: packet discarded due to failing checksum 0x%04hx\n", sum));
            tcp_debug_print(reinterpret_cast<const tcp_hdr *>(bytes));
            STATS_INC(tcp.chkerr);
            drop_packet(p);
            return false;
        }
    }
    const std::size_t hdrlen = hdr.header_len();
    if (hdrlen < tcpw::kHeaderLen || hdrlen > p->tot_len) {
        ORYN_DEBUGF(TCP_INPUT_DEBUG, ("tcp_input: invalid header length (%hu)\n",
                                      static_cast<std::uint16_t>(hdrlen)));
        STATS_INC(tcp.lenerr);
        drop_packet(p);
        return false;
    }
    if (!step_over_header(in, p, hdrlen)) {
        STATS_INC(tcp.lenerr);
        drop_packet(p);
        return false;
    }

    in.src_port = hdr.src_port();
    in.dest_port = hdr.dest_port();
    in.seqno = hdr.seqno();
    in.ackno = hdr.ackno();
    in.wnd = hdr.window();
    in.flags = hdr.flags() & TCP_FLAGS;
    const std::uint32_t tcplen = p->tot_len + (in.has(TCP_SYN | TCP_FIN) ? 1U : 0U);
    if (tcplen > 0xFFFFU) {
        ORYN_DEBUGF(TCP_INPUT_DEBUG, ("tcp_input: length u16_t overflow, cannot handle this\n"));
        STATS_INC(tcp.lenerr);
        drop_packet(p);
        return false;
    }
    in.tcplen = static_cast<std::uint16_t>(tcplen);
    in.sack_count = 0;
    in.ts.reset();
    in.inseg.next = nullptr;
    in.inseg.len = p->tot_len;
    in.inseg.p = p;
    in.inseg.flags = 0;
    in.inseg.tcphdr = reinterpret_cast<tcp_hdr *>(bytes);
    return true;
}

// ---- demultiplexing -------------------------------------------------------------------

bool bound_elsewhere(std::uint8_t bound_netif, netif *inp) {
    return bound_netif != NETIF_NO_INDEX && bound_netif != netif_get_index(inp);
}

bool four_tuple_matches(InputContext &in, const tcp_pcb *pcb) {
    return pcb->rport == in.src_port && pcb->lport == in.dest_port &&
           ip_addr_cmp(&pcb->remote_ip, ip_current_src_addr()) &&
           ip_addr_cmp(&pcb->local_ip, ip_current_dest_addr());
}

// The active connection of the segment: through the 4-tuple index while it
// is built and the list is longer than a hash costs to walk, else by a walk
// that moves it to the head of the list so that the next segment of the
// flow is found first.
tcp_pcb *find_active(InputContext &in, netif *inp) {
    if (active_index_built() && active_index.count > kActiveWalkMax) {
        return active_index_find(
            active_tuple_hash(ip_current_src_addr(), in.dest_port, in.src_port),
            [&in, inp](const tcp_pcb *pcb) {
                return !bound_elsewhere(pcb->bound_netif, inp) && four_tuple_matches(in, pcb);
            });
    }
    tcp_pcb *prev = nullptr;
    for (tcp_pcb *pcb = tcp_active_pcbs; pcb != nullptr; prev = pcb, pcb = pcb->next) {
        ORYN_ASSERT("tcp_input: active pcb->state != CLOSED", pcb->state != CLOSED);
        ORYN_ASSERT("tcp_input: active pcb->state != TIME-WAIT", pcb->state != TIME_WAIT);
        ORYN_ASSERT("tcp_input: active pcb->state != LISTEN", pcb->state != LISTEN);
        if (bound_elsewhere(pcb->bound_netif, inp) || !four_tuple_matches(in, pcb)) continue;
        if (prev == nullptr) {
            STATS_INC(tcp.cachehit);
        } else {
            prev->next = pcb->next;
            pcb->next = tcp_active_pcbs;
            tcp_active_pcbs = pcb;
        }
        return pcb;
    }
    return nullptr;
}

tcp_pcb *find_time_wait(InputContext &in, netif *inp) {
    if (tw_index_built()) {
        const std::uint32_t hash =
            tw_tuple_hash(ip_current_dest_addr(), in.dest_port, ip_current_src_addr(), in.src_port);
        return tw_index_find(hash, [&in, inp](const tcp_pcb *pcb) {
            return !bound_elsewhere(pcb->bound_netif, inp) && four_tuple_matches(in, pcb);
        });
    }
    for (tcp_pcb *pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) {
        ORYN_ASSERT("tcp_input: TIME-WAIT pcb->state == TIME-WAIT", pcb->state == TIME_WAIT);
        if (!bound_elsewhere(pcb->bound_netif, inp) && four_tuple_matches(in, pcb)) return pcb;
    }
    return nullptr;
}

// A listener on the destination port: one bound to the destination address
// wins over a wildcard of its family or of any family (the last such
// candidate on the list is taken).
tcp_listen_pcb *find_listener(InputContext &in, netif *inp) {
    const ip_addr_t *dest = ip_current_dest_addr();
    tcp_listen_pcb *found = nullptr;
    tcp_listen_pcb *found_prev = nullptr;
    tcp_listen_pcb *prev = nullptr;
    for (tcp_listen_pcb *l = tcp_listen_pcbs.listen_pcbs; l != nullptr; prev = l, l = l->next) {
        if (bound_elsewhere(l->bound_netif, inp) || l->lport != in.dest_port) continue;
        if (IP_IS_ANY_TYPE_VAL(l->local_ip)) {
            found = l;
            found_prev = prev;
        } else if (l->local_ip.type == dest->type) {
            if (ip_addr_cmp(&l->local_ip, dest)) {
                found = l;
                found_prev = prev;
                break;
            }
            if (ip_addr_isany(&l->local_ip)) {
                found = l;
                found_prev = prev;
            }
        }
    }
    if (found == nullptr) return nullptr;
    if (found_prev == nullptr) {
        STATS_INC(tcp.cachehit);
    } else {
        found_prev->next = found->next;
        found->next = tcp_listen_pcbs.listen_pcbs;
        tcp_listen_pcbs.listen_pcbs = found;
    }
    return found;
}

// No block takes the segment: RFC 9293 3.10.7.1, anything but a RST is
// answered with a RST.
void answer_closed_port(InputContext &in, netif *inp) {
    ORYN_DEBUGF(TCP_RST_DEBUG, ("tcp_input: no PCB match found, resetting.\n"));
    if (in.has(TCP_RST)) return;
    STATS_INC(tcp.proterr);
    count_drop();
    send_rst_answer_netif(in, inp);
}

// ---- delivery to the application (after tcp_process) ----------------------------------

err_t call_recv(tcp_pcb *pcb, pbuf *p) {
    if (pcb->recv_fn != nullptr) return pcb->recv_fn(pcb->cb_arg, pcb, p, ERR_OK);
    return tcp_recv_null(nullptr, pcb, p, ERR_OK);
}

// Data refused by the application from an earlier segment is offered again
// first. False: the segment is not processed (the block is gone, or it
// still refuses and the segment brings more).
bool offer_refused_data_first(InputContext &in, tcp_pcb *pcb) {
    if (pcb->refused_data == nullptr) return true;
    if (tcp_process_refused_data(pcb) == ERR_ABRT) {
        count_drop();
        return false;
    }
    if (pcb->refused_data != nullptr && in.tcplen > 0) {
        // A zero-window probe learns the current rcv_nxt.
        if (pcb->rcv_ann_wnd == 0) tcp_send_empty_ack(pcb);
        count_drop();
        return false;
    }
    return true;
}

void report_reset(tcp_pcb *pcb) {
    if (pcb->err_fn != nullptr) pcb->err_fn(pcb->cb_arg, ERR_RESET);
    tcp_pcb_remove(&tcp_active_pcbs, pcb);
    tcp_free(pcb);
}

// False: the application aborted the block.
bool report_acked(InputContext &in, tcp_pcb *pcb) {
    while (in.recv_acked > 0) {
        const auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(in.recv_acked, 0xFFFF));
        in.recv_acked -= n;
        if (pcb->sent_fn != nullptr && pcb->sent_fn(pcb->cb_arg, pcb, n) == ERR_ABRT) return false;
    }
    return true;
}

// Hands the in-order data to the application, at most 65535 bytes a call.
// False: the block is gone.
bool deliver_data(InputContext &in, tcp_pcb *pcb) {
    pbuf *data = in.recv_data;
    in.recv_data = nullptr;
    while (data != nullptr) {
        pbuf *rest = nullptr;
        pbuf_split_64k(data, &rest);
        if (tcp_is_flag_set(pcb, TF_RXCLOSED)) {
            // The application shut the receive side: data now is an error
            // (RFC 9293 3.10.4 CLOSE leaves no reader).
            pbuf_free(data);
            if (rest != nullptr) pbuf_free(rest);
            tcp_abort(pcb);
            return false;
        }
        const err_t err = call_recv(pcb, data);
        if (err == ERR_ABRT) {
            if (rest != nullptr) pbuf_free(rest);
            return false;
        }
        if (err != ERR_OK) {
            if (rest != nullptr) pbuf_cat(data, rest);
            pcb->refused_data = data;
            ORYN_DEBUGF(TCP_INPUT_DEBUG,
                        ("tcp_input: keep incoming packet, because pcb is \"full\"\n"));
            break;
        }
        data = rest;
    }
    return true;
}

// End of stream after the data. False: the block is gone.
bool deliver_fin(InputContext &in, tcp_pcb *pcb) {
    if (!(in.recv_flags & RF_GOT_FIN)) return true;
    if (pcb->refused_data != nullptr) {
        pcb->refused_data->flags |= PBUF_FL_TCP_FIN;
        return true;
    }
    if (pcb->rcv_wnd != TCP_WND_MAX(pcb)) pcb->rcv_wnd++; // nobody calls tcp_recved for the FIN
    if (pcb->recv_fn != nullptr && pcb->recv_fn(pcb->cb_arg, pcb, nullptr, ERR_OK) == ERR_ABRT) {
        return false;
    }
    return true;
}

// A block that went to TIME_WAIT during this segment is never offered
// refused data again; keep nothing on it.
void drop_refused_in_time_wait(tcp_pcb *pcb) {
    if (pcb->state == TIME_WAIT && pcb->refused_data != nullptr) {
        pbuf_free(pcb->refused_data);
        pcb->refused_data = nullptr;
    }
}

// Steps for a segment of an active connection, from the state machine to
// the output of what it queued.
void input_active(InputContext &in, tcp_pcb *pcb) {
    if (!offer_refused_data_first(in, pcb)) return;
    tcp_input_pcb = pcb;
    const err_t err = tcp_process(in, pcb);
    if (err == ERR_ABRT) return;
    if (in.recv_flags & RF_RESET) {
        report_reset(pcb);
        return;
    }
    if (!report_acked(in, pcb)) return;
    if (tcp_finish_delayed_close(in, pcb)) return;
    if (!deliver_data(in, pcb)) return;
    if (!deliver_fin(in, pcb)) return;
    drop_refused_in_time_wait(pcb);
    tcp_input_pcb = nullptr;
    if (tcp_finish_delayed_close(in, pcb)) return;
    tcp_output(pcb);
    tcp_debug_print_state(pcb->state);
}

// ---- the state machine's steps (RFC 9293 3.10.7.4) ------------------------------------

bool synchronized(const tcp_pcb *pcb) {
    return pcb->state >= ESTABLISHED;
}

// Second, check the RST bit (RFC 5961 3.2): only a RST at exactly rcv_nxt
// resets; one elsewhere in the window draws a challenge ACK. In SYN_SENT
// the RST must acknowledge our SYN.
err_t check_rst(InputContext &in, tcp_pcb *pcb) {
    bool acceptable = false;
    if (pcb->state == SYN_SENT) {
        acceptable = in.ackno == pcb->snd_nxt;
    } else if (in.seqno == pcb->rcv_nxt) {
        acceptable = true;
    } else if (seq_between(in.seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd)) {
        challenge_ack(pcb);
    }
    if (!acceptable) {
        ORYN_DEBUGF(TCP_INPUT_DEBUG,
                    ("tcp_process: unacceptable reset seqno %u rcv_nxt %u\n",
                     static_cast<unsigned>(in.seqno), static_cast<unsigned>(pcb->rcv_nxt)));
        return ERR_OK;
    }
    ORYN_DEBUGF(TCP_INPUT_DEBUG, ("tcp_process: Connection RESET\n"));
    ORYN_ASSERT("tcp_input: pcb->state != CLOSED", pcb->state != CLOSED);
    in.recv_flags |= RF_RESET;
    tcp_clear_flags(pcb, TF_ACK_PENDING);
    return ERR_RESET;
}

// Fifth, check the ACK field (RFC 9293 3.10.7.4, RFC 5961 5.2): in a
// synchronized state a segment without ACK is dropped, and one whose ACK
// lies above snd_nxt or below snd_una - MAX.SND.WND is dropped with an
// ACK. Its data is not taken, so a blind sender cannot inject data.
bool ack_in_range(const InputContext &in, const tcp_pcb *pcb) {
    return !seq_gt(in.ackno, pcb->snd_nxt) && !seq_lt(in.ackno, pcb->lastack - pcb->snd_wnd_peak);
}

bool ack_acceptable(InputContext &in, tcp_pcb *pcb) {
    if (!in.has(TCP_ACK)) return false;
    if (!ack_in_range(in, pcb)) {
        challenge_ack(pcb);
        return false;
    }
    return true;
}

// Every segment is a sign of life (RFC 1122 4.2.3.6), also after the
// application shut its receive side; only an orphaned FIN_WAIT_2 keeps
// counting towards its limit.
void peer_heard(tcp_pcb *pcb) {
    if (!(pcb->state == FIN_WAIT_2 && tcp_is_flag_set(pcb, TF_RXCLOSED))) pcb->tmr = tcp_ticks;
}

// Both FINs are in and ours is acknowledged; `from` names the state left.
void enter_time_wait(InputContext &in, tcp_pcb *pcb, const char *from) {
    ORYN_DEBUGF(TCP_DEBUG,
                ("TCP connection closed: %s %hu -> %hu.\n", from, in.src_port, in.dest_port));
    tcp_pcb_purge(pcb);
    tcp_rmv_active(pcb);
    tcp_set_state(pcb, TIME_WAIT);
    tcp_reg_tw(pcb);
}

bool our_fin_acked(InputContext &in, const tcp_pcb *pcb) {
    return in.has(TCP_ACK) && in.ackno == pcb->snd_nxt && pcb->unsent == nullptr;
}

netif *route_of(const tcp_pcb *pcb) {
    return tcp_route(pcb, &pcb->local_ip, &pcb->remote_ip);
}

// SYN_SENT: a SYN+ACK for our SYN completes the active open.
err_t syn_sent_established(InputContext &in, tcp_pcb *pcb) {
    pcb->rcv_nxt = in.seqno + 1;
    pcb->rcv_ann_edge = pcb->rcv_nxt;
    pcb->lastack = in.ackno;
    pcb->snd_wnd = in.wnd; // a SYN's window is never scaled (RFC 7323 2.2)
    pcb->snd_wnd_peak = pcb->snd_wnd;
    pcb->wl1 = in.seqno - 1; // the next segment updates the window
    tcp_set_state(pcb, ESTABLISHED);
    tcp_rto_after_handshake(pcb);
    pcb->mss = tcp_eff_send_mss_netif(pcb->mss, route_of(pcb), &pcb->remote_ip);
    cc::on_established(pcb);
    ORYN_ASSERT("pcb->snd_queuelen > 0", pcb->snd_queuelen > 0);
    --pcb->snd_queuelen;
    ORYN_DEBUGF(TCP_QLEN_DEBUG, ("tcp_process: SYN-SENT --queuelen %u\n",
                                 static_cast<unsigned>(pcb->snd_queuelen)));
    tcp_seg *syn = pcb->unacked;
    if (syn == nullptr) {
        syn = pcb->unsent;
        ORYN_ASSERT("no segment to free", syn != nullptr);
        pcb->unsent = syn->next;
    } else {
        pcb->unacked = syn->next;
    }
    tcp_seg_free(syn);
    if (pcb->unacked == nullptr) {
        pcb->rtime = -1;
    } else {
        pcb->rtime = 0;
        pcb->nrtx = 0;
    }
    if (pcb->connected_fn != nullptr && pcb->connected_fn(pcb->cb_arg, pcb, ERR_OK) == ERR_ABRT) {
        return ERR_ABRT;
    }
    tcp_ack_now(pcb);
    return ERR_OK;
}

// RFC 1122 4.2.2.10, RFC 9293 3.10.7.3: the peer's SYN crossed ours. Go to
// SYN_RCVD and send our SYN again, now with the ACK of theirs (output adds
// ACK outside SYN_SENT); their SYN+ACK then completes the open.
void syn_sent_simultaneous_open(InputContext &in, tcp_pcb *pcb) {
    pcb->rcv_nxt = in.seqno + 1;
    pcb->rcv_ann_edge = pcb->rcv_nxt;
    pcb->snd_wnd = in.wnd; // a SYN's window is never scaled (RFC 7323 2.2)
    pcb->snd_wnd_peak = pcb->snd_wnd;
    pcb->wl1 = in.seqno - 1; // the next segment updates the window
    tcp_set_state(pcb, SYN_RCVD);
    pcb->mss = tcp_eff_send_mss_netif(pcb->mss, route_of(pcb), &pcb->remote_ip);
    if (pcb->unacked != nullptr) (void)tcp_rexmit(pcb); // else still on unsent
}

err_t process_syn_sent(InputContext &in, tcp_pcb *pcb) {
    ORYN_DEBUGF(TCP_INPUT_DEBUG,
                ("SYN-SENT: ackno %u pcb->snd_nxt %u unacked %s %u\n",
                 static_cast<unsigned>(in.ackno), static_cast<unsigned>(pcb->snd_nxt),
                 pcb->unacked ? "" : " empty:",
                 static_cast<unsigned>(pcb->unacked ? seg_seqno(pcb->unacked) : 0)));
    if (in.has(TCP_ACK) && in.has(TCP_SYN) && in.ackno == pcb->lastack + 1) {
        return syn_sent_established(in, pcb);
    }
    if (in.has(TCP_ACK)) {
        // RFC 9293 3.10.7.3: an unacceptable ACK is answered with a RST;
        // our SYN goes out again at once.
        send_rst_answer(in, pcb);
        if (pcb->nrtx < kSynMaxRtx) {
            pcb->rtime = 0;
            tcp_rexmit_rto(pcb);
        }
    } else if (in.has(TCP_SYN)) {
        syn_sent_simultaneous_open(in, pcb);
    }
    return ERR_OK;
}

// SYN_RCVD of an active open (no listener): the peer's ACK of our SYN
// completes it as a SYN+ACK in SYN_SENT would.
err_t simultaneous_open_established(InputContext &in, tcp_pcb *pcb) {
    tcp_receive(in, pcb);
    cc::on_established(pcb);
    if (in.recv_flags & RF_GOT_FIN) {
        tcp_ack_now(pcb);
        tcp_set_state(pcb, CLOSE_WAIT);
    }
    if (pcb->connected_fn != nullptr && pcb->connected_fn(pcb->cb_arg, pcb, ERR_OK) == ERR_ABRT) {
        return ERR_ABRT;
    }
    return ERR_OK;
}

// SYN_RCVD: the ACK of our SYN+ACK hands the connection to the listener's
// accept callback.
err_t process_syn_rcvd(InputContext &in, tcp_pcb *pcb) {
    if (in.has(TCP_ACK)) {
        if (!seq_between(in.ackno, pcb->lastack + 1, pcb->snd_nxt)) {
            send_rst_answer(in, pcb); // RFC 9293 3.10.7.4: unacceptable ACK
            return ERR_OK;
        }
        tcp_set_state(pcb, ESTABLISHED);
        tcp_rto_after_handshake(pcb);
        ORYN_DEBUGF(TCP_DEBUG,
                    ("TCP connection established %hu -> %hu.\n", in.src_port, in.dest_port));
        if (!tcp_is_flag_set(pcb, TF_BACKLOG_HELD) && pcb->listener == nullptr) {
            return simultaneous_open_established(in, pcb);
        }
        if (pcb->listener == nullptr) {
            tcp_abort(pcb); // the listener closed meanwhile
            return ERR_ABRT;
        }
        ORYN_ASSERT("pcb->listener->accept != NULL", pcb->listener->accept != nullptr);
        tcp_backlog_accepted(pcb);
        const err_t err = pcb->listener->accept(pcb->cb_arg, pcb, ERR_OK);
        if (err != ERR_OK) {
            if (err != ERR_ABRT) tcp_abort(pcb);
            return ERR_ABRT;
        }
        // The SYN carries no data, so nothing of it is in recv_acked.
        tcp_receive(in, pcb);
        cc::on_established(pcb);
        if (in.recv_flags & RF_GOT_FIN) {
            tcp_ack_now(pcb);
            tcp_set_state(pcb, CLOSE_WAIT);
        }
    } else if (in.has(TCP_SYN) && in.seqno + 1 == pcb->rcv_nxt) {
        tcp_rexmit(pcb); // the peer lost our SYN+ACK
    } else if (in.has(TCP_SYN)) {
        // RFC 5961 4: another initial sequence number; a peer that really
        // started again answers the challenge with a RST at rcv_nxt.
        challenge_ack(pcb);
    }
    return ERR_OK;
}

void process_synchronized(InputContext &in, tcp_pcb *pcb) {
    switch (pcb->state) {
    case ESTABLISHED:
    case CLOSE_WAIT:
        tcp_receive(in, pcb);
        if (in.recv_flags & RF_GOT_FIN) {
            tcp_ack_now(pcb);
            tcp_set_state(pcb, CLOSE_WAIT);
        }
        break;
    case FIN_WAIT_1:
        tcp_receive(in, pcb);
        if (in.recv_flags & RF_GOT_FIN) {
            tcp_ack_now(pcb);
            if (our_fin_acked(in, pcb)) {
                enter_time_wait(in, pcb, "FIN_WAIT_1");
            } else {
                tcp_set_state(pcb, CLOSING); // simultaneous close
            }
        } else if (our_fin_acked(in, pcb)) {
            tcp_set_state(pcb, FIN_WAIT_2);
        }
        break;
    case FIN_WAIT_2:
        tcp_receive(in, pcb);
        if (in.recv_flags & RF_GOT_FIN) {
            tcp_ack_now(pcb);
            enter_time_wait(in, pcb, "FIN_WAIT_2");
        }
        break;
    case CLOSING:
        tcp_receive(in, pcb);
        if (our_fin_acked(in, pcb)) enter_time_wait(in, pcb, "CLOSING");
        break;
    case LAST_ACK:
        tcp_receive(in, pcb);
        if (our_fin_acked(in, pcb)) {
            ORYN_DEBUGF(TCP_DEBUG, ("TCP connection closed: LAST_ACK %hu -> %hu.\n", in.src_port,
                                    in.dest_port));
            in.recv_flags |= RF_CLOSED; // freed after the callbacks
        }
        break;
    default:
        break;
    }
}

// ---- receive processing: acknowledgements (RFC 9293 3.10.7.4 fifth) -------------------

// RFC 9293 3.10.7.4: update the send window when the segment is newer
// (SND.WL1 < SEG.SEQ, or SND.WL1 = SEG.SEQ and SND.WL2 =< SEG.ACK); a
// segment of the same ACK that only opens the window is also taken.
void update_send_window(InputContext &in, tcp_pcb *pcb) {
    const tcpwnd_size_t wnd = static_cast<tcpwnd_size_t>(in.wnd) << pcb->snd_wscale;
    // Only an ACK with SND.UNA =< SEG.ACK =< SND.NXT moves the window; an
    // older one must not reopen what the peer has closed since.
    if (!seq_between(in.ackno, pcb->lastack, pcb->snd_nxt)) return;
    if (seq_lt(pcb->wl1, in.seqno) || (pcb->wl1 == in.seqno && seq_leq(pcb->wl2, in.ackno)) ||
        (pcb->wl2 == in.ackno && wnd > pcb->snd_wnd)) {
        pcb->snd_wnd = wnd;
        pcb->snd_wnd_peak = std::max(pcb->snd_wnd_peak, wnd);
        pcb->wl1 = in.seqno;
        pcb->wl2 = in.ackno;
        ORYN_DEBUGF(TCP_WND_DEBUG,
                    ("tcp_receive: window update %u\n", static_cast<unsigned>(pcb->snd_wnd)));
    } else if (wnd != pcb->snd_wnd) {
        ORYN_DEBUGF(TCP_WND_DEBUG,
                    ("tcp_receive: no window update lastack %u ackno %u wl1 %u seqno %u wl2 %u\n",
                     static_cast<unsigned>(pcb->lastack), static_cast<unsigned>(in.ackno),
                     static_cast<unsigned>(pcb->wl1), static_cast<unsigned>(in.seqno),
                     static_cast<unsigned>(pcb->wl2)));
    }
}

// RFC 5681 2: a duplicate ACK carries no data, leaves the window alone,
// acknowledges snd_una again and arrives while data is outstanding. The
// third one starts fast retransmit (3.2); each further one inflates cwnd.
// A receiver that takes SACK may announce a different window on each ACK
// while it holds out-of-order data (Linux does), so with SACK agreed the
// window is not compared (as BSD does).
void count_duplicate_ack(InputContext &in, tcp_pcb *pcb, std::uint32_t old_right_edge) {
    const bool same_window =
        pcb->snd_wnd + pcb->wl2 == old_right_edge || tcp_is_flag_set(pcb, TF_SACK_OK);
    const bool duplicate =
        in.tcplen == 0 && same_window && pcb->rtime >= 0 && in.ackno == pcb->lastack;
    if (!duplicate) return;
    if (pcb->dupacks < 0xFF) ++pcb->dupacks;
    if (tcp_is_flag_set(pcb, TF_SACK_OK)) return; // the scoreboard decides: sack_recovery_step
    if (pcb->dupacks > 3) cc::on_dupack(pcb);
    if (pcb->dupacks >= 3) tcp_rexmit_fast(pcb);
}

void ack_new_data(InputContext &in, tcp_pcb *pcb) {
    // RFC 6582 3.2: in fast recovery, an ACK below the recovery point
    // (snd_nxt when it began) is partial: the next hole is lost as well.
    const bool partial = tcp_is_flag_set(pcb, TF_FAST_RECOVERY) && seq_lt(in.ackno, pcb->rto_end);
    const bool recovered = tcp_is_flag_set(pcb, TF_FAST_RECOVERY) && !partial;
    if (recovered) {
        // RFC 5681 3.2 step 6: deflate the window, recovery is over.
        tcp_clear_flags(pcb, TF_FAST_RECOVERY);
        cc::on_recovery_end(pcb);
    }
    pcb->nrtx = 0;
    if (!partial) pcb->dupacks = 0;
    pcb->rto = tcp_rto_computed(pcb); // the back-off ends with new data acknowledged
    const std::uint32_t acked = seq_diff(in.ackno, pcb->lastack);
    pcb->lastack = in.ackno;
    if (partial) {
        cc::on_partial_ack(pcb, acked);
    } else if (!recovered) {
        cc::on_ack(pcb, acked); // recovery ends with cwnd = ssthresh exactly
    }

    ORYN_DEBUGF(TCP_INPUT_DEBUG,
                ("tcp_receive: ACK for %u, unacked->seqno %u:%u\n", static_cast<unsigned>(in.ackno),
                 static_cast<unsigned>(pcb->unacked ? seg_seqno(pcb->unacked) : 0),
                 static_cast<unsigned>(
                     pcb->unacked ? seg_seqno(pcb->unacked) + seg_seqlen(pcb->unacked) : 0)));
    // Retransmission moves segments back to unsent, so sent data may sit there.
    pcb->unacked = tcp_drop_acked(in, pcb, pcb->unacked, "unacked", pcb->unsent);
    pcb->unsent = tcp_drop_acked(in, pcb, pcb->unsent, "unsent", pcb->unacked);

    // RFC 6298 5.3: restart the timer when new data is acknowledged.
    pcb->rtime = pcb->unacked == nullptr ? -1 : 0;
    pcb->poll_ticks = 0;
    if (pcb->unsent == nullptr) pcb->unsent_oversize = 0;
    pcb->snd_buf += in.recv_acked;

    if (tcp_is_flag_set(pcb, TF_RTO_RECOVERY)) {
        const bool done =
            pcb->unacked == nullptr
                ? pcb->unsent == nullptr || seq_leq(pcb->rto_end, seg_seqno(pcb->unsent))
                : seq_leq(pcb->rto_end, seg_seqno(pcb->unacked));
        if (done) tcp_clear_flags(pcb, TF_RTO_RECOVERY);
    }
    // The first unacknowledged segment goes again with input's final output.
    // With SACK it goes unless it was resent already (whether that copy was
    // lost too, the scoreboard tells).
    if (partial) {
        if (!tcp_is_flag_set(pcb, TF_SACK_OK)) {
            (void)tcp_rexmit(pcb);
        } else if (pcb->unacked != nullptr &&
                   !(pcb->unacked->flags & (TF_SEG_SACKED | TF_SEG_RETRANSMITTED))) {
            (void)tcp_sack_requeue(pcb, pcb->unacked);
        }
    }
}

// RFC 6675 5: recovery begins at the third duplicate ACK or as soon as the
// scoreboard finds a segment lost (fewer duplicates, or none when the
// ACKs carry data). ssthresh = cwnd = FlightSize / 2, at least 2 SMSS (tcp_cc); the
// recovery point is snd_nxt (RFC 6582 3.2 step 2).
void enter_sack_recovery(tcp_pcb *pcb) {
    cc::on_loss(pcb);
    pcb->rto_end = pcb->snd_nxt;
    tcp_set_flags(pcb, TF_FAST_RECOVERY);
    pcb->rtime = 0; // no timeout right after the fast retransmit
    ORYN_DEBUGF(TCP_FR_DEBUG,
                ("tcp_receive: SACK recovery from %u to %u, cwnd %u\n",
                 static_cast<unsigned>(pcb->lastack), static_cast<unsigned>(pcb->rto_end),
                 static_cast<unsigned>(pcb->cwnd)));
}

// With SACK agreed, after the acknowledgement itself: mark what the blocks
// report, start recovery when a loss shows, and queue every lost segment
// for input's final output (a timeout recovery resends them too, without
// a second reduction of cwnd: RFC 6675 5.1).
void sack_recovery_step(InputContext &in, tcp_pcb *pcb) {
    const bool news = tcp_sack_mark(pcb, in.sack.data(), in.sack_count);
    const std::size_t lost = news ? tcp_sack_requeue_lost(pcb) : 0;
    if (tcp_is_flag_set(pcb, TF_FAST_RECOVERY | TF_RTO_RECOVERY)) return;
    if (lost == 0 && pcb->dupacks < kDupThresh) return;
    enter_sack_recovery(pcb);
    // RFC 6675 5 step 4.3: at the third duplicate ACK the first segment is
    // presumed lost.
    if (lost == 0 && pcb->unacked != nullptr && !(pcb->unacked->flags & TF_SEG_SACKED))
        (void)tcp_sack_requeue(pcb, pcb->unacked);
}

// RFC 6298: one measurement at a time, never of retransmitted data
// (Karn's rule: retransmission clears rttest). It feeds the estimate in
// milliseconds that paces the loss probe (tcp_sack.cpp), smoothed as RFC
// 6298 2.3 does SRTT, and, without timestamps, the timer's estimate.
// RFC 7323 4.1: with timestamps every ACK of new data is a sample for the
// timer (its TSecr names the transmission it answers, so retransmissions
// are no ambiguity).
void update_rtt(InputContext &in, tcp_pcb *pcb, bool advanced) {
    const bool by_echo = kTimestamps && tcp_is_flag_set(pcb, TF_TIMESTAMP) && in.ts &&
                         in.ts->ecr != 0 && seq_leq(in.ts->ecr, tcp_ts_now());
    if (by_echo && advanced) tcp_rtt_sample(pcb, tcp_ts_now() - in.ts->ecr);
    if (pcb->rttest == 0 || !seq_lt(pcb->rtseq, in.ackno)) return;
    const std::uint32_t ms = std::min<std::uint32_t>(sys_now() - pcb->rtt_start_ms, 0x0FFF);
    pcb->srtt_ms_x8 = static_cast<std::uint16_t>(
        pcb->srtt_ms_x8 == 0 ? std::max<std::uint32_t>(ms, 1) << 3
                             : pcb->srtt_ms_x8 + static_cast<std::int32_t>(ms) -
                                   static_cast<std::int32_t>(pcb->srtt_ms_x8 >> 3));
    if (!by_echo) tcp_rtt_sample(pcb, tcp_ticks - pcb->rttest);
    pcb->rttest = 0;
}

void process_ack(InputContext &in, tcp_pcb *pcb) {
    const std::uint32_t old_right_edge = pcb->snd_wnd + pcb->wl2;
    update_send_window(in, pcb);
    bool advanced = false;
    if (seq_leq(in.ackno, pcb->lastack)) {
        count_duplicate_ack(in, pcb, old_right_edge);
    } else if (seq_between(in.ackno, pcb->lastack + 1, pcb->snd_nxt)) {
        ack_new_data(in, pcb);
        advanced = true;
    }
    if (tcp_is_flag_set(pcb, TF_SACK_OK)) sack_recovery_step(in, pcb);
    // An ACK above snd_nxt never gets here: the ACK check dropped it.
    update_rtt(in, pcb, advanced);
}

// ---- receive processing: data (RFC 9293 3.10.7.4 seventh) ------------------------------

// The receive window data may fill: without window scaling agreed no more
// than the 65535 bytes a header can announce (data beyond them is dropped,
// as beyond any announced window).
tcpwnd_size_t rcv_window(const tcp_pcb *pcb) {
    if (tcp_is_flag_set(pcb, TF_WSCALE)) return pcb->rcv_wnd;
    return std::min<tcpwnd_size_t>(pcb->rcv_wnd, 0xFFFF);
}

std::uint32_t rcv_right_edge(const tcp_pcb *pcb) {
    return pcb->rcv_nxt + rcv_window(pcb);
}

bool seqno_in_window(InputContext &in, const tcp_pcb *pcb) {
    return rcv_window(pcb) > 0 && seq_between(in.seqno, pcb->rcv_nxt, rcv_right_edge(pcb) - 1);
}

// RFC 9293 3.10.7.4 first: a segment without data is acceptable at
// rcv_nxt even when the window is zero, and anywhere in an open window.
bool empty_segment_acceptable(InputContext &in, const tcp_pcb *pcb) {
    if (rcv_window(pcb) == 0) return in.seqno == pcb->rcv_nxt;
    return seqno_in_window(in, pcb);
}

// The acceptability test of RFC 9293 3.10.7.4: some of the segment lies in
// the window. With the window closed only a segment at rcv_nxt is taken
// (for its ACK; its data is cut off later): "special allowance should be
// made to accept valid ACKs".
bool segment_acceptable(InputContext &in, const tcp_pcb *pcb) {
    if (in.tcplen == 0 || rcv_window(pcb) == 0) return empty_segment_acceptable(in, pcb);
    const std::uint32_t last = in.seqno + in.tcplen - 1;
    return seqno_in_window(in, pcb) || seq_between(last, pcb->rcv_nxt, rcv_right_edge(pcb) - 1);
}

// A segment that starts before rcv_nxt and reaches past it keeps only the
// new part (RFC 9293 3.10.7.4: "trimmed to contain only new data").
void trim_left_edge(InputContext &in, tcp_pcb *pcb) {
    if (seq_lt(in.seqno, pcb->rcv_nxt) && seq_lt(pcb->rcv_nxt, in.seqno + in.tcplen)) {
        const std::uint32_t off = seq_diff(pcb->rcv_nxt, in.seqno);
        ORYN_ASSERT("insane offset!", off < 0xFFFF);
        ORYN_ASSERT("pbuf too short!", in.inseg.p->tot_len >= off);
        skip_front(in.inseg.p, static_cast<std::uint16_t>(off));
        in.inseg.len = static_cast<std::uint16_t>(in.inseg.len - off);
        in.seqno = pcb->rcv_nxt;
        in.hdr().set_seqno(in.seqno);
    } else if (seq_lt(in.seqno, pcb->rcv_nxt)) {
        ORYN_DEBUGF(TCP_INPUT_DEBUG,
                    ("tcp_receive: duplicate seqno %u\n", static_cast<unsigned>(in.seqno)));
        tcp_ack_now(pcb); // RFC 9293: old data is acknowledged
    }
}

// Cuts the segment under processing so that it ends at `end`, dropping a
// FIN that would lie beyond (the peer sends it again).
void cut_inseg_to(InputContext &in, std::uint32_t end) {
    const std::uint32_t len = seq_diff(end, in.seqno);
    seg_set_flags(&in.inseg, static_cast<std::uint8_t>(seg_flags(&in.inseg) & ~TCP_FIN));
    in.flags &= static_cast<std::uint8_t>(~TCP_FIN);
    seg_cut(&in.inseg, static_cast<std::uint16_t>(len));
    in.tcplen = in.inseg_tcplen();
}

// The in-order segment meets queued out-of-order data: segments it covers
// go (a FIN on them moves onto it while the window has room), and it is cut
// where the next queued one starts.
void merge_with_ooseq(InputContext &in, tcp_pcb *pcb) {
    if (pcb->ooseq == nullptr) return;
    if (seg_has(&in.inseg, TCP_FIN)) {
        ORYN_DEBUGF(TCP_INPUT_DEBUG, ("tcp_receive: received in-order FIN, binning ooseq queue\n"));
        tcp_segs_free(pcb->ooseq);
        pcb->ooseq = nullptr;
        return;
    }
    tcp_seg *next = pcb->ooseq;
    while (next != nullptr && seq_geq(in.seqno + in.tcplen, seg_seqno(next) + next->len)) {
        if (seg_has(next, TCP_FIN) && in.tcplen < pcb->rcv_wnd) {
            seg_set_flags(&in.inseg, static_cast<std::uint8_t>(seg_flags(&in.inseg) | TCP_FIN));
            in.flags |= TCP_FIN;
            in.tcplen = in.inseg_tcplen();
        }
        tcp_seg *covered = next;
        next = next->next;
        tcp_seg_free(covered);
    }
    if (next != nullptr && seq_gt(in.seqno + in.tcplen, seg_seqno(next))) {
        cut_inseg_to(in, seg_seqno(next));
        ORYN_ASSERT("tcp_receive: segment not trimmed correctly to ooseq queue",
                    in.seqno + in.tcplen == seg_seqno(next));
    }
    pcb->ooseq = next;
}

// Appends the queued segments that now follow rcv_nxt to the delivery.
void take_from_ooseq(InputContext &in, tcp_pcb *pcb) {
    while (pcb->ooseq != nullptr && seg_seqno(pcb->ooseq) == pcb->rcv_nxt) {
        tcp_seg *cseg = pcb->ooseq;
        const bool fin = seg_has(cseg, TCP_FIN);
        const std::uint32_t seqlen = seg_seqlen(cseg);
        in.seqno = seg_seqno(cseg);
        pcb->rcv_nxt += seqlen;
        ORYN_ASSERT("tcp_receive: ooseq tcplen > rcv_wnd", pcb->rcv_wnd >= seqlen);
        pcb->rcv_wnd -= seqlen;
        tcp_update_rcv_ann_wnd(pcb);
        if (cseg->p->tot_len > 0) {
            if (in.recv_data != nullptr) {
                pbuf_cat(in.recv_data, cseg->p);
            } else {
                in.recv_data = cseg->p;
            }
            cseg->p = nullptr;
        }
        if (fin) {
            ORYN_DEBUGF(TCP_INPUT_DEBUG, ("tcp_receive: dequeued FIN.\n"));
            in.recv_flags |= RF_GOT_FIN;
            if (pcb->state == ESTABLISHED) tcp_set_state(pcb, CLOSE_WAIT);
        }
        pcb->ooseq = cseg->next;
        tcp_seg_free(cseg);
    }
}

void clear_sack(tcp_pcb *pcb) {
    for (tcp_sack_range &r : pcb->sack_blocks)
        r = tcp_sack_range{0, 0};
}

bool sack_first_in_use(const tcp_pcb *pcb) {
    return pcb->sack_blocks[0].left != pcb->sack_blocks[0].right;
}

// RFC 1122 4.2.3.2: acknowledge at least every second full segment; the
// first one waits for the fast timer (at most 250 ms).
void delayed_ack(tcp_pcb *pcb) {
    if (tcp_is_flag_set(pcb, TF_ACK_PENDING)) {
        tcp_clear_flags(pcb, TF_ACK_PENDING);
        tcp_ack_now(pcb);
    } else {
        tcp_set_flags(pcb, TF_ACK_PENDING);
    }
}

void receive_in_order(InputContext &in, tcp_pcb *pcb) {
    // RFC 5681 4.2: a segment that fills all or part of a gap is
    // acknowledged at once.
    const bool fills_gap = pcb->ooseq != nullptr;
    in.tcplen = in.inseg_tcplen();
    if (in.tcplen > rcv_window(pcb)) {
        ORYN_DEBUGF(
            TCP_INPUT_DEBUG,
            ("tcp_receive: other end overran receive windowseqno %u len %hu right edge %u\n",
             static_cast<unsigned>(in.seqno), in.tcplen,
             static_cast<unsigned>(rcv_right_edge(pcb))));
        cut_inseg_to(in, rcv_right_edge(pcb));
        ORYN_ASSERT("tcp_receive: segment not trimmed correctly to rcv_wnd",
                    in.seqno + in.tcplen == rcv_right_edge(pcb));
    }
    merge_with_ooseq(in, pcb);

    pcb->rcv_nxt = in.seqno + in.tcplen;
    ORYN_ASSERT("tcp_receive: tcplen > rcv_wnd", pcb->rcv_wnd >= in.tcplen);
    pcb->rcv_wnd -= in.tcplen;
    tcp_update_rcv_ann_wnd(pcb);

    const bool fin = seg_has(&in.inseg, TCP_FIN);
    if (in.inseg.p->tot_len > 0) {
        in.recv_data = in.inseg.p;
        in.inseg.p = nullptr; // the application owns it now
    }
    if (fin) {
        ORYN_DEBUGF(TCP_INPUT_DEBUG, ("tcp_receive: received FIN.\n"));
        in.recv_flags |= RF_GOT_FIN;
    }
    take_from_ooseq(in, pcb);

    if (tcp_is_flag_set(pcb, TF_SACK_OK)) {
        if (pcb->ooseq != nullptr) {
            tcp_sack_trim_below(pcb, seg_seqno(pcb->ooseq));
        } else if (sack_first_in_use(pcb)) {
            clear_sack(pcb);
        }
    }
    if (fills_gap) {
        tcp_ack_now(pcb);
    } else {
        delayed_ack(pcb);
    }
    // SACK blocks travel only on empty ACKs (RFC 2018 4: report at once).
    if (sack_first_in_use(pcb)) tcp_send_empty_ack(pcb);
}

std::uint32_t seg_end(const tcp_seg *seg) {
    return seg_seqno(seg) + seg->len;
}

// The oldest ranges of queued data beyond `seq` are no longer reported.
void sack_trim_above(tcp_pcb *pcb, std::uint32_t seq) {
    tcp_sack_range kept[TCP_SACK_BLOCKS] = {};
    std::size_t n = 0;
    for (const tcp_sack_range &r : pcb->sack_blocks) {
        if (r.left == r.right) break;
        if (!seq_lt(r.left, seq)) continue;
        kept[n++] = tcp_sack_range{r.left, seq_lt(seq, r.right) ? seq : r.right};
    }
    std::copy(std::begin(kept), std::end(kept), std::begin(pcb->sack_blocks));
}

// Keeps the out-of-order queue within its limits by dropping the segments
// with the highest sequence numbers.
void limit_ooseq(tcp_pcb *pcb) {
    std::uint32_t bytes = 0;
    std::uint32_t pbufs = 0;
    tcp_seg *prev = nullptr;
    for (tcp_seg *seg = pcb->ooseq; seg != nullptr; prev = seg, seg = seg->next) {
        bytes += seg->len;
        pbufs += pbuf_clen(seg->p);
        if (bytes <= kOoseqMaxBytes && pbufs <= kOoseqMaxPbufs) continue;
        const std::uint32_t cut = seg_seqno(seg);
        if (prev == nullptr) {
            pcb->ooseq = nullptr;
        } else {
            prev->next = nullptr;
        }
        tcp_segs_free(seg);
        if (tcp_is_flag_set(pcb, TF_SACK_OK)) sack_trim_above(pcb, cut);
        return;
    }
}

// Drops the first `off` data bytes of the segment under processing.
void skip_inseg_front(InputContext &in, std::uint32_t off) {
    skip_front(in.inseg.p, static_cast<std::uint16_t>(off));
    in.inseg.len = static_cast<std::uint16_t>(in.inseg.len - off);
    in.seqno += off;
    in.hdr().set_seqno(in.seqno);
    in.tcplen = in.inseg_tcplen();
}

// Queues a copy of an out-of-order segment where its sequence number puts
// it. Where it overlaps queued data the bytes received first are kept: its
// front is cut where it starts inside a queued segment (one it lies in
// wholly is dropped), and its end where the next one starts; queued
// segments it covers whole are replaced. Nothing is kept after a FIN.
void insert_ooseq(InputContext &in, tcp_pcb *pcb) {
    tcp_seg *prev = nullptr;
    tcp_seg *next = pcb->ooseq;
    while (next != nullptr && seq_leq(seg_seqno(next), in.seqno)) {
        if constexpr (ORYN_SELFCHECK) {
            // The self-check configuration keeps the rule its catalogue
            // checks: a longer segment at the same start replaces the
            // queued one.
            if (seg_seqno(next) == in.seqno && in.inseg.len > next->len) break;
        }
        if (seg_has(next, TCP_FIN)) return; // covered, or after the FIN
        if (seq_gt(seg_end(next), in.seqno)) {
            if (seq_leq(in.seqno + in.inseg.len, seg_end(next))) return; // nothing new
            skip_inseg_front(in, seq_diff(seg_end(next), in.seqno));
        }
        prev = next;
        next = next->next;
    }
    tcp_seg *cseg = tcp_seg_copy(&in.inseg);
    if (cseg == nullptr) return; // the peer sends it again
    if (prev != nullptr) {
        prev->next = cseg;
    } else {
        pcb->ooseq = cseg;
    }
    tcp_ooseq_insert(cseg, next);
}

// RFC 2018 4: the first SACK block reports the contiguous queued range
// holding the segment just received.
void record_sack_range(tcp_pcb *pcb, std::uint32_t seq) {
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    bool found = false;
    for (const tcp_seg *seg = pcb->ooseq; seg != nullptr; seg = seg->next) {
        if (seg == pcb->ooseq || seg_seqno(seg) != right) {
            if (found) break;
            left = seg_seqno(seg);
        }
        right = seg_end(seg);
        found = found || (seq_geq(seq, left) && seq_lt(seq, right));
    }
    if (found) tcp_sack_add(pcb, left, right);
}

void receive_out_of_order(InputContext &in, tcp_pcb *pcb) {
    // Nothing beyond the window is kept; a FIN there goes with it.
    if (seq_gt(in.seqno + in.tcplen, rcv_right_edge(pcb))) {
        ORYN_DEBUGF(
            TCP_INPUT_DEBUG,
            ("tcp_receive: other end overran receive windowseqno %u len %hu right edge %u\n",
             static_cast<unsigned>(in.seqno), in.tcplen,
             static_cast<unsigned>(rcv_right_edge(pcb))));
        cut_inseg_to(in, rcv_right_edge(pcb));
    }
    const std::uint32_t seq = in.seqno;
    insert_ooseq(in, pcb);
    if (tcp_is_flag_set(pcb, TF_SACK_OK)) record_sack_range(pcb, seq);
    limit_ooseq(pcb);
    tcp_send_empty_ack(pcb); // RFC 9293 3.10.7.4: out of order is acknowledged at once
}

void process_data(InputContext &in, tcp_pcb *pcb) {
    if (in.has(TCP_SYN)) {
        // Only the ACK of a SYN+ACK that reaches SYN_RCVD is taken (the
        // data path below never sees a SYN, which takes a sequence number).
        tcp_ack_now(pcb);
        return;
    }
    trim_left_edge(in, pcb);
    if (!seqno_in_window(in, pcb)) {
        tcp_send_empty_ack(pcb);
        return;
    }
    if (in.seqno == pcb->rcv_nxt) {
        receive_in_order(in, pcb);
    } else {
        receive_out_of_order(in, pcb);
    }
}

} // namespace

// ---- the input path ---------------------------------------------------------------------

extern "C" void tcp_input(struct pbuf *p, struct netif *inp) {
    ORYN_ASSERT_CORE_LOCKED();
    STATS_INC(tcp.recv);
    MIB2_STATS_INC(tcpinsegs);
    InputContext in{};
    if (!parse_segment(in, p, inp)) return;

    if (tcp_pcb *pcb = find_active(in, inp)) {
        // Asked once: the flag and state dumps would test the gate per flag.
        if (ORYN_DEBUG_ENABLED(TCP_INPUT_DEBUG)) {
            ORYN_DEBUGF(TCP_INPUT_DEBUG, ("+-+-+-+-+-+-+-+-+-+-+-+-+-+- tcp_input: flags "));
            tcp_debug_print_flags(in.flags);
            tcp_debug_print_state(pcb->state);
        }
        in.recv_data = nullptr;
        in.recv_flags = 0;
        in.recv_acked = 0;
        if (in.has(TCP_PSH)) p->flags |= PBUF_FL_PUSH;
        current_input = &in;
        input_active(in, pcb);
        current_input = nullptr;
        tcp_input_pcb = nullptr;
        in.recv_data = nullptr;
        if (in.inseg.p != nullptr) pbuf_free(in.inseg.p);
        in.inseg.p = nullptr;
        if constexpr (ORYN_SELFCHECK) tcp_pcbs_sane();
        return;
    }
    std::optional<std::uint32_t> reopen_iss;
    if (tcp_pcb *tw = find_time_wait(in, inp)) {
        ORYN_DEBUGF(TCP_INPUT_DEBUG, ("tcp_input: packed for TIME_WAITing connection.\n"));
        reopen_iss = tcp_tw_input(in, tw);
        if (!reopen_iss) {
            pbuf_free(p);
            in.inseg.p = nullptr;
            return;
        }
    }
    if (tcp_listen_pcb *l = find_listener(in, inp)) {
        ORYN_DEBUGF(TCP_INPUT_DEBUG, ("tcp_input: packed for LISTENing connection.\n"));
        tcp_listen_input(in, l, reopen_iss);
        pbuf_free(p);
        in.inseg.p = nullptr;
        return;
    }
    answer_closed_port(in, inp);
    pbuf_free(p);
    in.inseg.p = nullptr;
}

extern "C" void tcp_trigger_input_pcb_close(void) {
    if (current_input != nullptr) current_input->recv_flags |= RF_CLOSED;
}

namespace oryn::tcp {

// RFC 4987 3.6: when half-open connections hold the whole backlog, or the
// control-block pool, the oldest of them makes room for the new SYN.
// True: one was recycled.
static bool recycle_oldest_half_open(tcp_listen_pcb *lpcb) {
    tcp_pcb *oldest = nullptr;
    std::uint32_t oldest_idle = 0;
    for (tcp_pcb *pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (pcb->listener != lpcb || pcb->state != SYN_RCVD ||
            !tcp_is_flag_set(pcb, TF_BACKLOG_HELD))
            continue;
        const std::uint32_t idle = tcp_ticks - pcb->tmr;
        if (oldest == nullptr || idle >= oldest_idle) {
            oldest = pcb;
            oldest_idle = idle;
        }
    }
    if (oldest == nullptr) return false;
    tcp_abandon(oldest, 0); // no RST: its peer may be a forged address
    return true;
}

// Passive open (RFC 9293 3.10.7.2).
void tcp_listen_input(InputContext &in, tcp_listen_pcb *lpcb,
                      std::optional<std::uint32_t> iss_given) {
    if (in.has(TCP_RST)) return; // first, check for a RST: ignore it
    if (in.has(TCP_ACK)) {
        // second, an ACK to a listener is bad: <SEQ=SEG.ACK><CTL=RST>
        ORYN_DEBUGF(TCP_RST_DEBUG, ("tcp_listen_input: ACK in LISTEN, sending reset\n"));
        send_rst_answer_netif(in, ip_current_input_netif());
        return;
    }
    if (!in.has(TCP_SYN)) return;
    ORYN_DEBUGF(TCP_DEBUG, ("TCP connection request %hu -> %hu.\n", in.src_port, in.dest_port));
    if (lpcb->accepts_pending >= lpcb->backlog &&
        !(recycle_oldest_half_open(lpcb) && lpcb->accepts_pending < lpcb->backlog)) {
        ORYN_DEBUGF(TCP_DEBUG,
                    ("tcp_listen_input: listen backlog exceeded for port %hu\n", in.dest_port));
        return; // the peer sends its SYN again
    }
    tcp_pcb *npcb = tcp_alloc(lpcb->prio);
    if (npcb == nullptr && recycle_oldest_half_open(lpcb)) npcb = tcp_alloc(lpcb->prio);
    if (npcb == nullptr) {
        ORYN_DEBUGF(TCP_DEBUG, ("tcp_listen_input: could not allocate PCB\n"));
        STATS_INC(tcp.memerr);
        if (lpcb->accept != nullptr) lpcb->accept(lpcb->cb_arg, nullptr, ERR_NOMEM);
        return;
    }
    ++lpcb->accepts_pending;
    tcp_set_flags(npcb, TF_BACKLOG_HELD);
    ip_addr_copy(npcb->local_ip, *ip_current_dest_addr());
    ip_addr_copy(npcb->remote_ip, *ip_current_src_addr());
    npcb->lport = lpcb->lport;
    npcb->rport = in.src_port;
    tcp_set_state(npcb, SYN_RCVD);
    npcb->rcv_nxt = in.seqno + 1;
    npcb->rcv_ann_edge = npcb->rcv_nxt;
    const std::uint32_t iss = iss_given ? *iss_given : tcp_next_iss(npcb);
    npcb->snd_nxt = iss;
    npcb->lastack = iss;
    npcb->wl2 = iss;
    npcb->snd_queue_end = iss;
    npcb->wl1 = in.seqno - 1; // the next segment updates the window
    npcb->cb_arg = lpcb->cb_arg;
    npcb->listener = lpcb;
    npcb->sock_opts =
        static_cast<std::uint8_t>(lpcb->sock_opts & (PCB_OPT_REUSEADDR | PCB_OPT_KEEPALIVE));
    npcb->bound_netif = lpcb->bound_netif;
    tcp_reg_active(npcb);

    tcp_parseopt(in, npcb);
    npcb->snd_wnd = in.wnd; // a SYN's window is never scaled (RFC 7323 2.2)
    npcb->snd_wnd_peak = npcb->snd_wnd;
    npcb->mss = tcp_eff_send_mss_netif(npcb->mss, route_of(npcb), &npcb->remote_ip);
    MIB2_STATS_INC(tcppassiveopens);

    if (tcp_enqueue_flags(npcb, TCP_SYN | TCP_ACK) != ERR_OK) {
        tcp_abandon(npcb, 0);
        return;
    }
    tcp_output(npcb);
}

// RFC 9293 3.10.7.4 for TIME-WAIT: a RST is ignored, a FIN restarts the
// 2 MSL wait, and anything with a sequence length is acknowledged.
// RFC 1122 4.2.2.13: a new SYN whose sequence number lies beyond the old
// connection's may reopen the 4-tuple at once. The block is freed and the
// initial sequence number the new connection must use is returned, past
// everything the old one sent (and a whole send window more), so no old
// duplicate acknowledgement fits the new connection. Any other SYN inside
// the window (an old duplicate at rcv_nxt) is refused.
std::optional<std::uint32_t> tcp_tw_input(InputContext &in, tcp_pcb *pcb) {
    if (in.has(TCP_RST)) return std::nullopt;
    if (in.has(TCP_SYN)) {
        if (!in.has(TCP_ACK) && seq_gt(in.seqno, pcb->rcv_nxt)) {
            const std::uint32_t margin = std::max<std::uint32_t>(pcb->snd_wnd_peak, 0xFFFF) + 2;
            const std::uint32_t iss = pcb->snd_nxt + margin;
            ORYN_DEBUGF(TCP_DEBUG, ("tcp_tw_input: new SYN %u after rcv_nxt %u reopens %hu\n",
                                    in.seqno, pcb->rcv_nxt, in.dest_port));
            tcp_abandon(pcb, 0);
            return iss;
        }
        if (seq_between(in.seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd)) {
            send_rst_answer(in, pcb);
            return std::nullopt;
        }
    } else if (in.has(TCP_FIN)) {
        tw_restart(pcb);
    }
    if (in.tcplen > 0) {
        tcp_ack_now(pcb);
        tcp_output(pcb);
    }
    return std::nullopt;
}

// RFC 9293 3.2 options: MSS (raised to a floor, RFC 9293 3.7.1), window
// scale and SACK-permitted only on a SYN (RFC 7323 2.2, RFC 2018 2), and
// the SACK blocks of a peer that agreed to SACK (RFC 2018 3) for the
// sender's scoreboard.
void tcp_parseopt(InputContext &in, tcp_pcb *pcb) {
    if (in.opt_len == 0) return;
    // The timestamps alone (the usual data segment once they are agreed):
    // timestamps_accept took them, nothing else is there.
    if (!in.has(TCP_SYN) && tcpw::timestamps_only({in.opts, in.opt_len})) return;
    const tcpw::TcpOptions o = tcpw::read_options({in.opts, in.opt_len});
    if (o.bad_length) ORYN_DEBUGF(TCP_INPUT_DEBUG, ("tcp_parseopt: bad length\n"));
    if (tcp_is_flag_set(pcb, TF_SACK_OK)) {
        in.sack = o.sack;
        in.sack_count = o.sack_count;
    }
    // RFC 9293 3.7.1: the MSS option is sent, and taken, in a SYN only.
    if (!in.has(TCP_SYN)) return;
    if (o.mss) {
        std::uint16_t mss = *o.mss;
        if (mss == 0 || mss > kMss) mss = kMss;
        pcb->mss = std::max(mss, kMinPeerMss);
    }
    if (o.wscale && !tcp_is_flag_set(pcb, TF_WSCALE)) {
        pcb->snd_wscale = std::min(*o.wscale, kMaxPeerScale);
        pcb->rcv_wscale = kRcvScale;
        tcp_set_flags(pcb, TF_WSCALE);
        ORYN_ASSERT("window not at default value",
                    pcb->rcv_wnd == TCP_WND_MAX(pcb) && pcb->rcv_ann_wnd == TCP_WND_MAX(pcb));
        pcb->rcv_wnd = TCP_WND_MAX(pcb);
        pcb->rcv_ann_wnd = TCP_WND_MAX(pcb);
    }
    if (kSackOut && o.sack_perm) tcp_set_flags(pcb, TF_SACK_OK);
    // RFC 7323 3.2: timestamps are agreed when both SYNs carry them (ours
    // always offers them); TS.Recent starts at the peer's first TSval.
    if (kTimestamps && o.ts && !tcp_is_flag_set(pcb, TF_TIMESTAMP)) {
        tcp_set_flags(pcb, TF_TIMESTAMP);
        pcb->ts_recent = o.ts->val;
        pcb->ts_recent_at = tcp_ts_now();
        in.ts = o.ts;
    }
}

// RFC 7323 5.3: PAWS. With timestamps agreed, a segment (not a RST) whose
// TSval is older than TS.Recent is a duplicate from long ago: it draws an
// ACK and is dropped. TS.Recent older than 24 days no longer counts (5.5).
// TS.Recent follows the TSval of segments at or below Last.ACK.sent
// (4.3 (2)), so the echo tells the peer the round trip of what we
// acknowledge.
static bool timestamps_accept(InputContext &in, tcp_pcb *pcb) {
    constexpr std::uint32_t kRecentValidTicks = 24U * 24 * 3600 * 1000 / TCP_SLOW_INTERVAL;
    if (!kTimestamps || !tcp_is_flag_set(pcb, TF_TIMESTAMP) || in.opt_len == 0) return true;
    const std::optional<tcpw::TimestampPair> ts = tcpw::read_timestamps({in.opts, in.opt_len});
    if (!ts) return true;
    const std::uint32_t now = tcp_ts_now();
    if (seq_lt(ts->val, pcb->ts_recent) && now - pcb->ts_recent_at < kRecentValidTicks) {
        ORYN_DEBUGF(TCP_INPUT_DEBUG,
                    ("tcp_process: PAWS drops TSval %u < %u\n", static_cast<unsigned>(ts->val),
                     static_cast<unsigned>(pcb->ts_recent)));
        count_drop();
        tcp_ack_now(pcb);
        return false;
    }
    if (seq_leq(in.seqno, pcb->ts_last_ack_sent)) {
        pcb->ts_recent = ts->val;
        pcb->ts_recent_at = now;
    }
    in.ts = ts;
    return true;
}

// The state machine: the checks of RFC 9293 3.10.7.4 in their order, then
// the state's own processing.
err_t tcp_process(InputContext &in, tcp_pcb *pcb) {
    if (in.has(TCP_RST)) return check_rst(in, pcb);
    if (!timestamps_accept(in, pcb)) return ERR_OK;
    // Fourth, check the SYN bit (RFC 5961 4.2): in a synchronized state a
    // SYN draws a challenge ACK and changes nothing.
    if (in.has(TCP_SYN) && pcb->state != SYN_SENT && pcb->state != SYN_RCVD) {
        challenge_ack(pcb);
        return ERR_OK;
    }
    // First, check the sequence number (RFC 9293 3.10.7.4): a segment
    // outside the receive window is acknowledged and dropped, its ACK and
    // window not taken.
    // A peer's keepalive probe (SEG.SEQ = RCV.NXT - 1) is such a segment;
    // with an ACK that fits it still shows the peer alive.
    if (synchronized(pcb) && !segment_acceptable(in, pcb)) {
        if (in.has(TCP_ACK) && ack_in_range(in, pcb)) peer_heard(pcb);
        tcp_ack_now(pcb);
        return ERR_OK;
    }
    if (synchronized(pcb) && !ack_acceptable(in, pcb)) return ERR_OK;

    peer_heard(pcb);
    pcb->persist_probe = 0;
    pcb->keep_cnt_sent = 0;
    pcb->soft_err = ERR_OK; // the path works again
    tcp_parseopt(in, pcb);

    switch (pcb->state) {
    case SYN_SENT:
        return process_syn_sent(in, pcb);
    case SYN_RCVD:
        return process_syn_rcvd(in, pcb);
    default:
        process_synchronized(in, pcb);
        return ERR_OK;
    }
}

bool tcp_finish_delayed_close(InputContext &in, tcp_pcb *pcb) {
    if (!(in.recv_flags & RF_CLOSED)) return false;
    // The connection closed while its segment was processed: tell the
    // application unless it closed its receive side itself.
    if (!tcp_is_flag_set(pcb, TF_RXCLOSED) && pcb->err_fn != nullptr) {
        pcb->err_fn(pcb->cb_arg, ERR_CLOSED);
    }
    tcp_pcb_remove(&tcp_active_pcbs, pcb);
    tcp_free(pcb);
    return true;
}

void tcp_receive(InputContext &in, tcp_pcb *pcb) {
    ORYN_ASSERT("tcp_receive: wrong state", pcb->state >= ESTABLISHED);
    if (in.has(TCP_ACK)) process_ack(in, pcb);
    if (in.tcplen > 0 && pcb->state < CLOSE_WAIT) {
        process_data(in, pcb);
    } else if (in.tcplen == 0 ? !empty_segment_acceptable(in, pcb) : !seqno_in_window(in, pcb)) {
        tcp_ack_now(pcb); // a repeated FIN in CLOSE_WAIT, say
    }
}

tcp_seg *tcp_drop_acked(InputContext &in, tcp_pcb *pcb, tcp_seg *queue,
                        [[maybe_unused]] const char *queue_name, tcp_seg *other) {
    while (queue != nullptr && seq_leq(seg_seqno(queue) + seg_seqlen(queue), in.ackno)) {
        tcp_seg *acked = queue;
        queue = queue->next;
        ORYN_DEBUGF(TCP_INPUT_DEBUG,
                    ("tcp_receive: removing %u:%u from pcb->%s\n",
                     static_cast<unsigned>(seg_seqno(acked)),
                     static_cast<unsigned>(seg_seqno(acked) + seg_seqlen(acked)), queue_name));
        const std::uint16_t clen = pbuf_clen(acked->p);
        ORYN_ASSERT("pcb->snd_queuelen >= pbuf_clen(next->p)", pcb->snd_queuelen >= clen);
        pcb->snd_queuelen = static_cast<std::uint16_t>(pcb->snd_queuelen - clen);
        in.recv_acked += acked->len;
        tcp_seg_free(acked);
        if (pcb->snd_queuelen != 0) {
            ORYN_ASSERT("tcp_receive: valid queue length", queue != nullptr || other != nullptr);
        }
    }
    return queue;
}

void tcp_ooseq_insert(tcp_seg *newseg, tcp_seg *next) {
    const std::uint32_t seqno = seg_seqno(newseg);
    if (seg_has(newseg, TCP_FIN)) {
        tcp_segs_free(next); // nothing is kept after a FIN
        newseg->next = nullptr;
        return;
    }
    while (next != nullptr && seq_geq(seqno + newseg->len, seg_end(next))) {
        // A FIN on a covered segment stays at its place in the stream only
        // if the new segment ends there.
        if (seg_has(next, TCP_FIN) && seqno + newseg->len == seg_end(next)) {
            seg_set_flags(newseg, static_cast<std::uint8_t>(seg_flags(newseg) | TCP_FIN));
        }
        tcp_seg *covered = next;
        next = next->next;
        tcp_seg_free(covered);
    }
    if (next != nullptr && seq_gt(seqno + newseg->len, seg_seqno(next))) {
        seg_cut(newseg, static_cast<std::uint16_t>(seq_diff(seg_seqno(next), seqno)));
    }
    newseg->next = next;
}

void tcp_sack_add(tcp_pcb *pcb, std::uint32_t left, std::uint32_t right) {
    if (!tcp_is_flag_set(pcb, TF_SACK_OK) || !seq_lt(left, right)) return;
    tcp_sack_range kept[TCP_SACK_BLOCKS] = {};
    kept[0] = tcp_sack_range{left, right};
    std::size_t n = 1;
    for (const tcp_sack_range &r : pcb->sack_blocks) {
        if (r.left == r.right) break;
        const bool disjoint = seq_leq(r.right, left) || seq_leq(right, r.left);
        if (disjoint && n < TCP_SACK_BLOCKS) kept[n++] = r;
    }
    std::copy(std::begin(kept), std::end(kept), std::begin(pcb->sack_blocks));
}

void tcp_sack_trim_below(tcp_pcb *pcb, std::uint32_t seq) {
    tcp_sack_range kept[TCP_SACK_BLOCKS] = {};
    std::size_t n = 0;
    for (const tcp_sack_range &r : pcb->sack_blocks) {
        if (r.left == r.right) break;
        if (!seq_gt(r.right, seq)) continue;
        kept[n++] = tcp_sack_range{seq_lt(r.left, seq) ? seq : r.left, r.right};
    }
    std::copy(std::begin(kept), std::end(kept), std::begin(pcb->sack_blocks));
}

} // namespace oryn::tcp
