// The name calls in the library configuration, from application threads,
// against a small DNS server that lives on the stack itself at the other
// end of the looped wire (198.18.0.1, port 53): the records an IPv4 caller
// gets (h_length, ai_addrlen, families), a getaddrinfo-then-connect, the
// core lock let go while a query waits, the interface calls and the edge
// cases of getaddrinfo and gethostbyname_r.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/wire.hpp"
#include "oryn/dns.h"
#include "oryn/netdb.h"
#include "oryn/netifapi.h"
#include "oryn/sockets.h"
#include "oryn/udp.h"
#include "ip_link.hpp"
#include "packet_kit.hpp"
#include "netconn_lib_fixture.hpp"
#include "test_registry.h"

namespace {

using namespace netconntest;

// ---- the server -------------------------------------------------------------------

struct Zone {
    // Matched byte for byte, case included, against the dotted name that name_at builds from the
    // query.
    const char *name;
    std::vector<std::uint8_t> a;    // 4 bytes, or empty
    std::vector<std::uint8_t> aaaa; // 16 bytes, or empty
};

// Each name has just one kind of address, so asking for the other kind gives a reply without error
// and without a record. A name missing from this table gets NXDOMAIN instead.
const Zone kZone[] = {
    {"host.test", {198, 18, 0, 1}, {}},
    {"v6only.test", {}, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42}},
};

// State shared by the UDP callback and the test threads. The mutex guards hold, both held lists
// and the query count; pcb is set and used only in calls that run inside the core.
struct Server {
    udp_pcb *pcb = nullptr;
    std::mutex m;
    bool hold = false;        // keep queries instead of answering
    std::vector<pbuf *> held; // replies waiting
    // Runs parallel to held: held_ports[i] is the port that asked for held[i], so both lists must
    // be filled and cleared together.
    std::vector<std::uint16_t> held_ports;
    int queries = 0;
};
// A global, because on_query gets no context argument and the lambdas given to tcpip_callback_wait
// capture nothing. The lookup test waits for a count of exactly 1, so each case has to start with
// this object fresh.
Server server;

// Also the address that kZone gives for host.test, which is why a connect to that name ends at a
// listener on this same stack.
ip_addr_t server_addr() {
    ip_addr_t a{};
    IP4_ADDR(ip_2_ip4(&a), 198, 18, 0, 1);
    return a;
}

// Turns length-prefixed labels into a dotted name and moves off past the closing zero byte. For
// host.test at offset 12: length 4 gives "host" and off 17, length 4 gives "host.test" and off 22,
// and the zero there leaves off at 23.
std::string name_at(const std::uint8_t *q, std::size_t len, std::size_t &off) {
    std::string name;
    while (off < len && q[off] != 0) {
        const std::size_t l = q[off];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char *>(q + off + 1), l);
        off += 1 + l;
    }
    off++;
    return name;
}

// Builds the reply by copying the query up to the end of its question and patching the header. For
// an A query for host.test the type is at 23 and the question ends at 27; a 12-byte record head
// and 4 address bytes make 43 bytes. The caller owns the returned pbuf.
pbuf *answer(const std::uint8_t *q, std::size_t len) {
    // The DNS header is 12 bytes long, and the question's name starts right after it.
    std::size_t off = 12;
    const std::string name = name_at(q, len, off);
    const std::uint16_t qtype = oryn::load_be<std::uint16_t>(q, off);
    const std::size_t question_end = off + 4;
    const Zone *z = nullptr;
    for (const Zone &e : kZone)
        if (name == e.name) z = &e;
    const std::vector<std::uint8_t> *rdata = nullptr;
    // Type 1 is an A query; every other type is answered from the AAAA data.
    if (z != nullptr) rdata = qtype == 1 ? &z->a : &z->aaaa;
    const bool has = rdata != nullptr && !rdata->empty();
    // Starting from the query keeps its transaction id and question, which a resolver uses to
    // match the reply to its request.
    std::vector<std::uint8_t> r(q, q + question_end);
    r[2] = 0x81;
    r[3] = z == nullptr ? 0x83 : 0x80; // NXDOMAIN for names we do not hold
    r[6] = 0;
    // Low byte of the answer count. A known name without the wanted address type keeps the
    // no-error code and has a count of 0.
    r[7] = has ? 1 : 0;
    if (has) {
        // The record's name is a compression pointer to offset 12, the name in the question. Then
        // come the type, class 1, a lifetime of 60 seconds, which lets a repeated lookup be served
        // from the cache, and the data length.
        r.insert(r.end(), {0xc0, 0x0c, 0, static_cast<std::uint8_t>(qtype), 0, 1, 0, 0, 0, 60, 0,
                           static_cast<std::uint8_t>(rdata->size())});
        r.insert(r.end(), rdata->begin(), rdata->end());
    }
    pbuf *p = pbuf_alloc(PBUF_LAYER_TRANSPORT, static_cast<std::uint16_t>(r.size()), PBUF_HEAP);
    pbuf_take(p, r.data(), static_cast<std::uint16_t>(r.size()));
    return p;
}

