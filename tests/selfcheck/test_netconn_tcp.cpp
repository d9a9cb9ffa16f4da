// TCP netconns on one thread over the loopback interface: the handler paths
// that need no second thread (non-blocking connect and write, accept, the end
// of the stream, addresses, listening) and, through a waiting callback that
// plays the other side, the ones that wait: a blocking write larger than
// the send buffer, a reset while it waits, and a delete refused meanwhile.
#include <cstring>
#include <vector>

#include "oryn/api.h"
#include "oryn/memp.h"
#include "oryn/netbuf.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/tcp.h"
#include "oryn/tcpip.h"
#include "oryn_check.h"
#include "test_registry.h"

namespace {

const ip_addr_t kLoop = IPADDR4_INIT_BYTES(127, 0, 0, 1);
constexpr uint16_t kPort = 7001;

// Runs what the loopback interface queued, then the TCP timers once, so
// delayed ACKs leave too; until nothing moves.
void settle() {
    for (int i = 0; i < 4; i++) {
        while (tcpip_poll_message()) {
        }
        tcp_tmr();
    }
    while (tcpip_poll_message()) {
    }
}

std::vector<netconn_evt> events;
void record(netconn *, netconn_evt evt, uint16_t) {
    events.push_back(evt);
}

struct Conn {
    netconn *listen = nullptr;
    netconn *client = nullptr;
    netconn *server = nullptr;
};

netconn *listening(uint8_t backlog = 0xff) {
    netconn *l = netconn_new(NETCONN_KIND_TCP);
    ck_assert_ptr_nonnull(l);
    ck_assert_int_eq(netconn_bind(l, &kLoop, kPort), ERR_OK);
    ck_assert_int_eq(netconn_listen_with_backlog(l, backlog), ERR_OK);
    netconn_set_nonblocking(l, 1);
    return l;
}

Conn connected() {
    Conn c;
    c.listen = listening();
    c.client = netconn_new_with_callback(NETCONN_KIND_TCP, record);
    netconn_set_nonblocking(c.client, 1);
    ck_assert_int_eq(netconn_connect(c.client, &kLoop, kPort), ERR_PROGRESS);
    // Still in progress: the SYN waits in the loopback queue.
    ck_assert_int_eq(netconn_connect(c.client, &kLoop, kPort), ERR_CONNECTING);
    settle();
    ck_assert_int_eq(c.client->state, NETCONN_IDLE);
    ck_assert_int_eq(events.back(), EV_SEND_PLUS);
    ck_assert_int_eq(netconn_accept(c.listen, &c.server), ERR_OK);
    ck_assert_ptr_nonnull(c.server);
    return c;
}

void close_all(Conn &c) {
    for (netconn *n : {c.client, c.server, c.listen})
        if (n != nullptr) ck_assert_int_eq(netconn_delete(n), ERR_OK);
    settle();
    // The connections linger in TIME_WAIT; nothing of the API is left.
    ck_assert_uint_eq(oryn_stats.memp[MEMP_NETCONN]->used, 0);
    ck_assert_uint_eq(oryn_stats.memp[MEMP_NETBUF]->used, 0);
    while (tcp_tw_pcbs != nullptr)
        tcp_abort(tcp_tw_pcbs);
    verify_all_released(default_leak_skip_mask());
}

// Reads what is queued without waiting; the bytes.
std::vector<uint8_t> read_queued(netconn *conn) {
    std::vector<uint8_t> got;
    for (;;) {
        pbuf *p = nullptr;
        if (netconn_recv_tcp_pbuf_flags(conn, &p, NC_APIF_NOWAIT) != ERR_OK) return got;
        const size_t at = got.size();
        got.resize(at + p->tot_len);
        pbuf_copy_partial(p, got.data() + at, p->tot_len, 0);
        pbuf_free(p);
    }
}

START_TEST(connect_write_read_close) {
    Conn c = connected();
    ck_assert_int_eq(netconn_connect(c.client, &kLoop, kPort), ERR_CONNECTED);
    ip_addr_t addr;
    uint16_t port = 0;
    ck_assert_int_eq(netconn_peer(c.client, &addr, &port), ERR_OK);
    ck_assert_uint_eq(port, kPort);
    ck_assert(ip_addr_cmp(&addr, &kLoop));
    ck_assert_int_eq(netconn_addr(c.listen, &addr, &port), ERR_OK);
    ck_assert_uint_eq(port, kPort);
    ck_assert_int_eq(netconn_peer(c.listen, &addr, &port), ERR_NOTCONN);

    // Non-blocking writes say how much they queued; a blocking write of
    // nothing never enters the core.
    size_t written = 0;
    ck_assert_int_eq(netconn_write(c.client, "hello", 5, NC_APIF_COPY), ERR_VAL);
    ck_assert_int_eq(netconn_write_partly(c.client, "hello", 5, NC_APIF_COPY, &written), ERR_OK);
    ck_assert_uint_eq(written, 5);
    netconn_set_nonblocking(c.server, 0);
    ck_assert_int_eq(netconn_write(c.server, nullptr, 0, 0), ERR_OK);
    settle();
    // netconn_recv wraps TCP data in a netbuf with no address.
    netbuf *buf = nullptr;
    ck_assert_int_eq(netconn_recv(c.server, &buf), ERR_OK);
    ck_assert_uint_eq(netbuf_len(buf), 5);
    ck_assert_uint_eq(netbuf_fromport(buf), 0);
    ck_assert(IP_IS_V4_VAL(buf->addr) && ip_addr_isany(&buf->addr));
    netbuf_delete(buf);

    // The end of the stream: once as ERR_BLOCK with NC_APIF_NOFIN, then
    // ERR_CLOSED; afterwards the receive side is gone.
    ck_assert_int_eq(netconn_close(c.client), ERR_OK);
    ck_assert_ptr_null(c.client->pcb.tcp);
    settle();
    pbuf *p = nullptr;
    ck_assert_int_eq(netconn_recv_tcp_pbuf_flags(c.server, &p, NC_APIF_NOFIN), ERR_BLOCK);
    ck_assert_int_eq(netconn_recv_tcp_pbuf_flags(c.server, &p, NC_APIF_NOFIN), ERR_CLOSED);
    ck_assert_int_eq(netconn_recv_tcp_pbuf(c.server, &p), ERR_NOTCONN);
    // The client's netconn has no control block any more.
    ck_assert_int_eq(netconn_write_partly(c.client, "x", 1, 0, &written), ERR_NOTCONN);
    ck_assert_int_eq(netconn_close(c.client), ERR_NOTCONN);
    close_all(c);
}
END_TEST

START_TEST(full_send_buffer_blocks_non_blocking_write) {
    Conn c = connected();
    std::vector<uint8_t> big(TCP_SND_BUF + 1000, 0x33);
    size_t written = 0;
    ck_assert_int_eq(netconn_write_partly(c.client, big.data(), big.size(), NC_APIF_COPY, &written),
                     ERR_OK);
    ck_assert_uint_lt(written, big.size());
    ck_assert_uint_gt(written, 0);
    ck_assert_int_eq(events.back(), EV_SEND_MINUS);
    ck_assert(c.client->conn_flags & NCF_WAIT_SNDSPACE);
    // Nothing fits now: nothing written is ERR_BLOCK.
    size_t more = 0;
    ck_assert_int_eq(netconn_write_partly(c.client, big.data(), 10, NC_APIF_COPY, &more),
                     ERR_BLOCK);
    // The server reads, the data is acknowledged: writable again.
    events.clear();
    std::vector<uint8_t> got;
    for (int i = 0; i < 10 && got.size() < written; i++) {
        settle();
        const auto part = read_queued(c.server);
        got.insert(got.end(), part.begin(), part.end());
    }
    settle();
    ck_assert_uint_eq(got.size(), written);
    ck_assert(!(c.client->conn_flags & NCF_WAIT_SNDSPACE));
    ck_assert_int_eq(events.back(), EV_SEND_PLUS);
    close_all(c);
}
END_TEST

// Manual window updates: the window stays shut until netconn_tcp_recvd.
START_TEST(manual_window_update) {
    Conn c = connected();
    size_t written = 0;
    std::vector<uint8_t> data(1000, 1);
    ck_assert_int_eq(netconn_write_partly(c.client, data.data(), 1000, 0, &written), ERR_OK);
    settle();
    const tcpwnd_size_t full = c.server->pcb.tcp->rcv_wnd + 1000;
    size_t got = 0;
    while (got < 1000) {
        pbuf *p = nullptr;
        ck_assert_int_eq(
            netconn_recv_tcp_pbuf_flags(c.server, &p, NC_APIF_MANUAL_RCVD | NC_APIF_NOWAIT),
            ERR_OK);
        got += p->tot_len;
        pbuf_free(p);
    }
    ck_assert_uint_eq(c.server->pcb.tcp->rcv_wnd, full - 1000);
    ck_assert_int_eq(netconn_tcp_recvd(c.server, got), ERR_OK);
    ck_assert_uint_eq(c.server->pcb.tcp->rcv_wnd, full);
    close_all(c);
}
END_TEST

START_TEST(listen_rules) {
    netconn *l = listening();
    ck_assert_int_eq(netconn_listen_with_backlog(l, 0), ERR_OK); // again: the backlog becomes 1
    ck_assert_uint_eq(reinterpret_cast<tcp_listen_pcb *>(l->pcb.tcp)->backlog, 1);
    ck_assert(!sys_mbox_valid(&l->recvmbox));
    pbuf *p = nullptr;
    ck_assert_int_eq(netconn_recv_tcp_pbuf(l, &p), ERR_NOTCONN);
    ck_assert_int_eq(netconn_shutdown(l, 1, 0), ERR_NOTCONN); // only a full close
    Conn c;
    c.listen = l;
    c.client = netconn_new(NETCONN_KIND_TCP);
    netconn_set_nonblocking(c.client, 1);
    ck_assert_int_eq(netconn_connect(c.client, &kLoop, kPort), ERR_PROGRESS);
    settle();
    ck_assert_int_eq(netconn_listen(c.client), ERR_VAL); // connected already
    // Deleting the listener aborts the connection nobody accepted.
    ck_assert_uint_eq(oryn_stats.memp[MEMP_NETCONN]->used, 3);
    ck_assert_int_eq(netconn_delete(l), ERR_OK);
    c.listen = nullptr;
    ck_assert_uint_eq(oryn_stats.memp[MEMP_NETCONN]->used, 1);
    settle();
    ck_assert_int_eq(netconn_recv_tcp_pbuf(c.client, &p), ERR_RESET);
    close_all(c);
}
END_TEST

// ---- waits, played by a waiting callback ------------------------------------------

Conn *waiting_pair;
std::vector<uint8_t> received;
int waits;
enum class Play { read, reset, refuse_delete } play;

// Called when the thread would block on its semaphore: run the core, let
// the server read (or reset), and tell whether the wait is over.
int play_other_side(sys_sem_t *sem, sys_mbox_t *) {
    waits++;
    Conn &c = *waiting_pair;
    if (play == Play::reset && c.server != nullptr) {
        // Unread data: closing the server resets the connection.
        ck_assert_int_eq(netconn_delete(c.server), ERR_OK);
        c.server = nullptr;
    }
    if (play == Play::refuse_delete && waits == 1) {
        ck_assert_int_eq(netconn_delete(c.client), ERR_PROGRESS);
        ck_assert_int_eq(netconn_close(c.client), ERR_PROGRESS);
    }
    settle();
    if (c.server != nullptr) {
        const auto part = read_queued(c.server);
        received.insert(received.end(), part.begin(), part.end());
        settle();
    }
    return sem != nullptr && *sem > 1 ? 1 : 0;
}

START_TEST(blocking_write_waits_for_send_space) {
    Conn c = connected();
    waiting_pair = &c;
    play = _i == 0 ? Play::read : Play::refuse_delete;
    sys_arch_set_waiter(play_other_side);
    netconn_set_nonblocking(c.client, 0);
    // More than three pieces of 65535 bytes, in two vectors.
    std::vector<uint8_t> data(3 * 65535 + 5000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    netconn_vec vec[2] = {{data.data(), 70000}, {data.data() + 70000, data.size() - 70000}};
    size_t written = 0;
    ck_assert_int_eq(netconn_write_vectors_partly(c.client, vec, 2, 0, &written), ERR_OK);
    ck_assert_uint_eq(written, data.size());
    ck_assert_int_gt(waits, 1);
    for (int i = 0; i < 20 && received.size() < data.size(); i++)
        play_other_side(nullptr, nullptr);
    ck_assert(received == data);
    sys_arch_set_waiter(nullptr);
    close_all(c);
}
END_TEST

START_TEST(reset_ends_a_waiting_write) {
    Conn c = connected();
    waiting_pair = &c;
    play = Play::reset;
    sys_arch_set_waiter(play_other_side);
    netconn_set_nonblocking(c.client, 0);
    std::vector<uint8_t> data(4 * TCP_SND_BUF, 9);
    ck_assert_int_eq(netconn_write(c.client, data.data(), data.size(), 0), ERR_RESET);
    ck_assert_int_eq(c.client->state, NETCONN_IDLE);
    ck_assert(c.client->conn_flags & NCF_MBOX_DEAD);
    ck_assert_ptr_null(c.client->pcb.tcp);
    sys_arch_set_waiter(nullptr);
    close_all(c);
}
END_TEST

// A blocking connect waits for the handshake; to a closed port it ends with
// the reset.
int run_core_until_signalled(sys_sem_t *sem, sys_mbox_t *) {
    settle();
    return sem != nullptr && *sem > 1 ? 1 : 0;
}

START_TEST(blocking_connect) {
    sys_arch_set_waiter(run_core_until_signalled);
    Conn c;
    c.listen = listening();
    c.client = netconn_new(NETCONN_KIND_TCP);
    ck_assert_int_eq(netconn_connect(c.client, &kLoop, kPort), ERR_OK);
    ck_assert_int_eq(c.client->state, NETCONN_IDLE);
    ck_assert_ptr_null(c.client->current_msg);
    ck_assert_int_eq(netconn_accept(c.listen, &c.server), ERR_OK);
    netconn *refused = netconn_new(NETCONN_KIND_TCP);
    ck_assert_int_eq(netconn_connect(refused, &kLoop, kPort + 1), ERR_RESET);
    ck_assert_ptr_null(refused->pcb.tcp);
    ck_assert_int_eq(netconn_delete(refused), ERR_OK);
    sys_arch_set_waiter(nullptr);
    close_all(c);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("netconn_tcp");
    TCase *tc = tcase_create("netconn_tcp");
    tcase_add_test(tc, connect_write_read_close);
    tcase_add_test(tc, full_send_buffer_blocks_non_blocking_write);
    tcase_add_test(tc, manual_window_update);
    tcase_add_test(tc, listen_rules);
    tcase_add_loop_test(tc, blocking_write_waits_for_send_space, 0, 2);
    tcase_add_test(tc, reset_ends_a_waiting_write);
    tcase_add_test(tc, blocking_connect);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
