// Fuzz target: an arbitrary frame into ethernet_input on the test
// interface, reaching ARP, IPv4, ICMP and UDP.
#include "common.hpp"

#include "oryn/ethernet.h"
#include "oryn/pbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    netif *n = fuzz::test_netif();
    const fuzz::Packet packet(data, size);
    if (pbuf *p = packet.get()) ethernet_input(p, n);
    fuzz::settle_and_check_leaks();
    return 0;
}