// Takes over p and frees it once copied. The reply is either sent and freed here or, while hold is
// set, handed to the held list, where release_held frees it. The mutex is taken inside the core,
// so a test thread must not enter the core while holding it.
void on_query(void *, udp_pcb *pcb, pbuf *p, const ip_addr_t *addr, std::uint16_t port) {
    std::vector<std::uint8_t> q(p->tot_len);
    // A pbuf may be a chain, so the query is copied into one flat buffer before it is parsed by
    // offset.
    pbuf_copy_partial(p, q.data(), p->tot_len, 0);
    pbuf_free(p);
    pbuf *reply = answer(q.data(), q.size());
    std::lock_guard<std::mutex> g(server.m);
    // Counted before the hold check, so a test can see that a query has arrived although its
    // answer is being kept back.
    server.queries++;
    if (server.hold) {
        server.held.push_back(reply);
        server.held_ports.push_back(port);
        return;
    }
    udp_sendto(pcb, reply, addr, port);
    pbuf_free(reply);
}

// Sends the replies kept while holding, under the core lock.
void release_held() {
    tcpip_callback_wait(
        [](void *) {
            std::lock_guard<std::mutex> g(server.m);
            // Only the ports were kept: on the looped wire the asking side has the same address as
            // the server.
            const ip_addr_t to = server_addr();
            for (std::size_t i = 0; i < server.held.size(); i++) {
                udp_sendto(server.pcb, server.held[i], &to, server.held_ports[i]);
                pbuf_free(server.held[i]);
            }
            server.held.clear();
            server.held_ports.clear();
            // Cleared under the same lock as the flush: a query is either in the list just sent or
            // is answered directly, and none is left behind.
            server.hold = false;
        },
        nullptr);
}

// The base class constructor has started the stack by the time this body runs. The raw UDP and DNS
// calls are then made inside the core, and the wait ensures the server is ready before the first
// lookup.
struct NetdbStack : Stack {
    NetdbStack() {
        tcpip_callback_wait(
            [](void *) {
                server.pcb = udp_new();
                udp_bind(server.pcb, IP4_ADDR_ANY, 53);
                udp_recv(server.pcb, on_query, nullptr);
                const ip_addr_t s = server_addr();
                dns_setserver(0, &s);
            },
            nullptr);
    }
};

int queries_seen() {
    std::lock_guard<std::mutex> g(server.m);
    return server.queries;
}

// ---- records for IPv4 callers ------------------------------------------------------

START_TEST(gethostbyname_gives_a_four_byte_ipv4_address) {
    NetdbStack st;
    ck_assert(st.core_started);
    oryn_hostent *h = oryn_gethostbyname("host.test");
    ck_assert_ptr_nonnull(h);
    ck_assert_int_eq(h->h_addrtype, AF_INET);
    ck_assert_int_eq(h->h_length, 4);
    oryn_sockaddr_in sin{};
    // The usual copy: h_length bytes into sin_addr, nothing beyond it.
    std::memcpy(&sin.sin_addr, h->h_addr_list[0], static_cast<std::size_t>(h->h_length));
    ck_assert_uint_eq(sin.sin_addr.s_addr, PP_HTONL(0xc6120001UL));
    ck_assert_ptr_null(h->h_addr_list[1]);
    ck_assert_ptr_null(h->h_aliases[0]);
    ck_assert_str_eq(h->h_name, "host.test");
    // The second time from the cache: no query.
    const int before = queries_seen();
    // The other spelling checks that the cache ignores case; the server's own comparison would
    // not.
    ck_assert_ptr_nonnull(oryn_gethostbyname("HOST.test"));
    ck_assert_int_eq(queries_seen(), before);

    // Cleared first, so that the value checked below must come from this failing call.
    h_errno = 0;
    ck_assert_ptr_null(oryn_gethostbyname("missing.test"));
    ck_assert_int_eq(h_errno, HOST_NOT_FOUND);
}
END_TEST

