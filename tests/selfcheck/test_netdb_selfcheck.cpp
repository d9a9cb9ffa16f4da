// The name calls in the self-check configuration, where nothing waits:
// "localhost" and address texts are answered inside the call, a refused
// name comes back at once, and the one MEMP_NETDB record of this
// configuration bounds getaddrinfo.
#include "oryn/api.h"
#include "oryn/dns.h"
#include "oryn/memp.h"
#include "oryn/netdb.h"
#include "oryn/stats.h"
#include "test_registry.h"

namespace {

START_TEST(localhost_and_literals_without_a_server) {
    ck_assert(ip_addr_isany(dns_getserver(0)));
    ip_addr_t addr;
    ck_assert_int_eq(netconn_gethostbyname("localhost", &addr), ERR_OK);
    ck_assert(IP_IS_V4_VAL(addr));
    ck_assert_uint_eq(addr.u_addr.ip4.addr, PP_HTONL(0x7f000001UL));
    ck_assert_int_eq(netconn_gethostbyname_addrtype("localhost", &addr, DNS_FAMILY_V6), ERR_OK);
    ck_assert(IP_IS_V6_VAL(addr));
    // No server: a name cannot be asked; a name that cannot be sent is refused.
    ck_assert_int_eq(netconn_gethostbyname("www.example.com", &addr), ERR_VAL);
    ck_assert_int_eq(netconn_gethostbyname("a..b", &addr), ERR_ARG);

    oryn_hostent *h = oryn_gethostbyname("localhost");
    ck_assert_ptr_nonnull(h);
    ck_assert_int_eq(h->h_addrtype, AF_INET);
    ck_assert_int_eq(h->h_length, 4);
    h_errno = 0;
    ck_assert_ptr_null(oryn_gethostbyname("www.example.com"));
    ck_assert_int_eq(h_errno, HOST_NOT_FOUND);
}
END_TEST

START_TEST(one_netdb_record_here) {
    oryn_addrinfo *a = nullptr, *b = nullptr;
    ck_assert_int_eq(oryn_getaddrinfo("localhost", "80", nullptr, &a), 0);
    ck_assert_uint_eq(a->ai_addrlen, sizeof(oryn_sockaddr_in));
    ck_assert_str_eq(a->ai_canonname, "localhost");
    ck_assert_int_eq(oryn_getaddrinfo("198.18.0.1", "80", nullptr, &b), EAI_MEMORY);
    ck_assert_ptr_null(b);
    oryn_freeaddrinfo(a);
    ck_assert_int_eq(oryn_getaddrinfo("198.18.0.1", "80", nullptr, &b), 0);
    oryn_freeaddrinfo(b);
    ck_assert_uint_eq(oryn_stats.memp[MEMP_NETDB]->used, 0);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("netdb_selfcheck");
    TCase *tc = tcase_create("calls");
    tcase_add_test(tc, localhost_and_literals_without_a_server);
    tcase_add_test(tc, one_netdb_record_here);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
