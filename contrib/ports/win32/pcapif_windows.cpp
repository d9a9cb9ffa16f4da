// The capture driver's per-OS part on Windows: the media state of an
// adapter for the poll, the NDIS media-connect status through the capture
// library's OID request (0 connected, 1 disconnected). The library itself
// is loaded by wpcap_windows.cpp.
#include <winsock2.h> // before windows.h, which pcap.h includes as well

#include <windows.h>

#include <pcap.h>

#include <cstdint>

#include "pcapif.hpp"

namespace oryn::pcapif {
namespace {
constexpr bpf_u_int32 kOidGenMediaConnectStatus = 0x00010114;
constexpr uint32_t kMediaConnected = 0;
constexpr uint32_t kMediaDisconnected = 1;
using OidGetRequest = int (*)(pcap_t *, bpf_u_int32, void *, size_t *);
} // namespace

int query_link_state(const pcapif_state *st) {
    if (st == nullptr || st->adapter == nullptr) return PCAPIF_LINK_UNKNOWN;
    const auto oid_get_request =
        reinterpret_cast<OidGetRequest>(function_lookup("pcap_oid_get_request"));
    if (oid_get_request == nullptr) return PCAPIF_LINK_UNKNOWN;
    uint32_t value = 0;
    size_t len = sizeof value;
    if (oid_get_request(st->adapter, kOidGenMediaConnectStatus, &value, &len) != 0 ||
        len != sizeof value)
        return PCAPIF_LINK_UNKNOWN;
    if (value == kMediaConnected) return PCAPIF_LINK_UP;
    if (value == kMediaDisconnected) return PCAPIF_LINK_DOWN;
    return PCAPIF_LINK_UNKNOWN;
}

} // namespace oryn::pcapif