START_TEST(ipv6_answers_are_never_labelled_ipv4) {
    NetdbStack st;
    // An A query for this name yields no record, so the address can only come from the AAAA data.
    oryn_hostent *h = oryn_gethostbyname("v6only.test");
    ck_assert_ptr_nonnull(h);
    ck_assert_int_eq(h->h_addrtype, AF_INET6);
    ck_assert_int_eq(h->h_length, 16);
    ck_assert_uint_eq(static_cast<std::uint8_t>(h->h_addr_list[0][15]), 0x42);

    oryn_addrinfo hints{};
    oryn_addrinfo *res = nullptr;
    ck_assert_int_eq(oryn_getaddrinfo("v6only.test", "443", nullptr, &res), 0);
    ck_assert_int_eq(res->ai_family, AF_INET6);
    ck_assert_uint_eq(res->ai_addrlen, sizeof(oryn_sockaddr_in6));
    const auto *sin6 = reinterpret_cast<const oryn_sockaddr_in6 *>(res->ai_addr);
    ck_assert_int_eq(sin6->sin6_family, AF_INET6);
    ck_assert_uint_eq(sin6->sin6_port, PP_HTONS(443));
    ck_assert_uint_eq(sin6->sin6_addr.s6_addr[15], 0x42);
    oryn_freeaddrinfo(res);
    // Asked for IPv4 only, an IPv6-only name has no answer.
    hints.ai_family = AF_INET;
    // res still holds the pointer freed above, so the null check after this call shows that a
    // failure clears it.
    ck_assert_int_eq(oryn_getaddrinfo("v6only.test", "443", &hints, &res), EAI_FAIL);
    ck_assert_ptr_null(res);
    // Nothing in use means that the failed call left no result record behind either.
    ck_assert_uint_eq(oryn_stats.memp[MEMP_NETDB]->used, 0);
}
END_TEST

START_TEST(getaddrinfo_then_connect) {
    NetdbStack st;
    const int listener = oryn_socket(AF_INET, SOCK_STREAM, 0);
    ck_assert_int_ge(listener, 0);
    oryn_sockaddr_in local{};
    local.sin_len = sizeof local;
    local.sin_family = AF_INET;
    local.sin_port = PP_HTONS(8080);
    ck_assert_int_eq(oryn_bind(listener, reinterpret_cast<oryn_sockaddr *>(&local), sizeof local),
                     0);
    ck_assert_int_eq(oryn_listen(listener, 1), 0);

    oryn_addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    oryn_addrinfo *res = nullptr;
    ck_assert_int_eq(oryn_getaddrinfo("host.test", "8080", &hints, &res), 0);
    ck_assert_int_eq(res->ai_family, AF_INET);
    ck_assert_int_eq(res->ai_socktype, SOCK_STREAM);
    ck_assert_uint_eq(res->ai_addrlen, sizeof(oryn_sockaddr_in));
    ck_assert_str_eq(res->ai_canonname, "host.test");
    const int s = oryn_socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    ck_assert_int_ge(s, 0);
    // One thread can connect before it accepts: the stack completes the handshake, and the
    // connection waits in the listener's backlog.
    ck_assert_msg(oryn_connect(s, res->ai_addr, res->ai_addrlen) == 0, "connect: errno %d", errno);
    // Freed only now, because ai_addr points into the result and connect still needed it.
    oryn_freeaddrinfo(res);
    const int accepted = oryn_accept(listener, nullptr, nullptr);
    ck_assert_int_ge(accepted, 0);
    oryn_close(accepted);
    oryn_close(s);
    oryn_close(listener);
}
END_TEST

