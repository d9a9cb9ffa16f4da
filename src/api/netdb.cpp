// The BSD-style name calls: gethostbyname (static storage), its reentrant
// form (the caller's buffer) and getaddrinfo (one MEMP_NETDB record
// holding the record, its socket address and the node name). They resolve
// through netconn_gethostbyname_addrtype, which blocks without the core lock.
#include "oryn/netdb.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/memp_pool.hpp"
#include "oryn/api.h"
#include "oryn/debug.h"
#include "oryn/dns.h"
#include "oryn/memp.h"

#if ORYN_NETDB

namespace {

constexpr unsigned kNetdbDebug = ORYN_MODULE_DEBUG;
// The name arrays are one byte longer for the terminator, so a name of exactly 256 characters
// still fits whole.
constexpr size_t kMaxHostName = 256;
// The caller's buffer of oryn_gethostbyname_r: two address pointers, the
// address, the alias-list terminator, then the name.
constexpr size_t kBufferOverhead = 52;

// What a returned hostent points at lives here: h_name at name, h_addr_list at addr_list,
// h_aliases at aliases. The next successful lookup overwrites the whole record, so a caller that
// needs an answer for longer has to copy it.
struct GethostbynameStorage {
    oryn_hostent hostent;
    ip_addr_t addr;
    char *addr_list[2];
    char *aliases;
    char name[kMaxHostName + 1];
};
GethostbynameStorage gethostbyname_storage;

// What a caller of the IPv4 API needs to copy the address: its family and
// the number of bytes at h_addr_list[0] (the address words lead ipaddr_t).
void set_family(oryn_hostent &h, const ip_addr_t &addr) {
    const bool v6 = IP_IS_V6_VAL(addr);
    h.h_addrtype = v6 ? AF_INET6 : AF_INET;
    h.h_length = v6 ? 16 : 4;
}

void log_hostent(const oryn_hostent &h) {
    ORYN_DEBUGF(kNetdbDebug, ("hostent.h_name           == %s\n", h.h_name));
    ORYN_DEBUGF(kNetdbDebug,
                ("hostent.h_aliases        == %p\n", static_cast<void *>(h.h_aliases)));
    ORYN_DEBUGF(kNetdbDebug, ("hostent.h_addrtype       == %d\n", h.h_addrtype));
    ORYN_DEBUGF(kNetdbDebug, ("hostent.h_length         == %d\n", h.h_length));
    ORYN_DEBUGF(kNetdbDebug,
                ("hostent.h_addr_list      == %p\n", static_cast<void *>(h.h_addr_list)));
    for (int i = 0; h.h_addr_list[i] != nullptr; i++) {
        [[maybe_unused]] char text[IPADDR_STRLEN_MAX];
        ORYN_DEBUGF(kNetdbDebug,
                    ("hostent.h_addr_list[%i]-> == %s\n", i,
                     ipaddr_ntoa_r(reinterpret_cast<const ip_addr_t *>(h.h_addr_list[i]), text,
                                   sizeof text)));
    }
}

// The getaddrinfo record with its socket address and node name.
struct NetdbBlock {
    oryn_addrinfo ai;
    union {
        oryn_sockaddr_in sin;
        oryn_sockaddr_in6 sin6;
    } sa;
    char name[kMaxHostName + 1];
};

// A service's port: decimal, 0 only when written as such, at most 65535.
bool parse_service(const char *servname, uint16_t *port) {
    // strtol yields 0 for text without a number, so a value of 0 cannot tell "http" from "0" and
    // the first character decides. "http" is refused, "0" gives port 0, and "70000" and "-1" fall
    // to the range test.
    const long value = std::strtol(servname, nullptr, 10);
    if ((value == 0 && servname[0] != '0') || value < 0 || value > 0xffff) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

} // namespace

ORYN_MEMPOOL_DEFINE(NETDB, sizeof(NetdbBlock))

extern "C" {

int h_errno;

oryn_hostent *oryn_gethostbyname(const char *name) {
    GethostbynameStorage &s = gethostbyname_storage;
    // Resolved into a local first, so a failed lookup leaves the previous answer in the static
    // record untouched.
    ip_addr_t addr;
    const err_t err = netconn_gethostbyname_addrtype(name, &addr, DNS_FAMILY_V4_V6);
    if (err != ERR_OK) {
        ORYN_DEBUGF(kNetdbDebug, ("oryn_gethostbyname(%s) failed, err=%d\n", name, err));
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    s.addr = addr;
    s.addr_list[0] = reinterpret_cast<char *>(&s.addr);
    s.addr_list[1] = nullptr;
    // strncpy writes no terminator when the name has 256 characters or more, so the last byte is
    // set by hand. A longer name is looked up in full but cut in the answer.
    std::strncpy(s.name, name, kMaxHostName);
    s.name[kMaxHostName] = '\0';
    s.aliases = nullptr;
    s.hostent.h_name = s.name;
    s.hostent.h_aliases = &s.aliases;
    set_family(s.hostent, s.addr);
    s.hostent.h_addr_list = s.addr_list;
    log_hostent(s.hostent);
    return &s.hostent;
}

int oryn_gethostbyname_r(const char *name, oryn_hostent *ret, char *buf, size_t buflen,
                         oryn_hostent **result, int *h_errnop) {
    // Stores the error where the caller asked for it, if it did, and supplies the -1 to return.
    // Past the first test *result has been cleared, so these paths leave it NULL.
    auto fail = [h_errnop](int error) {
        if (h_errnop != nullptr) *h_errnop = error;
        return -1;
    };
    if (result == nullptr) return fail(EINVAL);
    *result = nullptr;
    if (name == nullptr || ret == nullptr || buf == nullptr) return fail(EINVAL);
    const size_t namelen = std::strlen(name);
    if (buflen < namelen + kBufferOverhead) return fail(ERANGE);
    // The pointers want their own alignment; a buffer that loses more to it
    // than the overhead allows is too small as well.
    const size_t skew = reinterpret_cast<uintptr_t>(buf) % alignof(char *);
    // With pointers aligned to 8, a buffer that starts 5 past a multiple of 8 gets pad 3. A
    // 4-character name then needs 3 + 48 + 4 + 1 = 56 bytes, just the 4 + 52 asked for above; with
    // pad 7 it needs 60 and the second test refuses a 56-byte buffer.
    const size_t pad = skew == 0 ? 0 : alignof(char *) - skew;
    struct Layout {
        char *addr_list[2];
        ip_addr_t addr;
        char *aliases;
    };
    // kBufferOverhead rests on this size: 48 for the layout, 1 for the terminator and 3 to spare
    // for alignment.
    static_assert(sizeof(Layout) == 48);
    if (buflen < pad + sizeof(Layout) + namelen + 1) return fail(ERANGE);
    auto *l = reinterpret_cast<Layout *>(buf + pad);
    char *hostname = buf + pad + sizeof(Layout);
    ip_addr_t addr;
    // Looked up after the size tests, so a buffer that is too small costs no blocking lookup. ret
    // is filled only on success.
    const err_t err = netconn_gethostbyname_addrtype(name, &addr, DNS_FAMILY_V4_V6);
    if (err != ERR_OK) {
        ORYN_DEBUGF(kNetdbDebug, ("oryn_gethostbyname(%s) failed, err=%d\n", name, err));
        return fail(HOST_NOT_FOUND);
    }
    l->addr = addr;
    std::memcpy(hostname, name, namelen + 1);
    l->addr_list[0] = reinterpret_cast<char *>(&l->addr);
    l->addr_list[1] = nullptr;
    l->aliases = nullptr;
    ret->h_name = hostname;
    ret->h_aliases = &l->aliases;
    set_family(*ret, l->addr);
    ret->h_addr_list = l->addr_list;
    *result = ret;
    return 0;
}

int oryn_getaddrinfo(const char *nodename, const char *servname, const oryn_addrinfo *hints,
                     oryn_addrinfo **res) {
    if (res == nullptr) return EAI_FAIL;
    *res = nullptr;
    if (nodename == nullptr && servname == nullptr) return EAI_NONAME;
    int family = AF_UNSPEC;
    if (hints != nullptr) {
        family = hints->ai_family;
        if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) return EAI_FAMILY;
    }
    uint16_t port = 0;
    if (servname != nullptr && !parse_service(servname, &port)) return EAI_SERVICE;

    ip_addr_t addr;
    size_t namelen = 0;
    if (nodename != nullptr) {
        if (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0) {
            // The text is parsed and no resolver is asked. A literal of the other family than the
            // hints want counts as an unknown name, for instance "::1" with AF_INET.
            if (ipaddr_aton(nodename, &addr) == 0) return EAI_NONAME;
            if ((IP_IS_V6_VAL(addr) && family == AF_INET) ||
                (IP_IS_V4_VAL(addr) && family == AF_INET6))
                return EAI_NONAME;
        } else {
            const uint8_t pref = family == AF_INET    ? DNS_FAMILY_V4
                                 : family == AF_INET6 ? DNS_FAMILY_V6
                                                      : DNS_FAMILY_V4_V6;
            if (netconn_gethostbyname_addrtype(nodename, &addr, pref) != ERR_OK) return EAI_FAIL;
        }
        namelen = std::strlen(nodename);
        // The copy below goes into an array of 257 bytes, so 256 characters is the longest node
        // name that fits with its terminator.
        if (namelen > kMaxHostName) return EAI_FAIL;
    } else if (hints != nullptr && (hints->ai_flags & AI_PASSIVE) != 0) {
        addr = family == AF_INET6 ? ip6_addr_any : ip_addr_any;
    } else if (family == AF_INET6) {
        addr = IPADDR6_INIT(0, 0, 0, PP_HTONL(1UL));
    } else {
        ip_addr_set_ip4_u32(&addr, PP_HTONL(0x7f000001UL));
    }

    auto *block = static_cast<NetdbBlock *>(memp_malloc(MEMP_NETDB));
    if (block == nullptr) return EAI_MEMORY;
    // Zeroing gives the fields that are set conditionally their default: ai_canonname stays NULL
    // without a node name, and socket type and protocol stay 0 without hints.
    std::memset(block, 0, sizeof *block);
    oryn_addrinfo &ai = block->ai;
    if (IP_IS_V6_VAL(addr)) {
        oryn_sockaddr_in6 &sa = block->sa.sin6;
        sa.sin6_len = sizeof sa;
        sa.sin6_family = AF_INET6;
        sa.sin6_port = PP_HTONS(port);
        std::memcpy(sa.sin6_addr.s6_addr, addr.u_addr.ip6.addr, 16);
        sa.sin6_scope_id = addr.u_addr.ip6.zone;
        ai.ai_family = AF_INET6;
        ai.ai_addrlen = sizeof sa;
    } else {
        oryn_sockaddr_in &sa = block->sa.sin;
        sa.sin_len = sizeof sa;
        sa.sin_family = AF_INET;
        sa.sin_port = PP_HTONS(port);
        sa.sin_addr.s_addr = addr.u_addr.ip4.addr;
        ai.ai_family = AF_INET;
        // The IPv4 socket address's own size, so that connect(ai_addr,
        // ai_addrlen) takes it.
        ai.ai_addrlen = sizeof sa;
    }
    if (hints != nullptr) {
        ai.ai_socktype = hints->ai_socktype;
        ai.ai_protocol = hints->ai_protocol;
    }
    if (nodename != nullptr) {
        std::memcpy(block->name, nodename, namelen + 1);
        ai.ai_canonname = block->name;
    }
    ai.ai_addr = reinterpret_cast<oryn_sockaddr *>(&block->sa);
    ai.ai_next = nullptr;
    *res = &ai;
    return 0;
}

void oryn_freeaddrinfo(oryn_addrinfo *ai) {
    while (ai != nullptr) {
        // Read before the block goes back to its pool, since the link is part of that block.
        oryn_addrinfo *next = ai->ai_next;
        // The record leads its block.
        memp_free(MEMP_NETDB, ai);
        ai = next;
    }
}

} // extern "C"

#endif // ORYN_NETDB
