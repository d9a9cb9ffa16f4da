// A test interface for the library configuration whose output comes back in
// as input, like a cable looped to its own socket: each IP packet sent is
// copied and handed, on a thread of the wire's own, to tcpip_input, so the
// stack sees it as a driver's receive thread would deliver it (never from
// inside the output call). Both ends of a connection live on one address.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "oryn/ip4_addr.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/tcpip.h"
#include "ip_link.hpp"

namespace wiretest {

class WireNetif {
  public:
    // Adds and sets up the interface (198.18.0.1/24 unless told otherwise)
    // as the default one; call after tcpip_init.
    explicit WireNetif(std::uint8_t last_octet = 1) : last_octet_(last_octet) {
        tcpip_callback_wait(
            [](void *ctx) {
                auto *self = static_cast<WireNetif *>(ctx);
                ip4_addr_t addr, mask, gw;
                IP4_ADDR(&addr, 198, 18, 0, self->last_octet_);
                IP4_ADDR(&mask, 255, 255, 255, 0);
                IP4_ADDR(&gw, 0, 0, 0, 0);
                netif_add(&self->nif_, &addr, &mask, &gw, self, init, tcpip_input);
                netif_set_default(&self->nif_);
                netif_set_up(&self->nif_);
                netif_set_link_up(&self->nif_);
            },
            this);
        thread_ = std::thread([this] { deliver(); });
    }
    ~WireNetif() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        tcpip_callback_wait([](void *n) { netif_remove(static_cast<netif *>(n)); }, &nif_);
        for (pbuf *p : queue_)
            pbuf_free(p);
    }
    WireNetif(const WireNetif &) = delete;
    WireNetif &operator=(const WireNetif &) = delete;

    ip_addr_t addr() const {
        ip_addr_t a{};
        IP4_ADDR(ip_2_ip4(&a), 198, 18, 0, last_octet_);
        return a;
    }
    netif *nif() { return &nif_; }
    // While held, packets wait on the wire.
    void hold(bool on) {
        {
            std::lock_guard<std::mutex> g(m_);
            held_ = on;
        }
        cv_.notify_all();
    }
    std::uint64_t packets() const { return packets_; }

  private:
    static err_t init(netif *n) { return kit::ip_link_init(n, 'w', 'i', output); }
    // Runs under the core lock: copy and queue only.
    static err_t output(netif *n, pbuf *p, const ip4_addr_t *) {
        auto *self = static_cast<WireNetif *>(n->state);
        pbuf *copy = pbuf_clone(PBUF_LAYER_LINK, PBUF_POOL, p);
        if (copy == nullptr) return ERR_NOMEM;
        {
            std::lock_guard<std::mutex> g(self->m_);
            self->queue_.push_back(copy);
            self->packets_++;
        }
        self->cv_.notify_one();
        return ERR_OK;
    }
    void deliver() {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            cv_.wait(g, [this] { return stop_ || (!held_ && !queue_.empty()); });
            if (stop_) return;
            pbuf *p = queue_.front();
            queue_.pop_front();
            g.unlock();
            if (nif_.input(p, &nif_) != ERR_OK) pbuf_free(p);
            g.lock();
        }
    }

    std::uint8_t last_octet_;
    netif nif_{};
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<pbuf *> queue_;
    bool stop_ = false;
    bool held_ = false;
    std::atomic<std::uint64_t> packets_{0};
    std::thread thread_;
};

} // namespace wiretest