// While a lookup waits for its answer, other threads use the stack: the
// waiting caller does not hold the core lock.
START_TEST(lookup_waits_without_the_core_lock) {
    NetdbStack st;
    {
        // Set before the lookup starts; otherwise its query could be answered at once and nothing
        // would be waiting.
        std::lock_guard<std::mutex> g(server.m);
        server.hold = true;
    }
    BlockedCall lookup([] {
        oryn_hostent h;
        oryn_hostent *result = nullptr;
        alignas(8) char buf[128];
        int err = 0;
        // BlockedCall hands back an err_t, so all the checks are folded into one: ERR_OK only if
        // every one of them holds.
        return oryn_gethostbyname_r("host.test", &h, buf, sizeof buf, &result, &err) == 0 &&
                       result == &h && h.h_length == 4
                   ? ERR_OK
                   : ERR_ABRT;
    });
    // Once the count is 1 the query has reached the server and its reply is held, so the lookup
    // cannot have finished.
    ck_assert(eventually([] { return queries_seen() == 1; }));
    // A core-locked call of this thread gets through while the lookup waits.
    int ran = 0;
    // If the waiting lookup held the core lock, this call would not return and the case would run
    // into its time limit.
    tcpip_callback_wait([](void *r) { *static_cast<int *>(r) = 1; }, &ran);
    ck_assert_int_eq(ran, 1);
    // Has to come before the join, since the lookup is waiting for the reply kept here.
    release_held();
    ck_assert_int_eq(lookup.join(), ERR_OK);
}
END_TEST

// ---- answers without a query -------------------------------------------------------------

START_TEST(getaddrinfo_edge_cases) {
    NetdbStack st;
    oryn_addrinfo *res = nullptr;
    ck_assert_int_eq(oryn_getaddrinfo(nullptr, "80", nullptr, &res), 0);
    const auto *sin = reinterpret_cast<const oryn_sockaddr_in *>(res->ai_addr);
    ck_assert_int_eq(res->ai_family, AF_INET);
    ck_assert_uint_eq(res->ai_addrlen, sizeof(oryn_sockaddr_in));
    ck_assert_int_eq(sin->sin_len, 16);
    // Without a node name or the passive flag the address is loopback: 0x7f000001 is 127.0.0.1.
    ck_assert_uint_eq(sin->sin_addr.s_addr, PP_HTONL(0x7f000001UL));
    ck_assert_uint_eq(sin->sin_port, PP_HTONS(80));
    ck_assert_ptr_null(res->ai_canonname);
    oryn_freeaddrinfo(res);

    struct Case {
        const char *node, *service;
        int family, flags;
        int result;
    };
    // Numeric ports are accepted from 0 to 65535, so 70000 and -1 fail, as does a service given by
    // name. AI_NUMERICHOST turns a literal of the wrong family, or a name, into EAI_NONAME, while
    // a failed lookup and the empty label in a..b give EAI_FAIL.
    const Case cases[] = {
        {nullptr, nullptr, AF_UNSPEC, 0, EAI_NONAME},
        {"10.0.0.1", nullptr, AF_INET6, AI_NUMERICHOST, EAI_NONAME},
        {"2001:db8::1", nullptr, AF_INET, AI_NUMERICHOST, EAI_NONAME},
        {"not.numeric", nullptr, AF_UNSPEC, AI_NUMERICHOST, EAI_NONAME},
        {nullptr, "echo", AF_UNSPEC, 0, EAI_SERVICE},
        {nullptr, "70000", AF_UNSPEC, 0, EAI_SERVICE},
        {nullptr, "-1", AF_UNSPEC, 0, EAI_SERVICE},
        {nullptr, "65535", AF_UNSPEC, 0, 0},
        {nullptr, "0", AF_UNSPEC, 0, 0},
        {nullptr, "80", 5, 0, EAI_FAMILY},
        {"198.18.0.9", "80", AF_INET, AI_NUMERICHOST, 0},
        {"198.18.0.9", nullptr, AF_UNSPEC, 0, 0},
        {"missing.test", nullptr, AF_UNSPEC, 0, EAI_FAIL},
        {"a..b", nullptr, AF_UNSPEC, 0, EAI_FAIL},
    };
    for (const Case &c : cases) {
        oryn_addrinfo hints{};
        hints.ai_family = c.family;
        hints.ai_flags = c.flags;
        // Reset for each row, so that a successful row cannot pass on the pointer left by the row
        // before.
        res = nullptr;
        const int got = oryn_getaddrinfo(c.node, c.service, &hints, &res);
        ck_assert_msg(got == c.result, "%s/%s: %d, want %d", c.node ? c.node : "-",
                      c.service ? c.service : "-", got, c.result);
        ck_assert(c.result == 0 ? res != nullptr : res == nullptr);
        oryn_freeaddrinfo(res);
    }
    ck_assert_int_eq(oryn_getaddrinfo("x", nullptr, nullptr, nullptr), EAI_FAIL);
    oryn_freeaddrinfo(nullptr);
    ck_assert_uint_eq(oryn_stats.memp[MEMP_NETDB]->used, 0);
}
END_TEST

