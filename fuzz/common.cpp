// Shared frame of the fuzz targets (see common.hpp).
#include "common.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "oryn/etharp.h"
#include "oryn/igmp.h"
#include "oryn/ip4_frag.h"
#include "oryn/init.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/tcpip.h"
#include "oryn/udp.h"

namespace fuzz {
namespace {

kit::TestNetif g_if;
struct udp_pcb *g_echo;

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
        g_if.name[0] = 'f';
        g_if.name[1] = 'z';
        g_if.record = false;
        g_if.flags |= NETIF_FLAG_IGMP;
        g_if.add(addr, mask, gw);
        // A group beside all-systems, for the IGMP seeds.
        ip4_addr_t group;
        IP4_ADDR(&group, 239, 1, 2, 3);
        igmp_joingroup_netif(&g_if.nif, &group);
        netif_set_default(&g_if.nif);
        g_echo = udp_new();
        udp_bind(g_echo, IP_ADDR_ANY, 7);
        udp_recv(g_echo, echo_recv, nullptr);
        settle_and_check_leaks();
    }
    return &g_if.nif;
}

Packet::Packet(const uint8_t *data, size_t size) {
    if (size == 0) return;
    const size_t ncuts = data[0] & 3u;
    if (size < 1 + ncuts) return;
    const kit::Bytes frame(data + 1 + ncuts, data + size);
    if (frame.size() > 0xFFFF) return;
    if (ncuts == 0) {
        p_ = kit::to_pbuf(frame, PBUF_LAYER_RAW);
        return;
    }
    // Cuts inside the frame, each once: two empty pbufs in a row would read
    // as a packet queue, which no driver hands over.
    std::vector<size_t> cuts;
    for (size_t i = 0; i < ncuts; i++) {
        if (data[1 + i] < frame.size()) cuts.push_back(data[1 + i]);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    p_ = chains_.split_at(frame, cuts);
}

void settle_and_check_leaks() {
    while (tcpip_poll_message() != 0) {
    }
    // Fragments held for reassembly go with its timer (before ARP is
    // cleaned: a time exceeded may wait there for its next hop).
    for (int i = 0; i <= IP_REASS_MAXAGE + 1; i++)
        ip_reass_tmr();
    etharp_cleanup_netif(&g_if.nif);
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
        if (i == MEMP_UDP_PCB) expected = 1;    // the echo control block
        if (i == MEMP_IGMP_GROUP) expected = 2; // all-systems and 239.1.2.3
        if (i == MEMP_SYS_TIMEOUT) continue;    // the cyclic timers
        if (oryn_stats.memp[i]->used != expected) {
            std::fprintf(stderr, "leak: pool %s has %d entries allocated\n",
                         oryn_stats.memp[i]->name, static_cast<int>(oryn_stats.memp[i]->used));
            leaked = true;
        }
    }
    if (leaked) std::abort();
}

} // namespace fuzz
