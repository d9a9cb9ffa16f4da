// DNS suite: the server slots, for every index a caller can pass.
#include "oryn/dns.h"
#include "suites.h"

namespace {

START_TEST(test_dns_set_get_server) {
    // Both servers start unset in this configuration; an index above 1 is
    // never a server and never NULL.
    for (int i = 0; i < 256; i++) {
        const ip_addr_t *server = dns_getserver(static_cast<uint8_t>(i));
        ck_assert_ptr_nonnull(server);
        ck_assert(ip_addr_isany(server));
    }
    for (int i = 0; i < 256; i++) {
        ip_addr_t addr;
        ip_addr_set_ip4_u32(&addr, PP_HTONL(0x0a000000UL | static_cast<uint32_t>(i)));
        dns_setserver(static_cast<uint8_t>(i), &addr);
        const ip_addr_t *server = dns_getserver(static_cast<uint8_t>(i));
        ck_assert_ptr_nonnull(server);
        if (i < DNS_MAX_SERVERS) {
            ck_assert(ip_addr_cmp(server, &addr));
        } else {
            ck_assert(ip_addr_isany(server));
        }
    }
    // NULL unsets; the suite leaves the servers as it found them.
    for (uint8_t i = 0; i < DNS_MAX_SERVERS; i++) {
        dns_setserver(i, nullptr);
        ck_assert(ip_addr_isany(dns_getserver(i)));
    }
}
END_TEST

} // namespace

suite_entry dns_suite() {
    static const testcase_t cases[] = {TESTFUNC(test_dns_set_get_server)};
    return {"DNS", "core/test_dns", cases, sizeof cases / sizeof cases[0], nullptr, nullptr};
}