START_TEST(gethostbyname_r_buffer_size) {
    NetdbStack st;
    // "198.18.0.7" is 10 characters: 62 bytes are enough, 61 are not.
    alignas(8) char buf[64];
    oryn_hostent h;
    // Starts out non-null, so the null check after the short buffer shows that the failing call
    // cleared it.
    oryn_hostent *result = &h;
    int err = 0;
    ck_assert_int_eq(oryn_gethostbyname_r("198.18.0.7", &h, buf, 61, &result, &err), -1);
    ck_assert_int_eq(err, ERANGE);
    ck_assert_ptr_null(result);
    ck_assert_int_eq(oryn_gethostbyname_r("198.18.0.7", &h, buf, 62, &result, &err), 0);
    ck_assert_ptr_eq(result, &h);
    ck_assert_int_eq(h.h_length, 4);
    ck_assert_str_eq(h.h_name, "198.18.0.7");
    // 11 is the 10 characters plus the terminator: the name must lie wholly within the 62 bytes
    // the call was told about.
    ck_assert(h.h_name >= buf && h.h_name + 11 <= buf + 62);
    ck_assert_int_eq(oryn_gethostbyname_r("x", &h, buf, sizeof buf, nullptr, &err), -1);
    ck_assert_int_eq(err, EINVAL);
    ck_assert_int_eq(oryn_gethostbyname_r(nullptr, &h, buf, sizeof buf, &result, &err), -1);
    ck_assert_int_eq(err, EINVAL);
    // The same out parameter carries errno values for bad arguments or a short buffer, and h_errno
    // values for a failed lookup.
    ck_assert_int_eq(oryn_gethostbyname_r("missing.test", &h, buf, sizeof buf, &result, &err), -1);
    ck_assert_int_eq(err, HOST_NOT_FOUND);
}
END_TEST

START_TEST(interface_names_and_indexes) {
    NetdbStack st;
    char name[NETIF_NAMESIZE];
    const unsigned index = netif_get_index(st.wire.nif());
    ck_assert_ptr_eq(oryn_if_indextoname(index, name), name);
    ck_assert_uint_eq(oryn_if_nametoindex(name), index);
    errno = 0;
    // 256 does not fit the 8-bit index used by the netifapi calls; cut to eight bits it would turn
    // into 0.
    ck_assert_ptr_null(oryn_if_indextoname(256, name));
    ck_assert_int_eq(errno, ENXIO);
    errno = 0;
    ck_assert_ptr_null(oryn_if_indextoname(index + 7, name));
    ck_assert_int_eq(errno, ENXIO);
    ck_assert_uint_eq(oryn_if_nametoindex("zz9"), 0);
    // A value other than 0, so the check shows that the call wrote its answer. Unlike the if_
    // calls, this one returns ERR_OK for an unknown name and reports it as index 0.
    std::uint8_t idx = 99;
    ck_assert_int_eq(netifapi_netif_name_to_index("zz9", &idx), ERR_OK);
    ck_assert_uint_eq(idx, 0);
    name[0] = 'x';
    ck_assert_int_eq(netifapi_netif_index_to_name(200, name), ERR_OK);
    ck_assert_str_eq(name, "");

    // Down and up again through the common entry.
    ck_assert_int_eq(netifapi_netif_set_down(st.wire.nif()), ERR_OK);
    ck_assert(!netif_is_up(st.wire.nif()));
    ck_assert_int_eq(netifapi_netif_set_up(st.wire.nif()), ERR_OK);
    ck_assert(netif_is_up(st.wire.nif()));
    // The callback's own error has to come back to the calling thread unchanged.
    ck_assert_int_eq(
        netifapi_netif_common(st.wire.nif(), nullptr, [](netif *) { return err_t{ERR_VAL}; }),
        ERR_VAL);
}
END_TEST

