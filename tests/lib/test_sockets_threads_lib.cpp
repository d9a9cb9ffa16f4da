// Two threads on one socket at once, as a table: every pair of close,
// shutdown, send, recv, accept, connect, select and poll, on TCP and on UDP.
// The first call starts and, where it can, blocks (the wire is held for a
// send or connect so that they wait); the second comes from another
// thread; then a last close wakes whatever still waits. No call may abort
// the process or hang, a close is never refused (exactly one of the
// closes of the socket succeeds, the others find no descriptor), a send
// or connect that a close or shutdown ends reports an error, and no
// connection record is left at the end.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sockets_lib_fixture.hpp"
#include "test_registry.h"

namespace {

using namespace netconntest;
using namespace socktest;

enum class Op { close, shutdown, send, recv, accept, connect, select, poll };
constexpr Op kOps[] = {Op::close,  Op::shutdown, Op::send,   Op::recv,
                       Op::accept, Op::connect,  Op::select, Op::poll};
constexpr int kOpCount = sizeof kOps / sizeof kOps[0];

const char *op_name(Op op) {
    switch (op) {
    case Op::close:
        return "close";
    case Op::shutdown:
        return "shutdown";
    case Op::send:
        return "send";
    case Op::recv:
        return "recv";
    case Op::accept:
        return "accept";
    case Op::connect:
        return "connect";
    case Op::select:
        return "select";
    case Op::poll:
        return "poll";
    }
    return "?";
}

// Far more than the send buffer: a send of it waits while the wire is held.
std::vector<uint8_t> &big_data() {
    static std::vector<uint8_t> data(2u * 1024 * 1024, 0x5a);
    return data;
}

// What one call returned.
struct Outcome {
    std::atomic<bool> done{false};
    std::atomic<ptrdiff_t> ret{-2};
    std::atomic<int> err{0};
};

// The sockets of one round: TCP has a listener, a connected pair and a
// fresh socket to connect; UDP a bound socket and a peer.
struct Round {
    bool tcp;
    oryn_sockaddr_in listen_at;
    oryn_sockaddr_in peer_at;
    TcpSockets t{-1, -1, -1};
    int fresh = -1;
    int udp = -1;
    int peer = -1;
    std::vector<int> accepted;
    std::mutex accepted_m;

    Round(bool is_tcp, const ip_addr_t &ip, uint16_t port)
        : tcp(is_tcp), listen_at(addr_of(ip, port)),
          peer_at(addr_of(ip, static_cast<uint16_t>(port + 1000))) {
        if (tcp) {
            t = tcp_sockets(listen_at);
            fresh = oryn_socket(AF_INET, SOCK_STREAM, 0);
            ck_assert_int_ge(fresh, 100);
        } else {
            udp = bound_socket(SOCK_DGRAM, listen_at);
            peer = bound_socket(SOCK_DGRAM, peer_at);
        }
    }

    // The socket the first call works on: one it can block on.
    int target(Op first) const {
        if (!tcp) return udp;
        switch (first) {
        case Op::send:
            return t.client;
        case Op::accept:
            return t.listener;
        case Op::connect:
            return fresh;
        default:
            return t.server;
        }
    }

    ptrdiff_t run(Op op, int fd) {
        switch (op) {
        case Op::close:
            return oryn_close(fd);
        case Op::shutdown:
            return oryn_shutdown(fd, SHUT_RDWR);
        case Op::send:
            if (tcp) return oryn_send(fd, big_data().data(), big_data().size(), 0);
            return oryn_sendto(fd, "x", 1, 0, sa(peer_at), sizeof peer_at);
        case Op::recv: {
            char buf[64];
            return oryn_recv(fd, buf, sizeof buf, 0);
        }
        case Op::accept: {
            const int a = oryn_accept(fd, nullptr, nullptr);
            if (a >= 0) {
                std::lock_guard<std::mutex> g(accepted_m);
                accepted.push_back(a);
            }
            return a;
        }
        case Op::connect:
            return tcp ? oryn_connect(fd, sa(listen_at), sizeof listen_at)
                       : oryn_connect(fd, sa(peer_at), sizeof peer_at);
        case Op::select: {
            oryn_fd_set rd{};
            ORYN_FD_SET(fd, &rd);
            return oryn_select(fd + 1, &rd, nullptr, nullptr, nullptr);
        }
        case Op::poll: {
            oryn_pollfd p{fd, POLLIN, 0};
            return oryn_poll(&p, 1, -1);
        }
        }
        return -3;
    }

