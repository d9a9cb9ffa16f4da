// TCP test kit: a recording IPv4 interface that decodes every segment the
// stack sends (fields, options, SACK blocks, payload, checksum verdict),
// control blocks built directly in a given state, and the fixture step that
// removes every TCP control block and checks the pools. Header-only; shared
// by the TCP suites of oryn_unittests and the TCP tables of the other test
// programs.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <check.h>

#include "core/tcp_priv.hpp"
#include "core/wire.hpp"
#include "oryn/inet_chksum.h"
#include "oryn/ip4.h"
#include "oryn/ip4_addr.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/tcp.h"
#include "ip_link.hpp"
#include "packet_kit.hpp"

namespace tcptest {

// One segment as it left the stack, decoded from the IPv4 packet.
struct Sent {
    std::uint32_t ip_src = 0, ip_dst = 0; // network order
    std::uint8_t ttl = 0, tos = 0;
    std::uint16_t sport = 0, dport = 0;
    std::uint32_t seqno = 0, ackno = 0;
    std::uint8_t flags = 0;
    std::uint16_t wnd = 0;
    std::size_t hdrlen = 0;
    std::vector<std::uint8_t> options;
    oryn::tcpw::TcpOptions opts;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sack;
    std::vector<std::uint8_t> payload;
    bool chksum_ok = false;
    bool has(std::uint8_t f) const { return (flags & f) == f; }
};

// SACK blocks of an option area (the option reader skips kind 5).
inline std::vector<std::pair<std::uint32_t, std::uint32_t>>
sack_blocks_of(const std::vector<std::uint8_t> &area) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    oryn::ByteReader r(area.data(), area.size());
    while (auto kind = r.take_u8()) {
        if (*kind == 0) break;
        if (*kind == 1) continue;
        auto len = r.take_u8();
        if (!len || *len < 2) break;
        auto body = r.take(*len - 2U);
        if (!body) break;
        if (*kind == 5)
            for (std::size_t i = 0; i + 8 <= body->size(); i += 8)
                out.emplace_back(oryn::load_be<std::uint32_t>(body->data(), i),
                                 oryn::load_be<std::uint32_t>(body->data(), i + 4));
    }
    return out;
}

// Decodes an IPv4 packet carrying TCP; nothing when it is not one.
inline std::optional<Sent> decode(const std::vector<std::uint8_t> &pkt) {
    if (pkt.size() < 20 || (pkt[0] >> 4) != 4 || pkt[9] != 6) return std::nullopt;
    const std::size_t ihl = (pkt[0] & 0x0F) * 4U;
    const std::size_t total = oryn::load_be<std::uint16_t>(pkt.data(), 2);
    if (total > pkt.size() || ihl + 20 > total) return std::nullopt;
    std::vector<std::uint8_t> seg(pkt.begin() + static_cast<long>(ihl),
                                  pkt.begin() + static_cast<long>(total));
    auto v = oryn::tcpw::TcpView::from(seg.data(), seg.size());
    if (!v) return std::nullopt;
    Sent s;
    s.tos = pkt[1];
    s.ttl = pkt[8];
    s.ip_src = oryn::load_raw<std::uint32_t>(pkt.data(), 12);
    s.ip_dst = oryn::load_raw<std::uint32_t>(pkt.data(), 16);
    s.sport = v->src_port();
    s.dport = v->dest_port();
    s.seqno = v->seqno();
    s.ackno = v->ackno();
    s.flags = v->flags();
    s.wnd = v->window();
    s.hdrlen = v->header_len();
    s.options.assign(v->options().begin(), v->options().end());
    s.opts = oryn::tcpw::read_options(v->options());
    s.sack = sack_blocks_of(s.options);
    s.payload.assign(seg.begin() + static_cast<long>(s.hdrlen), seg.end());
    // Pseudo-header (RFC 9293 3.1) plus the segment must sum to all ones.
    std::vector<std::uint8_t> sum_in(12 + seg.size());
    std::memcpy(sum_in.data(), pkt.data() + 12, 8);
    sum_in[9] = 6;
    oryn::store_be<std::uint16_t>(sum_in.data(), 10, static_cast<std::uint16_t>(seg.size()));
    std::memcpy(sum_in.data() + 12, seg.data(), seg.size());
    s.chksum_ok = inet_chksum(sum_in.data(), static_cast<std::uint16_t>(sum_in.size())) == 0;
    return s;
}

