// Layered TCP over plain TCP in the library configuration: creation and
// factories, the fallbacks of a missing connection, listening and
// accepting through the wrapper, TCP errors freeing the record, and the
// two repairs: a connection without a receive function keeps its window
// open and follows the peer's FIN, and shutting both halves is a close.
#include <vector>

#include "oryn/altcp.h"
#include "oryn/altcp_tcp.h"
#include "oryn/init.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/stats.h"
#include "oryn/tcp.h"
#include "tcp/tcp_helpers.hpp"
#include "tcp_fixture.hpp"
#include "test_registry.h"

namespace {

using namespace tcptest;
using namespace tcptest::fixture;

// Runs before each case, with remove_interface as its counterpart; the stack is initialised before
// the interface is added to it.
void setup() {
    oryn_init();
    add_interface();
}

// Layered records now taken from their pool. The cases end by comparing this with 0, which shows
// that each record was given back.
int altcp_used() {
    return pool_used(MEMP_ALTCP_PCB);
}

// Valid only for a record over plain TCP, whose impl_state is the TCP block. It gives null once
// the record is detached, so cases that look at the block afterwards fetch the pointer beforehand.
tcp_pcb *block(altcp_pcb *conn) {
    return static_cast<tcp_pcb *>(conn->impl_state);
}

// What the application saw through the layered callbacks.
struct AltEvents {
    altcp_pcb *accepted = nullptr;
    int errs = 0;
    err_t last_err = ERR_OK;
    // Sampled inside the error callback, because the record is freed by the time the feed returns
    // and can't be read then.
    bool impl_cleared_at_err = false;
    // Set by the case before it provokes an error; left null, impl_cleared_at_err stays false.
    altcp_pcb *conn = nullptr;
    Bytes received;
    int fins = 0;
};

err_t alt_accept(void *arg, altcp_pcb *conn, err_t) {
    auto *ev = static_cast<AltEvents *>(arg);
    ev->accepted = conn;
    return ERR_OK;
}

// The error callback is given no connection, so the record is reached through ev->conn.
void alt_err(void *arg, err_t err) {
    auto *ev = static_cast<AltEvents *>(arg);
    ev->errs++;
    ev->last_err = err;
    ev->impl_cleared_at_err = ev->conn != nullptr && ev->conn->impl_state == nullptr;
}

// A null pbuf stands for the peer's FIN. Returning ERR_OK for data takes over the pbuf, so it is
// freed here, after the copy and after tot_len was last read.
err_t alt_recv(void *arg, altcp_pcb *conn, pbuf *p, err_t) {
    auto *ev = static_cast<AltEvents *>(arg);
    if (p == nullptr) {
        ev->fins++;
        return ERR_OK;
    }
    // Appends the whole chain: 300 bytes into an empty vector give at = 0 and size 300, and 200
    // more would be copied to offset 300.
    const std::size_t at = ev->received.size();
    ev->received.resize(at + p->tot_len);
    pbuf_copy_partial(p, ev->received.data() + at, p->tot_len, 0);
    // Credits the bytes back to the receive window; without this it would shrink with each
    // segment.
    altcp_recved(conn, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
}

// An established plain-TCP connection under a layered record.
altcp_pcb *established() {
    tcp_pcb *t = pcb_in_state(ESTABLISHED);
    altcp_pcb *conn = altcp_tcp_wrap(t);
    ck_assert_ptr_nonnull(conn);
    return conn;
}

START_TEST(new_gives_plain_tcp_and_factories_choose) {
    altcp_pcb *conn = altcp_new(nullptr);
    ck_assert_ptr_nonnull(conn);
    ck_assert_ptr_eq(conn->ops, &altcp_tcp_functions);
    ck_assert_ptr_null(conn->inner_conn);
    // The block's callback argument is the record itself, which is how a TCP callback finds its
    // layered connection.
    ck_assert_ptr_eq(block(conn)->cb_arg, conn);
    ck_assert_int_eq(IP_GET_TYPE(&block(conn)->local_ip), IPADDR_KIND_V4);
    ck_assert_int_eq(altcp_close(conn), ERR_OK);

    altcp_pcb *dual = altcp_new_ip_type(nullptr, IPADDR_KIND_ANY);
    ck_assert_ptr_nonnull(dual);
    ck_assert_int_eq(IP_GET_TYPE(&block(dual)->local_ip), IPADDR_KIND_ANY);
    ck_assert_int_eq(altcp_close(dual), ERR_OK);

    // An allocator without a function yields no connection, unlike the null allocator above, which
    // falls back to plain TCP.
    altcp_allocator_t none{nullptr, nullptr};
    ck_assert_ptr_null(altcp_new(&none));
    altcp_allocator_t plain{altcp_tcp_alloc, nullptr};
    altcp_pcb *via = altcp_new(&plain);
    ck_assert_ptr_nonnull(via);
    ck_assert_int_eq(altcp_close(via), ERR_OK);
    // All three closes must have released both the record and the block below it.
    ck_assert_int_eq(altcp_used(), 0);
    ck_assert_int_eq(pool_used(MEMP_TCP_PCB), 0);
}
END_TEST

START_TEST(missing_connection_or_operation_gives_the_fallback) {
    // A table with no slots filled behaves as a NULL connection does.
    static const altcp_ops empty{};
    altcp_pcb bare{};
    bare.ops = &empty;
    // The same checks run twice, on a null pointer and on a record with an empty table; the cast
    // gives both list entries one type.
    for (altcp_pcb *conn : {static_cast<altcp_pcb *>(nullptr), &bare}) {
        ip_addr_t a;
        // The 7 is a marker: the failed address query below must leave the caller's port
        // untouched.
        std::uint16_t port = 7;
        ck_assert_int_eq(altcp_bind(conn, IP4_ADDR_ANY, 80), ERR_VAL);
        ck_assert_int_eq(altcp_connect(conn, IP4_ADDR_ANY, 80, nullptr), ERR_VAL);
        ck_assert_ptr_null(altcp_listen_with_backlog_and_err(conn, 1, nullptr));
        ck_assert_int_eq(altcp_close(conn), ERR_VAL);
        ck_assert_int_eq(altcp_shutdown(conn, 1, 1), ERR_VAL);
        ck_assert_int_eq(altcp_write(conn, "x", 1, 0), ERR_VAL);
        ck_assert_int_eq(altcp_output(conn), ERR_VAL);
        ck_assert_uint_eq(altcp_mss(conn), 0);
        ck_assert_uint_eq(altcp_sndbuf(conn), 0);
        ck_assert_uint_eq(altcp_sndqueuelen(conn), 0);
        ck_assert_int_eq(altcp_nagle_disabled(conn), 0);
        ck_assert_int_eq(altcp_get_tcp_addrinfo(conn, 1, &a, &port), ERR_VAL);
        ck_assert_uint_eq(port, 7);
        ck_assert_ptr_null(altcp_get_ip(conn, 1));
        ck_assert_uint_eq(altcp_get_port(conn, 0), 0);
        ck_assert_int_eq(altcp_dbg_get_tcp_state(conn), CLOSED);
        // These calls return nothing to check; the case passes if they come back without following
        // a null pointer.
        altcp_recved(conn, 10);
        altcp_abort(conn);
        altcp_nagle_disable(conn);
        altcp_nagle_enable(conn);
        altcp_setprio(conn, 1);
        altcp_poll(conn, nullptr, 4);
        altcp_arg(conn, nullptr);
    }
    // Layers without an inner connection fall back the same way.
    ck_assert_int_eq(altcp_default_write(&bare, "x", 1, 0), ERR_VAL);
    ck_assert_int_eq(altcp_default_shutdown(&bare, 1, 0), ERR_VAL);
    ck_assert_uint_eq(altcp_default_mss(&bare), 0);
}
END_TEST

START_TEST(plain_tcp_reports_the_block) {
    altcp_pcb *conn = established();
    tcp_pcb *t = block(conn);
    // The 16-bit result must saturate at 65535; plain truncation would give 100000 - 65536 =
    // 34464.
    t->snd_buf = 100000; // more than 16 bits say
    ck_assert_uint_eq(altcp_sndbuf(conn), 65535);
    ck_assert_uint_eq(altcp_mss(conn), t->mss);
    ck_assert_uint_eq(altcp_get_port(conn, 1), kLocalPort);
    ck_assert_uint_eq(altcp_get_port(conn, 0), kRemotePort);
    ck_assert(ip_addr_cmp(altcp_get_ip(conn, 0), &t->remote_ip));
    ck_assert_int_eq(altcp_dbg_get_tcp_state(conn), ESTABLISHED);
    altcp_nagle_disable(conn);
    ck_assert_int_eq(altcp_nagle_disabled(conn), 1);
    altcp_nagle_enable(conn);
    ck_assert_int_eq(altcp_nagle_disabled(conn), 0);
    // A write goes out on the block.
    ck_assert_int_eq(altcp_write(conn, "hello", 5, TCP_WRITE_COPY), ERR_OK);
    ck_assert_int_eq(altcp_output(conn), ERR_OK);
    ck_assert(!sent().empty());
    // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
    ck_assert(sent().back().payload == (Bytes{'h', 'e', 'l', 'l', 'o'}));
    altcp_abort(conn); // the error callback frees the record
    ck_assert_int_eq(altcp_used(), 0);
}
END_TEST

START_TEST(listener_accepts_through_the_wrapper) {
    altcp_pcb *conn = altcp_new(nullptr);
    ck_assert_int_eq(altcp_bind(conn, IP4_ADDR_ANY, kLocalPort), ERR_OK);
    err_t err = ERR_VAL;
    altcp_pcb *listener = altcp_listen_with_backlog_and_err(conn, 2, &err);
    // Listening keeps the same record, so conn and listener name one object and a single close at
    // the end covers both.
    ck_assert_ptr_eq(listener, conn);
    ck_assert_int_eq(err, ERR_OK);
    AltEvents ev;
    altcp_arg(listener, &ev);
    altcp_accept(listener, alt_accept);

    // The SYN uses up sequence number 5000, so the handshake's ACK carries 5001. That ACK holds no
    // data, so the 300 bytes further down start at 5001 too.
    feed(&nif, to_listener(5000, 0, TCP_SYN));
    ck_assert(!sent().empty() && sent().back().has(TCP_SYN | TCP_ACK));
    const std::uint32_t iss = sent().back().seqno;
    feed(&nif, to_listener(5001, iss + 1, TCP_ACK));
    ck_assert_ptr_nonnull(ev.accepted);
    ck_assert_ptr_ne(ev.accepted, listener);
    tcp_pcb *t = block(ev.accepted);
    // The accepted connection has a record of its own, already hooked to its block before the
    // application sets any callback.
    ck_assert_ptr_eq(t->cb_arg, ev.accepted);
    ck_assert(t->recv_fn != nullptr);
    ck_assert(t->err_fn != nullptr);
    ck_assert_int_eq(altcp_dbg_get_tcp_state(ev.accepted), ESTABLISHED);

    // Data reaches the accepted connection's own receive function.
    altcp_arg(ev.accepted, &ev);
    altcp_recv(ev.accepted, alt_recv);
    Seg data = to_listener(5001, iss + 1, TCP_ACK | TCP_PSH);
    data.data = pattern(300);
    feed(&nif, data);
    ck_assert(ev.received == pattern(300));

    ck_assert_int_eq(altcp_close(ev.accepted), ERR_OK);
    ck_assert_int_eq(altcp_close(listener), ERR_OK);
    ck_assert_int_eq(altcp_used(), 0);
}
END_TEST

START_TEST(tcp_error_reports_and_frees_the_record) {
    altcp_pcb *conn = established();
    AltEvents ev;
    ev.conn = conn;
    altcp_arg(conn, &ev);
    altcp_err(conn, alt_err);
    const tcp_pcb *t = block(conn);
    // 5000 is the next number expected from the peer, so the reset falls at the start of the
    // window.
    feed(&nif, seg_to(t, 5000, TCP_RST | TCP_ACK));
    ck_assert_int_eq(ev.errs, 1);
    ck_assert_int_eq(ev.last_err, ERR_RESET);
    ck_assert(ev.impl_cleared_at_err);
    // The record went with the error, so conn now dangles and no altcp_close follows.
    ck_assert_int_eq(altcp_used(), 0);
}
END_TEST

// Without a receive function the data is taken and acknowledged, so the
// window never closes; the peer's FIN closes the block as tcp_recv_null
// would, and the record waits for the application's close.
START_TEST(no_receive_function_keeps_the_window_and_follows_fin) {
    altcp_pcb *conn = established();
    tcp_pcb *t = block(conn);
    // Taken before any data: eight segments of 1000 bytes move the sequence from 5000 to 13000,
    // and the window must end where it began.
    const tcpwnd_size_t wnd = t->rcv_wnd;
    std::uint32_t seq = 5000;
    for (int i = 0; i < 8; i++) {
        feed(&nif, seg_to(t, seq, TCP_ACK | TCP_PSH, pattern(1000)));
        seq += 1000;
    }
    ck_assert_uint_eq(t->rcv_nxt, seq);
    ck_assert_uint_eq(t->rcv_wnd, wnd);
    ck_assert_int_eq(pool_used(MEMP_PBUF_POOL), 0);
    // Drops the ACKs recorded so far, so that the last segment seen below is the answer to the
    // FIN.
    sent().clear();
    feed(&nif, seg_to(t, seq, TCP_ACK | TCP_FIN));
    // The two are now apart: the block lives on in LAST_ACK until its own FIN is acknowledged, so
    // t can still be read, while its cleared argument keeps later TCP events from reaching the
    // record.
    ck_assert_ptr_null(conn->impl_state);
    ck_assert_int_eq(t->state, LAST_ACK);
    ck_assert_ptr_null(t->cb_arg);
    ck_assert(!sent().empty() && sent().back().has(TCP_FIN));
    ck_assert_int_eq(altcp_dbg_get_tcp_state(conn), CLOSED);
    ck_assert_int_eq(altcp_write(conn, "x", 1, 0), ERR_VAL);
    // With no block left, close still succeeds and gives back the record, whereas the write above
    // is refused.
    ck_assert_int_eq(altcp_close(conn), ERR_OK);
    ck_assert_int_eq(altcp_used(), 0);
}
END_TEST

// Both halves shut is a full close, after which TCP may free the block
// without a callback: the record goes with it instead of keeping a stale
// pointer. One half leaves the connection the application's.
START_TEST(shutdown_of_both_halves_is_a_close) {
    altcp_pcb *conn = established();
    tcp_pcb *t = block(conn);
    // Shuts only the sending half: our FIN goes out first, hence FIN_WAIT_1, and record and block
    // stay joined.
    ck_assert_int_eq(altcp_shutdown(conn, 0, 1), ERR_OK);
    ck_assert_ptr_eq(conn->impl_state, t);
    ck_assert_int_eq(t->state, FIN_WAIT_1);
    ck_assert_int_eq(altcp_used(), 1);
    ck_assert_int_eq(altcp_shutdown(conn, 1, 1), ERR_OK);
    ck_assert_int_eq(altcp_used(), 0);
    // The record is gone, so conn must not be used here; the checks go through t, whose callbacks
    // no longer lead to freed memory.
    ck_assert_ptr_null(t->cb_arg);
    ck_assert(t->recv_fn == nullptr);
    ck_assert(t->err_fn == nullptr);

    // The same close in one step, straight from ESTABLISHED with neither half shut before.
    altcp_pcb *other = established();
    ck_assert_int_eq(altcp_shutdown(other, 1, 1), ERR_OK);
    ck_assert_int_eq(altcp_used(), 0);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("altcp_lib");
    TCase *tc = tcase_create("plain_tcp");
    // A checked fixture runs around every test, so blocks a case leaves behind, such as one in
    // LAST_ACK, are removed by the teardown.
    tcase_add_checked_fixture(tc, setup, remove_interface);
    tcase_add_test(tc, new_gives_plain_tcp_and_factories_choose);
    tcase_add_test(tc, missing_connection_or_operation_gives_the_fallback);
    tcase_add_test(tc, plain_tcp_reports_the_block);
    tcase_add_test(tc, listener_accepts_through_the_wrapper);
    tcase_add_test(tc, tcp_error_reports_and_frees_the_record);
    tcase_add_test(tc, no_receive_function_keeps_the_window_and_follows_fin);
    tcase_add_test(tc, shutdown_of_both_halves_is_a_close);
    suite_add_tcase(s, tc);
    return s;
}

// Constructed during static initialisation, so the suite is registered before main runs the
// registered suites.
SuiteRegistrar reg(make_suite);

} // namespace