    void close_rest(int target) {
        for (const int fd : {t.listener, t.client, t.server, fresh, udp, peer})
            if (fd >= 0 && fd != target) ck_assert_int_eq(oryn_close(fd), 0);
        for (const int fd : accepted)
            ck_assert_int_eq(oryn_close(fd), 0);
    }
};

std::thread start(Round &r, Op op, int fd, Outcome &out) {
    return std::thread([&r, op, fd, &out] {
        errno = 0;
        out.ret = r.run(op, fd);
        out.err = errno;
        out.done = true;
    });
}

// A send or connect that a close or shutdown of the socket ended.
bool ended_with_error(Op op, const Outcome &o) {
    if (o.ret.load() >= 0) return op == Op::send; // a send may report what it wrote
    const int e = o.err.load();
    return e == EPIPE || e == ECONNABORTED || e == EBADF || e == ENOTCONN;
}

void one_pair(Stack &stack, bool tcp, Op first, Op second, uint16_t port) {
    const std::string what =
        std::string(tcp ? "TCP " : "UDP ") + op_name(first) + " against " + op_name(second);
    Round r(tcp, stack.wire.addr(), port);
    const int fd = r.target(first);
    // A held wire makes a TCP send or connect wait.
    const bool hold = tcp && (first == Op::send || first == Op::connect);
    if (hold) stack.wire.hold(true);
    Outcome a, b;
    std::thread ta = start(r, first, fd, a);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    std::thread tb = start(r, second, fd, b);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    stack.wire.hold(false);
    errno = 0;
    const int last = oryn_close(fd);
    const int last_errno = errno;
    const bool both = eventually([&] { return a.done.load() && b.done.load(); },
                                 std::chrono::milliseconds(20000));
    if (!both) {
        std::fprintf(stderr, "%s: %s did not return\n", what.c_str(),
                     !a.done.load() ? op_name(first) : op_name(second));
        std::fflush(stderr);
        std::_Exit(1); // a hung thread cannot be joined
    }
    ta.join();
    tb.join();
    int closes_ok = last == 0 ? 1 : 0;
    ck_assert_msg(last == 0 || last_errno == EBADF, "%s: the last close: %d errno %d", what.c_str(),
                  last, last_errno);
    for (const auto &[op, o] : {std::pair<Op, Outcome *>{first, &a}, {second, &b}}) {
        if (op != Op::close) continue;
        ck_assert_msg(o->ret.load() == 0 || o->err.load() == EBADF, "%s: close gave %td errno %d",
                      what.c_str(), o->ret.load(), o->err.load());
        if (o->ret.load() == 0) closes_ok++;
    }
    ck_assert_msg(closes_ok == 1, "%s: %d closes succeeded", what.c_str(), closes_ok);
    const bool ends_first = tcp && (second == Op::close || second == Op::shutdown);
    if (ends_first && (first == Op::send || first == Op::connect)) {
        ck_assert_msg(ended_with_error(first, a), "%s: %s returned %td errno %d", what.c_str(),
                      op_name(first), a.ret.load(), a.err.load());
    }
    r.close_rest(fd);
    ck_assert_msg(eventually([] { return netconns_in_use() == 0; }),
                  "%s: %u connection records left", what.c_str(),
                  static_cast<unsigned>(netconns_in_use()));
}

// Loop index: protocol (TCP first) times the first call; each runs the
// first call against every second one.
START_TEST(two_threads_on_one_socket) {
    const bool tcp = _i < kOpCount;
    const Op first = kOps[_i % kOpCount];
    Stack stack;
    for (int j = 0; j < kOpCount; j++)
        one_pair(stack, tcp, first, kOps[j], static_cast<uint16_t>(6000 + _i * 16 + j));
}
END_TEST

// The narrow window of a close that waits for a blocked reader to leave:
// two closes and a send start together against a socket a reader waits on,
// round after round. Each returns; one close wins, the other finds no
// descriptor; the send is refused or ended, never waits for ever.
START_TEST(closes_and_a_send_race_a_blocked_reader) {
    Stack stack;
    for (int round = 0; round < 30; round++) {
        const TcpSockets t =
            tcp_sockets(addr_of(stack.wire.addr(), static_cast<uint16_t>(6400 + round)));
        const int fd = t.server;
        Outcome reader, close1, close2, sender;
        std::thread tr([&] {
            char b[16];
            reader.ret = oryn_recv(fd, b, sizeof b, 0);
            reader.done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::atomic<bool> go{false};
        auto racer = [&](Outcome &o, bool send) {
            return std::thread([&o, &go, fd, send] {
                while (!go.load()) {
                }
                errno = 0;
                o.ret =
                    send ? oryn_send(fd, big_data().data(), big_data().size(), 0) : oryn_close(fd);
                o.err = errno;
                o.done = true;
            });
        };
        std::thread t1 = racer(close1, false);
        std::thread t2 = racer(close2, false);
        std::thread t3 = racer(sender, true);
        go = true;
        const bool all = eventually(
            [&] {
                return reader.done.load() && close1.done.load() && close2.done.load() &&
                       sender.done.load();
            },
            std::chrono::milliseconds(20000));
        if (!all) {
            std::fprintf(stderr, "round %d: a call did not return (recv %d close %d %d send %d)\n",
                         round, reader.done.load(), close1.done.load(), close2.done.load(),
                         sender.done.load());
            std::fflush(stderr);
            std::_Exit(1);
        }
        for (std::thread *th : {&tr, &t1, &t2, &t3})
            th->join();
        ck_assert_int_eq(reader.ret.load(), 0);
        const int wins = (close1.ret.load() == 0) + (close2.ret.load() == 0);
        ck_assert_msg(wins == 1, "round %d: %d closes won (errno %d, %d)", round, wins,
                      close1.err.load(), close2.err.load());
        for (const Outcome *c : {&close1, &close2})
            ck_assert(c->ret.load() == 0 || c->err.load() == EBADF);
        ck_assert(sender.ret.load() >= 0 || sender.err.load() == EBADF ||
                  sender.err.load() == EPIPE);
        for (const int other : {t.client, t.listener})
            ck_assert_int_eq(oryn_close(other), 0);
        ck_assert(eventually([] { return netconns_in_use() == 0; }));
    }
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("sockets_threads_lib");
    TCase *tc = tcase_create("sockets_threads_lib");
    tcase_set_timeout(tc, 120);
    tcase_add_loop_test(tc, two_threads_on_one_socket, 0, 2 * kOpCount);
    tcase_add_test(tc, closes_and_a_send_race_a_blocked_reader);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
