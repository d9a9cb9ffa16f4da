// Media state of a capture adapter on Windows, for the capture driver's
// poll: the NDIS media-connect status through the capture library's OID
// request (0 connected, 1 disconnected).
#include <pcap.h>

#include <cstdint>

#include "pcapif.hpp"

namespace oryn::pcapif {
namespace {
constexpr bpf_u_int32 kOidGenMediaConnectStatus = 0x00010114;
constexpr uint32_t kMediaConnected = 0;
constexpr uint32_t kMediaDisconnected = 1;
} // namespace

int query_link_state(const pcapif_state *st) {
    if (st == nullptr || st->adapter == nullptr) return PCAPIF_LINK_UNKNOWN;
    uint32_t value = 0;
    size_t len = sizeof value;
    if (pcap_oid_get_request(st->adapter, kOidGenMediaConnectStatus, &value, &len) != 0 ||
        len != sizeof value)
        return PCAPIF_LINK_UNKNOWN;
    if (value == kMediaConnected) return PCAPIF_LINK_UP;
    if (value == kMediaDisconnected) return PCAPIF_LINK_DOWN;
    return PCAPIF_LINK_UNKNOWN;
}

} // namespace oryn::pcapif
