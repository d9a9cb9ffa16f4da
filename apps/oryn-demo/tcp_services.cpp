// The demo's TCP services. Every callback runs on the core thread under the
// core lock; the counters are atomic so that the main thread can show them
// as they change without taking the lock. With tcp_services_set_layered()
// the same services run over layered TCP (altcp_*): the service code calls
// the c_* helpers below, which go to one API or the other.
#include "tcp_services.hpp"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <new>
#include <type_traits>

#include "oryn/altcp.h"
#include "oryn/altcp_tcp.h"
#include "oryn/err.h"
#include "oryn/ip.h"
#include "oryn/ip_addr.h"
#include "oryn/memp.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/tcp.h"

namespace demo {
namespace {

enum class Kind : uint8_t { echo, discard, daytime, chargen };

struct Counters {
    uint64_t open, total, in, out, reset;
    bool operator==(const Counters &) const = default;
};

struct Service {
    const char *name;
    uint16_t port;
    Kind kind;
    struct tcp_pcb *listener = nullptr;
    struct altcp_pcb *alt_listener = nullptr;
    std::atomic<uint64_t> open{0}, total{0}, in{0}, out{0}, reset{0}, refused{0};
    // The figures last printed. Not atomic: only tcp_services_report_changes uses them, so it must
    // not run in two threads at once.
    Counters shown{};

