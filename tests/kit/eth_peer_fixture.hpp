// The fixture of the ARP and UDP checks: one Ethernet test interface at
// 198.18.0.1/24 (gateway .254) and one peer on its link. Every case adds
// the interface in its setup and removes it, with every UDP block left, in
// its teardown.
#pragma once

#include <check.h>

#include "oryn/netif.h"
#include "oryn/udp.h"
#include "packet_kit.hpp"

namespace kit::eth_peer {

inline TestNetif test_if;
inline netif &nif = test_if.nif;
inline const eth_addr kOurMac = mac_of(0x01);
inline const eth_addr kPeerMac = mac_of(0x42);
inline const ip4_addr_t kOurIp = ip4(198, 18, 0, 1);
inline const ip4_addr_t kPeerIp = ip4(198, 18, 0, 2);
inline const ip4_addr_t kGateway = ip4(198, 18, 0, 254);

inline void add_interface() {
    ck_assert_ptr_nonnull(test_if.add(kOurIp, ip4(255, 255, 255, 0), kGateway));
    sent().clear();
}

inline void remove_interface() {
    while (udp_pcbs != nullptr)
        udp_remove(udp_pcbs);
    netif_remove(&nif);
    sent().clear();
}

} // namespace kit::eth_peer
