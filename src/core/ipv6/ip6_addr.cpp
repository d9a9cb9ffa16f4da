// IPv6 address text: the parser shared by ip6addr_aton, the configuration
// reader and the socket calls, and the two printers (the stack's upper-case
// form and the canonical RFC 5952 form of the socket calls). The class and
// zone tests are macros in include/oryn/ip6_addr.h.
#include "core/ipv6/ip6_addr.hpp"

#include <cstdint>

#include "oryn/ip4_addr.h"
#include "oryn/netif.h"

namespace {

constexpr int kGroups = 8;

constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A dotted IPv4 tail: exactly four decimal octets of at most three digits,
// no leading zeros (RFC 4291 2.2 form 3; "1.2.3" and "010.1.1.1" are not
// addresses here, though ip4addr_aton reads them). Sets `end` past it.
bool parse_dotted_tail(const char *p, uint16_t &hi, uint16_t &lo, const char *&end) {
    uint32_t value = 0;
    for (int octet = 0; octet < 4; octet++) {
        if (octet > 0) {
            if (*p != '.') return false;
            ++p;
        }
        if (*p < '0' || *p > '9') return false;
        if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;
        uint32_t v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<uint32_t>(*p - '0');
            if (++digits > 3 || v > 255) return false;
            ++p;
        }
        value = (value << 8) | v;
    }
    hi = static_cast<uint16_t>(value >> 16);
    lo = static_cast<uint16_t>(value & 0xffffU);
    end = p;
    return true;
}

struct Parsed {
    uint16_t group[kGroups] = {};
    const char *zone = nullptr; // the text after '%', when there is one
};

// RFC 4291 2.2: groups of one to four hex digits separated by single
// colons, at most one "::" standing for one or more zero groups, and
// optionally a dotted IPv4 address as the last 32 bits. Nothing may follow
// but the end or '%' and a zone name of at least one character.
bool parse(const char *text, Parsed &out) {
    if (text == nullptr) return false;
    uint16_t g[kGroups] = {};
    int n = 0;    // groups read
    int gap = -1; // groups before the "::", when there is one
    const char *p = text;
    if (*p == ':') {
        if (p[1] != ':') return false; // a leading single colon
        p += 2;
        gap = 0;
    }
    for (;;) {
        if (gap == n && (*p == '\0' || *p == '%')) break; // the text ends with "::"
        const char *start = p;
        uint32_t value = 0;
        int digits = 0;
        for (int v; (v = hex_value(*p)) >= 0; ++p) {
            if (++digits > 4) return false; // "12345::1"
            value = (value << 4) | static_cast<uint32_t>(v);
        }
        if (*p == '.') {
            // The IPv4 tail fills the last two groups.
            if (n > kGroups - 2) return false;
            uint16_t hi = 0, lo = 0;
            if (!parse_dotted_tail(start, hi, lo, p)) return false;
            g[n++] = hi;
            g[n++] = lo;
            break;
        }
        if (digits == 0) return false; // an empty group: ":::", "1:" or "1::2:"
        if (n == kGroups) return false;
        g[n++] = static_cast<uint16_t>(value);
        if (*p != ':') break;
        if (p[1] == ':') {
            if (gap >= 0) return false; // a second "::"
            gap = n;
            p += 2;
        } else {
            ++p;
        }
    }
    if (*p == '%') {
        if (p[1] == '\0') return false; // "%" without a name
        out.zone = p + 1;
    } else if (*p != '\0') {
        return false; // "fe80::1xyz", "::1 x"
    }
    if (gap < 0) {
        if (n != kGroups) return false;
    } else {
        // "::" stands for at least one group.
        if (n >= kGroups) return false;
        const int fill = kGroups - n;
        for (int i = n - 1; i >= gap; i--)
            g[i + fill] = g[i];
        for (int i = gap; i < gap + fill; i++)
            g[i] = 0;
    }
    for (int i = 0; i < kGroups; i++)
        out.group[i] = g[i];
    return true;
}

void store(const Parsed &parsed, ip6_addr_t &addr) {
    for (int w = 0; w < 4; w++) {
        addr.addr[w] = oryn_htonl((static_cast<uint32_t>(parsed.group[2 * w]) << 16) |
                                  parsed.group[2 * w + 1]);
    }
    addr.zone = IP6_NO_ZONE;
}

void groups_of(const ip6_addr_t &addr, uint16_t (&g)[kGroups]) {
    for (int w = 0; w < 4; w++) {
        const uint32_t host = oryn_ntohl(addr.addr[w]);
        g[2 * w] = static_cast<uint16_t>(host >> 16);
        g[2 * w + 1] = static_cast<uint16_t>(host & 0xffffU);
    }
}