    // Five separate relaxed loads, so the copy can fall between two related updates, such as bytes
    // already counted in but not yet out. That is good enough for display.
    Counters snapshot() const {
        return {open.load(std::memory_order_relaxed), total.load(std::memory_order_relaxed),
                in.load(std::memory_order_relaxed), out.load(std::memory_order_relaxed),
                reset.load(std::memory_order_relaxed)};
    }
};

Service g_services[] = {
    {"echo", 7, Kind::echo},
    {"discard", 9, Kind::discard},
    {"daytime", 13, Kind::daytime},
    {"chargen", 19, Kind::chargen},
};

// A connection whose data has not moved for this many polls of 2 s while
// some of it waits (the peer stopped acknowledging or reading) is aborted.
constexpr uint8_t kPollInterval = 4; // coarse timer ticks of 500 ms
// 30 polls of 2 s give a peer about 60 s without progress.
constexpr uint8_t kStalledPollsMax = 30;
constexpr uint32_t kKeepIdleMs = 60000;

bool g_layered = false;
unsigned g_conn_limit = 0; // 0: no limit
unsigned g_conns_open = 0;

struct Conn {
    Service *svc;
    struct tcp_pcb *pcb = nullptr;   // raw TCP
    struct altcp_pcb *alt = nullptr; // layered TCP
    Conn *prev = nullptr;            // every live record, for tcp_services_close
    Conn *next = nullptr;
    struct pbuf *pending = nullptr; // echo: received, not yet written back
    uint32_t chargen_pos = 0;
    // Running total of acknowledged bytes. on_poll compares it with acked_at_poll, its value one
    // poll earlier, to see whether anything moved.
    uint64_t acked = 0;
    uint64_t acked_at_poll = 0;
    uint8_t stalled_polls = 0;
    bool peer_done = false; // the peer's FIN arrived
    bool closing = false;   // tcp_close is owed (it ran out of memory)
};

// RFC 864: lines of 72 printable characters, each starting one character
// further along the 95 printable ones, so the stream repeats every 95 lines.
Conn *g_conns = nullptr;

void link_conn(Conn *c) {
    c->next = g_conns;
    if (g_conns != nullptr) g_conns->prev = c;
    g_conns = c;
    g_conns_open++;
}

void free_conn(Conn *c) {
    if (c->prev != nullptr)
        c->prev->next = c->next;
    else
        g_conns = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    g_conns_open--;
    if (c->pending != nullptr) pbuf_free(c->pending);
    delete c;
}

// The calls the services make, on whichever API carries the connection.
err_t c_write(Conn *c, const void *data, uint16_t n, uint8_t flags) {
    return c->alt != nullptr ? altcp_write(c->alt, data, n, flags)
                             : tcp_write(c->pcb, data, n, flags);
}
uint16_t c_sndbuf(Conn *c) {
    return c->alt != nullptr ? altcp_sndbuf(c->alt) : tcp_sndbuf(c->pcb);
}
void c_recved(Conn *c, uint16_t n) {
    if (c->alt != nullptr)
        altcp_recved(c->alt, n);
    else
        tcp_recved(c->pcb, n);
}
void c_output(Conn *c) {
    if (c->alt != nullptr)
        altcp_output(c->alt);
    else
        tcp_output(c->pcb);
}
// Data queued but not yet acknowledged.
bool c_waiting(Conn *c) {
    if (c->alt != nullptr) return altcp_sndqueuelen(c->alt) != 0;
    return c->pcb->unsent != nullptr || c->pcb->unacked != nullptr;
}

// RFC 864: lines of 72 printable characters, each starting one character
// further along the 95 printable ones, so the stream repeats every 95 lines.
constexpr int kLineChars = 72;
constexpr int kPrintable = 95;
// 95 lines of 72 characters plus CR LF: 95 * 74 = 7030 bytes.
constexpr int kPeriod = kPrintable * (kLineChars + 2);
// The furthest read starts at 7029 and takes 7030 bytes, ending at 14059 of 14060.
char g_pattern[2 * kPeriod]; // two periods: any window of one period is contiguous

void build_pattern() {
    for (int copy = 0; copy < 2; copy++) {
        char *out = g_pattern + copy * kPeriod;
        for (int line = 0; line < kPrintable; line++) {
            for (int i = 0; i < kLineChars; i++)
                *out++ = static_cast<char>(' ' + (line + i) % kPrintable);
            *out++ = '\r';
            *out++ = '\n';
        }
    }
}

void peer_text(const struct tcp_pcb *pcb, char *buf, int len) {
    char ip[IPADDR_STRLEN_MAX];
    ipaddr_ntoa_r(&pcb->remote_ip, ip, sizeof ip);
    std::snprintf(buf, static_cast<size_t>(len), "%s:%u", ip, pcb->rport);
}

void peer_text(struct altcp_pcb *conn, char *buf, int len) {
    char ip[IPADDR_STRLEN_MAX] = "?";
    ip_addr_t addr;
    uint16_t port = 0;
    if (altcp_get_tcp_addrinfo(conn, 0, &addr, &port) == ERR_OK)
        ipaddr_ntoa_r(&addr, ip, sizeof ip);
    std::snprintf(buf, static_cast<size_t>(len), "%s:%u", ip, port);
}

void peer_text(Conn *c, char *buf, int len) {
    if (c->alt != nullptr)
        peer_text(c->alt, buf, len);
    else
        peer_text(c->pcb, buf, len);
}

void print_event(const Service *svc, const char *peer, const char *what) {
    std::printf("oryn-demo: tcp %s: %s %s (%" PRIu64 " open, %" PRIu64 " total)\n", svc->name, peer,
                what, svc->open.load(std::memory_order_relaxed),
                svc->total.load(std::memory_order_relaxed));
}

void release(Conn *c, const char *what, const char *peer) {
    c->svc->open.fetch_sub(1, std::memory_order_relaxed);
    print_event(c->svc, peer, what);
    free_conn(c);
}

void release(Conn *c, const char *what) {
    char peer[64];
    peer_text(c, peer, sizeof peer);
    release(c, what, peer);
}

// Unhooks the record from the control block, so that no later callback can reach a Conn that its
// caller is about to delete.
void detach(struct tcp_pcb *pcb) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_poll(pcb, nullptr, 0);
}

void detach(struct altcp_pcb *conn) {
    altcp_arg(conn, nullptr);
    altcp_recv(conn, nullptr);
    altcp_sent(conn, nullptr);
    altcp_err(conn, nullptr);
    altcp_poll(conn, nullptr, 0);
}

void detach(Conn *c) {
    if (c->alt != nullptr)
        detach(c->alt);
    else
        detach(c->pcb);
}

// Our end of the stream: the stack sends the FIN after what is queued. If
// it has no memory for that now, the poll or the next acknowledgement tries
// again.
err_t finish(Conn *c) {
    c->closing = true;
    // A successful close frees the layer's record and leaves the block
    // without our callbacks: the peer's address is read before.
    if (c->alt != nullptr) {
        char peer[64];
        peer_text(c, peer, sizeof peer);
        if (altcp_close(c->alt) != ERR_OK) return ERR_OK;
        release(c, "closed", peer);
        return ERR_OK;
    }
    struct tcp_pcb *pcb = c->pcb;
    if (tcp_close(pcb) != ERR_OK) return ERR_OK;
    detach(pcb);
    release(c, "closed");
    return ERR_OK;
}

// Writes back as much of the pending echo as the send buffer takes; the
// receive window opens only by what went out, so a peer that does not read
// its echo is held back by its own window.
void echo_flush(Conn *c) {
    bool wrote = false;
    while (c->pending != nullptr) {
        const uint16_t room = c_sndbuf(c);
        const uint16_t n = c->pending->len < room ? c->pending->len : room;
        if (n == 0) break;
        const bool more = n < c->pending->tot_len;
        if (c_write(c, c->pending->payload, n, TCP_WRITE_COPY | (more ? TCP_WRITE_MORE : 0)) !=
            ERR_OK)
            break;
        wrote = true;
        c->svc->out.fetch_add(n, std::memory_order_relaxed);
        c_recved(c, n);
        c->pending = pbuf_free_header(c->pending, n);
    }
    if (wrote) c_output(c);
}

// Fills the send buffer with the character stream.
void chargen_fill(Conn *c) {
    bool wrote = false;
    for (;;) {
        uint16_t n = c_sndbuf(c);
        if (n > kPeriod) n = kPeriod;
        if (n == 0) break;
        if (c_write(c, g_pattern + c->chargen_pos, n, TCP_WRITE_COPY | TCP_WRITE_MORE) != ERR_OK)
            break;
        wrote = true;
        c->chargen_pos = (c->chargen_pos + n) % kPeriod;
        c->svc->out.fetch_add(n, std::memory_order_relaxed);
    }
    if (wrote) c_output(c);
}

// RFC 867 leaves the format free: one line of local time, then our FIN.
void daytime_send(Conn *c) {
    char line[64];
    const std::time_t now = std::time(nullptr);
    const struct tm *local = std::localtime(&now); // the core thread alone calls it
    const size_t n = local != nullptr
                         ? std::strftime(line, sizeof line, "%A, %B %d, %Y %H:%M:%S-%Z\r\n", local)
                         : 0;
    if (n > 0 && c_write(c, line, static_cast<uint16_t>(n), TCP_WRITE_COPY) == ERR_OK)
        c->svc->out.fetch_add(n, std::memory_order_relaxed);
    finish(c);
}

template <class Pcb> err_t on_recv(void *arg, Pcb *, struct pbuf *p, err_t err) {
    auto *c = static_cast<Conn *>(arg);
    if (p == nullptr) {
        c->peer_done = true;
        if (c->pending == nullptr && !c->closing) return finish(c);
        return ERR_OK;
    }
    if (err != ERR_OK || c->closing) {
        c_recved(c, p->tot_len);
        pbuf_free(p);
        return ERR_OK;
    }
    c->svc->in.fetch_add(p->tot_len, std::memory_order_relaxed);
    if (c->svc->kind != Kind::echo) {
        c_recved(c, p->tot_len);
        pbuf_free(p);
        return ERR_OK;
    }
    if (c->pending == nullptr) {
        c->pending = p;
    } else {
        pbuf_cat(c->pending, p);
    }
    echo_flush(c);
    return ERR_OK;
}

template <class Pcb> err_t on_sent(void *arg, Pcb *, uint16_t len) {
    auto *c = static_cast<Conn *>(arg);
    c->acked += len;
    if (c->closing) return finish(c);
    switch (c->svc->kind) {
    case Kind::echo:
        echo_flush(c);
        if (c->pending == nullptr && c->peer_done) return finish(c);
        break;
    case Kind::chargen:
        chargen_fill(c);
        break;
    default:
        break;
    }
    return ERR_OK;
}

template <class Pcb> err_t on_poll(void *arg, Pcb *pcb) {
    auto *c = static_cast<Conn *>(arg);
    if (c->closing) return finish(c);
    const bool waiting = c->pending != nullptr || c_waiting(c);
    if (waiting && c->acked == c->acked_at_poll) {
        if (++c->stalled_polls >= kStalledPollsMax) {
            char peer[64];
            peer_text(c, peer, sizeof peer);
            detach(pcb);
            if constexpr (std::is_same_v<Pcb, struct altcp_pcb>) {
                altcp_abort(pcb);
            } else {
                tcp_abort(pcb);
            }
            release(c, "aborted: no progress", peer);
            return ERR_ABRT;
        }
    } else {
        c->stalled_polls = 0;
    }
    c->acked_at_poll = c->acked;
    if (c->svc->kind == Kind::echo) echo_flush(c);
    return ERR_OK;
}

// The control block is gone (reset by the peer, or given up after the
// retransmissions).
void on_err(void *arg, err_t err) {
    auto *c = static_cast<Conn *>(arg);
    c->svc->reset.fetch_add(1, std::memory_order_relaxed);
    c->svc->open.fetch_sub(1, std::memory_order_relaxed);
    std::printf("oryn-demo: tcp %s: connection %s (%s) (%" PRIu64 " open, %" PRIu64 " total)\n",
                c->svc->name, err == ERR_RESET ? "reset by the peer" : "ended", oryn_strerr(err),
                c->svc->open.load(std::memory_order_relaxed),
                c->svc->total.load(std::memory_order_relaxed));
    free_conn(c);
}

void attach(struct tcp_pcb *pcb, Conn *c) {
    tcp_arg(pcb, c);
    tcp_recv(pcb, on_recv<struct tcp_pcb>);
    tcp_sent(pcb, on_sent<struct tcp_pcb>);
    tcp_err(pcb, on_err);
    tcp_poll(pcb, on_poll<struct tcp_pcb>, kPollInterval);
    ip_set_option(pcb, PCB_OPT_KEEPALIVE);
    pcb->keep_idle_ms = kKeepIdleMs;
}

void attach(struct altcp_pcb *conn, Conn *c) {
    altcp_arg(conn, c);
    altcp_recv(conn, on_recv<struct altcp_pcb>);
    altcp_sent(conn, on_sent<struct altcp_pcb>);
    altcp_err(conn, on_err);
    altcp_poll(conn, on_poll<struct altcp_pcb>, kPollInterval);
    // The layer has no keep-alive call; on plain TCP its block is at hand.
    if (conn->ops == &altcp_tcp_functions && conn->impl_state != nullptr) {
        auto *pcb = static_cast<struct tcp_pcb *>(conn->impl_state);
        ip_set_option(pcb, PCB_OPT_KEEPALIVE);
        pcb->keep_idle_ms = kKeepIdleMs;
    }
}

void abort_block(struct tcp_pcb *pcb) {
    tcp_abort(pcb);
}
void abort_block(struct altcp_pcb *conn) {
    altcp_abort(conn);
}

// A new connection beyond the record limit is reset and the listener goes
// on; so is one whose record cannot be had.
template <class Pcb> err_t on_accept(void *arg, Pcb *pcb, err_t err) {
    auto *svc = static_cast<Service *>(arg);
    if (pcb == nullptr || err != ERR_OK) return ERR_VAL;
    Conn *c = nullptr;
    if (g_conn_limit == 0 || g_conns_open < g_conn_limit) c = new (std::nothrow) Conn{svc};
    if (c == nullptr) {
        char peer[64];
        peer_text(pcb, peer, sizeof peer);
        svc->refused.fetch_add(1, std::memory_order_relaxed);
        std::printf("oryn-demo: tcp %s: %s refused: no connection record free\n", svc->name, peer);
        abort_block(pcb);
        return ERR_ABRT;
    }
    if constexpr (std::is_same_v<Pcb, struct altcp_pcb>) {
        c->alt = pcb;
    } else {
        c->pcb = pcb;
    }
    link_conn(c);
    svc->open.fetch_add(1, std::memory_order_relaxed);
    svc->total.fetch_add(1, std::memory_order_relaxed);
    char peer[64];
    peer_text(pcb, peer, sizeof peer);
    print_event(svc, peer, "connected");
    attach(pcb, c);
    if (svc->kind == Kind::daytime) {
        daytime_send(c);
    } else if (svc->kind == Kind::chargen) {
        chargen_fill(c);
    }
    return ERR_OK;
}

const char *state_name(const struct tcp_pcb *pcb) {
    return tcp_debug_state_str(pcb->state);
}

} // namespace

