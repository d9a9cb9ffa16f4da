// Shared frame of the TCP suites: an IP-level test interface that decodes
// every segment the stack sends, a segment builder with an independent
// checksum, packets split into exactly-sized buffers, and control blocks
// built directly in a given state. Header-only.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/tcp_priv.hpp"
#include "oryn_check.h"
#include "core/wire.hpp"
#include "oryn/ip4.h"
#include "oryn/ip4_addr.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/tcp.h"

namespace tcptest {

using Bytes = std::vector<std::uint8_t>;

inline ip4_addr_t ip4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    ip4_addr_t x;
    IP4_ADDR(&x, a, b, c, d);
    return x;
}

// The test network: we are 198.18.0.1, the peer 198.18.0.2.
inline ip4_addr_t local_ip4() {
    return ip4(198, 18, 0, 1);
}
inline ip4_addr_t remote_ip4() {
    return ip4(198, 18, 0, 2);
}
inline ip_addr_t as_ip(ip4_addr_t a) {
    ip_addr_t x;
    ip_addr_set_ip4_u32(&x, a.addr);
    return x;
}

// ---- checksums (RFC 1071, byte by byte, independent of the stack's) -------------
inline std::uint32_t ref_sum(const std::uint8_t *d, std::size_t n, std::uint32_t s = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2)
        s += static_cast<std::uint32_t>(d[i] << 8 | d[i + 1]);
    if (n & 1) s += static_cast<std::uint32_t>(d[n - 1] << 8);
    return s;
}
inline std::uint16_t ref_fold(std::uint32_t s) {
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return static_cast<std::uint16_t>(~s);
}

// ---- building segments ------------------------------------------------------------
struct Seg {
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = TCP_ACK;
    std::uint16_t wnd = 0xFFFF;
    std::uint16_t sport = 0;
    std::uint16_t dport = 0;
    Bytes options; // padded to whole words by the builder
    Bytes data;
    int hdrlen_words = -1; // -1: from the options
    ip4_addr_t src = remote_ip4();
    ip4_addr_t dst = local_ip4();
    bool bad_chksum = false;
};

// The IPv4 datagram carrying `s`, with correct checksums.
inline Bytes build(const Seg &s) {
    Bytes opts = s.options;
    while (opts.size() % 4 != 0)
        opts.push_back(0);
    const std::size_t tcp_len = 20 + opts.size() + s.data.size();
    Bytes d(20 + tcp_len, 0);
    std::uint8_t *ip = d.data();
    ip[0] = 0x45;
    oryn::store_be<std::uint16_t>(ip, 2, static_cast<std::uint16_t>(d.size()));
    ip[8] = 64;
    ip[9] = 6;
    std::memcpy(ip + 12, &s.src.addr, 4);
    std::memcpy(ip + 16, &s.dst.addr, 4);
    oryn::store_be<std::uint16_t>(ip, 10, ref_fold(ref_sum(ip, 20)));
    std::uint8_t *t = ip + 20;
    oryn::store_be<std::uint16_t>(t, 0, s.sport);
    oryn::store_be<std::uint16_t>(t, 2, s.dport);
    oryn::store_be<std::uint32_t>(t, 4, s.seq);
    oryn::store_be<std::uint32_t>(t, 8, s.ack);
    const int words = s.hdrlen_words >= 0 ? s.hdrlen_words : static_cast<int>(5 + opts.size() / 4);
    t[12] = static_cast<std::uint8_t>(words << 4);
    t[13] = s.flags;
    oryn::store_be<std::uint16_t>(t, 14, s.wnd);
    if (!opts.empty()) std::memcpy(t + 20, opts.data(), opts.size());
    if (!s.data.empty()) std::memcpy(t + 20 + opts.size(), s.data.data(), s.data.size());
    std::uint8_t ph[12] = {};
    std::memcpy(ph, &s.src.addr, 4);
    std::memcpy(ph + 4, &s.dst.addr, 4);
    ph[9] = 6;
    oryn::store_be<std::uint16_t>(ph, 10, static_cast<std::uint16_t>(tcp_len));
    std::uint16_t sum = ref_fold(ref_sum(t, tcp_len, ref_sum(ph, 12)));
    if (s.bad_chksum) sum = static_cast<std::uint16_t>(sum ^ 0x5A5A);
    oryn::store_be<std::uint16_t>(t, 16, sum);
    return d;
}