// Appends to a bounded buffer; every character checks that it and the
// terminator still fit.
class TextOut {
  public:
    TextOut(char *buf, int len) : buf_(buf), len_(len) {}
    bool put(char c) {
        if (!ok_ || pos_ + 1 >= len_) return ok_ = false;
        buf_[pos_++] = c;
        return true;
    }
    bool hex(uint16_t v, bool upper) {
        const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = (v >> shift) & 0xfU;
            if (d == 0 && !started && shift > 0) continue;
            started = true;
            if (!put(digits[d])) return false;
        }
        return true;
    }
    bool text(const char *s) {
        for (; *s != '\0'; ++s)
            if (!put(*s)) return false;
        return true;
    }
    char *finish() {
        if (!ok_ || pos_ >= len_) return nullptr;
        buf_[pos_] = '\0';
        return buf_;
    }

  private:
    char *buf_;
    int len_;
    int pos_ = 0;
    bool ok_ = true;
};

bool put_dotted(TextOut &out, uint32_t word) {
    ip4_addr_t v4;
    v4.addr = word;
    char dotted[IP4ADDR_STRLEN_MAX];
    return ip4addr_ntoa_r(&v4, dotted, sizeof dotted) != nullptr && out.text(dotted);
}

// The eight groups with the run [run_start, run_start + run_len) as "::"
// (no run when run_start is -1).
char *print_groups(const uint16_t (&g)[kGroups], int run_start, int run_len, bool upper,
                   TextOut &out) {
    for (int i = 0; i < kGroups; i++) {
        if (i == run_start) {
            if (!out.put(':') || !out.put(':')) return nullptr;
            i += run_len - 1;
            continue;
        }
        if (i > 0 && i != run_start + run_len && !out.put(':')) return nullptr;
        if (!out.hex(g[i], upper)) return nullptr;
    }
    return out.finish();
}

char ip6addr_text[IP6ADDR_STRLEN_MAX];

} // namespace

extern "C" {

int ip6addr_aton(const char *cp, ip6_addr_t *addr) {
    Parsed parsed;
    if (!parse(cp, parsed)) return 0;
    if (addr == nullptr) return 1;
    store(parsed, *addr);
    if (parsed.zone != nullptr) {
        // An unknown interface leaves the address without a zone.
        struct netif *netif = netif_find(parsed.zone);
        if (netif != nullptr) ip6_addr_assign_zone(addr, IP6_UNKNOWN, netif);
    }
    return 1;
}

char *ip6addr_ntoa_r(const ip6_addr_t *addr, char *buf, int buflen) {
    if (addr == nullptr || buf == nullptr || buflen <= 0) return nullptr;
    TextOut out(buf, buflen);
    if (ip6_addr_isipv4mappedipv6(addr)) {
        if (!out.text("::FFFF:") || !put_dotted(out, addr->addr[3])) return nullptr;
        return out.finish();
    }
    uint16_t g[kGroups];
    groups_of(*addr, g);
    // The first run of two or more zero groups.
    int run_start = -1, run_len = 0;
    for (int i = 0; i < kGroups && run_start < 0; i++) {
        int j = i;
        while (j < kGroups && g[j] == 0)
            j++;
        if (j - i >= 2) {
            run_start = i;
            run_len = j - i;
        }
        i = j;
    }
    return print_groups(g, run_start, run_len, true, out);
}

char *ip6addr_ntoa(const ip6_addr_t *addr) {
    return ip6addr_ntoa_r(addr, ip6addr_text, sizeof ip6addr_text);
}

} // extern "C"

namespace oryn {

char *ip6addr_ntoa_canonical(const ip6_addr_t *addr, char *buf, int buflen) {
    if (addr == nullptr || buf == nullptr || buflen <= 0) return nullptr;
    uint16_t g[kGroups];
    groups_of(*addr, g);
    // RFC 5952 4.2: the longest run of two or more zero groups, the first
    // of equal ones.
    int run_start = -1, run_len = 0;
    for (int i = 0; i < kGroups; i++) {
        int j = i;
        while (j < kGroups && g[j] == 0)
            j++;
        if (j - i >= 2 && j - i > run_len) {
            run_start = i;
            run_len = j - i;
        }
        i = j;
    }
    TextOut out(buf, buflen);
    // RFC 5952 5: the IPv4-compatible ::a.b.c.d and mapped ::ffff:a.b.c.d
    // addresses keep their dotted tail.
    const bool compatible = run_start == 0 && run_len == 6;
    const bool mapped = run_start == 0 && run_len == 5 && g[5] == 0xffff;
    if (compatible || mapped) {
        if (!out.text(mapped ? "::ffff:" : "::") || !put_dotted(out, addr->addr[3])) return nullptr;
        return out.finish();
    }
    return print_groups(g, run_start, run_len, false, out);
}

bool ip6addr_aton_nozone(const char *text, ip6_addr_t *addr) {
    Parsed parsed;
    if (!parse(text, parsed) || parsed.zone != nullptr) return false;
    if (addr != nullptr) store(parsed, *addr);
    return true;
}

} // namespace oryn
