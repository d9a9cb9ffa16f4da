// Socket answers that programs written for BSD sockets rely on, as Linux
// gives them: end of stream read as 0 every time after it, a refused
// connect, a reset told once and EPIPE after it, POLLHUP and POLLERR, select
// and poll on a descriptor closed meanwhile, a blocked send or connect
// ended by a close or shutdown, the send time-out and lingering closes,
// address lengths and families, MSG_WAITALL, empty iovecs, calls before the
// stack is started, and socket options that each answer for themselves.
// A receive that would wrongly wait has a time-out, so it fails instead of
// hanging.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "oryn/tcp.h"
#include "sockets_lib_fixture.hpp"
#include "test_registry.h"

namespace {

using namespace netconntest;
using namespace socktest;
using namespace std::chrono_literals;

void set_rcvtimeo(int fd, int ms) {
    const oryn_timeval tv{ms / 1000, (ms % 1000) * 1000};
    ck_assert_int_eq(oryn_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
}

void close_all(std::initializer_list<int> fds) {
    for (const int fd : fds)
        if (fd >= 0) ck_assert_int_eq(oryn_close(fd), 0);
}

void expect_no_connections() {
    ck_assert(eventually([] { return netconns_in_use() == 0; }));
}

// Waits until poll reports any of `events` (or an error) on `fd`; revents.
int16_t wait_for(int fd, int16_t events) {
    oryn_pollfd p{fd, events, 0};
    ck_assert_int_eq(oryn_poll(&p, 1, 5000), 1);
    return p.revents;
}

// ---- end of stream ----

// The peer sends four bytes and ends its stream; each reader takes the
// bytes and then gets 0 on every later call (errno ENOTCONN).
struct EosReader {
    const char *what;
    ptrdiff_t (*read)(int fd, char *buf);
};
const EosReader kEosReaders[] = {
    {"recv", [](int fd, char *buf) { return oryn_recv(fd, buf, 64, 0); }},
    {"read", [](int fd, char *buf) { return oryn_read(fd, buf, 64); }},
    {"readv, first buffer filled exactly",
     [](int fd, char *buf) {
         oryn_iovec v[2] = {{buf, 4}, {buf + 4, 4}};
         return oryn_readv(fd, v, 2);
     }},
    {"recvmsg MSG_WAITALL",
     [](int fd, char *buf) {
         oryn_iovec v{buf, 64};
         oryn_msghdr m{};
         m.msg_iov = &v;
         m.msg_iovlen = 1;
         return oryn_recvmsg(fd, &m, MSG_WAITALL);
     }},
};

START_TEST(end_of_stream_reads_as_0_every_time_after) {
    Stack stack;
    uint16_t port = 4100;
    for (const EosReader &r : kEosReaders) {
        const TcpSockets t = tcp_sockets(addr_of(stack.wire.addr(), port++));
        set_rcvtimeo(t.server, 2000);
        ck_assert_int_eq(oryn_send(t.client, "abcd", 4, 0), 4);
        ck_assert_int_eq(oryn_shutdown(t.client, SHUT_WR), 0);
        char buf[64];
        ck_assert_msg(r.read(t.server, buf) == 4, "%s: the data", r.what);
        ck_assert_int_eq(std::memcmp(buf, "abcd", 4), 0);
        for (int i = 0; i < 3; i++) {
            errno = 0;
            const ptrdiff_t n = r.read(t.server, buf);
            ck_assert_msg(n == 0 && errno == ENOTCONN, "%s: read %d after the end: %td errno %d",
                          r.what, i + 1, n, errno);
        }
        // Readable for ever after, like a socket whose peer is gone.
        ck_assert(wait_for(t.server, POLLIN) & POLLIN);
        close_all({t.server, t.client, t.listener});
    }
    expect_no_connections();
}
END_TEST

// A thread blocked sending (the peer reads nothing) must not keep another
// thread's receive from seeing the end of the stream again and again.
START_TEST(end_of_stream_while_another_thread_sends) {
    Stack stack;
    const TcpSockets t = tcp_sockets(addr_of(stack.wire.addr(), 4120));
    set_rcvtimeo(t.server, 2000);
    std::atomic<ptrdiff_t> sent{-2};
    std::atomic<int> sent_errno{0};
    std::thread sender([&] {
        static std::vector<uint8_t> data(4u * 1024 * 1024, 1);
        const ptrdiff_t n = oryn_send(t.server, data.data(), data.size(), 0);
        sent_errno = errno;
        sent = n;
    });
    ck_assert(eventually([&] { return t.server >= 0 && sent.load() == -2; }));
    std::this_thread::sleep_for(100ms);
    ck_assert_int_eq(sent.load(), -2); // waits for the window
    ck_assert_int_eq(oryn_shutdown(t.client, SHUT_WR), 0);
    char b[8];
    for (int i = 0; i < 3; i++)
        ck_assert_int_eq(oryn_recv(t.server, b, sizeof b, 0), 0);
    // The client goes away with unread data: the send ends.
    ck_assert_int_eq(oryn_close(t.client), 0);
    sender.join();
    ck_assert_msg(sent.load() > 0 || (sent.load() == -1 && sent_errno.load() == ECONNRESET),
                  "the send: %td errno %d", sent.load(), sent_errno.load());
    close_all({t.server, t.listener});
    expect_no_connections();
}
END_TEST

// ---- failures ----

START_TEST(refused_connect_is_econnrefused) {
    Stack stack;
    const oryn_sockaddr_in nobody = addr_of(stack.wire.addr(), 4130);
    const int s = oryn_socket(AF_INET, SOCK_STREAM, 0);
    errno = 0;
    ck_assert_int_eq(oryn_connect(s, sa(nobody), sizeof nobody), -1);
    ck_assert_int_eq(errno, ECONNREFUSED);
    // Non-blocking: the refusal comes through poll and SO_ERROR.
    const int nb = oryn_socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ck_assert_int_eq(oryn_ioctl(nb, FIONBIO, &on), 0);
    ck_assert_int_eq(oryn_connect(nb, sa(nobody), sizeof nobody), -1);
    ck_assert_int_eq(errno, EINPROGRESS);
    const int16_t rev = wait_for(nb, POLLOUT);
    ck_assert(rev & POLLERR);
    ck_assert(rev & POLLHUP);
    int soerr = 0;
    oryn_socklen_t len = sizeof soerr;
    ck_assert_int_eq(oryn_getsockopt(nb, SOL_SOCKET, SO_ERROR, &soerr, &len), 0);
    ck_assert_int_eq(soerr, ECONNREFUSED);
    close_all({s, nb});
    expect_no_connections();
}
END_TEST

// The server closes with data it never read: the client's connection is
// reset. Whichever call comes first reports ECONNRESET, once; sends after
// it get EPIPE, receives 0.
START_TEST(reset_is_told_once_then_epipe) {
    Stack stack;
    uint16_t port = 4140;
    for (const bool send_first : {true, false}) {
        const TcpSockets t = tcp_sockets(addr_of(stack.wire.addr(), port++));
        ck_assert_int_eq(oryn_send(t.client, "unread", 6, 0), 6);
        ck_assert(wait_for(t.server, POLLIN) & POLLIN);
        ck_assert_int_eq(oryn_close(t.server), 0);
        const int16_t rev = wait_for(t.client, POLLIN);
        ck_assert(rev & POLLERR);
        ck_assert(rev & POLLHUP);
        char b[8];
        errno = 0;
        if (send_first) {
            ck_assert_int_eq(oryn_send(t.client, "x", 1, 0), -1);
        } else {
            ck_assert_int_eq(oryn_recv(t.client, b, sizeof b, 0), -1);
        }
        ck_assert_int_eq(errno, ECONNRESET);
        for (int i = 0; i < 2; i++) {
            errno = 0;
            ck_assert_int_eq(oryn_send(t.client, "x", 1, 0), -1);
            ck_assert_int_eq(errno, EPIPE);
            ck_assert_int_eq(oryn_recv(t.client, b, sizeof b, 0), 0);
        }
        close_all({t.client, t.listener});
    }
    expect_no_connections();
}
END_TEST

START_TEST(poll_reports_hangup_once_both_directions_are_closed) {
    Stack stack;
    const TcpSockets t = tcp_sockets(addr_of(stack.wire.addr(), 4150));
    ck_assert_int_eq(oryn_shutdown(t.client, SHUT_WR), 0);
    // The end of the stream arrived; sending is still open: no hang-up.
    int16_t rev = wait_for(t.server, POLLIN);
    ck_assert(rev & POLLIN);
    ck_assert(!(rev & POLLHUP));
    ck_assert_int_eq(oryn_shutdown(t.server, SHUT_WR), 0);
    oryn_pollfd p{t.server, POLLIN | POLLOUT, 0};
    ck_assert_int_eq(oryn_poll(&p, 1, 0), 1);
    ck_assert(p.revents & POLLHUP);
    ck_assert(p.revents & POLLIN);
    ck_assert(!(p.revents & POLLERR));
    // The client's side: its FIN went, the server's came.
    ck_assert(eventually([&] {
        oryn_pollfd c{t.client, POLLIN, 0};
        return oryn_poll(&c, 1, 0) == 1 && (c.revents & POLLHUP) != 0;
    }));
    close_all({t.server, t.client, t.listener});
    expect_no_connections();
}
END_TEST

// ---- calls in other threads ----

// select or poll waits on a socket that another thread closes: it returns
// (EBADF, POLLNVAL) instead of waiting for ever.
START_TEST(select_and_poll_see_a_descriptor_closed_meanwhile) {
    Stack stack;
    uint16_t port = 4160;
    for (const bool use_poll : {false, true}) {
        for (const bool tcp : {false, true}) {
            const oryn_sockaddr_in at = addr_of(stack.wire.addr(), port++);
            TcpSockets t{-1, -1, -1};
            int fd = -1;
            if (tcp) {
                t = tcp_sockets(at);
                fd = t.server;
            } else {
                fd = bound_socket(SOCK_DGRAM, at);
            }
            std::atomic<int> got{-2};
            std::atomic<int> got_errno{0};
            std::atomic<int16_t> revents{0};
            std::thread waiter([&] {
                if (use_poll) {
                    oryn_pollfd p{fd, POLLIN, 0};
                    got = oryn_poll(&p, 1, -1);
                    revents = p.revents;
                } else {
                    oryn_fd_set rd{};
                    ORYN_FD_SET(fd, &rd);
                    got = oryn_select(fd + 1, &rd, nullptr, nullptr, nullptr);
                }
                got_errno = errno;
            });
            std::this_thread::sleep_for(50ms);
            ck_assert_int_eq(got.load(), -2); // waiting
            ck_assert_int_eq(oryn_close(fd), 0);
            ck_assert_msg(eventually([&] { return got.load() != -2; }), "%s on %s: never returned",
                          use_poll ? "poll" : "select", tcp ? "TCP" : "UDP");
            waiter.join();
            if (use_poll) {
                ck_assert_int_eq(got.load(), 1);
                ck_assert_int_eq(revents.load(), POLLNVAL);
            } else {
                ck_assert_int_eq(got.load(), -1);
                ck_assert_int_eq(got_errno.load(), EBADF);
            }
            close_all({t.client, t.listener});
        }
    }
    expect_no_connections();
}
END_TEST

// A send waiting for send space, or a connect waiting for its answer (the
// wire holds every packet), ended by a close or shutdown in another
// thread: it returns with an error (a send may report the bytes it queued)
// instead of the close being refused.
START_TEST(close_or_shutdown_ends_a_blocked_send_or_connect) {
    Stack stack;
    uint16_t port = 4180;
    for (const bool connect : {false, true}) {
        for (const bool by_close : {false, true}) {
            const oryn_sockaddr_in at = addr_of(stack.wire.addr(), port++);
            const TcpSockets t = tcp_sockets(at);
            const int fd = connect ? oryn_socket(AF_INET, SOCK_STREAM, 0) : t.client;
            stack.wire.hold(true);
            std::atomic<ptrdiff_t> got{-2};
            std::atomic<int> got_errno{0};
            static std::vector<uint8_t> data(2u * 1024 * 1024, 7);
            std::thread blocked([&] {
                got = connect ? oryn_connect(fd, sa(at), sizeof at)
                              : oryn_send(fd, data.data(), data.size(), 0);
                got_errno = errno;
            });
            std::this_thread::sleep_for(80ms);
            ck_assert_int_eq(got.load(), -2); // waiting
            ck_assert_int_eq(by_close ? oryn_close(fd) : oryn_shutdown(fd, SHUT_RDWR), 0);
            ck_assert_msg(eventually([&] { return got.load() != -2; }), "%s ended by %s: hangs",
                          connect ? "connect" : "send", by_close ? "close" : "shutdown");
            blocked.join();
            stack.wire.hold(false);
            if (connect) {
                ck_assert_int_eq(got.load(), -1);
                ck_assert_int_eq(got_errno.load(), ECONNABORTED);
            } else {
                ck_assert(got.load() == -1 ? got_errno.load() == EPIPE
                                           : got.load() > 0 && got.load() < 2 * 1024 * 1024);
            }
            if (!by_close) {
                errno = 0;
                ck_assert_int_eq(oryn_send(fd, "x", 1, 0), -1);
                ck_assert_int_eq(errno, EPIPE);
                ck_assert_int_eq(oryn_close(fd), 0);
            }
            if (connect) {
                close_all({t.client, t.server, t.listener});
            } else {
                close_all({t.server, t.listener});
            }
        }
    }
    expect_no_connections();
}
END_TEST

// ---- send time-out and lingering ----

START_TEST(send_timeout_ends_a_blocked_send) {
    Stack stack;
    const TcpSockets t = tcp_sockets(addr_of(stack.wire.addr(), 4200));
    const oryn_timeval tv{0, 200000};
    ck_assert_int_eq(oryn_setsockopt(t.client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
    stack.wire.hold(true);
    static std::vector<uint8_t> data(2u * 1024 * 1024, 3);
    // What fitted is reported; the next send finds no room at all.
    const ptrdiff_t first = oryn_send(t.client, data.data(), data.size(), 0);
    ck_assert(first > 0 && first < static_cast<ptrdiff_t>(data.size()));
    errno = 0;
    ck_assert_int_eq(oryn_send(t.client, data.data(), data.size(), 0), -1);
    ck_assert_int_eq(errno, EWOULDBLOCK);
    stack.wire.hold(false);
    close_all({t.client, t.server, t.listener});
    expect_no_connections();
}
END_TEST

START_TEST(linger_0_resets_and_linger_n_waits_at_most_n_seconds) {
    Stack stack;
    {
        const TcpSockets t = tcp_sockets(addr_of(stack.wire.addr(), 4210));
        const oryn_linger now{1, 0};
        ck_assert_int_eq(oryn_setsockopt(t.client, SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
        ck_assert_int_eq(oryn_close(t.client), 0);
        set_rcvtimeo(t.server, 5000);
        char b[8];
        errno = 0;
        ck_assert_int_eq(oryn_recv(t.server, b, sizeof b, 0), -1);
        ck_assert_int_eq(errno, ECONNRESET);
        close_all({t.server, t.listener});
    }
    {
        const TcpSockets t = tcp_sockets(addr_of(stack.wire.addr(), 4211));
        const oryn_linger one{1, 1};
        ck_assert_int_eq(oryn_setsockopt(t.client, SOL_SOCKET, SO_LINGER, &one, sizeof one), 0);
        ck_assert_int_eq(oryn_send(t.client, "tail", 4, 0), 4);
        stack.wire.hold(true); // nothing is acknowledged
        const auto start = Clock::now();
        ck_assert_int_eq(oryn_close(t.client), 0);
        const auto waited = Clock::now() - start;
        ck_assert(waited >= 900ms);  // it waited for the acknowledgement
        ck_assert(waited < 10000ms); // and gave up after its second
        stack.wire.hold(false);
        // The data and the FIN still arrive.
        set_rcvtimeo(t.server, 5000);
        char b[8];
        ck_assert_int_eq(oryn_recv(t.server, b, sizeof b, MSG_WAITALL), 4);
        ck_assert_int_eq(std::memcmp(b, "tail", 4), 0);
        ck_assert_int_eq(oryn_recv(t.server, b, sizeof b, 0), 0);
        close_all({t.server, t.listener});
    }
    {
        // Acknowledged at once: the close does not wait out its time.
        const TcpSockets t = tcp_sockets(addr_of(stack.wire.addr(), 4212));
        const oryn_linger long_one{1, 30};
        ck_assert_int_eq(
            oryn_setsockopt(t.client, SOL_SOCKET, SO_LINGER, &long_one, sizeof long_one), 0);
        ck_assert_int_eq(oryn_send(t.client, "tail", 4, 0), 4);
        const auto start = Clock::now();
        ck_assert_int_eq(oryn_close(t.client), 0);
        ck_assert(Clock::now() - start < 20000ms);
        close_all({t.server, t.listener});
    }
    expect_no_connections();
}
END_TEST

// ---- arguments as Linux takes them ----

START_TEST(addresses_flags_and_iovecs_as_linux_takes_them) {
    Stack stack;
    const oryn_sockaddr_in at = addr_of(stack.wire.addr(), 4220);
    // A sockaddr_storage and its size, the usual idiom.
    oryn_sockaddr_storage ss{};
    std::memcpy(&ss, &at, sizeof at);
    const auto *ssa = reinterpret_cast<const oryn_sockaddr *>(&ss);
    const int listener = oryn_socket(AF_INET, SOCK_STREAM, 0);
    ck_assert_int_eq(oryn_bind(listener, ssa, sizeof ss), 0);
    ck_assert_int_eq(oryn_listen(listener, 2), 0);
    const int client = oryn_socket(AF_INET, SOCK_STREAM, 0);
    ck_assert_int_eq(oryn_connect(client, ssa, sizeof ss), 0);
    const int server = oryn_accept(listener, nullptr, nullptr);
    ck_assert_int_ge(server, 100);
    // Bound or connected already: EINVAL.
    errno = 0;
    ck_assert_int_eq(oryn_bind(client, sa(at), sizeof at), -1);
    ck_assert_int_eq(errno, EINVAL);
    ck_assert_int_eq(oryn_bind(listener, sa(at), sizeof at), -1);
    ck_assert_int_eq(errno, EINVAL);
    const int udp = oryn_socket(AF_INET, SOCK_DGRAM, 0);
    ck_assert_int_eq(oryn_connect(udp, ssa, sizeof ss), 0);
    ck_assert_int_eq(oryn_bind(udp, sa(at), sizeof at), -1);
    ck_assert_int_eq(errno, EINVAL);
    // Another family: EAFNOSUPPORT.
    oryn_sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = oryn_htons(9);
    const auto *v6a = reinterpret_cast<const oryn_sockaddr *>(&v6);
    ck_assert_int_eq(oryn_bind(udp, v6a, sizeof v6), -1);
    ck_assert_int_eq(errno, EAFNOSUPPORT);
    ck_assert_int_eq(oryn_connect(udp, v6a, sizeof v6), -1);
    ck_assert_int_eq(errno, EAFNOSUPPORT);
    ck_assert_int_eq(oryn_sendto(udp, "x", 1, 0, v6a, sizeof v6), -1);
    ck_assert_int_eq(errno, EAFNOSUPPORT);
    ck_assert_int_eq(oryn_socket(99, SOCK_STREAM, 0), -1);
    ck_assert_int_eq(errno, EAFNOSUPPORT);
    // Empty iovecs, {NULL, 0} among them, first, between and last.
    char ab[] = "ab", cd[] = "cd";
    oryn_iovec v[] = {{nullptr, 0}, {ab, 2}, {nullptr, 0}, {cd, 2}, {nullptr, 0}};
    ck_assert_int_eq(oryn_writev(client, v, 5), 4);
    // MSG_WAITALL gathers pieces that come apart.
    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        oryn_send(client, "ef", 2, 0);
        std::this_thread::sleep_for(50ms);
        oryn_send(client, "gh", 2, 0);
    });
    char got[8] = {};
    oryn_iovec rv[2] = {{got, 3}, {got + 3, 5}};
    oryn_msghdr m{};
    m.msg_iov = rv;
    m.msg_iovlen = 2;
    set_rcvtimeo(server, 5000);
    ck_assert_int_eq(oryn_recvmsg(server, &m, MSG_WAITALL), 8);
    later.join();
    ck_assert_int_eq(std::memcmp(got, "abcdefgh", 8), 0);
    close_all({server, client, listener, udp});
    expect_no_connections();
}
END_TEST

// Before tcpip_init nothing of the stack exists: calls fail, none takes a
// lock that is not there (that aborts the program).
START_TEST(socket_calls_before_the_stack_starts_fail) {
    errno = 0;
    ck_assert_int_eq(oryn_socket(AF_INET, SOCK_STREAM, 0), -1);
    ck_assert_int_eq(errno, ENETDOWN);
    ck_assert_ptr_null(netconn_new(NETCONN_KIND_UDP));
    oryn_timeval tv{0, 10000};
    ck_assert_int_eq(oryn_select(0, nullptr, nullptr, nullptr, &tv), -1);
    ck_assert_int_eq(errno, ENETDOWN);
    ck_assert_int_eq(oryn_poll(nullptr, 0, 10), -1);
    ck_assert_int_eq(errno, ENETDOWN);
    ck_assert_int_eq(oryn_close(100), -1);
    ck_assert_int_eq(errno, EBADF);
}
END_TEST

// ---- options ----

// Each option reads back what was set on it, whatever else was set; an
// option no level has is ENOPROTOOPT both ways.
START_TEST(each_option_answers_for_itself) {
    Stack stack;
    const TcpSockets t = tcp_sockets(addr_of(stack.wire.addr(), 4230));
    const int s = t.client;
    auto get_int = [&](int level, int name) {
        int v = -12345;
        oryn_socklen_t len = sizeof v;
        ck_assert_int_eq(oryn_getsockopt(s, level, name, &v, &len), 0);
        return v;
    };
    auto set_int = [&](int level, int name, int v) {
        ck_assert_int_eq(oryn_setsockopt(s, level, name, &v, sizeof v), 0);
    };
    set_int(IPPROTO_TCP, TCP_NODELAY, 1);
    set_int(IPPROTO_TCP, TCP_KEEPALIVE, 12345);
    set_int(IPPROTO_IP, IP_TTL, 33);
    set_int(IPPROTO_IP, IP_TOS, 0x20);
    ck_assert_int_eq(get_int(IPPROTO_TCP, TCP_NODELAY), 1);
    ck_assert_int_eq(get_int(IPPROTO_TCP, TCP_KEEPALIVE), 12345);
    ck_assert_int_eq(get_int(IPPROTO_IP, IP_TTL), 33);
    ck_assert_int_eq(get_int(IPPROTO_IP, IP_TOS), 0x20);
    ck_assert_int_eq(get_int(SOL_SOCKET, SO_TYPE), SOCK_STREAM);

    const oryn_timeval snd{1, 500000}, rcv{2, 250000};
    ck_assert_int_eq(oryn_setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd), 0);
    ck_assert_int_eq(oryn_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv), 0);
    oryn_timeval tv{};
    oryn_socklen_t len = sizeof tv;
    ck_assert_int_eq(oryn_getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    ck_assert(tv.tv_sec == 1 && tv.tv_usec == 500000);
    ck_assert_int_eq(oryn_getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    ck_assert(tv.tv_sec == 2 && tv.tv_usec == 250000);

    for (const oryn_linger set : {oryn_linger{1, 7}, oryn_linger{0, 0}}) {
        ck_assert_int_eq(oryn_setsockopt(s, SOL_SOCKET, SO_LINGER, &set, sizeof set), 0);
        oryn_linger l{-1, -1};
        len = sizeof l;
        ck_assert_int_eq(oryn_getsockopt(s, SOL_SOCKET, SO_LINGER, &l, &len), 0);
        ck_assert(l.l_onoff == set.l_onoff && l.l_linger == set.l_linger);
    }

    struct Unknown {
        int level;
        int name;
    };
    for (const Unknown u :
         {Unknown{IPPROTO_TCP, 3}, Unknown{IPPROTO_TCP, 0x77}, Unknown{SOL_SOCKET, 0x4242},
          Unknown{IPPROTO_IP, 99}, Unknown{IPPROTO_IPV6, 1}, Unknown{0x7777, 1}}) {
        int v = 1;
        len = sizeof v;
        errno = 0;
        ck_assert_int_eq(oryn_getsockopt(s, u.level, u.name, &v, &len), -1);
        ck_assert_int_eq(errno, ENOPROTOOPT);
        ck_assert_int_eq(oryn_setsockopt(s, u.level, u.name, &v, sizeof v), -1);
        ck_assert_int_eq(errno, ENOPROTOOPT);
    }
    close_all({t.client, t.server, t.listener});
    expect_no_connections();
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("sockets_posix_lib");
    TCase *tc = tcase_create("sockets_posix_lib");
    tcase_set_timeout(tc, 60);
    tcase_add_test(tc, end_of_stream_reads_as_0_every_time_after);
    tcase_add_test(tc, end_of_stream_while_another_thread_sends);
    tcase_add_test(tc, refused_connect_is_econnrefused);
    tcase_add_test(tc, reset_is_told_once_then_epipe);
    tcase_add_test(tc, poll_reports_hangup_once_both_directions_are_closed);
    tcase_add_test(tc, select_and_poll_see_a_descriptor_closed_meanwhile);
    tcase_add_test(tc, close_or_shutdown_ends_a_blocked_send_or_connect);
    tcase_add_test(tc, send_timeout_ends_a_blocked_send);
    tcase_add_test(tc, linger_0_resets_and_linger_n_waits_at_most_n_seconds);
    tcase_add_test(tc, addresses_flags_and_iovecs_as_linux_takes_them);
    tcase_add_test(tc, socket_calls_before_the_stack_starts_fail);
    tcase_add_test(tc, each_option_answers_for_itself);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
