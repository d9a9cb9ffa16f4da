// IPv4 addresses: broadcast and netmask tests on the stored (network order)
// word, the classic dotted-text parser and printer, the family-independent
// text forms and the exported address constants.
#include "oryn/ip4_addr.h"

#include <cstdint>

#include "core/ipv4/ip4_source.hpp"
#include "oryn/ip.h"
#include "oryn/ip_addr.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"

namespace {

// These tests compare character ranges directly, so they don't depend on the locale and accept
// negative char values, which the <cctype> functions do not.
constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_xdigit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_space(char c) {
    return c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v';
}
// Call this only after is_xdigit() has accepted c: whatever is neither a digit nor a-f is computed
// as if it were A-F.
constexpr uint32_t xdigit_value(char c) {
    if (is_digit(c)) return static_cast<uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
    return static_cast<uint32_t>(c - 'A' + 10);
}

// Combines 1..4 parts as the classic socket library does: the last part
// fills all the bits the earlier ones leave.
bool combine_parts(const uint32_t *parts, int count, uint32_t &out) {
    // count must be at least 1, because this read comes before the switch can reject a bad count.
    // Parts and result are in host order, and out stays untouched on failure.
    uint32_t val = parts[count - 1];
    switch (count) {
    case 1:
        break;
    case 2:
        if (val > 0xffffffUL || parts[0] > 0xff) return false;
        val |= parts[0] << 24;
        break;
    case 3:
        if (val > 0xffff || parts[0] > 0xff || parts[1] > 0xff) return false;
        // "10.1.2" gives 0x0A000000 | 0x00010000 | 2, which is 10.1.0.2.
        val |= (parts[0] << 24) | (parts[1] << 16);
        break;
    case 4:
        if (val > 0xff || parts[0] > 0xff || parts[1] > 0xff || parts[2] > 0xff) return false;
        val |= (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8);
        break;
    default:
        return false;
    }
    out = val;
    return true;
}

// Static buffers shared by all callers of the non-_r printers: the next call of the same printer
// overwrites the text, so copy it first if two results are needed together.
char ipaddr_text[IPADDR_STRLEN_MAX];
char ip4addr_text[IP4ADDR_STRLEN_MAX];

} // namespace