// What the recording interface saw and how it behaves.
struct Recorder {
    std::vector<Sent> sent;
    err_t result = ERR_OK; // returned by the output; anything else is "sent" nothing
    bool hold = false;     // keep a reference, like a driver still sending
    std::vector<pbuf *> held;
    void clear() {
        sent.clear();
        result = ERR_OK;
        hold = false;
        release();
    }
    void release() {
        for (pbuf *p : held)
            pbuf_free(p);
        held.clear();
    }
};

inline Recorder &recorder() {
    static Recorder r;
    return r;
}

inline err_t record_output(netif *, pbuf *p, const ip4_addr_t *) {
    Recorder &r = recorder();
    if (r.result != ERR_OK) return r.result;
    std::vector<std::uint8_t> bytes(p->tot_len);
    pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
    auto s = decode(bytes);
    // Checks compare against what was decoded; a packet that is not a TCP
    // segment is kept as a record that matches nothing (flags 0xFF).
    if (!s) {
        s.emplace();
        s->flags = 0xFF;
    }
    r.sent.push_back(*s);
    if (r.hold) {
        pbuf_ref(p);
        r.held.push_back(p);
    }
    return ERR_OK;
}

inline err_t record_init(netif *n) {
    return kit::ip_link_init(n, 't', 'c', record_output);
}

inline ip4_addr_t ip4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    ip4_addr_t x;
    IP4_ADDR(&x, a, b, c, d);
    return x;
}

inline ip_addr_t ipaddr(ip4_addr_t a) {
    ip_addr_t x;
    ip_addr_set_ip4_u32(&x, a.addr);
    return x;
}

// Our side and the peer's, on 198.18.0.0/24.
inline const ip4_addr_t kLocal = ip4(198, 18, 0, 1);
inline const ip4_addr_t kRemote = ip4(198, 18, 0, 2);
inline const ip4_addr_t kMask = ip4(255, 255, 255, 0);
inline constexpr std::uint16_t kLocalPort = 4321;
inline constexpr std::uint16_t kRemotePort = 1234;

// Adds the recording interface (up, link up) at the head of the list.
inline netif *add_recorder(netif *n, ip4_addr_t addr = kLocal, ip4_addr_t mask = kMask) {
    ip4_addr_t gw = ip4(0, 0, 0, 0);
    netif *r = netif_add(n, &addr, &mask, &gw, nullptr, record_init, nullptr);
    if (r != nullptr) netif_set_up(r);
    return r;
}

// Listeners closed, every other block abandoned without RST; then the TCP
// pools and the packet-buffer pools must be empty.
inline void remove_all_tcp_pcbs() {
    // The records the callbacks report into lived in the case that is over.
    for (tcp_pcb *list : {tcp_bound_pcbs, tcp_active_pcbs, tcp_tw_pcbs}) {
        for (tcp_pcb *p = list; p != nullptr; p = p->next) {
            p->err_fn = nullptr;
            p->cb_arg = nullptr;
        }
    }
    while (tcp_listen_pcbs.pcbs != nullptr)
        tcp_close(tcp_listen_pcbs.pcbs);
    for (tcp_pcb **list : {&tcp_bound_pcbs, &tcp_active_pcbs, &tcp_tw_pcbs})
        while (*list != nullptr)
            tcp_abandon(*list, 0);
    recorder().release();
    ck_assert_int_eq(oryn_stats.memp[MEMP_TCP_PCB]->used, 0);
    ck_assert_int_eq(oryn_stats.memp[MEMP_TCP_PCB_LISTEN]->used, 0);
    ck_assert_int_eq(oryn_stats.memp[MEMP_TCP_SEG]->used, 0);
    ck_assert_int_eq(oryn_stats.memp[MEMP_PBUF]->used, 0);
    ck_assert_int_eq(oryn_stats.memp[MEMP_PBUF_POOL]->used, 0);
}

