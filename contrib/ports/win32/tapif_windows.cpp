// The TAP link driver on Windows: there is no TAP device here (a TAP
// adapter of a VPN product is reached through packet capture instead), so
// the start fails with a message; the calls exist so that both libraries
// export the same names.
#include "oryn/tapif.h"

#include <cstdio>

#include "oryn/pbuf.h"
#include "pcapif.hpp"

namespace oryn::tapif {
void reset_numbering() {}
} // namespace oryn::tapif

extern "C" err_t tapif_init(struct netif *) {
    std::printf("ERROR: TAP links exist on Linux only; use link.driver = pcap on Windows\n");
    std::fflush(stdout);
    return ERR_NETIF;
}

extern "C" void tapif_shutdown(struct netif *) {}

extern "C" err_t tapif_send_frame(struct netif *, struct pbuf *) {
    return ERR_BUFFER;
}