void tcp_services_set_layered(bool layered, unsigned max_connections) {
    g_layered = layered;
    g_conn_limit = max_connections;
}

bool tcp_services_open() {
    build_pattern();
    for (Service &svc : g_services) {
        if (g_layered) {
            struct altcp_pcb *conn = altcp_tcp_new_ip_type(IPADDR_KIND_V4);
            if (conn == nullptr || altcp_bind(conn, IP_ADDR_ANY, svc.port) != ERR_OK) {
                if (conn != nullptr) altcp_close(conn);
                std::fprintf(stderr, "oryn-demo: cannot open the TCP %s service on port %u\n",
                             svc.name, svc.port);
                return false;
            }
            err_t err = ERR_OK;
            svc.alt_listener =
                altcp_listen_with_backlog_and_err(conn, TCP_DEFAULT_LISTEN_BACKLOG, &err);
            if (svc.alt_listener == nullptr) {
                altcp_close(conn);
                std::fprintf(stderr, "oryn-demo: cannot listen on TCP port %u: %s\n", svc.port,
                             oryn_strerr(err));
                return false;
            }
            altcp_arg(svc.alt_listener, &svc);
            altcp_accept(svc.alt_listener, on_accept<struct altcp_pcb>);
            std::printf("oryn-demo: TCP %s service on port %u (layered TCP)\n", svc.name, svc.port);
            continue;
        }
        struct tcp_pcb *pcb = tcp_new();
        if (pcb == nullptr || tcp_bind(pcb, IP_ADDR_ANY, svc.port) != ERR_OK) {
            if (pcb != nullptr) tcp_close(pcb);
            std::fprintf(stderr, "oryn-demo: cannot open the TCP %s service on port %u\n", svc.name,
                         svc.port);
            return false;
        }
        svc.listener = tcp_listen(pcb);
        if (svc.listener == nullptr) {
            tcp_close(pcb);
            std::fprintf(stderr, "oryn-demo: cannot listen on TCP port %u\n", svc.port);
            return false;
        }
        tcp_arg(svc.listener, &svc);
        tcp_accept(svc.listener, on_accept<struct tcp_pcb>);
        std::printf("oryn-demo: TCP %s service on port %u\n", svc.name, svc.port);
    }
    return true;
}

