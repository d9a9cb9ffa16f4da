// The socket calls' IPv6 text forms against the host C library: every row
// of the table goes through oryn_inet_pton and the host's inet_pton, which
// must agree on accepting it and on the 16 bytes; every accepted address is
// printed by both inet_ntop calls, which must give the same text and refuse
// the same too-small buffers.
#include <cerrno>
#include <cstring>
#include <string>

#include "host_inet.hpp"
#include "oryn/ip6_addr.h"
#include "oryn/sockets.h"
#include "test_registry.h"

namespace {

struct Row {
    const char *text;
    bool valid; // what both must say
};

const std::string over_long = std::string(60, '0') + "::1";

const Row rows[] = {
    // Plain and compressed forms.
    {"::", true},
    {"::1", true},
    {"1::", true},
    {"1:2:3:4:5:6:7:8", true},
    {"2001:db8::1", true},
    {"2001:DB8:0:0:0:0:0:1", true},
    {"2001:0db8:0000:0000:0000:0000:0000:0001", true},
    {"fe80::b2a1:a2ff:fea3:a4a5", true},
    {"1:2:3:4:5:6:7::", true},
    {"::2:3:4:5:6:7:8", true},
    {"1::8", true},
    {"1:0:0:2:0:0:0:3", true},
    {"1:0:0:2:0:0:3:4", true},
    {"0:0:1::", true},
    {"1:0:2:3:4:5:6:7", true},
    {"fd00:0:0:1:0:0:0:0", true},
    {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    // Embedded IPv4: mapped, compatible and other tails.
    {"::ffff:198.18.0.1", true},
    {"::FFFF:212.204.101.210", true},
    {"0:0:0:0:0:ffff:212.204.101.210", true},
    {"::198.18.0.1", true},
    {"::0.0.1.0", true},
    {"::ffff:0.0.0.0", true},
    {"::ffff:0:198.18.0.1", true},
    {"1::2:198.18.0.1", true},
    {"1:2:3:4:5:6:198.18.0.1", true},
    {"0:0:0:0:0:ffff:255.255.255.255", true},
    {"::ffff:198.18.0", false},
    {"::ffff:198.18.0.1.2", false},
    {"::ffff:198.18.0.256", false},
    {"::ffff:198.018.0.1", false},
    {"::ffff:0x1.2.3.4", false},
    {"1:2:3:4:5:6:7:198.18.0.1", false},
    {"::198.18.0.1:1", false},
    {"::198.18.0.1::", false},
    {"198.18.0.1", false},
    // Groups and colons.
    {"12345::1", false},
    {"00001::", false},
    {"1:2:3:4:5:6:7:8:9", false},
    {"1:2:3:4:5:6:7:8::", false},
    {"::1:2:3:4:5:6:7:8", false},
    {"1:2:3:4:5:6:7", false},
    {":::", false},
    {":::1", false},
    {"1:::2", false},
    {"1::2::3", false},
    {":1::2", false},
    {"1::2:", false},
    {":", false},
    {"1:", false},
    {":1", false},
    {"", false},
    // Anything after the address, zones included.
    {"fe80::1xyz", false},
    {"fe80::g", false},
    {"::1 ", false},
    {" ::1", false},
    {"fe80::1%eth0", false},
    {"fe80::1%", false},
    {over_long.c_str(), false},
};

START_TEST(pton_and_ntop_match_the_host) {
    for (const Row &row : rows) {
        uint8_t ours[16], theirs[16];
        std::memset(ours, 0x5a, sizeof ours);
        std::memset(theirs, 0xa5, sizeof theirs);
        const int r_ours = oryn_inet_pton(AF_INET6, row.text, ours);
        const int r_host = host::pton6(row.text, theirs);
        ck_assert_msg(r_host == (row.valid ? 1 : 0), "host inet_pton('%s') = %d", row.text, r_host);
        ck_assert_msg(r_ours == r_host, "oryn_inet_pton('%s') = %d, host %d", row.text, r_ours,
                      r_host);
        if (!row.valid) continue;
        ck_assert_msg(std::memcmp(ours, theirs, 16) == 0, "'%s': other bytes", row.text);

        char ours_text[64], host_text[64];
        int host_error = 0;
        ck_assert_ptr_nonnull(host::ntop6(theirs, host_text, sizeof host_text, host_error));
        ck_assert_ptr_eq(oryn_inet_ntop(AF_INET6, ours, ours_text, sizeof ours_text), ours_text);
        ck_assert_msg(std::strcmp(ours_text, host_text) == 0, "'%s' prints '%s', host '%s'",
                      row.text, ours_text, host_text);
        // The printed text parses back to the same bytes.
        uint8_t again[16];
        ck_assert_int_eq(oryn_inet_pton(AF_INET6, ours_text, again), 1);
        ck_assert(std::memcmp(again, ours, 16) == 0);
        // The text and its terminator fit; one byte less is ENOSPC for both.
        const size_t len = std::strlen(host_text);
        errno = 0;
        ck_assert_ptr_null(
            oryn_inet_ntop(AF_INET6, ours, ours_text, static_cast<oryn_socklen_t>(len)));
        ck_assert_int_eq(errno, ENOSPC);
        ck_assert_ptr_null(host::ntop6(theirs, host_text, len, host_error));
        ck_assert_int_eq(host_error, ENOSPC);
        ck_assert_ptr_nonnull(
            oryn_inet_ntop(AF_INET6, ours, ours_text, static_cast<oryn_socklen_t>(len + 1)));
    }
}
END_TEST

// The stack's own parser accepts what the socket call accepts, and a zone
// besides; its printer keeps the stack's upper-case form.
START_TEST(stack_parser_agrees_and_takes_zones) {
    for (const Row &row : rows) {
        const bool zoned = row.text[0] != '\0' && std::strchr(row.text, '%') != nullptr &&
                           row.text[std::strlen(row.text) - 1] != '%';
        ip6_addr_t a;
        ck_assert_msg(ip6addr_aton(row.text, &a) == ((row.valid || zoned) ? 1 : 0), "'%s'",
                      row.text);
    }
}
END_TEST

START_TEST(ntop_errors) {
    const uint8_t any[16] = {};
    char buf[64];
    errno = 0;
    ck_assert_ptr_null(oryn_inet_ntop(99, any, buf, sizeof buf));
    ck_assert_int_eq(errno, EAFNOSUPPORT);
    errno = 0;
    ck_assert_ptr_null(oryn_inet_ntop(AF_INET6, any, buf, static_cast<oryn_socklen_t>(-1)));
    ck_assert_int_eq(errno, ENOSPC);
    errno = 0;
    ck_assert_int_eq(oryn_inet_pton(99, "::1", buf), -1);
    ck_assert_int_eq(errno, EAFNOSUPPORT);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("ip6_text_lib");
    TCase *tc = tcase_create("ip6_text_lib");
    tcase_add_test(tc, pton_and_ntop_match_the_host);
    tcase_add_test(tc, stack_parser_agrees_and_takes_zones);
    tcase_add_test(tc, ntop_errors);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