extern "C" {

const ip_addr_t ip_addr_any = IPADDR4_INIT(0UL);
const ip_addr_t ip_addr_broadcast = IPADDR4_INIT(0xffffffffUL);
const ip_addr_t ip_addr_any_type = IPADDR_ANY_TYPE_INIT;
const ip_addr_t ip6_addr_any = IPADDR6_INIT(0UL, 0UL, 0UL, 0UL);

uint8_t ip4_addr_isbroadcast_u32(uint32_t addr, const struct netif *netif) {
    if (addr == IPADDR_ANY || addr == IPADDR_BROADCAST) return 1;
    if (!netif_is_flag_set(netif, NETIF_FLAG_BROADCAST)) return 0;
    const uint32_t own = ip4_addr_get_u32(netif_ip4_addr(netif));
    const uint32_t mask = ip4_addr_get_u32(netif_ip4_netmask(netif));
    if (addr == own) return 0;
    // In our subnet with the host part all ones.
    if (((addr ^ own) & mask) == 0 && (addr | mask) == IPADDR_BROADCAST) return 1;
    return 0;
}

uint8_t ip4_addr_netmask_valid(uint32_t netmask) {
    // One unbroken run of ones from the top: the complement is 2^k - 1.
    const uint32_t inv = ~oryn_ntohl(netmask);
    return (inv & (inv + 1)) == 0 ? 1 : 0;
}

// Returns 1 on success and 0 on failure. addr is written only on success and may be null to check
// the text alone.
int ip4addr_aton(const char *cp, ip4_addr_t *addr) {
    if (cp == nullptr) return 0;
    uint32_t parts[4] = {0, 0, 0, 0};
    int count = 0;
    char c = *cp;
    for (;;) {
        // Each part has to start with a digit, which rejects empty text, "1..2" and a trailing dot
        // as in "1.2.".
        if (!is_digit(c)) return 0;
        // Wide enough that no digit can wrap it: a part past 32 bits fails
        // instead of reading as a small number ("4294967296" is not 0.0.0.0).
        uint64_t val = 0;
        uint32_t base = 10;
        // A leading 0 selects octal and 0x selects hex, so "010" is 8. A lone "0" takes the octal
        // path with no digits left and stays 0.
        if (c == '0') {
            c = *++cp;
            if (c == 'x' || c == 'X') {
                base = 16;
                c = *++cp;
            } else {
                base = 8;
            }
        }
        for (;;) {
            if (is_digit(c)) {
                if (base == 8 && c >= '8') return 0;
                val = val * base + static_cast<uint32_t>(c - '0');
                c = *++cp;
            } else if (base == 16 && is_xdigit(c)) {
                val = (val << 4) | xdigit_value(c);
                c = *++cp;
            } else {
                break;
            }
            // Checked after each digit, so val is at most 32 bits wide before the next
            // multiplication and cannot overflow 64 bits.
            if (val > UINT32_MAX) return 0;
        }
        parts[count++] = static_cast<uint32_t>(val);
        if (c != '.') break;
        // Also keeps the next pass from writing beyond parts[3].
        if (count == 4) return 0; // a fifth part
        c = *++cp;
    }
    if (c != '\0' && !is_space(c)) return 0;
    uint32_t host = 0;
    if (!combine_parts(parts, count, host)) return 0;
    if (addr != nullptr) ip4_addr_set_u32(addr, oryn_htonl(host));
    return 1;
}

uint32_t ipaddr_addr(const char *cp) {
    ip4_addr_t val;
    if (ip4addr_aton(cp, &val)) return ip4_addr_get_u32(&val);
    return IPADDR_NONE;
}

char *ip4addr_ntoa_r(const ip4_addr_t *addr, char *buf, int buflen) {
    if (addr == nullptr || buf == nullptr || buflen <= 0) return nullptr;
    const uint32_t s_addr = ip4_addr_get_u32(addr);
    // The word is stored in network order, so its bytes in memory are already in printing order on
    // any host.
    const auto *octets = reinterpret_cast<const uint8_t *>(&s_addr);
    int len = 0;
    for (int n = 0; n < 4; n++) {
        char digits[3];
        int ndig = 0;
        uint8_t v = octets[n];
        // Digits come out lowest first and are copied back in reverse below. The do-while gives a
        // zero octet its single "0".
        do {
            digits[ndig++] = static_cast<char>('0' + v % 10);
            v = static_cast<uint8_t>(v / 10);
        } while (v != 0);
        while (ndig > 0) {
            if (len + 1 >= buflen) return nullptr; // keep room for the terminator
            buf[len++] = digits[--ndig];
        }
        if (n < 3) {
            if (len + 1 >= buflen) return nullptr;
            buf[len++] = '.';
        }
    }
    buf[len] = '\0';
    return buf;
}

char *ip4addr_ntoa(const ip4_addr_t *addr) {
    return ip4addr_ntoa_r(addr, ip4addr_text, IP4ADDR_STRLEN_MAX);
}

int ipaddr_aton(const char *cp, ip_addr_t *addr) {
    if (cp == nullptr) return 0;
    bool v6 = false;
    for (const char *c = cp; *c != '\0'; ++c) {
        if (*c == '.') break;
        if (*c == ':') {
            v6 = true;
            break;
        }
    }
    if (v6) {
        // The type is set before parsing, so it changes even when the parse then fails.
        if (addr != nullptr) IP_SET_TYPE_VAL(*addr, IPADDR_KIND_V6);
        return ip6addr_aton(cp, addr != nullptr ? ip_2_ip6(addr) : nullptr);
    }
    if (addr != nullptr) IP_SET_TYPE_VAL(*addr, IPADDR_KIND_V4);
    return ip4addr_aton(cp, addr != nullptr ? ip_2_ip4(addr) : nullptr);
}

char *ipaddr_ntoa_r(const ip_addr_t *addr, char *buf, int buflen) {
    if (addr == nullptr) return nullptr;
    if (IP_IS_V6_VAL(*addr)) return ip6addr_ntoa_r(ip_2_ip6(addr), buf, buflen);
    return ip4addr_ntoa_r(ip_2_ip4(addr), buf, buflen);
}

char *ipaddr_ntoa(const ip_addr_t *addr) {
    return ipaddr_ntoa_r(addr, ipaddr_text, IPADDR_STRLEN_MAX);
}

} // extern "C"

namespace oryn {

bool ip4_addr_is_unicast_source(const ip4_addr_t &src, const struct netif *arrival) {
    const uint32_t host = oryn_ntohl(src.addr);
    if ((host >> 24) == 0) return false; // "this network" (0.0.0.0 included)
    if (ip4_addr_ismulticast(&src) || ip4_addr_isabovemulticast(&src)) return false;
    // An unknown arrival interface (null) counts as not loopback, so a loopback source is refused
    // then too.
    if (ip4_addr_isloopback(&src) &&
        (arrival == nullptr || arrival->if_type != NETIF_IFTYPE_SOFTWARE_LOOPBACK)) {
        return false; // RFC 1122 3.2.1.3(g): never from the wire
    }
    struct netif *n;
    // Every interface is tested, not just the arrival one: a directed broadcast of any attached
    // subnet is no valid source, wherever the packet came in.
    NETIF_FOREACH(n) {
        if (ip4_addr_isbroadcast(&src, n)) return false;
    }
    return true;
}

const struct netif *ip4_arrival_netif(const struct pbuf *p) {
    // The interface of the packet now in input processing takes precedence; the index stored in
    // the pbuf serves when none is current.
    if (ip_current_input_netif() != nullptr) return ip_current_input_netif();
    return netif_get_by_index(p->if_index);
}

} // namespace oryn
