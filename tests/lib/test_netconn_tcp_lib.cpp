// TCP through the connection API with real threads (library configuration):
// a blocking client and server in one process over the looped wire
// interface, bulk data byte for byte, time-outs, the end of the stream and
// a reset reaching a waiting reader or writer, many clients against one
// server, deleting a listener with connections it has not accepted, and
// closing, shutting or listening under a thread inside receive.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "netconn_lib_fixture.hpp"
#include "oryn/pbuf.h"
#include "oryn/tcp.h"
#include "test_registry.h"

namespace {

using namespace netconntest;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 7001;

std::atomic<int> send_plus_events{0};
void count_send_plus(netconn *, netconn_evt evt, uint16_t) {
    if (evt == EV_SEND_PLUS) send_plus_events++;
}

uint8_t pattern_at(size_t i) {
    return static_cast<uint8_t>((i * 131u) ^ (i >> 11));
}

netconn *listener(uint8_t backlog = 0xff, uint16_t port = kPort) {
    netconn *l = netconn_new(NETCONN_KIND_TCP);
    ck_assert_ptr_nonnull(l);
    ck_assert_int_eq(netconn_bind(l, nullptr, port), ERR_OK);
    ck_assert_int_eq(netconn_listen_with_backlog(l, backlog), ERR_OK);
    return l;
}

netconn *connected_client(Stack &stack, uint16_t port = kPort) {
    netconn *c = netconn_new(NETCONN_KIND_TCP);
    ck_assert_ptr_nonnull(c);
    const ip_addr_t to = stack.wire.addr();
    ck_assert_int_eq(netconn_connect(c, &to, port), ERR_OK);
    return c;
}

// A client and the server side of its connection.
struct Pair {
    netconn *listen = nullptr;
    netconn *client = nullptr;
    netconn *server = nullptr;
};

Pair connect_pair(Stack &stack, uint16_t port = kPort) {
    Pair p;
    p.listen = listener(0xff, port);
    p.client = connected_client(stack, port);
    netconn_set_recvtimeout(p.listen, 5000);
    ck_assert_int_eq(netconn_accept(p.listen, &p.server), ERR_OK);
    ck_assert_ptr_nonnull(p.server);
    return p;
}

// The operation state, read under the core lock as the core writes it.
netconn_state state_of(netconn *conn) {
    struct Read {
        netconn *conn;
        netconn_state state;
    } r{conn, NETCONN_IDLE};
    tcpip_callback_wait(
        [](void *arg) {
            auto *x = static_cast<Read *>(arg);
            x->state = x->conn->state;
        },
        &r);
    return r.state;
}

void delete_all(Pair &p, Stack &stack) {
    for (netconn *c : {p.server, p.client, p.listen})
        ck_assert_int_eq(netconn_delete(c), ERR_OK);
    stack.expect_no_connection_records();
}

// Reads until the end of the stream; the number of bytes, checked against
// the pattern as they come.
size_t read_all_checked(netconn *conn, err_t *end) {
    size_t total = 0;
    for (;;) {
        pbuf *p = nullptr;
        const err_t err = netconn_recv_tcp_pbuf(conn, &p);
        if (err != ERR_OK) {
            *end = err;
            return total;
        }
        for (pbuf *q = p; q != nullptr; q = q->next) {
            const auto *bytes = static_cast<const uint8_t *>(q->payload);
            for (uint16_t i = 0; i < q->len; i++) {
                if (bytes[i] != pattern_at(total + i)) {
                    *end = ERR_VAL;
                    pbuf_free(p);
                    return total + i;
                }
            }
            total += q->len;
        }
        pbuf_free(p);
    }
}

START_TEST(bulk_10mb_byte_exact) {
    Stack stack;
    constexpr size_t kTotal = 10u * 1024 * 1024;
    std::vector<uint8_t> data(kTotal);
    for (size_t i = 0; i < kTotal; i++)
        data[i] = pattern_at(i);
    Pair p = connect_pair(stack);

    std::atomic<size_t> received{0};
    std::atomic<err_t> end{ERR_VAL};
    std::thread reader([&] {
        err_t e = ERR_VAL;
        received = read_all_checked(p.server, &e);
        end = e;
    });
    // One blocking write of everything (the data is referenced, not copied:
    // it stays valid until the connection is gone), then a vectored one of
    // nothing, which does not enter the core.
    size_t written = 0;
    ck_assert_int_eq(netconn_write_partly(p.client, data.data(), kTotal, 0, &written), ERR_OK);
    ck_assert_uint_eq(written, kTotal);
    ck_assert_int_eq(netconn_write(p.client, data.data(), 0, 0), ERR_OK);
    ck_assert_int_eq(netconn_close(p.client), ERR_OK);
    reader.join();
    ck_assert_int_eq(end.load(), ERR_CLOSED);
    ck_assert_uint_eq(received.load(), kTotal);
    // After the end of the stream the receive side is gone.
    pbuf *q = nullptr;
    ck_assert_int_eq(netconn_recv_tcp_pbuf(p.server, &q), ERR_NOTCONN);
    delete_all(p, stack);
}
END_TEST

START_TEST(timeouts_and_non_blocking_calls) {
    Stack stack;
    netconn *l = listener();
    netconn *none = nullptr;
    netconn_set_recvtimeout(l, 100);
    auto start = Clock::now();
    ck_assert_int_eq(netconn_accept(l, &none), ERR_TIMEDOUT);
    ck_assert(Clock::now() - start >= 90ms);
    netconn_set_nonblocking(l, 1);
    ck_assert_int_eq(netconn_accept(l, &none), ERR_BLOCK);
    ck_assert_ptr_null(none);

    // A non-blocking connect: in progress, a second one is refused, and the
    // send-space event says when it is up.
    netconn *c = netconn_new_with_callback(NETCONN_KIND_TCP, count_send_plus);
    netconn_set_nonblocking(c, 1);
    const ip_addr_t to = stack.wire.addr();
    stack.wire.hold(true); // the SYN waits on the wire
    ck_assert_int_eq(netconn_connect(c, &to, kPort), ERR_PROGRESS);
    ck_assert_int_eq(netconn_connect(c, &to, kPort), ERR_CONNECTING);
    stack.wire.hold(false);
    ck_assert(eventually([] { return send_plus_events > 0; }));
    ck_assert_int_eq(netconn_err(c), ERR_OK);
    ck_assert_int_eq(netconn_connect(c, &to, kPort), ERR_CONNECTED);

    netconn *s = nullptr;
    ck_assert(eventually([&] { return netconn_accept(l, &s) == ERR_OK; }));
    // Nothing to read: a timed receive times out, a non-blocking one blocks.
    netconn_set_recvtimeout(s, 100);
    pbuf *p = nullptr;
    start = Clock::now();
    ck_assert_int_eq(netconn_recv_tcp_pbuf(s, &p), ERR_TIMEDOUT);
    ck_assert(Clock::now() - start >= 90ms);
    ck_assert_int_eq(netconn_recv_tcp_pbuf_flags(s, &p, NC_APIF_NOWAIT), ERR_BLOCK);
    // A non-blocking write must be able to report a partial count.
    ck_assert_int_eq(netconn_write(c, "x", 1, 0), ERR_VAL);
    size_t written = 0;
    ck_assert_int_eq(netconn_write_partly(c, "xyz", 3, NC_APIF_COPY, &written), ERR_OK);
    ck_assert_uint_eq(written, 3);
    netconn_set_recvtimeout(s, 5000);
    ck_assert_int_eq(netconn_recv_tcp_pbuf(s, &p), ERR_OK);
    ck_assert_uint_eq(p->tot_len, 3);
    pbuf_free(p);
    ck_assert_int_eq(netconn_delete(c), ERR_OK);
    ck_assert_int_eq(netconn_delete(s), ERR_OK);
    ck_assert_int_eq(netconn_delete(l), ERR_OK);
    stack.expect_no_connection_records();
}
END_TEST

// The end of the stream reaches a reader that waits for it; with
// NC_APIF_NOFIN it is reported once as ERR_BLOCK first.
START_TEST(peer_close_wakes_a_waiting_reader) {
    Stack stack;
    Pair p = connect_pair(stack);
    std::atomic<err_t> first{ERR_VAL};
    std::atomic<err_t> second{ERR_VAL};
    std::atomic<err_t> third{ERR_VAL};
    std::thread reader([&] {
        pbuf *q = nullptr;
        first = netconn_recv_tcp_pbuf_flags(p.server, &q, NC_APIF_NOFIN);
        second = netconn_recv_tcp_pbuf_flags(p.server, &q, NC_APIF_NOFIN);
        third = netconn_recv_tcp_pbuf(p.server, &q);
    });
    std::this_thread::sleep_for(50ms);
    ck_assert_int_eq(first.load(), ERR_VAL); // still waiting
    ck_assert_int_eq(netconn_close(p.client), ERR_OK);
    reader.join();
    ck_assert_int_eq(first.load(), ERR_BLOCK);
    ck_assert_int_eq(second.load(), ERR_CLOSED);
    ck_assert_int_eq(third.load(), ERR_NOTCONN);
    delete_all(p, stack);
}
END_TEST

// A peer that goes away with data it never read resets the connection: the
// writer blocked for send space gets ERR_RESET, and a busy netconn refuses
// to be deleted meanwhile.
START_TEST(reset_ends_a_blocked_write) {
    Stack stack;
    Pair p = connect_pair(stack);
    constexpr size_t kTotal = 4u * 1024 * 1024; // far beyond window and send buffer
    std::vector<uint8_t> data(kTotal, 0x42);
    std::atomic<err_t> result{ERR_VAL};
    std::thread writer(
        [&] { result = netconn_write(p.client, data.data(), kTotal, NC_APIF_COPY); });
    ck_assert(eventually([&] { return state_of(p.client) == NETCONN_WRITE; }));
    std::this_thread::sleep_for(100ms);
    ck_assert_int_eq(result.load(), ERR_VAL); // blocked
    ck_assert_int_eq(netconn_delete(p.client), ERR_PROGRESS);
    ck_assert_int_eq(netconn_close(p.client), ERR_PROGRESS);
    // The server side has unread data: closing it sends a reset.
    ck_assert_int_eq(netconn_delete(p.server), ERR_OK);
    writer.join();
    ck_assert_int_eq(result.load(), ERR_RESET);
    // Receive reports the reset (the marker in the mailbox, then the pending
    // error), never blocks, and then finds the connection gone.
    pbuf *q = nullptr;
    ck_assert_int_eq(netconn_recv_tcp_pbuf(p.client, &q), ERR_RESET);
    ck_assert_int_eq(netconn_recv_tcp_pbuf(p.client, &q), ERR_RESET);
    ck_assert_int_eq(netconn_recv_tcp_pbuf(p.client, &q), ERR_NOTCONN);
    ck_assert_int_eq(netconn_write(p.client, "x", 1, NC_APIF_COPY), ERR_NOTCONN);
    ck_assert_int_eq(netconn_delete(p.client), ERR_OK);
    ck_assert_int_eq(netconn_delete(p.listen), ERR_OK);
    stack.expect_no_connection_records();
}
END_TEST

// Eight client threads against one server, each connection served by a
// thread of its own that echoes what it reads.
START_TEST(eight_clients_one_server) {
    Stack stack;
    constexpr int kClients = 8;
    constexpr size_t kEach = 256u * 1024;
    netconn *l = listener();
    std::vector<std::thread> handlers;
    std::thread acceptor([&] {
        for (int i = 0; i < kClients; i++) {
            netconn *s = nullptr;
            ck_assert_int_eq(netconn_accept(l, &s), ERR_OK);
            handlers.emplace_back([s] {
                for (;;) {
                    pbuf *p = nullptr;
                    if (netconn_recv_tcp_pbuf(s, &p) != ERR_OK) break;
                    for (pbuf *q = p; q != nullptr; q = q->next)
                        ck_assert_int_eq(netconn_write(s, q->payload, q->len, NC_APIF_COPY),
                                         ERR_OK);
                    pbuf_free(p);
                }
                ck_assert_int_eq(netconn_delete(s), ERR_OK);
            });
        }
    });
    std::atomic<int> exact{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++) {
        clients.emplace_back([&, i] {
            std::vector<uint8_t> out(kEach);
            for (size_t j = 0; j < kEach; j++)
                out[j] = static_cast<uint8_t>(pattern_at(j) + i);
            netconn *c = connected_client(stack);
            std::thread sender(
                [&] { ck_assert_int_eq(netconn_write(c, out.data(), kEach, 0), ERR_OK); });
            std::vector<uint8_t> back;
            while (back.size() < kEach) {
                pbuf *p = nullptr;
                if (netconn_recv_tcp_pbuf(c, &p) != ERR_OK) break;
                const size_t at = back.size();
                back.resize(at + p->tot_len);
                pbuf_copy_partial(p, back.data() + at, p->tot_len, 0);
                pbuf_free(p);
            }
            sender.join();
            if (back == out) exact++;
            ck_assert_int_eq(netconn_close(c), ERR_OK);
            ck_assert_int_eq(netconn_delete(c), ERR_OK);
        });
    }
    for (auto &t : clients)
        t.join();
    acceptor.join();
    for (auto &t : handlers)
        t.join();
    ck_assert_int_eq(exact.load(), kClients);
    ck_assert_int_eq(netconn_delete(l), ERR_OK);
    stack.expect_no_connection_records();
}
END_TEST

// Deleting a listener aborts the connections it has not handed out.
START_TEST(delete_listener_with_unaccepted) {
    Stack stack;
    netconn *l = listener();
    netconn *c[3];
    for (auto &x : c)
        x = connected_client(stack);
    ck_assert(eventually([&] { return netconns_in_use() == 7; }));
    ck_assert_int_eq(netconn_delete(l), ERR_OK);
    ck_assert_uint_eq(netconns_in_use(), 3); // the clients
    for (auto &x : c) {
        pbuf *p = nullptr;
        netconn_set_recvtimeout(x, 5000);
        ck_assert_int_eq(netconn_recv_tcp_pbuf(x, &p), ERR_RESET);
        ck_assert_int_eq(netconn_delete(x), ERR_OK);
    }
    stack.expect_no_connection_records();
}
END_TEST

// Closing or deleting a netconn that another thread is blocked on wakes
// that thread with ERR_CLOSED before the mailbox goes (freed under the
// waiter, it is a use after free the sanitizers catch).
START_TEST(close_wakes_a_blocked_receiver) {
    enum class Wait { udp_recv, tcp_recv, accept };
    struct Row {
        Wait wait;
        bool delete_conn; // else netconn_close, then delete
    };
    const Row rows[] = {
        {Wait::udp_recv, true},
        {Wait::tcp_recv, true},
        {Wait::tcp_recv, false},
        {Wait::accept, true},
    };
    Stack stack;
    for (const Row &r : rows) {
        // A port per row: the connections before are in TIME_WAIT.
        const auto port = static_cast<uint16_t>(kPort + 1 + (&r - rows));
        Pair p;
        netconn *target = nullptr;
        if (r.wait == Wait::udp_recv) {
            target = udp_bound(port);
        } else if (r.wait == Wait::tcp_recv) {
            p = connect_pair(stack, port);
            target = p.server;
            p.server = nullptr;
        } else {
            target = listener(0xff, port);
        }
        BlockedCall waiter([&] {
            void *out = nullptr;
            err_t err;
            if (r.wait == Wait::accept) {
                err = netconn_accept(target, reinterpret_cast<netconn **>(&out));
            } else if (r.wait == Wait::udp_recv) {
                err = netconn_recv(target, reinterpret_cast<netbuf **>(&out));
            } else {
                err = netconn_recv_tcp_pbuf(target, reinterpret_cast<pbuf **>(&out));
            }
            ck_assert_ptr_null(out);
            return err;
        });
        if (r.delete_conn) {
            ck_assert_int_eq(netconn_delete(target), ERR_OK);
        } else {
            ck_assert_int_eq(netconn_close(target), ERR_OK);
        }
        const err_t got = waiter.join();
        ck_assert_msg(got == ERR_CLOSED, "row %d: %d", static_cast<int>(&r - rows),
                      static_cast<int>(got));
        if (!r.delete_conn) ck_assert_int_eq(netconn_delete(target), ERR_OK);
        for (netconn *c : {p.client, p.listen})
            if (c != nullptr) ck_assert_int_eq(netconn_delete(c), ERR_OK);
        ck_assert(eventually([] { return netconns_in_use() == 0; }));
    }
    stack.expect_no_connection_records();
}
END_TEST

// Listening frees the receive mailbox: a thread blocked receiving on the
// unconnected netconn wakes with ERR_CLOSED first (freed under it, it waits
// on a mailbox that is gone), and the listener then accepts as any other.
START_TEST(listen_wakes_a_blocked_receiver) {
    Stack stack;
    constexpr uint16_t port = kPort + 20;
    netconn *l = netconn_new(NETCONN_KIND_TCP);
    ck_assert_int_eq(netconn_bind(l, nullptr, port), ERR_OK);
    BlockedCall waiter([l] {
        pbuf *q = nullptr;
        const err_t err = netconn_recv_tcp_pbuf(l, &q);
        ck_assert_ptr_null(q);
        return err;
    });
    ck_assert_int_eq(netconn_listen(l), ERR_OK);
    ck_assert_int_eq(waiter.join(), ERR_CLOSED);
    pbuf *q = nullptr;
    ck_assert_int_eq(netconn_recv_tcp_pbuf(l, &q), ERR_NOTCONN);
    netconn *c = connected_client(stack, port);
    netconn *s = nullptr;
    netconn_set_recvtimeout(l, 5000);
    ck_assert_int_eq(netconn_accept(l, &s), ERR_OK);
    for (netconn *x : {s, c, l})
        ck_assert_int_eq(netconn_delete(x), ERR_OK);
    stack.expect_no_connection_records();
}
END_TEST

// A receive that keeps polling while another thread shuts the receive side
// (both mailboxes freed) looks at the mailbox only inside its counted
// section: the thread sanitizer sees no race, and the poller ends with
// ERR_CLOSED or ERR_NOTCONN.
START_TEST(shutdown_under_a_polling_receiver) {
    Stack stack;
    for (int round = 0; round < 10; round++) {
        Pair p = connect_pair(stack, static_cast<uint16_t>(kPort + 30 + round));
        std::atomic<bool> polling{false};
        std::atomic<err_t> end{ERR_VAL};
        std::thread poller([&] {
            err_t err = ERR_BLOCK;
            while (err == ERR_BLOCK) {
                pbuf *q = nullptr;
                err = netconn_recv_tcp_pbuf_flags(p.server, &q, NC_APIF_NOWAIT);
                polling = true;
            }
            end = err;
        });
        ck_assert(eventually([&] { return polling.load(); }));
        ck_assert_int_eq(netconn_shutdown(p.server, 1, 0), ERR_OK);
        poller.join();
        ck_assert_msg(end.load() == ERR_CLOSED || end.load() == ERR_NOTCONN, "round %d: %d", round,
                      static_cast<int>(end.load()));
        delete_all(p, stack);
    }
}
END_TEST

// A full accept mailbox (99 connections nobody accepted) refuses the next
// established connection, which TCP then resets. The clients are plain
// control blocks.
std::atomic<int> client_errors{0};
void on_client_error(void *, err_t err) {
    if (err == ERR_RESET) client_errors++;
}
err_t on_client_connected(void *, tcp_pcb *, err_t) {
    return ERR_OK;
}

START_TEST(full_accept_mailbox_refuses) {
    Stack stack;
    netconn *l = listener(0xff);
    constexpr int kClients = 100;
    struct Ctx {
        ip_addr_t to;
    } ctx{stack.wire.addr()};
    tcpip_callback_wait(
        [](void *arg) {
            auto *c = static_cast<Ctx *>(arg);
            for (int i = 0; i < kClients; i++) {
                tcp_pcb *pcb = tcp_new();
                tcp_err(pcb, on_client_error);
                ck_assert_int_eq(tcp_connect(pcb, &c->to, kPort, on_client_connected), ERR_OK);
            }
        },
        &ctx);
    ck_assert(eventually([] { return client_errors.load() == 1; }));
    ck_assert_uint_eq(netconns_in_use(), 1 + 99);
    netconn *s = nullptr;
    ck_assert_int_eq(netconn_accept(l, &s), ERR_OK);
    ck_assert_int_eq(netconn_delete(s), ERR_OK); // closed, not reset
    ck_assert_int_eq(netconn_delete(l), ERR_OK); // aborts the other 98
    ck_assert(eventually([] { return client_errors.load() == kClients - 1; }));
    stack.expect_no_connection_records();
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("netconn_tcp_lib");
    TCase *tc = tcase_create("tcp");
    tcase_set_timeout(tc, 60);
    tcase_add_test(tc, bulk_10mb_byte_exact);
    tcase_add_test(tc, timeouts_and_non_blocking_calls);
    tcase_add_test(tc, peer_close_wakes_a_waiting_reader);
    tcase_add_test(tc, reset_ends_a_blocked_write);
    tcase_add_test(tc, eight_clients_one_server);
    tcase_add_test(tc, delete_listener_with_unaccepted);
    tcase_add_test(tc, close_wakes_a_blocked_receiver);
    tcase_add_test(tc, listen_wakes_a_blocked_receiver);
    tcase_add_test(tc, shutdown_under_a_polling_receiver);
    tcase_add_test(tc, full_accept_mailbox_refuses);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