inline Bytes data_of(std::size_t n, std::uint8_t first = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; i++)
        b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

inline Bytes opt_mss(std::uint16_t mss) {
    return {2, 4, static_cast<std::uint8_t>(mss >> 8), static_cast<std::uint8_t>(mss)};
}

// ---- packets in exactly-sized buffers ----------------------------------------------
// Pieces over host buffers of exactly their size (PBUF_REF), so that a read
// past one is a heap overflow the sanitizer reports. Buffers live as long
// as the holder.
class Chains {
  public:
    Chains() = default;
    Chains(const Chains &) = delete;
    Chains &operator=(const Chains &) = delete;
    ~Chains() {
        for (std::uint8_t *b : buffers_)
            delete[] b;
    }
    // `b` cut after each offset in `cuts` (ascending); no cuts: one piece.
    pbuf *make(const Bytes &b, const std::vector<std::size_t> &cuts = {}) {
        std::vector<std::size_t> bounds = cuts;
        bounds.push_back(b.size());
        pbuf *head = nullptr;
        std::size_t from = 0;
        for (std::size_t to : bounds) {
            const std::size_t n = to - from;
            auto *buf = new std::uint8_t[n == 0 ? 1 : n];
            buffers_.push_back(buf);
            if (n != 0) std::memcpy(buf, b.data() + from, n);
            pbuf *q = pbuf_alloc_reference(buf, static_cast<std::uint16_t>(n), PBUF_REF);
            if (q == nullptr) {
                if (head != nullptr) pbuf_free(head);
                return nullptr;
            }
            if (head == nullptr) {
                head = q;
            } else {
                pbuf_cat(head, q);
            }
            from = to;
        }
        return head;
    }

  private:
    std::vector<std::uint8_t *> buffers_;
};

// A packet in one pool pbuf, as a driver hands it over.
inline pbuf *to_pbuf(const Bytes &b) {
    pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, static_cast<std::uint16_t>(b.size()), PBUF_POOL);
    if (p != nullptr) pbuf_take(p, b.data(), static_cast<std::uint16_t>(b.size()));
    return p;
}

// ---- what the stack sent ---------------------------------------------------------------
// One TCP segment the stack sent, decoded.
struct Sent {
    ip4_addr_t src{}, dst{};
    std::uint16_t sport = 0, dport = 0;
    std::uint32_t seq = 0, ack = 0;
    std::uint8_t flags = 0;
    std::uint16_t wnd = 0;
    Bytes options;
    Bytes data;
    bool has(std::uint8_t f) const { return (flags & f) == f; }
};

inline std::vector<Sent> &sent() {
    static std::vector<Sent> segs;
    return segs;
}

inline Sent decode(const Bytes &d) {
    Sent s;
    const std::size_t ihl = static_cast<std::size_t>(d[0] & 0x0F) * 4;
    std::memcpy(&s.src.addr, &d[12], 4);
    std::memcpy(&s.dst.addr, &d[16], 4);
    const std::uint8_t *t = d.data() + ihl;
    s.sport = oryn::load_be<std::uint16_t>(t, 0);
    s.dport = oryn::load_be<std::uint16_t>(t, 2);
    s.seq = oryn::load_be<std::uint32_t>(t, 4);
    s.ack = oryn::load_be<std::uint32_t>(t, 8);
    const std::size_t hl = static_cast<std::size_t>(t[12] >> 4) * 4;
    s.flags = t[13];
    s.wnd = oryn::load_be<std::uint16_t>(t, 14);
    s.options.assign(t + 20, t + hl);
    s.data.assign(t + hl, d.data() + d.size());
    return s;
}

