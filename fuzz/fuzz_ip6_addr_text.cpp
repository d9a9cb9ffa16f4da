// Fuzz target: arbitrary text into the IPv6 address parser. Whatever it
// accepts must print in both forms within IP6ADDR_STRLEN_MAX and parse back
// to the same address; the zone-less form of the socket calls accepts
// exactly the accepted texts without a '%'.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.hpp"
#include "core/ipv6/ip6_addr.hpp"
#include "oryn/ip6_addr.h"

namespace {

void must(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::test_netif(); // the stack, so that a zone name is looked up
    // A terminated copy exactly as long as the input: a read past the
    // terminator is a sanitizer report.
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char *cp = text.c_str();
    ip6_addr_t a;
    const int ok = ip6addr_aton(cp, &a);
    must(ip6addr_aton(cp, nullptr) == ok);
    ip6_addr_t plain;
    const bool nozone = oryn::ip6addr_aton_nozone(cp, &plain);
    must(nozone == (ok == 1 && std::strchr(cp, '%') == nullptr));
    if (ok != 1) return 0;
    if (nozone) must(ip6_addr_cmp(&a, &plain));

    char buf[IP6ADDR_STRLEN_MAX];
    ip6_addr_t back;
    must(ip6addr_ntoa_r(&a, buf, sizeof buf) == buf);
    must(ip6addr_aton(buf, &back) == 1 && ip6_addr_cmp_zoneless(&a, &back));
    must(oryn::ip6addr_ntoa_canonical(&a, buf, sizeof buf) == buf);
    must(oryn::ip6addr_aton_nozone(buf, &back) && ip6_addr_cmp_zoneless(&a, &back));
    return 0;
}
