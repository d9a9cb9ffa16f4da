// Two IP-level test interfaces, A 198.18.0.1/24 and B 198.18.1.1/24 (each
// with its gateway at .254), and a host on each link: the fixture of the
// IPv4 input, forwarding and answer checks.
#pragma once

#include <check.h>

#include "oryn/netif.h"
#include "packet_kit.hpp"

namespace kit::two_links {

inline TestNetif if_a;
inline TestNetif if_b;

inline const ip4_addr_t kAddrA = ip4(198, 18, 0, 1);
inline const ip4_addr_t kAddrB = ip4(198, 18, 1, 1);
inline const ip4_addr_t kPeerA = ip4(198, 18, 0, 2); // a host on A's link
inline const ip4_addr_t kPeerB = ip4(198, 18, 1, 2); // a host on B's link
inline const ip4_addr_t kMask24 = ip4(255, 255, 255, 0);

inline void add_both() {
    if_a = TestNetif::ip_level();
    if_a.name[0] = 'a';
    if_b = TestNetif::ip_level();
    if_b.name[0] = 'b';
    ck_assert_ptr_nonnull(if_a.add(kAddrA, kMask24, ip4(198, 18, 0, 254)));
    ck_assert_ptr_nonnull(if_b.add(kAddrB, kMask24, ip4(198, 18, 1, 254)));
}

inline void remove_both() {
    netif_remove(&if_a.nif);
    netif_remove(&if_b.nif);
}

} // namespace kit::two_links
