// Sockets in the library configuration, with the core thread: the whole
// table of 100 descriptors, select and poll sleeping in one thread until
// another sends, blocking TCP between two threads, a close waking a blocked
// reader or waiting for one inside its receive, and an argument check that
// ends the program here.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "sockets_lib_fixture.hpp"
#include "oryn/sys.h"
#include "test_registry.h"

namespace {

using namespace netconntest;
using namespace socktest;

START_TEST(the_table_holds_descriptors_100_to_199) {
    Stack stack;
    std::vector<int> fds;
    for (int i = 0; i < 100; i++) {
        fds.push_back(oryn_socket(AF_INET, SOCK_DGRAM, 0));
        ck_assert_int_eq(fds.back(), 100 + i);
    }
    errno = 0;
    ck_assert_int_eq(oryn_socket(AF_INET, SOCK_DGRAM, 0), -1);
    ck_assert_int_eq(errno, ENFILE);
    // A NULL buffer with a length is an ordinary error here too.
    ck_assert_int_eq(oryn_sendto(120, nullptr, 10, 0, nullptr, 0), -1);
    ck_assert_int_eq(errno, EFAULT);
    ck_assert_int_eq(oryn_recv(120, nullptr, 10, MSG_DONTWAIT), -1);
    ck_assert_int_eq(errno, EFAULT);
    ck_assert_int_eq(oryn_close(150), 0);
    ck_assert_int_eq(oryn_socket(AF_INET, SOCK_DGRAM, 0), 150);
    for (int fd : fds)
        ck_assert_int_eq(oryn_close(fd), 0);
    ck_assert_int_eq(sizeof(oryn_fd_set), 13);
    stack.expect_no_connection_records();
}
END_TEST

START_TEST(select_and_poll_wake_when_another_thread_sends) {
    Stack stack;
    const oryn_sockaddr_in to = addr_of(stack.wire.addr(), 4000);
    const int rx = bound_socket(SOCK_DGRAM, to);
    const int tx = oryn_socket(AF_INET, SOCK_DGRAM, 0);
    for (int round = 0; round < 2; round++) {
        std::thread sender([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            oryn_sendto(tx, "wake", 4, 0, sa(to), sizeof to);
        });
        if (round == 0) {
            oryn_fd_set rd{};
            ORYN_FD_SET(rx, &rd);
            oryn_timeval tv{5, 0};
            ck_assert_int_eq(oryn_select(rx + 1, &rd, nullptr, nullptr, &tv), 1);
            ck_assert(ORYN_FD_ISSET(rx, &rd));
        } else {
            oryn_pollfd p{rx, POLLIN, 0};
            ck_assert_int_eq(oryn_poll(&p, 1, 5000), 1);
            ck_assert_int_eq(p.revents, POLLIN);
        }
        sender.join();
        char buf[8];
        ck_assert_int_eq(oryn_recv(rx, buf, sizeof buf, 0), 4);
    }
    // Nothing arrives: a timed select ends empty.
    oryn_fd_set rd{};
    ORYN_FD_SET(rx, &rd);
    oryn_timeval tv{0, 20000};
    ck_assert_int_eq(oryn_select(rx + 1, &rd, nullptr, nullptr, &tv), 0);
    ck_assert(!ORYN_FD_ISSET(rx, &rd));
    ck_assert_int_eq(oryn_close(rx), 0);
    ck_assert_int_eq(oryn_close(tx), 0);
    stack.expect_no_connection_records();
}
END_TEST

START_TEST(blocking_tcp_between_threads) {
    Stack stack;
    const oryn_sockaddr_in at = addr_of(stack.wire.addr(), 4001);
    const int listener = bound_socket(SOCK_STREAM, at);
    ck_assert_int_eq(oryn_listen(listener, 4), 0);
    std::vector<uint8_t> data(300000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
    std::thread client([&] {
        const int c = oryn_socket(AF_INET, SOCK_STREAM, 0);
        ck_assert_int_eq(oryn_connect(c, sa(at), sizeof at), 0);
        ck_assert_int_eq(oryn_send(c, data.data(), data.size(), 0),
                         static_cast<ptrdiff_t>(data.size()));
        ck_assert_int_eq(oryn_shutdown(c, SHUT_WR), 0);
        char b;
        ck_assert_int_eq(oryn_recv(c, &b, 1, 0), 0); // the server's close
        ck_assert_int_eq(oryn_close(c), 0);
    });
    const int s = oryn_accept(listener, nullptr, nullptr);
    ck_assert_int_ge(s, 100);
    std::vector<uint8_t> got;
    uint8_t buf[5000];
    for (;;) {
        const ptrdiff_t n = oryn_recv(s, buf, sizeof buf, 0);
        ck_assert_int_ge(n, 0);
        if (n == 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    ck_assert(got == data);
    ck_assert_int_eq(oryn_close(s), 0);
    client.join();
    ck_assert_int_eq(oryn_close(listener), 0);
}
END_TEST

// A socket closed while another thread is blocked reading it: the reader
// wakes (UDP: -1 with ENOTCONN; TCP: 0, the end of the stream, errno
// ENOTCONN) instead of waiting on a freed mailbox.
START_TEST(close_wakes_a_blocked_reader) {
    Stack stack;
    const oryn_sockaddr_in at = addr_of(stack.wire.addr(), 4003);
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int listener = -1, client = -1, target = -1;
        if (type == SOCK_DGRAM) {
            target = bound_socket(SOCK_DGRAM, at);
        } else {
            const TcpSockets t = tcp_sockets(at);
            listener = t.listener;
            client = t.client;
            target = t.server;
        }
        std::atomic<ptrdiff_t> got{1};
        std::atomic<int> got_errno{0};
        std::thread reader([&] {
            char b[8];
            got = oryn_recv(target, b, sizeof b, 0);
            got_errno = errno;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ck_assert_int_eq(got.load(), 1); // still waiting
        ck_assert_int_eq(oryn_close(target), 0);
        reader.join();
        ck_assert_int_eq(got.load(), type == SOCK_DGRAM ? -1 : 0);
        ck_assert_int_eq(got_errno.load(), ENOTCONN);
        for (const int fd : {client, listener})
            if (fd >= 0) ck_assert_int_eq(oryn_close(fd), 0);
    }
    ck_assert(eventually([] { return netconns_in_use() == 0; }));
}
END_TEST

// A TCP socket closed while another thread is still inside a receive that
// has copied bytes: the reader is held where it opens the window for them
// (that takes the core lock, which this thread holds). The close only marks
// the entry; the reader finishes on a live netconn, and the entry and its
// descriptor are freed when it leaves (freed under it, the window update is
// a use after free the sanitizer reports).
START_TEST(close_waits_for_a_reader_inside_recv) {
    Stack stack;
    const oryn_sockaddr_in at = addr_of(stack.wire.addr(), 4004);
    const TcpSockets t = tcp_sockets(at);
    const int listener = t.listener;
    const int client = t.client;
    const int target = t.server;
    ck_assert_int_eq(oryn_send(client, "hello", 5, 0), 5);
    oryn_pollfd queued{target, POLLIN, 0};
    ck_assert_int_eq(oryn_poll(&queued, 1, 5000), 1);

    std::atomic<bool> reading{false};
    std::atomic<ptrdiff_t> got{-2};
    LOCK_TCPIP_CORE();
    std::thread reader([&] {
        char b[64];
        reading = true;
        got = oryn_recv(target, b, sizeof b, 0);
    });
    ck_assert(eventually([&] { return reading.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ck_assert_int_eq(got.load(), -2); // copied, waiting for the core
    ck_assert_int_eq(oryn_close(target), 0);
    const int other = oryn_socket(AF_INET, SOCK_DGRAM, 0);
    ck_assert_int_ne(other, target); // the entry is still the reader's
    UNLOCK_TCPIP_CORE();
    reader.join();
    ck_assert_int_eq(got.load(), 5);
    char b;
    errno = 0;
    ck_assert_int_eq(oryn_recv(target, &b, 1, MSG_DONTWAIT), -1);
    ck_assert_int_eq(errno, EBADF);
    const int again = oryn_socket(AF_INET, SOCK_DGRAM, 0);
    ck_assert_int_eq(again, target);
    for (const int fd : {again, other, client, listener})
        ck_assert_int_eq(oryn_close(fd), 0);
    ck_assert(eventually([] { return netconns_in_use() == 0; }));
}
END_TEST

void bind_with_bad_length(void *) {
    Stack stack;
    const int s = oryn_socket(AF_INET, SOCK_DGRAM, 0);
    const oryn_sockaddr_in a = addr_of(stack.wire.addr(), 4002);
    oryn_bind(s, sa(a), 15);
}

START_TEST(argument_checks_end_the_program) {
    expect_assertion_in_child(bind_with_bad_length, nullptr, "oryn_bind: invalid address",
                              "src/api/sockets");
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("sockets_lib");
    TCase *tc = tcase_create("sockets_lib");
    tcase_set_timeout(tc, 30);
    tcase_add_test(tc, the_table_holds_descriptors_100_to_199);
    tcase_add_test(tc, select_and_poll_wake_when_another_thread_sends);
    tcase_add_test(tc, blocking_tcp_between_threads);
    tcase_add_test(tc, close_wakes_a_blocked_reader);
    tcase_add_test(tc, close_waits_for_a_reader_inside_recv);
    tcase_add_test(tc, argument_checks_end_the_program);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
