// The demo's TCP services. Every callback runs on the core thread under the
// core lock; the counters are atomic so that the main thread can show them
// as they change without taking the lock.
#include "tcp_services.hpp"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <new>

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

// The listener's callback argument points at its Service, so these objects must stay at a fixed
// address while the listener is open; g_services is static for that.
struct Service {
    const char *name;
    uint16_t port;
    Kind kind;
    struct tcp_pcb *listener = nullptr;
    std::atomic<uint64_t> open{0}, total{0}, in{0}, out{0}, reset{0};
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

// One record per accepted connection, made in on_accept and reached through the control block's
// callback argument. It is deleted in one of three places: release, on_err or tcp_services_close.
struct Conn {
    Service *svc;
    struct tcp_pcb *pcb;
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

void print_event(const Service *svc, const char *peer, const char *what) {
    std::printf("oryn-demo: tcp %s: %s %s (%" PRIu64 " open, %" PRIu64 " total)\n", svc->name, peer,
                what, svc->open.load(std::memory_order_relaxed),
                svc->total.load(std::memory_order_relaxed));
}

// Lowers the open count before printing, so the line already leaves this connection out. The
// record is gone on return.
void release(Conn *c, const char *what) {
    char peer[64];
    peer_text(c->pcb, peer, sizeof peer);
    c->svc->open.fetch_sub(1, std::memory_order_relaxed);
    print_event(c->svc, peer, what);
    if (c->pending != nullptr) pbuf_free(c->pending);
    delete c;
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

// Our end of the stream: the stack sends the FIN after what is queued. If
// it has no memory for that now, the poll or the next acknowledgement tries
// again.
err_t finish(Conn *c) {
    // Set before the attempt: if tcp_close fails, this flag makes on_sent and on_poll call finish
    // again and on_recv discard what still arrives.
    c->closing = true;
    struct tcp_pcb *pcb = c->pcb;
    // A failed close still returns ERR_OK, because callbacks hand this result to the stack and the
    // record lives on. After a successful one c is deleted, so callers must return without
    // touching it.
    if (tcp_close(pcb) != ERR_OK) return ERR_OK;
    detach(pcb);
    release(c, "closed");
    return ERR_OK;
}

// Writes back as much of the pending echo as the send buffer takes; the
// receive window opens only by what went out, so a peer that does not read
// its echo is held back by its own window.
void echo_flush(Conn *c) {
    struct tcp_pcb *pcb = c->pcb;
    bool wrote = false;
    while (c->pending != nullptr) {
        const uint16_t room = tcp_sndbuf(pcb);
        // One write covers at most the first pbuf of the chain. With 1460 + 540 bytes pending and
        // room for 1000, n is 1000 and is sent with the MORE flag; the window opens by 1000, and
        // 460 + 540 bytes wait for the next acknowledgement.
        const uint16_t n = c->pending->len < room ? c->pending->len : room;
        if (n == 0) break;
        const bool more = n < c->pending->tot_len;
        if (tcp_write(pcb, c->pending->payload, n, TCP_WRITE_COPY | (more ? TCP_WRITE_MORE : 0)) !=
            ERR_OK)
            break;
        wrote = true;
        c->svc->out.fetch_add(n, std::memory_order_relaxed);
        tcp_recved(pcb, n);
        // The bytes can be released at once because TCP_WRITE_COPY made the stack take its own
        // copy.
        c->pending = pbuf_free_header(c->pending, n);
    }
    if (wrote) tcp_output(pcb);
}

// Fills the send buffer with the character stream.
void chargen_fill(Conn *c) {
    struct tcp_pcb *pcb = c->pcb;
    bool wrote = false;
    for (;;) {
        uint16_t n = tcp_sndbuf(pcb);
        // Keeps the read inside the two-period pattern, whatever the starting position.
        if (n > kPeriod) n = kPeriod;
        if (n == 0) break;
        if (tcp_write(pcb, g_pattern + c->chargen_pos, n, TCP_WRITE_COPY | TCP_WRITE_MORE) !=
            ERR_OK)
            break;
        wrote = true;
        // Advances only by what was accepted, so a refused write is repeated from the same place.
        // From 7000, a write of 1000 reads straight on into the second copy and leaves the
        // position at 8000 % 7030 = 970.
        c->chargen_pos = (c->chargen_pos + n) % kPeriod;
        c->svc->out.fetch_add(n, std::memory_order_relaxed);
    }
    if (wrote) tcp_output(pcb);
}

// RFC 867 leaves the format free: one line of local time, then our FIN.
void daytime_send(Conn *c) {
    char line[64];
    const std::time_t now = std::time(nullptr);
    const struct tm *local = std::localtime(&now); // the core thread alone calls it
    const size_t n = local != nullptr
                         ? std::strftime(line, sizeof line, "%A, %B %d, %Y %H:%M:%S-%Z\r\n", local)
                         : 0;
    // n is 0 when there is no local time or the text does not fit; nothing is sent then, but the
    // connection is closed all the same.
    if (n > 0 && tcp_write(c->pcb, line, static_cast<uint16_t>(n), TCP_WRITE_COPY) == ERR_OK)
        c->svc->out.fetch_add(n, std::memory_order_relaxed);
    finish(c);
}

err_t on_recv(void *arg, struct tcp_pcb *pcb, struct pbuf *p, err_t err) {
    auto *c = static_cast<Conn *>(arg);
    if (p == nullptr) {
        c->peer_done = true;
        // With echo data still pending the close waits: on_sent finishes the connection once the
        // backlog has been written. The other kinds never have pending data and close here.
        if (c->pending == nullptr && !c->closing) return finish(c);
        return ERR_OK;
    }
    if (err != ERR_OK || c->closing) {
        // Data arriving after our close is dropped uncounted, but the window is still reopened for
        // it.
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
        return ERR_OK;
    }
    c->svc->in.fetch_add(p->tot_len, std::memory_order_relaxed);
    if (c->svc->kind != Kind::echo) {
        // Consumed on the spot, so the whole window reopens; echo data instead reopens it piece by
        // piece in echo_flush.
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
        return ERR_OK;
    }
    if (c->pending == nullptr) {
        c->pending = p;
    } else {
        // The chain takes over p, so it must not be freed here; echo_flush releases it as it is
        // written.
        pbuf_cat(c->pending, p);
    }
    echo_flush(c);
    return ERR_OK;
}

err_t on_sent(void *arg, struct tcp_pcb *, uint16_t len) {
    auto *c = static_cast<Conn *>(arg);
    c->acked += len;
    if (c->closing) return finish(c);
    switch (c->svc->kind) {
    case Kind::echo:
        echo_flush(c);
        // Needed only here: bytes that on_poll flushes are acknowledged later and so lead back to
        // this check.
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

err_t on_poll(void *arg, struct tcp_pcb *pcb) {
    auto *c = static_cast<Conn *>(arg);
    if (c->closing) return finish(c);
    // An idle connection with nothing queued is not stalled, however long it stays silent.
    const bool waiting = c->pending != nullptr || pcb->unsent != nullptr || pcb->unacked != nullptr;
    // The polls must be consecutive: a single acknowledged byte puts the count back to 0.
    if (waiting && c->acked == c->acked_at_poll) {
        if (++c->stalled_polls >= kStalledPollsMax) {
            detach(pcb);
            tcp_abort(pcb);
            release(c, "aborted: no progress");
            return ERR_ABRT;
        }
    } else {
        c->stalled_polls = 0;
    }
    c->acked_at_poll = c->acked;
    // Retries a write that was refused earlier, since no acknowledgement may be due that would
    // make on_sent do it.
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
    if (c->pending != nullptr) pbuf_free(c->pending);
    delete c;
}

err_t on_accept(void *arg, struct tcp_pcb *pcb, err_t err) {
    auto *svc = static_cast<Service *>(arg);
    if (pcb == nullptr || err != ERR_OK) return ERR_VAL;
    auto *c = new (std::nothrow) Conn{svc, pcb};
    if (c == nullptr) return ERR_NOMEM;
    svc->open.fetch_add(1, std::memory_order_relaxed);
    svc->total.fetch_add(1, std::memory_order_relaxed);
    char peer[64];
    peer_text(pcb, peer, sizeof peer);
    print_event(svc, peer, "connected");
    // The callbacks are set before the first send, so a close that has to be retried finds its
    // record.
    tcp_arg(pcb, c);
    tcp_recv(pcb, on_recv);
    tcp_sent(pcb, on_sent);
    tcp_err(pcb, on_err);
    tcp_poll(pcb, on_poll, kPollInterval);
    // Keepalive covers the idle connections that on_poll does not regard as stalled.
    ip_set_option(pcb, PCB_OPT_KEEPALIVE);
    pcb->keep_idle_ms = kKeepIdleMs;
    if (svc->kind == Kind::daytime) {
        // This can close the connection and delete c, so nothing below may use c.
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

bool tcp_services_open() {
    build_pattern();
    for (Service &svc : g_services) {
        struct tcp_pcb *pcb = tcp_new();
        if (pcb == nullptr || tcp_bind(pcb, IP_ADDR_ANY, svc.port) != ERR_OK) {
            if (pcb != nullptr) tcp_close(pcb);
            std::fprintf(stderr, "oryn-demo: cannot open the TCP %s service on port %u\n", svc.name,
                         svc.port);
            // Listeners opened in earlier rounds stay open and recorded in their services.
            return false;
        }
        svc.listener = tcp_listen(pcb);
        if (svc.listener == nullptr) {
            tcp_close(pcb);
            std::fprintf(stderr, "oryn-demo: cannot listen on TCP port %u\n", svc.port);
            return false;
        }
        tcp_arg(svc.listener, &svc);
        tcp_accept(svc.listener, on_accept);
        std::printf("oryn-demo: TCP %s service on port %u\n", svc.name, svc.port);
    }
    return true;
}

void tcp_services_close() {
    for (Service &svc : g_services) {
        if (svc.listener != nullptr) tcp_close(svc.listener);
        svc.listener = nullptr;
    }
    // Connections still open end with a RST; their records go with them.
    struct tcp_pcb *pcb = tcp_active_pcbs;
    while (pcb != nullptr) {
        // Read before the abort, which takes the control block off this list.
        struct tcp_pcb *next = pcb->next;
        // The list also holds connections of other users, such as the netconn echo; on_err as the
        // error callback marks ours.
        if (pcb->cb_arg != nullptr && pcb->err_fn == on_err) {
            auto *c = static_cast<Conn *>(pcb->cb_arg);
            // Without this tcp_abort could call on_err, and the record would be deleted twice.
            // These aborts therefore do not appear in the reset counter.
            detach(pcb);
            tcp_abort(pcb);
            c->svc->open.fetch_sub(1, std::memory_order_relaxed);
            if (c->pending != nullptr) pbuf_free(c->pending);
            delete c;
        }
        pcb = next;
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
