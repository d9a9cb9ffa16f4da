// The connection API with real threads (library configuration): UDP
// datagrams between two threads through netconn, and receive time-outs.
// Each case runs in a forked child and starts its own stack.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "netconn_lib_fixture.hpp"
#include "test_registry.h"

namespace {

using namespace netconntest;

// An echo thread answers every datagram; the test thread checks each answer
// byte for byte.
START_TEST(udp_echo_between_threads) {
    Stack stack;
    netconn *server = udp_bound(7000);
    std::atomic<int> echoed{0};
    std::thread echo([&] {
        for (;;) {
            netbuf *buf = nullptr;
            if (netconn_recv(server, &buf) != ERR_OK) return;
            const bool last = netbuf_len(buf) == 1;
            // Back to where it came from: the netbuf carries the sender.
            ck_assert_int_eq(netconn_send(server, buf), ERR_OK);
            netbuf_delete(buf);
            echoed++;
            if (last) return;
        }
    });

    netconn *client = netconn_new(NETCONN_KIND_UDP);
    const ip_addr_t to = stack.wire.addr();
    ck_assert_int_eq(netconn_connect(client, &to, 7000), ERR_OK);
    netconn_set_recvtimeout(client, 5000);
    uint8_t out[1400];
    for (int i = 0; i < 200; i++) {
        const uint16_t len = static_cast<uint16_t>(i == 199 ? 1 : 2 + (i * 7) % 1398);
        for (uint16_t j = 0; j < len; j++)
            out[j] = static_cast<uint8_t>(i + j);
        netbuf b{};
        ck_assert_int_eq(netbuf_ref(&b, out, len), ERR_OK);
        ck_assert_int_eq(netconn_send(client, &b), ERR_OK);
        netbuf_free(&b);
        netbuf *in = nullptr;
        ck_assert_int_eq(netconn_recv(client, &in), ERR_OK);
        ck_assert_uint_eq(netbuf_len(in), len);
        uint8_t back[1400];
        ck_assert_uint_eq(netbuf_copy(in, back, len), len);
        ck_assert_int_eq(std::memcmp(back, out, len), 0);
        ck_assert_uint_eq(netbuf_fromport(in), 7000);
        netbuf_delete(in);
    }
    echo.join();
    ck_assert_int_eq(echoed.load(), 200);
    ck_assert_int_eq(netconn_delete(client), ERR_OK);
    ck_assert_int_eq(netconn_delete(server), ERR_OK);
    stack.expect_no_connection_records();
}
END_TEST

START_TEST(udp_receive_times_out) {
    Stack stack;
    netconn *c = udp_bound(7000);
    netconn_set_recvtimeout(c, 100);
    const auto start = Clock::now();
    netbuf *buf = nullptr;
    ck_assert_int_eq(netconn_recv(c, &buf), ERR_TIMEDOUT);
    ck_assert(Clock::now() - start >= std::chrono::milliseconds(90));
    ck_assert_ptr_null(buf);
    // Non-blocking: at once.
    netconn_set_nonblocking(c, 1);
    ck_assert_int_eq(netconn_recv(c, &buf), ERR_BLOCK);
    ck_assert_int_eq(netconn_delete(c), ERR_OK);
    stack.expect_no_connection_records();
}
END_TEST

// A reader blocked in receive wakes when a datagram arrives from another
// thread.
START_TEST(udp_blocked_reader_wakes) {
    Stack stack;
    netconn *c = udp_bound(7000);
    BlockedCall reader([c] {
        netbuf *buf = nullptr;
        const err_t err = netconn_recv(c, &buf);
        netbuf_delete(buf);
        return err;
    });
    netconn *s = netconn_new(NETCONN_KIND_UDP);
    netbuf b{};
    ck_assert_int_eq(netbuf_ref(&b, "wake", 4), ERR_OK);
    const ip_addr_t to = stack.wire.addr();
    ck_assert_int_eq(netconn_sendto(s, &b, &to, 7000), ERR_OK);
    netbuf_free(&b);
    ck_assert_int_eq(reader.join(), ERR_OK);
    ck_assert_int_eq(netconn_delete(s), ERR_OK);
    ck_assert_int_eq(netconn_delete(c), ERR_OK);
    stack.expect_no_connection_records();
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("netconn_lib");
    TCase *tc = tcase_create("udp");
    tcase_set_timeout(tc, 30);
    tcase_add_test(tc, udp_echo_between_threads);
    tcase_add_test(tc, udp_receive_times_out);
    tcase_add_test(tc, udp_blocked_reader_wakes);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