void tcp_services_close() {
    for (Service &svc : g_services) {
        if (svc.listener != nullptr) tcp_close(svc.listener);
        svc.listener = nullptr;
        if (svc.alt_listener != nullptr) altcp_close(svc.alt_listener);
        svc.alt_listener = nullptr;
    }
    // Connections still open end with a RST; their records go with them.
    while (g_conns != nullptr) {
        Conn *c = g_conns;
        detach(c);
        if (c->alt != nullptr) {
            altcp_abort(c->alt);
        } else {
            tcp_abort(c->pcb);
        }
        c->svc->open.fetch_sub(1, std::memory_order_relaxed);
        free_conn(c);
    }
}

void tcp_services_report_changes() {
    for (Service &svc : g_services) {
        const Counters now = svc.snapshot();
        // A service that was never used equals the zeroed initial figures and prints nothing.
        if (now == svc.shown) continue;
        svc.shown = now;
        std::printf("oryn-demo: tcp %s: %" PRIu64 " open, %" PRIu64 " total, %" PRIu64
                    " reset, bytes in %" PRIu64 " out %" PRIu64 "\n",
                    svc.name, now.open, now.total, now.reset, now.in, now.out);
    }
}

void tcp_services_print_totals() {
    for (Service &svc : g_services) {
        const Counters now = svc.snapshot();
        std::printf("oryn-demo: tcp %s totals: %" PRIu64 " connections, %" PRIu64
                    " reset, bytes in %" PRIu64 " out %" PRIu64 "\n",
                    svc.name, now.total, now.reset, now.in, now.out);
        const uint64_t refused = svc.refused.load(std::memory_order_relaxed);
        if (refused != 0)
            std::printf("oryn-demo: tcp %s refused %" PRIu64 " connections (no record free)\n",
                        svc.name, refused);
    }
}