// A block in `state` on the list of that state, connected kLocal:kLocalPort
// to kRemote:kRemotePort, both directions synchronized at the given numbers
// (our next sequence number `iss`, the peer's `irs`), the peer's window
// `wnd` and a congestion window that does not limit.
inline tcp_pcb *pcb_in_state(tcp_state state, std::uint32_t iss = 1000, std::uint32_t irs = 5000,
                             tcpwnd_size_t wnd = TCP_WND) {
    tcp_pcb *pcb = tcp_new();
    ck_assert_ptr_nonnull(pcb);
    pcb->local_ip = ipaddr(kLocal);
    pcb->remote_ip = ipaddr(kRemote);
    pcb->lport = kLocalPort;
    pcb->rport = kRemotePort;
    pcb->state = state;
    pcb->snd_nxt = pcb->lastack = pcb->snd_queue_end = pcb->wl2 = iss;
    pcb->rcv_nxt = pcb->rcv_ann_edge = irs;
    pcb->wl1 = irs - 1;
    pcb->snd_wnd = pcb->snd_wnd_peak = wnd;
    pcb->cwnd = 0xFFFF;
    pcb->mss = TCP_MSS;
    if (state == TIME_WAIT) {
        oryn::tcp::tcp_reg_tw(pcb);
    } else if (state == CLOSED) {
        oryn::tcp::tcp_reg(&tcp_bound_pcbs, pcb);
    } else {
        oryn::tcp::tcp_reg_active(pcb);
    }
    return pcb;
}

// Data bytes 0, 1, 2, ... for writes whose content the checks compare.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t first = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; i++)
        v[i] = static_cast<std::uint8_t>(first + i);
    return v;
}

} // namespace tcptest

