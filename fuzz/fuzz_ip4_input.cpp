// Fuzz target: an arbitrary datagram into ip4_input on the test interface.
#include "common.hpp"

#include "oryn/ip4.h"
#include "oryn/pbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    netif *n = fuzz::test_netif();
    const fuzz::Packet packet(data, size);
    if (pbuf *p = packet.get()) ip4_input(p, n);
    fuzz::settle_and_check_leaks();
    return 0;
}
