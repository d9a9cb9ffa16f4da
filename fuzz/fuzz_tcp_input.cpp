// Fuzz target: TCP segments against a listener (port 80) and a connection
// established through it, plus timer ticks and application calls between
// them. Each input is a list of records; a segment's sequence and
// acknowledgement numbers are offsets from what the stack last sent to
// that peer port (so the fuzzer gets past the window checks), and its
// packet is split where the input says into buffers of exactly their size.
// Every control block is removed at the end of an input and any leak fails.
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "common.hpp"
#include "core/wire.hpp"
#include "ip_link.hpp"
#include "oryn/ip4.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/tcp.h"

namespace {

constexpr std::uint16_t kListenPort = 80;
constexpr std::uint16_t kClosedPort = 81;
constexpr std::uint16_t kConnPort = 1000; // the peer port of the established connection
constexpr std::uint16_t kFirstPeerPort = 2000;
constexpr std::size_t kPeerPorts = 8;
constexpr std::uint16_t kActivePeerPort = 3000; // the peer of our own active open

netif g_tcp_netif;
ip4_addr_t g_local, g_peer;

// What the stack last sent to a peer port: the next sequence number it
// expects from the peer and its own next sequence number.
struct Learned {
    bool seen = false;
    std::uint32_t peer_next = 0;
    std::uint32_t our_next = 0;
};
std::array<Learned, 3 + kPeerPorts> g_learned; // conn, peers, other, active
bool g_refuse = false;

std::size_t slot_of(std::uint16_t port) {
    if (port == kConnPort) return 0;
    if (port == kActivePeerPort) return 2 + kPeerPorts;
    if (port >= kFirstPeerPort && port < kFirstPeerPort + kPeerPorts)
        return 1 + (port - kFirstPeerPort);
    return 1 + kPeerPorts;
}

err_t record_output(netif *, pbuf *p, const ip4_addr_t *) {
    std::uint8_t b[60];
    const std::uint16_t n = pbuf_copy_partial(p, b, sizeof b, 0);
    if (n < 40 || b[9] != 6) return ERR_OK;
    const std::uint8_t *t = b + (b[0] & 0x0F) * 4;
    if (t + 20 > b + n) return ERR_OK;
    Learned &l = g_learned[slot_of(oryn::load_be<std::uint16_t>(t, 2))];
    const std::uint8_t flags = t[13];
    const std::size_t hl = static_cast<std::size_t>(t[12] >> 4) * 4;
    const std::uint32_t len = static_cast<std::uint32_t>(p->tot_len - (t - b) - hl) +
                              ((flags & (TCP_SYN | TCP_FIN)) ? 1U : 0U);
    l.seen = true;
    l.our_next = oryn::load_be<std::uint32_t>(t, 4) + len;
    if (flags & TCP_ACK) l.peer_next = oryn::load_be<std::uint32_t>(t, 8);
    return ERR_OK;
}

err_t tcp_netif_init(netif *n) {
    return kit::ip_link_init(n, 't', 'f', record_output);
}

netif *tcp_netif() {
    static bool added = false;
    fuzz::test_netif(); // the stack
    if (!added) {
        added = true;
        IP4_ADDR(&g_local, 198, 18, 1, 1);
        IP4_ADDR(&g_peer, 198, 18, 1, 2);
        ip4_addr_t mask, gw;
        IP4_ADDR(&mask, 255, 255, 255, 0);
        IP4_ADDR(&gw, 0, 0, 0, 0);
        netif_add(&g_tcp_netif, &g_local, &mask, &gw, nullptr, tcp_netif_init, netif_input);
        netif_set_up(&g_tcp_netif);
    }
    return &g_tcp_netif;
}

err_t app_recv(void *, tcp_pcb *pcb, pbuf *p, err_t) {
    if (p == nullptr) return ERR_OK;
    if (g_refuse) return ERR_BUFFER; // refused: offered again later
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
}

err_t app_accept(void *, tcp_pcb *pcb, err_t) {
    if (pcb != nullptr) tcp_recv(pcb, app_recv);
    return ERR_OK;
}

tcp_pcb *find_conn(std::uint16_t rport) {
    for (tcp_pcb *p = tcp_active_pcbs; p != nullptr; p = p->next)
        if (p->rport == rport) return p;
    return nullptr;
}

// Reads the input; bytes beyond its end read as 0.
struct Input {
    const std::uint8_t *d;
    std::size_t n;
    std::size_t at = 0;
    bool more() const { return at < n; }
    std::uint8_t u8() { return at < n ? d[at++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
};

// Buffers of exactly the pieces' sizes, alive until the input is done
// (out-of-order queues may keep references into them until then).
std::vector<std::unique_ptr<std::uint8_t[]>> g_buffers;

pbuf *piece(const std::uint8_t *bytes, std::size_t n) {
    g_buffers.emplace_back(new std::uint8_t[n == 0 ? 1 : n]);
    if (n != 0) std::memcpy(g_buffers.back().get(), bytes, n);
    return pbuf_alloc_reference(g_buffers.back().get(), static_cast<std::uint16_t>(n), PBUF_REF);
}

void send_segment(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                  std::uint8_t flags, std::uint16_t wnd, const std::uint8_t *opts,
                  std::size_t optlen, int offset_words, const std::vector<std::uint8_t> &data,
                  std::size_t cut) {
    const std::size_t tcp_len = 20 + optlen + data.size();
    std::vector<std::uint8_t> b(20 + tcp_len, 0);
    b[0] = 0x45;
    oryn::store_be<std::uint16_t>(b.data(), 2, static_cast<std::uint16_t>(b.size()));
    b[8] = 64;
    b[9] = 6;
    std::memcpy(&b[12], &g_peer.addr, 4);
    std::memcpy(&b[16], &g_local.addr, 4);
    std::uint8_t *t = b.data() + 20;
    oryn::store_be<std::uint16_t>(t, 0, sport);
    oryn::store_be<std::uint16_t>(t, 2, dport);
    oryn::store_be<std::uint32_t>(t, 4, seq);
    oryn::store_be<std::uint32_t>(t, 8, ack);
    t[12] = static_cast<std::uint8_t>(
        (offset_words >= 0 ? offset_words : static_cast<int>(5 + optlen / 4)) << 4);
    t[13] = flags;
    oryn::store_be<std::uint16_t>(t, 14, wnd);
    if (optlen != 0) std::memcpy(t + 20, opts, optlen);
    if (!data.empty()) std::memcpy(t + 20 + optlen, data.data(), data.size());
    // Checksums are not verified in the fuzzing build.
    pbuf *p;
    if (cut == 0) {
        p = piece(b.data(), b.size());
    } else {
        const std::size_t at = 20 + (cut - 1) % tcp_len; // somewhere in the TCP segment
        p = piece(b.data(), at);
        pbuf *q = piece(b.data() + at, b.size() - at);
        if (p != nullptr && q != nullptr) {
            pbuf_cat(p, q);
        } else {
            if (p != nullptr) pbuf_free(p);
            if (q != nullptr) pbuf_free(q);
            p = nullptr;
        }
    }
    if (p != nullptr) ip4_input(p, &g_tcp_netif);
}

// Opens the connection the records work on: SYN, SYN+ACK, ACK.
void open_connection() {
    const std::uint8_t none[1] = {};
    send_segment(kConnPort, kListenPort, 1000, 0, TCP_SYN, 0xFFFF, none, 0, -1, {}, 0);
    const Learned &l = g_learned[0];
    send_segment(kConnPort, kListenPort, 1001, l.our_next, TCP_ACK, 0xFFFF, none, 0, -1, {}, 0);
}

void app_action(std::uint8_t what, std::uint8_t arg) {
    tcp_pcb *conn = find_conn(kConnPort);
    switch (what & 7) {
    case 0:
        for (int i = 0; i <= (arg & 3); i++)
            tcp_fasttmr();
        break;
    case 1:
        for (int i = 0; i <= (arg & 15); i++) {
            tcp_fasttmr();
            tcp_slowtmr();
        }
        break;
    case 2:
        if (conn != nullptr) {
            static const std::array<std::uint8_t, 2048> bytes{};
            tcp_write(conn, bytes.data(), static_cast<std::uint16_t>(arg * 8U), TCP_WRITE_COPY);
            tcp_output(conn);
        }
        break;
    case 3:
        g_refuse = (arg & 1) != 0;
        // SACK as if agreed (this configuration does not offer it): the
        // blocks of later ACKs reach the sender's scoreboard.
        if (conn != nullptr && (arg & 2) != 0) tcp_set_flags(conn, TF_SACK_OK);
        break;
    case 4:
        if (conn != nullptr) tcp_close(conn);
        break;
    case 5:
        if (conn != nullptr) tcp_shutdown(conn, arg & 1, (arg >> 1) & 1);
        break;
    case 6:
        if (conn != nullptr) tcp_abort(conn);
        break;
    default:
        if (arg & 0x80) {
            // An active open to the peer: SYN_SENT and what answers it.
            if (find_conn(kActivePeerPort) == nullptr) {
                tcp_pcb *a = tcp_new();
                ip_addr_t peer;
                ip_addr_copy_from_ip4(peer, g_peer);
                if (a != nullptr && tcp_connect(a, &peer, kActivePeerPort, nullptr) != ERR_OK)
                    tcp_abort(a);
            }
        } else if (conn != nullptr) {
            tcp_recved(conn, static_cast<std::uint16_t>(arg * 16U));
        }
        break;
    }
}

void remove_all() {
    while (tcp_listen_pcbs.pcbs != nullptr)
        tcp_close(tcp_listen_pcbs.pcbs);
    for (tcp_pcb **list : {&tcp_bound_pcbs, &tcp_active_pcbs, &tcp_tw_pcbs})
        while (*list != nullptr)
            tcp_abandon(*list, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tcp_netif();
    g_learned = {};
    g_refuse = false;
    tcp_pcb *pcb = tcp_new();
    tcp_bind(pcb, IP4_ADDR_ANY, kListenPort);
    tcp_pcb *l = tcp_listen_with_backlog(pcb, 4);
    tcp_accept(l, app_accept);
    open_connection();

    Input in{data, size};
    for (int records = 0; in.more() && records < 32; records++) {
        const std::uint8_t op = in.u8();
        if ((op & 3) == 3) {
            app_action(static_cast<std::uint8_t>(op >> 2), in.u8());
            continue;
        }
        std::uint16_t sport = kConnPort;
        std::uint16_t dport = kListenPort;
        if ((op & 3) == 1) sport = static_cast<std::uint16_t>(kFirstPeerPort + ((op >> 2) & 7));
        if ((op & 3) == 2) {
            const tcp_pcb *active = find_conn(kActivePeerPort);
            if ((op & 0x40) && active != nullptr) {
                sport = kActivePeerPort;
                dport = active->lport;
            } else {
                dport = kClosedPort;
            }
        }
        const Learned &learned = g_learned[slot_of(sport)];
        const std::uint8_t flags = in.u8();
        const auto seq_off = static_cast<std::int16_t>(in.u16());
        const auto ack_off = static_cast<std::int16_t>(in.u16());
        const std::uint16_t wnd = in.u16();
        std::uint8_t opts[40] = {};
        const std::size_t optlen = (in.u8() % 11U) * 4U;
        for (std::size_t i = 0; i < optlen; i++)
            opts[i] = in.u8();
        const int offset_words = (op & 0x80) ? (in.u8() & 0x0F) : -1;
        std::vector<std::uint8_t> payload(in.u8());
        for (std::uint8_t &b : payload)
            b = in.u8();
        const std::size_t cut = in.u8();
        const std::uint32_t base_seq = learned.seen ? learned.peer_next : 0x1000;
        const std::uint32_t base_ack = learned.seen ? learned.our_next : 0;
        send_segment(sport, dport, base_seq + static_cast<std::uint32_t>(seq_off),
                     base_ack + static_cast<std::uint32_t>(ack_off), flags, wnd, opts, optlen,
                     offset_words, payload, cut);
    }

    remove_all();
    g_buffers.clear();
    fuzz::settle_and_check_leaks();
    return 0;
}
