// The family-independent entry of received datagrams and the record of the
// datagram being processed, shared by IPv4 and IPv6 input.
#include "oryn/ip.h"

#include "core/module_hooks.hpp"
#include "core/pbuf_bytes.hpp"
#include "core/wire.hpp"
#include "oryn/ip4.h"
#include "oryn/pbuf.h"

extern "C" {

struct ip_globals ip_data;

err_t ip_input(struct pbuf *p, struct netif *inp) {
    if (p == nullptr) return ERR_VAL;
    // An empty packet has no version nibble; IPv4 input drops it as short.
    const auto vhl = oryn::ByteReader(oryn::first_bytes(p)).take_u8();
    if (vhl && (*vhl >> 4) == 6) return ip6_input(p, inp);
    return ip4_input(p, inp);
}

} // extern "C"
