// The HTTP server's connections on layered TCP. A connection collects its
// request head, then writes the response as the send buffer takes it and
// closes once the peer has acknowledged all of it.
#include "httpd_altcp.hpp"

#include <cstdio>
#include <new>
#include <string>

#include "oryn/altcp.h"
#include "oryn/altcp_tcp.h"
#include "oryn/err.h"
#include "oryn/ip_addr.h"
#include "oryn/pbuf.h"
#include "oryn/sys.h"

namespace {

constexpr size_t kMaxRequest = 4096;     // as the socket server: a longer head is answered 431
constexpr uint8_t kPollInterval = 4;     // coarse timer ticks of 500 ms
constexpr uint8_t kStalledPollsMax = 15; // 30 s without progress: abort

struct Conn {
    struct altcp_pcb *pcb = nullptr;
    std::string request;
    std::string response;
    size_t queued = 0; // bytes of the response handed to the connection
    size_t acked = 0;
    size_t acked_at_poll = 0;
    uint8_t stalled_polls = 0;
    bool answering = false;
    Conn *prev = nullptr, *next = nullptr;
};

const SocketOps *g_ops = nullptr;
struct altcp_pcb *g_listener = nullptr;
Conn *g_conns = nullptr;

void unlink_conn(Conn *c) {
    if (c->prev != nullptr)
        c->prev->next = c->next;
    else
        g_conns = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    delete c;
}

void detach(struct altcp_pcb *pcb) {
    altcp_arg(pcb, nullptr);
    altcp_recv(pcb, nullptr);
    altcp_sent(pcb, nullptr);
    altcp_err(pcb, nullptr);
    altcp_poll(pcb, nullptr, 0);
}

// Our FIN after the response; without memory for it now, the poll tries
// again. A successful close frees the layer's record.
err_t finish(Conn *c) {
    if (altcp_close(c->pcb) != ERR_OK) return ERR_OK;
    unlink_conn(c);
    return ERR_OK;
}

void push(Conn *c) {
    bool wrote = false;
    while (c->queued < c->response.size()) {
        size_t n = c->response.size() - c->queued;
        const uint16_t room = altcp_sndbuf(c->pcb);
        if (n > room) n = room;
        if (n == 0) break;
        const bool more = c->queued + n < c->response.size();
        if (altcp_write(c->pcb, c->response.data() + c->queued, static_cast<uint16_t>(n),
                        TCP_WRITE_COPY | (more ? TCP_WRITE_MORE : 0)) != ERR_OK)
            break;
        c->queued += n;
        wrote = true;
    }
    if (wrote) altcp_output(c->pcb);
}

bool head_complete(const std::string &r) {
    return r.find("\r\n\r\n") != std::string::npos || r.find("\n\n") != std::string::npos ||
           r.size() >= kMaxRequest;
}

err_t on_recv(void *arg, struct altcp_pcb *pcb, struct pbuf *p, err_t err) {
    auto *c = static_cast<Conn *>(arg);
    if (p == nullptr) { // the peer's FIN: without a whole head there is nothing to answer
        if (!c->answering) return finish(c);
        return ERR_OK;
    }
    const uint16_t len = p->tot_len;
    if (err == ERR_OK && !c->answering) {
        size_t take = kMaxRequest - c->request.size();
        if (take > len) take = len;
        const size_t at = c->request.size();
        c->request.resize(at + take);
        pbuf_copy_partial(p, c->request.data() + at, static_cast<uint16_t>(take), 0);
        if (head_complete(c->request)) {
            c->answering = true;
            c->response = httpd_response(c->request, *g_ops);
            push(c);
        }
    }
    altcp_recved(pcb, len);
    pbuf_free(p);
    return ERR_OK;
}

err_t on_sent(void *arg, struct altcp_pcb *, uint16_t len) {
    auto *c = static_cast<Conn *>(arg);
    c->acked += len;
    push(c);
    if (c->answering && c->acked >= c->response.size()) return finish(c);
    return ERR_OK;
}

err_t on_poll(void *arg, struct altcp_pcb *pcb) {
    auto *c = static_cast<Conn *>(arg);
    if (c->answering && c->acked >= c->response.size()) return finish(c);
    if (c->acked == c->acked_at_poll) {
        if (++c->stalled_polls >= kStalledPollsMax) {
            detach(pcb);
            altcp_abort(pcb);
            unlink_conn(c);
            return ERR_ABRT;
        }
    } else {
        c->stalled_polls = 0;
    }
    c->acked_at_poll = c->acked;
    push(c);
    return ERR_OK;
}

// The block is gone (reset, or given up after the retransmissions); so is
// the layer's record.
void on_err(void *arg, err_t) {
    if (arg != nullptr) unlink_conn(static_cast<Conn *>(arg));
}

err_t on_accept(void *, struct altcp_pcb *pcb, err_t err) {
    if (pcb == nullptr || err != ERR_OK) return ERR_VAL;
    auto *c = new (std::nothrow) Conn;
    if (c == nullptr) {
        altcp_abort(pcb);
        return ERR_ABRT;
    }
    c->pcb = pcb;
    c->next = g_conns;
    if (g_conns != nullptr) g_conns->prev = c;
    g_conns = c;
    altcp_arg(pcb, c);
    altcp_recv(pcb, on_recv);
    altcp_sent(pcb, on_sent);
    altcp_err(pcb, on_err);
    altcp_poll(pcb, on_poll, kPollInterval);
    altcp_nagle_disable(pcb);
    return ERR_OK;
}

} // namespace

bool httpd_altcp_start(uint16_t port, const SocketOps &ops) {
    g_ops = &ops;
    LOCK_TCPIP_CORE();
    struct altcp_pcb *pcb = altcp_tcp_new_ip_type(IPADDR_KIND_V4);
    err_t err = ERR_NOMEM;
    if (pcb != nullptr) err = altcp_bind(pcb, IP_ADDR_ANY, port);
    if (err == ERR_OK) {
        g_listener = altcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
        if (g_listener != nullptr) {
            altcp_accept(g_listener, on_accept);
            pcb = nullptr;
        }
    }
    if (pcb != nullptr) altcp_close(pcb);
    UNLOCK_TCPIP_CORE();
    if (g_listener == nullptr) {
        std::fprintf(stderr, "oryn-httpd: cannot listen on TCP port %u over layered TCP: %s\n",
                     port, oryn_strerr(err));
        return false;
    }
    return true;
}

void httpd_altcp_stop() {
    LOCK_TCPIP_CORE();
    if (g_listener != nullptr) altcp_close(g_listener);
    g_listener = nullptr;
    while (g_conns != nullptr) {
        Conn *c = g_conns;
        detach(c->pcb);
        altcp_abort(c->pcb);
        unlink_conn(c);
    }
    UNLOCK_TCPIP_CORE();
}
