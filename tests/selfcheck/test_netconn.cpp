// Datagram buffers and the connection API on one thread: the netbuf cursor
// and chaining, UDP netconns over the loopback interface (the receive
// mailbox, the receive limit, the events, addresses), argument checks and
// pool exhaustion. Every case ends with no pool element or heap block left.
#include <cstring>
#include <initializer_list>
#include <vector>

#include "oryn/api.h"
#include "oryn/memp.h"
#include "oryn/netbuf.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/tcpip.h"
#include "oryn/udp.h"
#include "oryn_check.h"
#include "test_registry.h"

namespace {

const ip_addr_t kLoop = IPADDR4_INIT_BYTES(127, 0, 0, 1);

void drain_core() {
    while (tcpip_poll_message()) {
    }
}

void expect_nothing_left() {
    drain_core();
    verify_all_released(default_leak_skip_mask());
}

// Deletes each netconn in turn, then checks that nothing is left behind.
void delete_all(std::initializer_list<netconn *> conns) {
    for (netconn *c : conns)
        ck_assert_int_eq(netconn_delete(c), ERR_OK);
    expect_nothing_left();
}

// A chain of pool-free heap pbufs with the given lengths, filled 0, 1, ...
pbuf *chain_of(std::initializer_list<uint16_t> lens) {
    pbuf *head = nullptr;
    uint8_t next = 0;
    for (uint16_t len : lens) {
        pbuf *q = pbuf_alloc(PBUF_LAYER_RAW, len, PBUF_HEAP);
        for (uint16_t i = 0; i < len; i++)
            static_cast<uint8_t *>(q->payload)[i] = next++;
        if (head == nullptr) {
            head = q;
        } else {
            pbuf_cat(head, q);
        }
    }
    return head;
}

// ---- netbuf --------------------------------------------------------------------

START_TEST(netbuf_cursor_walks_the_chain) {
    netbuf *buf = netbuf_new();
    ck_assert_ptr_nonnull(buf);
    ck_assert_uint_eq(buf->port, 0);
    ck_assert(IP_IS_V4_VAL(buf->addr) && ip_addr_isany(&buf->addr));
    void *data = nullptr;
    uint16_t len = 0;
    ck_assert_int_eq(netbuf_data(buf, &data, &len), ERR_BUFFER); // empty

    buf->p = buf->ptr = chain_of({10});
    ck_assert_int_eq(netbuf_next(buf), -1);
    ck_assert_int_eq(netbuf_data(buf, &data, &len), ERR_OK);
    ck_assert_uint_eq(len, 10);

    // A new chain replaces the old one: three pieces 4, 5 and 6 bytes long.
    netbuf_free(buf);
    ck_assert_ptr_null(buf->p);
    buf->p = buf->ptr = chain_of({4, 5, 6});
    ck_assert_int_eq(netbuf_next(buf), 0);
    ck_assert_int_eq(netbuf_data(buf, &data, &len), ERR_OK);
    ck_assert_uint_eq(len, 5);
    ck_assert_uint_eq(static_cast<uint8_t *>(data)[0], 4);
    ck_assert_int_eq(netbuf_next(buf), 1);
    ck_assert_int_eq(netbuf_next(buf), -1); // stays on the last one
    ck_assert_int_eq(netbuf_data(buf, &data, &len), ERR_OK);
    ck_assert_uint_eq(len, 6);
    netbuf_first(buf);
    ck_assert_int_eq(netbuf_data(buf, &data, &len), ERR_OK);
    ck_assert_uint_eq(len, 4);
    netbuf_delete(buf);
    netbuf_delete(nullptr);
    expect_nothing_left();
}
END_TEST

START_TEST(netbuf_chain_alloc_and_ref) {
    netbuf *head = netbuf_new();
    netbuf *tail = netbuf_new();
    ck_assert_ptr_nonnull(netbuf_alloc(head, 100));
    ck_assert_uint_eq(head->p->len, 100);
    // Room for the transport, IP and link headers is kept in front.
    ck_assert_int_eq(pbuf_add_header(head->p, PBUF_LAYER_TRANSPORT), 0);
    ck_assert_int_eq(pbuf_remove_header(head->p, PBUF_LAYER_TRANSPORT), 0);
    static const char text[] = "referenced, never copied";
    ck_assert_int_eq(netbuf_ref(tail, text, sizeof text), ERR_OK);
    ck_assert_ptr_eq(tail->p->payload, text);
    ck_assert_uint_eq(oryn_stats.memp[MEMP_NETBUF]->used, 2);
    netbuf_chain(head, tail); // the tail record goes back to its pool
    ck_assert_uint_eq(oryn_stats.memp[MEMP_NETBUF]->used, 1);
    ck_assert_uint_eq(netbuf_len(head), 100 + sizeof text);
    ck_assert_ptr_eq(head->ptr, head->p);
    // netbuf_alloc drops the old chain.
    ck_assert_ptr_nonnull(netbuf_alloc(head, 8));
    ck_assert_uint_eq(netbuf_len(head), 8);
    netbuf_delete(head);
    expect_nothing_left();
}
END_TEST

START_TEST(netbuf_argument_checks_return) {
    void *data = nullptr;
    uint16_t len = 0;
    netbuf buf{};
    ck_assert_ptr_null(netbuf_alloc(nullptr, 1));
    ck_assert_int_eq(netbuf_ref(nullptr, "x", 1), ERR_ARG);
    ck_assert_int_eq(netbuf_data(nullptr, &data, &len), ERR_ARG);
    ck_assert_int_eq(netbuf_data(&buf, nullptr, &len), ERR_ARG);
    ck_assert_int_eq(netbuf_data(&buf, &data, nullptr), ERR_ARG);
    ck_assert_int_eq(netbuf_next(nullptr), -1);
    netbuf_free(nullptr);
    netbuf_first(nullptr);
    netbuf_chain(nullptr, &buf);
    netbuf_chain(&buf, nullptr);
}
END_TEST

// ---- UDP netconns over the loopback interface ---------------------------------------

struct EventLog {
    std::vector<netconn_evt> evts;
    std::vector<uint16_t> lens;
};
EventLog events;
void record_event(netconn *, netconn_evt evt, uint16_t len) {
    events.evts.push_back(evt);
    events.lens.push_back(len);
}

netconn *udp_bound(uint16_t port, netconn_callback cb = nullptr) {
    netconn *c = netconn_new_with_callback(NETCONN_KIND_UDP, cb);
    ck_assert_ptr_nonnull(c);
    ck_assert_int_eq(netconn_bind(c, &kLoop, port), ERR_OK);
    return c;
}

// Sends from a netbuf record of the caller's own, so that the pool's two
// records stay free for the receiving side.
err_t send_bytes(netconn *from, uint16_t to_port, uint16_t len) {
    netbuf b{};
    void *data = netbuf_alloc(&b, len);
    std::memset(data, 0x5a, len);
    const err_t err = netconn_sendto(from, &b, &kLoop, to_port);
    netbuf_free(&b);
    drain_core(); // the loopback delivery
    return err;
}

START_TEST(udp_datagram_round_trip) {
    netconn *a = udp_bound(7001, record_event);
    netconn *b = udp_bound(7002);
    ck_assert_int_eq(send_bytes(b, 7001, 300), ERR_OK);
    ck_assert_int_eq(a->rx_queued, 300);
    ck_assert_uint_eq(events.evts.size(), 1);
    ck_assert_int_eq(events.evts[0], EV_RECV_PLUS);
    ck_assert_uint_eq(events.lens[0], 300);

    netbuf *got = nullptr;
    ck_assert_int_eq(netconn_recv(a, &got), ERR_OK);
    ck_assert(ip_addr_isany(&got->toaddr)); // not asked for
    ck_assert_uint_eq(netbuf_len(got), 300);
    ck_assert_uint_eq(netbuf_fromport(got), 7002);
    ck_assert(ip_addr_cmp(netbuf_fromaddr(got), &kLoop));
    ck_assert_uint_eq(pbuf_get_at(got->p, 299), 0x5a);
    ck_assert_int_eq(a->rx_queued, 0);
    ck_assert_int_eq(events.evts.back(), EV_RECV_MINUS);
    ck_assert_uint_eq(events.lens.back(), 300);
    netbuf_delete(got);

    // Nothing queued: a non-blocking receive says so; a timed one times out
    // (on one thread nothing can arrive meanwhile).
    ck_assert_int_eq(netconn_recv_udp_raw_netbuf_flags(a, &got, NC_APIF_NOWAIT), ERR_BLOCK);
    netconn_set_recvtimeout(a, 10);
    ck_assert_int_eq(netconn_recv(a, &got), ERR_TIMEDOUT);
    ck_assert_ptr_null(got);

    // A connected netconn sends with netconn_send to its peer.
    ck_assert_int_eq(netconn_connect(b, &kLoop, 7001), ERR_OK);
    netbuf *out = netbuf_new();
    ck_assert_int_eq(netbuf_ref(out, "hi", 2), ERR_OK);
    ck_assert_int_eq(netconn_send(b, out), ERR_OK);
    netbuf_delete(out);
    drain_core();
    ck_assert_int_eq(netconn_recv(a, &got), ERR_OK);
    ck_assert_uint_eq(netbuf_len(got), 2);
    netbuf_delete(got);

    // Asked for, the destination comes with the datagram.
    a->conn_flags |= NCF_PKTINFO;
    ck_assert_int_eq(send_bytes(b, 7001, 3), ERR_OK);
    ck_assert_int_eq(netconn_recv(a, &got), ERR_OK);
    ck_assert(ip_addr_cmp(&got->toaddr, &kLoop));
    netbuf_delete(got);

    ck_assert_int_eq(netconn_delete(a), ERR_OK);
    ck_assert_int_eq(events.evts.back(), EV_SEND_PLUS); // wakes a waiting select
    delete_all({b});
}
END_TEST

START_TEST(udp_receive_limit) {
    netconn *a = udp_bound(7001);
    netconn *b = udp_bound(7002);
    netconn_set_recvbufsize(a, 1000);
    ck_assert_int_eq(send_bytes(b, 7001, 900), ERR_OK);
    ck_assert_int_eq(send_bytes(b, 7001, 200), ERR_OK); // would make 1100: dropped
    ck_assert_int_eq(a->rx_queued, 900);
    ck_assert_int_eq(send_bytes(b, 7001, 100), ERR_OK); // exactly 1000
    ck_assert_int_eq(a->rx_queued, 1000);
    netbuf *got = nullptr;
    ck_assert_int_eq(netconn_recv(a, &got), ERR_OK);
    ck_assert_uint_eq(netbuf_len(got), 900);
    netbuf_delete(got);
    ck_assert_int_eq(netconn_recv(a, &got), ERR_OK);
    ck_assert_uint_eq(netbuf_len(got), 100);
    netbuf_delete(got);
    delete_all({a, b});
}
END_TEST

START_TEST(udp_delete_frees_what_is_queued) {
    netconn *a = udp_bound(7001);
    netconn *b = udp_bound(7002);
    // The netbuf pool holds 2: the third datagram finds none and is dropped.
    for (int i = 0; i < 3; i++)
        ck_assert_int_eq(send_bytes(b, 7001, 50), ERR_OK);
    ck_assert_int_eq(a->rx_queued, 100);
    delete_all({a, b});
}
END_TEST

START_TEST(udp_addresses_and_disconnect) {
    netconn *a = udp_bound(7001);
    ip_addr_t addr;
    uint16_t port = 0;
    ck_assert_int_eq(netconn_addr(a, &addr, &port), ERR_OK);
    ck_assert_uint_eq(port, 7001);
    ck_assert(ip_addr_cmp(&addr, &kLoop));
    ck_assert_int_eq(netconn_peer(a, &addr, &port), ERR_NOTCONN);
    ck_assert_int_eq(netconn_connect(a, &kLoop, 9), ERR_OK);
    ck_assert_int_eq(netconn_peer(a, &addr, &port), ERR_OK);
    ck_assert_uint_eq(port, 9);
    ck_assert_int_eq(netconn_disconnect(a), ERR_OK);
    ck_assert_int_eq(netconn_peer(a, &addr, &port), ERR_NOTCONN);
    ck_assert_int_eq(netconn_bind_if(a, 1), ERR_OK); // lo0
    ck_assert_int_eq(netconn_bind_if(a, 200), ERR_VAL);
    delete_all({a});
}
END_TEST

// Calls that do not fit the netconn's kind, and the group calls without a
// group module.
START_TEST(udp_refuses_what_is_not_udp) {
    netconn *a = udp_bound(7001);
    size_t written = 0;
    ck_assert_int_eq(netconn_write_partly(a, "x", 1, NC_APIF_NOWAIT, &written), ERR_VAL);
    ck_assert_int_eq(netconn_listen(a), ERR_ARG);
    ck_assert_int_eq(netconn_close(a), ERR_NOTCONN);
    ck_assert_int_eq(netconn_sendto(a, nullptr, &kLoop, 1), ERR_VAL);
    const ip_addr_t group = IPADDR4_INIT_BYTES(239, 1, 2, 3);
    ck_assert_int_eq(netconn_join_leave_group_netif(a, &group, 0, GROUP_JOIN), ERR_NETIF);
    ck_assert_int_eq(netconn_join_leave_group_netif(a, &group, 200, GROUP_JOIN), ERR_NETIF);
    // Without a group module every membership is refused.
    ck_assert_int_eq(netconn_join_leave_group_netif(a, &group, 1, GROUP_JOIN), ERR_VAL);
    ck_assert_int_eq(netconn_join_leave_group(a, &group, nullptr, GROUP_JOIN), ERR_VAL);
    delete_all({a});
}
END_TEST

// The IPv6 any address binds a dual-stack block unless the netconn is
// IPv6-only.
START_TEST(ipv6_any_bind_takes_both_families) {
    netconn *dual = netconn_new(NETCONN_KIND_UDP6);
    ck_assert_int_eq(netconn_bind(dual, IP6_ADDR_ANY, 7001), ERR_OK);
    ck_assert_uint_eq(dual->pcb.udp->local_ip.type, IPADDR_KIND_ANY);
    netconn *only = netconn_new(NETCONN_KIND_UDP6);
    netconn_set_ipv6only(only, 1);
    ck_assert_int_eq(netconn_bind(only, IP6_ADDR_ANY, 7002), ERR_OK);
    ck_assert_uint_eq(only->pcb.udp->local_ip.type, IPADDR_KIND_V6);
    // IPv4 reaches the dual-stack block, not the IPv6-only one.
    netconn *v4 = udp_bound(7003);
    ck_assert_int_eq(send_bytes(v4, 7001, 10), ERR_OK);
    ck_assert_int_eq(send_bytes(v4, 7002, 10), ERR_OK);
    ck_assert_int_eq(dual->rx_queued, 10);
    ck_assert_int_eq(only->rx_queued, 0);
    delete_all({v4, dual, only});
}
END_TEST

START_TEST(argument_checks_return) {
    netbuf *nb = nullptr;
    pbuf *p = nullptr;
    netconn *nc = nullptr;
    ip_addr_t addr;
    uint16_t port = 0;
    ck_assert_int_eq(netconn_bind(nullptr, nullptr, 1), ERR_ARG);
    ck_assert_int_eq(netconn_connect(nullptr, nullptr, 1), ERR_ARG);
    ck_assert_int_eq(netconn_getaddr(nullptr, &addr, &port, 1), ERR_ARG);
    ck_assert_int_eq(netconn_recv(nullptr, &nb), ERR_ARG);
    ck_assert_int_eq(netconn_recv_tcp_pbuf(nullptr, &p), ERR_ARG);
    ck_assert_int_eq(netconn_accept(nullptr, &nc), ERR_ARG);
    ck_assert_int_eq(netconn_close(nullptr), ERR_ARG);
    ck_assert_int_eq(netconn_write(nullptr, "x", 1, 0), ERR_ARG);
    ck_assert_int_eq(netconn_delete(nullptr), ERR_OK);
    ck_assert_int_eq(netconn_err(nullptr), ERR_OK);
    netconn *a = udp_bound(7001);
    ck_assert_int_eq(netconn_getaddr(a, nullptr, &port, 1), ERR_ARG);
    ck_assert_int_eq(netconn_getaddr(a, &addr, nullptr, 1), ERR_ARG);
    ck_assert_int_eq(netconn_recv_tcp_pbuf(a, &p), ERR_ARG); // not TCP
    delete_all({a});
}
END_TEST

START_TEST(pools_run_out) {
    // Four netconn records, four UDP control blocks.
    netconn *c[5];
    for (int i = 0; i < 4; i++) {
        c[i] = netconn_new(NETCONN_KIND_UDP);
        ck_assert_ptr_nonnull(c[i]);
    }
    c[4] = netconn_new(NETCONN_KIND_UDP);
    ck_assert_ptr_null(c[4]);
    ck_assert_int_eq(netconn_delete(c[3]), ERR_OK);
    // A record but no control block: the record goes back.
    udp_pcb *hog = udp_new();
    ck_assert_ptr_null(netconn_new(NETCONN_KIND_UDP));
    ck_assert_uint_eq(oryn_stats.memp[MEMP_NETCONN]->used, 3);
    udp_remove(hog);
    // Kinds this configuration has no module for.
    ck_assert_ptr_null(netconn_new(NETCONN_KIND_UDPLITE));
    ck_assert_ptr_null(netconn_new(NETCONN_KIND_RAW));
    ck_assert_ptr_null(netconn_new(static_cast<netconn_type>(0x30))); // no such group
    for (int i = 0; i < 3; i++)
        ck_assert_int_eq(netconn_delete(c[i]), ERR_OK);
    expect_nothing_left();
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("netconn");
    TCase *tc = tcase_create("netconn");
    tcase_add_test(tc, netbuf_cursor_walks_the_chain);
    tcase_add_test(tc, netbuf_chain_alloc_and_ref);
    tcase_add_test(tc, netbuf_argument_checks_return);
    tcase_add_test(tc, udp_datagram_round_trip);
    tcase_add_test(tc, udp_receive_limit);
    tcase_add_test(tc, udp_delete_frees_what_is_queued);
    tcase_add_test(tc, udp_addresses_and_disconnect);
    tcase_add_test(tc, udp_refuses_what_is_not_udp);
    tcase_add_test(tc, ipv6_any_bind_takes_both_families);
    tcase_add_test(tc, argument_checks_return);
    tcase_add_test(tc, pools_run_out);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