// When set, the interface refuses to send (a link that is down).
inline bool &output_fails() {
    static bool fails = false;
    return fails;
}

inline err_t record_output(netif *, pbuf *p, const ip4_addr_t *) {
    if (output_fails()) return ERR_NETIF;
    Bytes d(p->tot_len);
    pbuf_copy_partial(p, d.data(), p->tot_len, 0);
    if (d.size() >= 40 && d[9] == 6) sent().push_back(decode(d));
    return ERR_OK;
}

inline err_t test_netif_init(netif *n) {
    n->name[0] = 't';
    n->name[1] = 'c';
    n->mtu = 1500;
    n->output = record_output;
    n->flags = NETIF_FLAG_LINK_UP;
    return ERR_OK;
}

// Adds the suite's interface (198.18.0.1/24), up with its link up.
inline netif *add_test_netif(netif *n) {
    const ip4_addr_t ip = local_ip4();
    const ip4_addr_t mask = ip4(255, 255, 255, 0);
    const ip4_addr_t gw = ip4(0, 0, 0, 0);
    netif *r = netif_add(n, &ip, &mask, &gw, nullptr, test_netif_init, netif_input);
    if (r != nullptr) {
        netif_set_up(r);
        netif_set_link_up(r);
    }
    return r;
}

// Feeds the datagram `b` to IPv4 input, whole or cut after `cuts`.
inline void feed(netif *inp, const Bytes &b, const std::vector<std::size_t> &cuts = {}) {
    if (cuts.empty()) {
        ip4_input(to_pbuf(b), inp);
        return;
    }
    Chains c;
    pbuf *p = c.make(b, cuts);
    ip4_input(p, inp);
}

// ---- control blocks ---------------------------------------------------------------------
// Removes every TCP control block: listeners closed, the others abandoned.
inline void remove_all_pcbs() {
    // The callbacks' records lived in the case that is over.
    for (tcp_pcb *list : {tcp_bound_pcbs, tcp_active_pcbs, tcp_tw_pcbs}) {
        for (tcp_pcb *p = list; p != nullptr; p = p->next) {
            p->err_fn = nullptr;
            p->cb_arg = nullptr;
        }
    }
    while (tcp_listen_pcbs.pcbs != nullptr)
        tcp_close(tcp_listen_pcbs.pcbs);
    while (tcp_bound_pcbs != nullptr)
        tcp_abandon(tcp_bound_pcbs, 0);
    while (tcp_active_pcbs != nullptr)
        tcp_abandon(tcp_active_pcbs, 0);
    while (tcp_tw_pcbs != nullptr)
        tcp_abandon(tcp_tw_pcbs, 0);
}

inline int pool_used(memp_t t) {
    return oryn_stats.memp[t]->used;
}