void tcp_services_print_pcbs() {
    int n = 0;
    // Active and TIME-WAIT control blocks only; listeners are not counted. The two inner loops
    // count segments, not bytes.
    for (struct tcp_pcb *list : {tcp_active_pcbs, tcp_tw_pcbs}) {
        for (struct tcp_pcb *pcb = list; pcb != nullptr; pcb = pcb->next, n++) {
            char peer[64];
            peer_text(pcb, peer, sizeof peer);
            int unsent = 0, unacked = 0;
            for (const struct tcp_seg *seg = pcb->unsent; seg != nullptr; seg = seg->next)
                unsent++;
            for (const struct tcp_seg *seg = pcb->unacked; seg != nullptr; seg = seg->next)
                unacked++;
            std::printf(
                "oryn-demo: pcb port %u peer %s %s snd_una %u snd_nxt %u snd_wnd %u cwnd %u "
                "segments unsent %d unacked %d rtime %d rto %d nrtx %u rcv_nxt %u rcv_wnd "
                "%u persist %u\n",
                pcb->lport, peer, state_name(pcb), static_cast<unsigned>(pcb->lastack),
                static_cast<unsigned>(pcb->snd_nxt), static_cast<unsigned>(pcb->snd_wnd),
                static_cast<unsigned>(pcb->cwnd), unsent, unacked, pcb->rtime, pcb->rto, pcb->nrtx,
                static_cast<unsigned>(pcb->rcv_nxt), static_cast<unsigned>(pcb->rcv_wnd),
                pcb->persist_backoff);
        }
    }
    std::printf("oryn-demo: pcbs %d\n", n);
}

void print_pools() {
    char line[1024];
    int at = std::snprintf(line, sizeof line, "oryn-demo: pools in use:");
    for (const struct memp_desc *pool : memp_pools) {
        // Stops at 1024 - 48 = 976, so an entry starts with at least 49 bytes left. snprintf
        // returns the untruncated length, so a cut entry also pushes the position past this limit;
        // further pools are left out.
        if (at >= static_cast<int>(sizeof line) - 48) break;
        at += std::snprintf(line + at, sizeof line - static_cast<size_t>(at), " %s=%zu", pool->desc,
                            static_cast<size_t>(pool->stats->used));
    }
    std::printf("%s\n", line);
}

} // namespace demo