// Interfaces added, readdressed and removed, and static ARP entries, from
// an application thread.
err_t drop_output(netif *, pbuf *, const ip4_addr_t *) {
    return ERR_OK;
}
err_t link_init(netif *n) {
    return kit::ip_link_init(n, 'x', 'y', drop_output);
}
err_t failing_init(netif *) {
    return ERR_NETIF;
}

START_TEST(interfaces_and_static_arp_through_netifapi) {
    NetdbStack st;
    netif n{};
    ck_assert_int_eq(
        netifapi_netif_add(&n, nullptr, nullptr, nullptr, nullptr, link_init, tcpip_input), ERR_OK);
    ck_assert_uint_eq(netif_ip4_addr(&n)->addr, 0);
    ip4_addr_t a, m;
    IP4_ADDR(&a, 198, 18, 4, 1);
    IP4_ADDR(&m, 255, 255, 255, 0);
    // The null gateway is stored as 0, as the check on the gateway below confirms.
    ck_assert_int_eq(netifapi_netif_set_addr(&n, &a, &m, nullptr), ERR_OK);
    ck_assert_uint_eq(netif_ip4_addr(&n)->addr, a.addr);
    ck_assert_uint_eq(netif_ip4_netmask(&n)->addr, m.addr);
    ck_assert_uint_eq(netif_ip4_gw(&n)->addr, 0);
    char name[NETIF_NAMESIZE];
    ck_assert_ptr_eq(oryn_if_indextoname(netif_get_index(&n), name), name);
    ck_assert_uint_eq(oryn_if_nametoindex(name), netif_get_index(&n));
    // n is a local variable, so it must leave the stack's interface list before this function
    // returns.
    ck_assert_int_eq(netifapi_netif_remove(&n), ERR_OK);
    ck_assert_uint_eq(oryn_if_nametoindex(name), 0);
    netif bad{};
    ck_assert_int_eq(
        netifapi_netif_add(&bad, nullptr, nullptr, nullptr, nullptr, failing_init, tcpip_input),
        ERR_NETIF);

    // Static ARP entries need an Ethernet interface on the peer's network.
    static kit::TestNetif eth;
    // The lambda captures nothing and can reach eth only because eth is static.
    tcpip_callback_wait(
        [](void *) {
            eth.add(kit::ip4(198, 18, 3, 1), kit::ip4(255, 255, 255, 0), kit::ip4(0, 0, 0, 0));
        },
        nullptr);
    ip4_addr_t peer = kit::ip4(198, 18, 3, 50);
    eth_addr mac = kit::mac_of(0x50);
    ck_assert_int_eq(netifapi_arp_add(&peer, &mac, NETIFAPI_ARP_PERM), ERR_OK);
    ck_assert_int_eq(netifapi_arp_remove(&peer, NETIFAPI_ARP_PERM), ERR_OK);
    // The second removal must fail, which shows that the first one really took the entry out.
    ck_assert_int_ne(netifapi_arp_remove(&peer, NETIFAPI_ARP_PERM), ERR_OK);
    ck_assert_int_eq(netifapi_netif_remove(&eth.nif), ERR_OK);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("netdb_lib");
    TCase *tc = tcase_create("calls");
    // Also bounds a lookup or connect that never returns: the case fails after 30 seconds instead
    // of hanging the run.
    tcase_set_timeout(tc, 30);
    tcase_add_test(tc, gethostbyname_gives_a_four_byte_ipv4_address);
    tcase_add_test(tc, ipv6_answers_are_never_labelled_ipv4);
    tcase_add_test(tc, getaddrinfo_then_connect);
    tcase_add_test(tc, lookup_waits_without_the_core_lock);
    tcase_add_test(tc, getaddrinfo_edge_cases);
    tcase_add_test(tc, gethostbyname_r_buffer_size);
    tcase_add_test(tc, interface_names_and_indexes);
    tcase_add_test(tc, interfaces_and_static_arp_through_netifapi);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
