// The init of an IP-level test link, shared by the test programs, the
// benchmarks and the fuzz targets. Header-only, public C interface only (the
// test program that runs against the shared library uses it too).
#pragma once

#include "oryn/netif.h"

namespace kit {

// Names the link `c0``c1`, sets it up with an MTU of 1500 and hands each
// datagram to `output`.
inline err_t ip_link_init(netif *n, char c0, char c1, netif_output_fn output) {
    n->name[0] = c0;
    n->name[1] = c1;
    n->mtu = 1500;
    n->output = output;
    n->flags = NETIF_FLAG_LINK_UP;
    return ERR_OK;
}

} // namespace kit