// What the callbacks of a test connection saw.
struct Events {
    int recv_calls = 0;
    int fin_calls = 0;
    Bytes received;
    int err_calls = 0;
    err_t last_err = ERR_OK;
    std::uint32_t acked = 0;
    int accepted = 0;
    tcp_pcb *accepted_pcb = nullptr;
    err_t recv_result = ERR_OK; // what recv returns for data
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

inline err_t events_accept(void *arg, tcp_pcb *pcb, err_t) {
    auto *ev = static_cast<Events *>(arg);
    ev->accepted++;
    ev->accepted_pcb = pcb;
    if (pcb != nullptr) {
        tcp_arg(pcb, ev);
        tcp_recv(pcb, events_recv);
        tcp_err(pcb, events_err);
        tcp_sent(pcb, events_sent);
    }
    return ERR_OK;
}

// The numbers of a connection built directly in a state.
struct Conn {
    std::uint16_t lport = 1000;
    std::uint16_t rport = 2000;
    std::uint32_t rcv_nxt = 0x1000;   // peer's next sequence number
    std::uint32_t snd_nxt = 0x200000; // ours
    std::uint16_t peer_wnd = 0xFFFF;
    bool sack = false;
};

// A connection in `state` with empty queues, on the right list, its
// callbacks reporting into `ev`.
inline tcp_pcb *make_pcb(tcp_state state, const Conn &c, Events *ev) {
    tcp_pcb *pcb = tcp_new();
    if (pcb == nullptr) return nullptr;
    pcb->local_ip = as_ip(local_ip4());
    pcb->remote_ip = as_ip(remote_ip4());
    pcb->lport = c.lport;
    pcb->rport = c.rport;
    pcb->state = state;
    pcb->rcv_nxt = c.rcv_nxt;
    pcb->rcv_ann_edge = c.rcv_nxt + pcb->rcv_wnd;
    pcb->snd_nxt = c.snd_nxt;
    pcb->lastack = c.snd_nxt;
    pcb->snd_queue_end = c.snd_nxt;
    pcb->wl1 = c.rcv_nxt - 1;
    pcb->wl2 = c.snd_nxt;
    pcb->snd_wnd = c.peer_wnd;
    pcb->snd_wnd_peak = c.peer_wnd;
    pcb->mss = TCP_MSS;
    pcb->cwnd = 2U * TCP_MSS;
    if (c.sack) tcp_set_flags(pcb, TF_SACK_OK);
    tcp_arg(pcb, ev);
    tcp_recv(pcb, events_recv);
    tcp_err(pcb, events_err);
    tcp_sent(pcb, events_sent);
    if (state == TIME_WAIT) {
        oryn::tcp::tcp_reg_tw(pcb);
    } else {
        oryn::tcp::tcp_reg_active(pcb);
    }
    return pcb;
}

// A segment to `pcb` from its peer, sequence `seq`, acknowledging snd_nxt.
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

} // namespace tcptest

namespace tcptest {

// Every TCP control block removed, and the TCP and packet pools empty.
inline void remove_all_pcbs_checked() {
    remove_all_pcbs();
    ck_assert_int_eq(pool_used(MEMP_TCP_PCB), 0);
    ck_assert_int_eq(pool_used(MEMP_TCP_PCB_LISTEN), 0);
    ck_assert_int_eq(pool_used(MEMP_TCP_SEG), 0);
    ck_assert_int_eq(pool_used(MEMP_PBUF_POOL), 0);
}

// The interface list as the suite found it, set aside while its cases run
// on the suite's own interface alone.
struct SavedNetifs {
    netif *list = nullptr;
    netif *dflt = nullptr;
};

inline SavedNetifs &saved_netifs() {
    static SavedNetifs s;
    return s;
}

inline netif &suite_netif() {
    static netif n;
    return n;
}

// Set-up of the TCP suites: the interface list set aside, the suite's
// interface alone on it, counters and the initial-sequence counter at
// their start values, no control block left.
inline void tcp_suite_setup() {
    saved_netifs() = SavedNetifs{netif_list, netif_default};
    netif_list = nullptr;
    netif_default = nullptr;
    std::memset(&oryn_stats.tcp, 0, sizeof oryn_stats.tcp);
    oryn::tcp::globals.iss_counter = oryn::tcp::kIssStart;
    tcp_ticks = 0;
    remove_all_pcbs_checked();
    ck_assert_ptr_nonnull(add_test_netif(&suite_netif()));
    sent().clear();
    output_fails() = false;
    verify_all_released(default_leak_skip_mask());
}

inline void tcp_suite_teardown() {
    remove_all_pcbs_checked();
    netif_remove(&suite_netif());
    netif_list = saved_netifs().list;
    netif_default = saved_netifs().dflt;
    sent().clear();
    output_fails() = false;
    verify_all_released(default_leak_skip_mask());
}

} // namespace tcptest
