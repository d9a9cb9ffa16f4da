// Shared frame of the fuzz targets (see common.hpp).
#include "common.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oryn/etharp.h"
#include "oryn/init.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/tcpip.h"
#include "oryn/udp.h"

namespace fuzz {
namespace {

struct netif g_netif;
struct udp_pcb *g_echo;

err_t discard_linkoutput(struct netif *, struct pbuf *) {
    return ERR_OK;
}

err_t test_netif_init(struct netif *n) {
    n->name[0] = 'f';
    n->name[1] = 'z';
    n->output = etharp_output;
    n->linkoutput = discard_linkoutput;
    n->mtu = 1500;
    n->hwaddr_len = 6;
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    std::memcpy(n->hwaddr, mac, sizeof mac);
    n->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET;
    return ERR_OK;
}

// Echoes like a well-behaved echo service: never to a well-known port, so
// that two echo services (or this one and itself, over the loopback path)
// cannot bounce a datagram between them for ever.
void echo_recv(void *, struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *addr, uint16_t port) {
    if (port >= 1024) udp_sendto(pcb, p, addr, port);
    pbuf_free(p);
}

} // namespace

netif *test_netif() {
    static bool started = false;
    if (!started) {
        started = true;
        tcpip_init(nullptr, nullptr);
        ip4_addr_t addr, mask, gw;
        IP4_ADDR(&addr, 198, 18, 0, 1);
        IP4_ADDR(&mask, 255, 255, 255, 0);
        IP4_ADDR(&gw, 198, 18, 0, 254);
        netif_add(&g_netif, &addr, &mask, &gw, nullptr, test_netif_init, ethernet_input);
        netif_set_default(&g_netif);
        netif_set_up(&g_netif);
        netif_set_link_up(&g_netif);
        g_echo = udp_new();
        udp_bind(g_echo, IP_ADDR_ANY, 7);
        udp_recv(g_echo, echo_recv, nullptr);
        settle_and_check_leaks();
    }
    return &g_netif;
}

pbuf *packet_from(const uint8_t *data, size_t size) {
    if (size > 0xFFFF) return nullptr;
    pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, static_cast<uint16_t>(size), PBUF_POOL);
    if (p == nullptr) return nullptr;
    pbuf_take(p, data, static_cast<uint16_t>(size));
    return p;
}

void settle_and_check_leaks() {
    while (tcpip_poll_message() != 0) {
    }
    etharp_cleanup_netif(&g_netif);
    while (tcpip_poll_message() != 0) {
    }
    bool leaked = false;
    if (oryn_stats.mem.used != 0) {
        std::fprintf(stderr, "leak: heap still has %d bytes allocated\n",
                     static_cast<int>(oryn_stats.mem.used));
        leaked = true;
    }
    for (int i = 0; i < MEMP_MAX; i++) {
        int expected = 0;
        if (i == MEMP_UDP_PCB) expected = 1; // the echo control block
        if (i == MEMP_SYS_TIMEOUT) continue; // the cyclic timers
        if (oryn_stats.memp[i]->used != expected) {
            std::fprintf(stderr, "leak: pool %s has %d entries allocated\n",
                         oryn_stats.memp[i]->name, static_cast<int>(oryn_stats.memp[i]->used));
            leaked = true;
        }
    }
    if (leaked) std::abort();
}

} // namespace fuzz