namespace tcptest {

// ---- segments from the peer ---------------------------------------------------------
using Bytes = std::vector<std::uint8_t>;
using kit::Chains;
using kit::ref_fold;
using kit::ref_sum;
using kit::to_pbuf;

// A segment the peer sends: header fields, options (padded to whole words
// with end-of-list bytes) and data.
struct Seg {
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = TCP_ACK;
    std::uint16_t wnd = 0xFFFF;
    std::uint16_t sport = kRemotePort;
    std::uint16_t dport = kLocalPort;
    Bytes options;
    Bytes data;
    int hdrlen_words = -1; // the header-length field; -1: from the options
    ip4_addr_t src = kRemote;
    ip4_addr_t dst = kLocal;
};

// The IPv4 datagram carrying `s`, with correct checksums (the kit's own).
inline Bytes build(const Seg &s) {
    kit::Datagram d;
    d.src = s.src;
    d.dest = s.dst;
    d.proto = IP_PROTO_TCP;
    d.payload = kit::tcp_segment(
        s.src, s.dst,
        {s.sport, s.dport, s.seq, s.ack, s.flags, s.wnd, s.options, s.data, s.hdrlen_words});
    return kit::build(d);
}

inline Bytes opt_mss(std::uint16_t mss) {
    return {2, 4, static_cast<std::uint8_t>(mss >> 8), static_cast<std::uint8_t>(mss)};
}

// Feeds `s` to IPv4 input on `inp`: in one pool pbuf, or (with cuts) in
// exactly-sized pieces.
inline void feed(netif *inp, const Seg &s, const std::vector<std::size_t> &cuts = {}) {
    const Bytes b = build(s);
    if (cuts.empty()) {
        ip4_input(to_pbuf(b, PBUF_LAYER_RAW), inp);
        return;
    }
    Chains c;
    ip4_input(c.split_at(b, cuts), inp);
}

// A segment from the peer of `pcb`, acknowledging its snd_nxt.
inline Seg seg_to(const tcp_pcb *pcb, std::uint32_t seq, std::uint8_t flags = TCP_ACK,
                  Bytes data = {}) {
    Seg s;
    s.sport = pcb->rport;
    s.dport = pcb->lport;
    s.seq = seq;
    s.ack = pcb->snd_nxt;
    s.flags = flags;
    s.data = std::move(data);
    return s;
}

// A segment from the peer of `pcb` with the given numbers.
inline Seg peer_seg(const tcp_pcb *pcb, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                    Bytes data = {}, std::uint16_t wnd = 0xFFFF) {
    Seg s = seg_to(pcb, seq, flags, std::move(data));
    s.ack = ack;
    s.wnd = wnd;
    return s;
}

// A segment to the listener on kLocalPort from kRemotePort.
inline Seg to_listener(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) {
    Seg s;
    s.seq = seq;
    s.ack = ack;
    s.flags = flags;
    return s;
}

// ---- what the application saw -------------------------------------------------------
struct Events {
    int recv_calls = 0;
    int fin_calls = 0;
    Bytes received;
    int err_calls = 0;
    err_t last_err = ERR_OK;
    std::uint32_t acked = 0;
    int accepted = 0;
    tcp_pcb *accepted_pcb = nullptr;
    int connected = 0;
    err_t recv_result = ERR_OK; // what the receive callback answers to data
};

inline err_t events_recv(void *arg, tcp_pcb *pcb, pbuf *p, err_t) {
    auto *ev = static_cast<Events *>(arg);
    if (p == nullptr) {
        ev->fin_calls++;
        return ERR_OK;
    }
    if (ev->recv_result != ERR_OK) return ev->recv_result;
    ev->recv_calls++;
    const std::size_t at = ev->received.size();
    ev->received.resize(at + p->tot_len);
    pbuf_copy_partial(p, ev->received.data() + at, p->tot_len, 0);
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
}

inline void events_err(void *arg, err_t err) {
    auto *ev = static_cast<Events *>(arg);
    ev->err_calls++;
    ev->last_err = err;
}

inline err_t events_sent(void *arg, tcp_pcb *, std::uint16_t len) {
    static_cast<Events *>(arg)->acked += len;
    return ERR_OK;
}

inline void watch(tcp_pcb *pcb, Events *ev) {
    tcp_arg(pcb, ev);
    tcp_recv(pcb, events_recv);
    tcp_err(pcb, events_err);
    tcp_sent(pcb, events_sent);
}

inline err_t events_accept(void *arg, tcp_pcb *pcb, err_t) {
    auto *ev = static_cast<Events *>(arg);
    ev->accepted++;
    ev->accepted_pcb = pcb;
    if (pcb != nullptr) watch(pcb, ev);
    return ERR_OK;
}

inline err_t events_connected(void *arg, tcp_pcb *, err_t) {
    static_cast<Events *>(arg)->connected++;
    return ERR_OK;
}

// A listener on kLocalPort (any address) whose accept callback reports
// into `ev` and watches every new connection.
inline tcp_pcb *make_listener(std::uint8_t backlog, Events *ev) {
    tcp_pcb *pcb = tcp_new();
    ck_assert_ptr_nonnull(pcb);
    ck_assert_int_eq(tcp_bind(pcb, IP4_ADDR_ANY, kLocalPort), ERR_OK);
    tcp_pcb *l = tcp_listen_with_backlog(pcb, backlog);
    ck_assert_ptr_nonnull(l);
    tcp_arg(l, ev);
    tcp_accept(l, events_accept);
    return l;
}

inline int pool_used(memp_t t) {
    return oryn_stats.memp[t]->used;
}

// The interface list as a suite found it, set aside while its cases run.
struct SavedNetifs {
    netif *list = nullptr;
    netif *dflt = nullptr;
};

inline SavedNetifs &saved_netifs() {
    static SavedNetifs s;
    return s;
}

inline void set_netifs_aside() {
    saved_netifs() = SavedNetifs{netif_list, netif_default};
    netif_list = nullptr;
    netif_default = nullptr;
}

inline void restore_netifs() {
    netif_list = saved_netifs().list;
    netif_default = saved_netifs().dflt;
}

} // namespace tcptest
