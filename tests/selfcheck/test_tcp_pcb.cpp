// TCP control blocks beyond the catalogue: ephemeral ports and their wrap,
// the binding rules, listening, the active open's failures, closing (RST on
// unread data, FIN otherwise, deferred FIN), shutdown, the receive window
// and its update threshold, eviction when the pool is exhausted, address
// changes, the on-demand timer and the initial-sequence counter.
#include <vector>

#include "oryn/pbuf.h"

#include "core/mem_fault.hpp"
#include "core/tcp_priv.hpp"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/stats.h"
#include "oryn/tcp.h"
#include "oryn/timeouts.h"
#include "tcp/tcp_helpers.hpp"
#include "tcp_fixture.hpp"
#include "test_registry.h"

namespace {

using namespace tcptest;
using namespace tcptest::fixture;

// Outlives the cases: the fixture's clean-up may still report to it.
struct ErrLog {
    std::vector<err_t> errs;
};
// The cases pass this object's address to tcp_arg, and it is shared by all of them, so setup
// empties it before each one.
ErrLog errlog;
// The cast holds because each case that registers log_err with tcp_err also gives the same block
// &errlog through tcp_arg.
void log_err(void *arg, err_t err) {
    static_cast<ErrLog *>(arg)->errs.push_back(err);
}

// Clearing comes first so that error counts in a case start at zero, whatever an earlier clean-up
// reported.
void setup() {
    errlog.errs.clear();
    add_interface();
}

// Many cases leave blocks open when they end. The heap counter is therefore read last, once the
// interface is gone and a fault that was armed but not used up has been cleared.
void teardown() {
    remove_interface();
    oryn::mem_fault_clear();
    ck_assert_uint_eq(oryn_stats.mem.used, 0);
}

// Port 0 asks the stack to choose. The first half checks that two choices differ and lie in 49152
// to 65534; the second half moves the shared cursor to just before the end of the range to force
// the wrap.
START_TEST(ephemeral_ports_cycle_through_the_dynamic_range) {
    tcp_pcb *a = tcp_new(), *b = tcp_new();
    ck_assert_int_eq(tcp_bind(a, nullptr, 0), ERR_OK);
    ck_assert_int_eq(tcp_bind(b, nullptr, 0), ERR_OK);
    ck_assert_uint_ne(a->lport, b->lport);
    for (const tcp_pcb *p : {a, b}) {
        ck_assert_uint_ge(p->lport, 49152);
        ck_assert_uint_le(p->lport, 65534);
    }
    // 65534 is the last; the one after it is 49152, skipping ports in use.
    oryn::tcp::globals.port_cursor = 65533;
    // The cursor holds the last port tried, so from 65533 the next candidate is 65534 for c, and d
    // then wraps to 49152.
    tcp_pcb *c = tcp_new(), *d = tcp_new(), *e = tcp_new();
    ck_assert_int_eq(tcp_bind(c, nullptr, 0), ERR_OK);
    ck_assert_uint_eq(c->lport, 65534);
    ck_assert_int_eq(tcp_bind(d, nullptr, 0), ERR_OK);
    ck_assert_uint_eq(d->lport, 49152);
    // Starting from the same cursor again, e finds 65534 held by c and 49152 held by d, and ends
    // at 49153. This also needs a and b to have landed on other ports.
    oryn::tcp::globals.port_cursor = 65533;
    ck_assert_int_eq(tcp_bind(e, nullptr, 0), ERR_OK);
    ck_assert_uint_eq(e->lport, 49153);
}
END_TEST

START_TEST(bind_conflicts_table) {
    const ip_addr_t any4 = ip_addr_any;
    const ip_addr_t one = ipaddr(kLocal);
    const ip_addr_t other = ipaddr(ip4(198, 18, 0, 9));
    ip_addr_t any6;
    ip_addr_set_zero_ip6(&any6);
    // One pair of binds to the same port, kLocalPort. The addresses, the reuse options and the
    // state of the first holder are what vary, and expect is the result of the second bind.
    struct Row {
        const char *what;
        const ip_addr_t *first;
        bool first_reuse;
        tcp_state first_state; // CLOSED: bound; TIME_WAIT: on that list
        const ip_addr_t *second;
        bool second_reuse;
        err_t expect;
    };
    // Reuse has to be set on both blocks while the first is merely bound. Against a TIME_WAIT
    // holder the second block's option is enough, and against an ESTABLISHED holder it does not
    // help.
    const Row rows[] = {
        {"same address", &one, false, CLOSED, &one, false, ERR_USE},
        {"wildcard then specific", &any4, false, CLOSED, &one, false, ERR_USE},
        {"specific then wildcard", &one, false, CLOSED, &any4, false, ERR_USE},
        {"two specific addresses", &one, false, CLOSED, &other, false, ERR_OK},
        {"IPv4 wildcard and IPv6", &any4, false, CLOSED, &any6, false, ERR_OK},
        {"both reuse", &one, true, CLOSED, &one, true, ERR_OK},
        {"only the second reuses", &one, false, CLOSED, &one, true, ERR_USE},
        {"TIME_WAIT holder", &one, false, TIME_WAIT, &one, false, ERR_USE},
        {"TIME_WAIT holder, reuse", &one, false, TIME_WAIT, &one, true, ERR_OK},
        {"active holder, reuse", &one, false, ESTABLISHED, &one, true, ERR_USE},
    };
    for (const Row &r : rows) {
        tcp_pcb *first;
        // A CLOSED row takes the normal path through tcp_bind. The other states cannot be reached
        // by binding, so the fixture builds the block, already on kLocalPort, and the address is
        // written into it directly.
        if (r.first_state == CLOSED) {
            first = tcp_new();
            if (r.first_reuse) ip_set_option(first, PCB_OPT_REUSEADDR);
            ck_assert_int_eq(tcp_bind(first, r.first, kLocalPort), ERR_OK);
        } else {
            first = pcb_in_state(r.first_state);
            first->local_ip = *r.first;
        }
        tcp_pcb *second = tcp_new();
        if (r.second_reuse) ip_set_option(second, PCB_OPT_REUSEADDR);
        ck_assert_msg(tcp_bind(second, r.second, kLocalPort) == r.expect, "%s", r.what);
        // The sweep in the next line works on the lists, so a refused block has to be released
        // here or it would stay allocated.
        if (r.expect != ERR_OK) tcp_close(second); // not bound, on no list
        // Each row must start with empty lists, because a holder left from the row before would
        // decide the next result.
        remove_all_tcp_pcbs();
    }
}
END_TEST

// Blocks on the bound list, counted no further than `limit` (a cycle would
// never end).
std::size_t bound_count(std::size_t limit = 8) {
    // With the default limit the loop stops at 9 for a list that has a cycle, a value that none of
    // the expected counts can match.
    std::size_t n = 0;
    for (const tcp_pcb *p = tcp_bound_pcbs; p != nullptr && n <= limit; p = p->next)
        n++;
    return n;
}

// A block binds once (Linux answers a second bind with EINVAL): the second
// call fails with ERR_VAL and changes neither the block nor the list.
START_TEST(second_bind_fails_and_changes_nothing) {
    const ip_addr_t one = ipaddr(kLocal);
    const ip_addr_t other = ipaddr(ip4(198, 18, 0, 9));
    // The rows repeat the same port, ask for a chosen port after a fixed one, move to another port
    // and address, and ask for a chosen port twice.
    const struct {
        std::uint16_t first, second;
        const ip_addr_t *second_addr;
    } rows[] = {
        {kLocalPort, kLocalPort, &one},
        {kLocalPort, 0, &one},
        {0, kLocalPort + 1, &other},
        {0, 0, &other},
    };
    for (const auto &r : rows) {
        tcp_pcb *pcb = tcp_new();
        ck_assert_int_eq(tcp_bind(pcb, &one, r.first), ERR_OK);
        // When the first bind asked for port 0 the number is known only now, so it is saved for
        // comparison after the second call.
        const std::uint16_t port = pcb->lport;
        // Putting a block on a list it already heads would make its next pointer refer to itself,
        // and later walks would not end. The refusal has to come before the list is touched.
        ck_assert_int_eq(tcp_bind(pcb, r.second_addr, r.second), ERR_VAL);
        ck_assert_uint_eq(pcb->lport, port);
        ck_assert(ip_addr_cmp(&pcb->local_ip, &one));
        ck_assert_uint_eq(bound_count(), 1);
        // The next port choice walks the list and ends.
        tcp_pcb *next = tcp_new();
        ck_assert_int_eq(tcp_bind(next, nullptr, 0), ERR_OK);
        ck_assert_uint_eq(bound_count(), 2);
        remove_all_tcp_pcbs();
    }
}
END_TEST

// The transitions of RFC 9293 3.3.2 (with the simultaneous open of
// RFC 1122 4.2.2.10) and some that must never happen.
START_TEST(state_transitions_table) {
    // The check is a plain function of two states, so no block is needed. Staying in the same
    // state is allowed, as the CLOSE_WAIT to CLOSE_WAIT row shows, and direction matters:
    // TIME_WAIT may go to CLOSED but not back to ESTABLISHED.
    const struct {
        tcp_state from, to;
        bool allowed;
    } rows[] = {
        {CLOSED, SYN_SENT, true},        {SYN_SENT, SYN_RCVD, true},
        {SYN_SENT, ESTABLISHED, true},   {SYN_RCVD, ESTABLISHED, true},
        {SYN_RCVD, FIN_WAIT_1, true},    {ESTABLISHED, CLOSE_WAIT, true},
        {FIN_WAIT_1, TIME_WAIT, true},   {CLOSE_WAIT, LAST_ACK, true},
        {CLOSING, TIME_WAIT, true},      {LAST_ACK, CLOSED, true},
        {TIME_WAIT, CLOSED, true},       {CLOSE_WAIT, CLOSE_WAIT, true},
        {ESTABLISHED, SYN_RCVD, false},  {CLOSE_WAIT, FIN_WAIT_1, false},
        {TIME_WAIT, ESTABLISHED, false}, {LAST_ACK, TIME_WAIT, false},
        {FIN_WAIT_2, CLOSING, false},    {SYN_SENT, FIN_WAIT_1, false},
        {CLOSED, ESTABLISHED, false},    {LISTEN, SYN_RCVD, false},
    };
    for (const auto &r : rows)
        ck_assert_msg(oryn::tcp::tcp_state_change_allowed(r.from, r.to) == r.allowed, "%d -> %d",
                      r.from, r.to);
}
END_TEST

START_TEST(listening_replaces_the_block) {
    tcp_pcb *pcb = tcp_new();
    ck_assert_int_eq(tcp_bind(pcb, nullptr, 80), ERR_OK);
    // Preset to a failure value, so that reading ERR_OK afterwards proves the call wrote the
    // result.
    err_t err = ERR_VAL;
    // A backlog of 0 is raised to 1. On success pcb has been freed and must not be used again; the
    // listener is the returned pointer.
    tcp_pcb *l = tcp_listen_with_backlog_and_err(pcb, 0, &err);
    ck_assert_int_eq(err, ERR_OK);
    ck_assert_ptr_nonnull(l);
    // The result is typed as tcp_pcb but is a record from the separate listener pool, so its
    // fields have to be read through tcp_listen_pcb.
    auto *lpcb = reinterpret_cast<tcp_listen_pcb *>(l);
    ck_assert_uint_eq(lpcb->backlog, 1);
    ck_assert_int_eq(lpcb->state, LISTEN);
    ck_assert_uint_eq(lpcb->lport, 80);
    ck_assert_ptr_eq(tcp_listen_pcbs.listen_pcbs, lpcb);
    ck_assert_ptr_null(tcp_bound_pcbs);
    ck_assert_int_eq(oryn_stats.memp[MEMP_TCP_PCB]->used, 0); // the block passed in is gone

    // Two blocks sharing the port with reuse: the second cannot listen.
    tcp_pcb *a = tcp_new(), *b = tcp_new();
    // Both blocks need the option, otherwise the second bind to port 81 would already fail with
    // ERR_USE.
    ip_set_option(a, PCB_OPT_REUSEADDR);
    ip_set_option(b, PCB_OPT_REUSEADDR);
    ck_assert_int_eq(tcp_bind(a, nullptr, 81), ERR_OK);
    ck_assert_int_eq(tcp_bind(b, nullptr, 81), ERR_OK);
    ck_assert_ptr_nonnull(tcp_listen(a));
    ck_assert_ptr_null(tcp_listen_with_backlog_and_err(b, 1, &err));
    ck_assert_int_eq(err, ERR_USE);
    // A failed listen does not consume its argument, so b still belongs to the caller and has to
    // be closed.
    tcp_close(b);

    // No listener record: the block stays as it was.
    tcp_pcb *c = tcp_new();
    // The next allocation from the listener pool fails. The old block may be given up only after
    // the new record exists, which is why c is still CLOSED and usable.
    oryn::memp_fault_arm(MEMP_TCP_PCB_LISTEN, 1);
    ck_assert_ptr_null(tcp_listen_with_backlog_and_err(c, 1, &err));
    ck_assert_int_eq(err, ERR_NOMEM);
    ck_assert_int_eq(c->state, CLOSED);
    tcp_close(c);
}
END_TEST

START_TEST(closing_a_listener_leaves_its_connections) {
    tcp_pcb *l = tcp_listen(tcp_new());
    auto *lpcb = reinterpret_cast<tcp_listen_pcb *>(l);
    tcp_pcb *child = pcb_in_state(SYN_RCVD);
    // The fixture puts the child straight into SYN_RCVD without a handshake, so its link to the
    // listener is made by hand.
    child->listener = lpcb;
    tcp_backlog_delayed(child);
    ck_assert_uint_eq(lpcb->accepts_pending, 1);
    tcp_backlog_delayed(child); // held once only
    ck_assert_uint_eq(lpcb->accepts_pending, 1);
    // The child outlives the listener. Its pointer must be cleared during the close, or later
    // handling of the child would reach into a freed record.
    ck_assert_int_eq(tcp_close(l), ERR_OK);
    ck_assert_ptr_null(child->listener);
    ck_assert_ptr_eq(tcp_active_pcbs, child);
    ck_assert_int_eq(oryn_stats.memp[MEMP_TCP_PCB_LISTEN]->used, 0);
}
END_TEST

START_TEST(connect_failures_leave_the_block_closed) {
    // One block goes through a routing failure, then a memory failure, then a successful connect.
    // That order shows that a failed attempt leaves the block fit for another.
    const ip_addr_t far = ipaddr(ip4(198, 19, 5, 5)); // no interface, no default
    tcp_pcb *pcb = tcp_new();
    tcp_err(pcb, log_err);
    tcp_arg(pcb, &errlog);
    ck_assert_int_eq(tcp_connect(pcb, &far, 80, nullptr), ERR_ROUTE);
    ck_assert_int_eq(pcb->state, CLOSED);
    // The remote port is stored before the route is looked up and stays set after the failure.
    ck_assert_uint_eq(pcb->rport, 80);

    const ip_addr_t remote = ipaddr(kRemote);
    // The SYN needs a segment, so this makes the connect fail after routing has succeeded. The
    // block must not remain on the active list and nothing may be sent.
    oryn::memp_fault_arm(MEMP_TCP_SEG, 1);
    ck_assert_int_eq(tcp_connect(pcb, &remote, 80, nullptr), ERR_NOMEM);
    ck_assert_int_eq(pcb->state, CLOSED);
    ck_assert_ptr_null(tcp_active_pcbs);
    ck_assert(sent().empty());

    ck_assert_int_eq(tcp_connect(pcb, &remote, 80, nullptr), ERR_OK);
    ck_assert_int_eq(tcp_connect(pcb, &remote, 80, nullptr), ERR_CONNECTED);

    // The same 4-tuple twice through a shared local port.
    tcp_pcb *a = tcp_new(), *b = tcp_new();
    ip_set_option(a, PCB_OPT_REUSEADDR);
    ip_set_option(b, PCB_OPT_REUSEADDR);
    const ip_addr_t local = ipaddr(kLocal);
    ck_assert_int_eq(tcp_bind(a, &local, 5555), ERR_OK);
    ck_assert_int_eq(tcp_bind(b, &local, 5555), ERR_OK);
    ck_assert_int_eq(tcp_connect(a, &remote, 80, nullptr), ERR_OK);
    // Both blocks would be 5555 on kLocal to port 80 on kRemote, and arriving segments could not
    // be told apart. Changing only the remote port to 81 makes the tuple unique, and the same
    // block b then connects.
    ck_assert_int_eq(tcp_connect(b, &remote, 80, nullptr), ERR_USE);
    ck_assert_int_eq(tcp_connect(b, &remote, 81, nullptr), ERR_OK);
    // These failures are reported by the return value alone; the error callback stays silent.
    ck_assert(errlog.errs.empty());
}
END_TEST

START_TEST(close_resets_with_unread_data_and_sends_fin_otherwise) {
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED);
    tcp_arg(pcb, &errlog);
    tcp_err(pcb, log_err);
    // A receive window below TCP_WND is how the close recognises data that the application has not
    // consumed.
    pcb->rcv_wnd = TCP_WND - 10; // 10 bytes not yet passed to tcp_recved
    ck_assert_int_eq(tcp_close(pcb), ERR_OK);
    ck_assert_ptr_null(tcp_active_pcbs);
    ck_assert_uint_eq(sent().size(), 1);
    ck_assert_uint_eq(sent()[0].flags, TCP_RST | TCP_ACK);
    ck_assert_uint_eq(sent()[0].seqno, 1000);
    ck_assert_uint_eq(sent()[0].ackno, 5000);
    ck_assert(errlog.errs.empty()); // no callback for a close
    ck_assert_int_eq(oryn_stats.memp[MEMP_TCP_PCB]->used, 0);
    sent().clear();

    struct Row {
        tcp_state from, to;
    };
    const Row rows[] = {{ESTABLISHED, FIN_WAIT_1}, {CLOSE_WAIT, LAST_ACK}, {SYN_RCVD, FIN_WAIT_1}};
    for (const Row &r : rows) {
        pcb = pcb_in_state(r.from);
        // The window is full here, so the close sends a FIN. The block stays allocated until the
        // peer answers, which is why its state can still be read after the call.
        ck_assert_int_eq(tcp_close(pcb), ERR_OK);
        ck_assert_int_eq(pcb->state, r.to);
        ck_assert_uint_eq(sent().size(), 1);
        ck_assert_uint_eq(sent()[0].flags, TCP_FIN | TCP_ACK);
        ck_assert_uint_eq(sent()[0].seqno, 1000);
        ck_assert(sent()[0].chksum_ok);
        ck_assert(tcp_is_flag_set(pcb, TF_RXCLOSED | TF_FIN_QUEUED));
        sent().clear();
        // Abandoning with 0 frees the block without a RST, so the next row again counts just its
        // own FIN.
        tcp_abandon(pcb, 0);
    }

    // SYN_SENT goes without a segment.
    pcb = pcb_in_state(SYN_SENT);
    ck_assert_int_eq(tcp_close(pcb), ERR_OK);
    ck_assert(sent().empty());
    ck_assert_ptr_null(tcp_active_pcbs);
}
END_TEST

START_TEST(close_without_memory_defers_the_fin) {
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED);
    // The FIN cannot get a segment. The close still returns ERR_OK, keeps the state and records
    // the debt in TF_CLOSE_DEFERRED, so the caller has nothing to repeat.
    oryn::memp_fault_arm(MEMP_TCP_SEG, 1);
    ck_assert_int_eq(tcp_close(pcb), ERR_OK);
    ck_assert_int_eq(pcb->state, ESTABLISHED);
    ck_assert(tcp_is_flag_set(pcb, TF_CLOSE_DEFERRED));
    ck_assert(sent().empty());
    // A pool shortage in tcp_alloc retries it first.
    std::vector<tcp_pcb *> fill;
    // The closing block already occupies one place in the pool, so fill takes the places that are
    // left.
    while (oryn_stats.memp[MEMP_TCP_PCB]->used < MEMP_NUM_TCP_PCB)
        fill.push_back(tcp_new());
    // The allocation fails, but on the way it retries the deferred close. The fault has been used
    // up by then, so the FIN goes out; the block still waits for its acknowledgement and frees no
    // place.
    ck_assert_ptr_null(tcp_new());
    ck_assert(!tcp_is_flag_set(pcb, TF_CLOSE_DEFERRED));
    ck_assert_int_eq(pcb->state, FIN_WAIT_1);
    ck_assert_uint_eq(sent().size(), 1);
    // These blocks were never bound and are on no list, so they are released one by one.
    for (tcp_pcb *p : fill)
        tcp_close(p);
}
END_TEST

START_TEST(shutdown_table) {
    // rx and tx choose the directions to shut. A state that cannot send a FIN gives ERR_NOTCONN
    // and is left as it was.
    struct Row {
        tcp_state state;
        int rx, tx;
        err_t expect;
        tcp_state after;
    };
    const Row rows[] = {
        {ESTABLISHED, 0, 1, ERR_OK, FIN_WAIT_1},  {CLOSE_WAIT, 0, 1, ERR_OK, LAST_ACK},
        {SYN_SENT, 0, 1, ERR_NOTCONN, SYN_SENT},  {FIN_WAIT_2, 0, 1, ERR_NOTCONN, FIN_WAIT_2},
        {ESTABLISHED, 1, 0, ERR_OK, ESTABLISHED},
    };
    for (const Row &r : rows) {
        tcp_pcb *pcb = pcb_in_state(r.state);
        ck_assert_int_eq(tcp_shutdown(pcb, r.rx, r.tx), r.expect);
        ck_assert_int_eq(pcb->state, r.after);
        // Shutting only the sending side leaves receiving open, unlike tcp_close, which also sets
        // TF_RXCLOSED.
        ck_assert_uint_eq(tcp_is_flag_set(pcb, TF_RXCLOSED), r.rx != 0);
        tcp_abandon(pcb, 0);
    }
    tcp_pcb *l = tcp_listen(tcp_new());
    ck_assert_int_eq(tcp_shutdown(l, 1, 1), ERR_NOTCONN);
}
END_TEST

START_TEST(receive_window_update_threshold) {
    // The peer's numbers just before the wrap point: the announced edge
    // crosses it.
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED, 1000, 0xFFFFF000U);
    // 2000 bytes were taken by the application and not yet given back.
    pcb->rcv_wnd = pcb->rcv_ann_wnd = TCP_WND - 2000;
    // The edge is the sequence number up to which the peer may send. It is computed modulo 2^32,
    // so comparisons with it have to survive the wrap.
    pcb->rcv_ann_edge = pcb->rcv_nxt + pcb->rcv_ann_wnd;
    const std::uint16_t below = TCP_WND_UPDATE_THRESHOLD - 1;
    // One byte short of the threshold: the window to be announced grows, but no segment is sent
    // for it.
    tcp_recved(pcb, below);
    ck_assert(sent().empty()); // waits for the next segment to carry it
    ck_assert_uint_eq(pcb->rcv_ann_wnd, TCP_WND - 2000 + below);
    // The threshold is measured from the edge last sent, not per call. The two calls add up to
    // 2000 bytes, so the update goes out however small this second part is.
    tcp_recved(pcb, 2000 - below);
    ck_assert_uint_eq(sent().size(), 1); // the edge moved by 2000 at once
    ck_assert_uint_eq(sent()[0].wnd, TCP_WND);
    ck_assert_uint_eq(pcb->rcv_ann_edge, pcb->rcv_nxt + TCP_WND);
    // Giving back more than was taken is capped at TCP_WND.
    tcp_recved(pcb, 60000);
    ck_assert_uint_eq(pcb->rcv_wnd, TCP_WND);

    // A right edge that moved by less than a segment is not announced (RFC
    // 9293 3.8.6.2.2), and an announced edge never moves back.
    pcb->rcv_wnd = 100;
    // The true window of 100 lies inside the 400 already promised. The announced value stays at
    // edge minus rcv_nxt, 400, because the peer may have sent on that promise.
    pcb->rcv_ann_edge = pcb->rcv_nxt + 400;
    ck_assert_uint_eq(tcp_update_rcv_ann_wnd(pcb), 0);
    ck_assert_uint_eq(pcb->rcv_ann_wnd, 400);
    // The edge is now one behind rcv_nxt. A plain subtraction would give -1, a huge unsigned
    // window, so 0 is announced.
    pcb->rcv_ann_edge = pcb->rcv_nxt - 1;
    ck_assert_uint_eq(tcp_update_rcv_ann_wnd(pcb), 0);
    ck_assert_uint_eq(pcb->rcv_ann_wnd, 0);
}
END_TEST

START_TEST(eviction_when_the_pool_is_exhausted) {
    // Full of active blocks of priority 64: a new one of the same priority
    // fails, one of priority 65 evicts the longest idle with a RST.
    std::vector<tcp_pcb *> pcbs;
    // Idle time is tcp_ticks minus tmr: 100 - 10 = 90 for the third block and 100 - 50 = 50 for
    // the others.
    tcp_ticks = 100;
    for (int i = 0; i < MEMP_NUM_TCP_PCB; i++) {
        tcp_pcb *pcb = pcb_in_state(ESTABLISHED, 1000U * (i + 1));
        // Distinct local ports identify the victim by its RST: index 2 has port 4002.
        pcb->lport = static_cast<std::uint16_t>(4000 + i);
        pcb->tmr = i == 2 ? 10 : 50; // the third idles longest
        tcp_arg(pcb, &errlog);
        tcp_err(pcb, log_err);
        pcbs.push_back(pcb);
    }
    ck_assert_ptr_null(tcp_new());
    ck_assert(sent().empty());
    tcp_pcb *fresh = tcp_alloc(65);
    ck_assert_ptr_nonnull(fresh);
    ck_assert_uint_eq(errlog.errs.size(), 1);
    ck_assert_int_eq(errlog.errs[0], ERR_ABRT);
    ck_assert_uint_eq(sent().size(), 1);
    ck_assert(sent()[0].has(TCP_RST));
    ck_assert_uint_eq(sent()[0].sport, 4002);
    sent().clear();

    // A LAST_ACK block goes before any priority, without a RST.
    pcbs[0]->state = LAST_ACK;
    // The same call failed above with all blocks ESTABLISHED. It now succeeds, and the owner of
    // the LAST_ACK block is still told through its error callback.
    tcp_pcb *second = tcp_new();
    ck_assert_ptr_nonnull(second);
    ck_assert_uint_eq(errlog.errs.size(), 2);
    ck_assert(sent().empty());
    tcp_close(fresh);
    tcp_close(second);
}
END_TEST

START_TEST(address_change_aborts_and_moves) {
    tcp_pcb *conn = pcb_in_state(ESTABLISHED);
    tcp_arg(conn, &errlog);
    tcp_err(conn, log_err);
    tcp_pcb *bound = tcp_new();
    const ip_addr_t local = ipaddr(kLocal);
    tcp_bind(bound, &local, 99);
    tcp_arg(bound, &errlog);
    tcp_err(bound, log_err);
    tcp_pcb *lb = tcp_new();
    tcp_bind(lb, &local, 100);
    // Listening frees lb, so the listener is followed through l from here on.
    tcp_pcb *l = tcp_listen(lb);
    tcp_pcb *elsewhere = pcb_in_state(ESTABLISHED);
    // Set to another address after creation, so that one active connection does not match the
    // change and has to survive it.
    elsewhere->local_ip = ipaddr(ip4(198, 18, 0, 77));

    const ip_addr_t moved = ipaddr(ip4(198, 18, 0, 50));
    tcp_netif_ip_addr_changed(&local, &moved);
    // The two reports are for the connection and the bound block, which are aborted. The listener
    // is not aborted; its address is replaced by the new one.
    ck_assert_uint_eq(errlog.errs.size(), 2);
    ck_assert_int_eq(errlog.errs[0], ERR_ABRT);
    ck_assert_ptr_eq(tcp_active_pcbs, elsewhere);
    ck_assert_ptr_null(tcp_bound_pcbs);
    ck_assert(ip_addr_cmp(&reinterpret_cast<tcp_listen_pcb *>(l)->local_ip, &moved));
    // Nothing happens for a missing or wildcard old address.
    tcp_netif_ip_addr_changed(nullptr, &moved);
    tcp_netif_ip_addr_changed(IP4_ADDR_ANY, &moved);
    ck_assert_ptr_eq(tcp_active_pcbs, elsewhere);
}
END_TEST

// An application whose error callback aborts its other connection.
tcp_pcb *sibling;
// The pointer is cleared before the abort, so a second call of this callback cannot abort a block
// that is already freed.
void abort_sibling(void *, err_t) {
    if (sibling != nullptr) {
        tcp_pcb *s = sibling;
        sibling = nullptr;
        tcp_abort(s);
    }
}

// Aborting the first block runs a callback that frees the second, the next on the list. A walk
// that had saved its next pointer before the callback would continue into freed memory.
START_TEST(address_change_survives_callbacks_that_abort_others) {
    tcp_pcb *second = pcb_in_state(ESTABLISHED);
    second->lport = kLocalPort + 1;
    tcp_pcb *first = pcb_in_state(ESTABLISHED); // the head: aborted first
    sibling = second;
    tcp_err(first, abort_sibling);
    const ip_addr_t local = ipaddr(kLocal), moved = ipaddr(ip4(198, 18, 0, 50));
    tcp_netif_ip_addr_changed(&local, &moved);
    ck_assert_ptr_null(tcp_active_pcbs);
    ck_assert_int_eq(oryn_stats.memp[MEMP_TCP_PCB]->used, 0);
}
END_TEST

START_TEST(timer_runs_while_blocks_are_active) {
    // Looks for the TCP timer's handler among the pending timeouts, since an entry there is what
    // makes the timer run.
    auto armed = [] {
        for (sys_timeout_entry *t = *sys_timeouts_get_next_timeout(); t != nullptr; t = t->next)
            if (t->handler == tcpip_tcp_timer) return true;
        return false;
    };
    ck_assert(!armed());
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED);
    ck_assert(armed());
    tcp_abandon(pcb, 0);
    tcpip_tcp_timer(nullptr); // a pass with nothing left stops the timer
    // Calling the handler directly bypasses the timeout list, so the old entry is unlinked and
    // returned to its pool by hand. Walking by the address of the link removes the head like any
    // other entry.
    for (sys_timeout_entry **link = sys_timeouts_get_next_timeout(); *link != nullptr;)
        if ((*link)->handler == tcpip_tcp_timer) {
            sys_timeout_entry *t = *link;
            *link = t->next;
            memp_free(MEMP_SYS_TIMEOUT, t);
        } else {
            link = &(*link)->next;
        }
    ck_assert(!armed());
    // A block in TIME_WAIT needs the timer too. The old entry is gone, so the one found here must
    // be new.
    pcb_in_state(TIME_WAIT);
    ck_assert(armed());
}
END_TEST

START_TEST(initial_sequence_numbers_count_with_the_ticks) {
    // Each call adds the current tick count to the counter and returns the sum: 6510 + 0 = 6510,
    // then 6510 + 7 = 6517, then 6517 + 7 = 6524. Two calls in the same tick therefore still
    // differ once the count is above zero.
    oryn::tcp::globals.iss_counter = 6510;
    tcp_ticks = 0;
    ck_assert_uint_eq(tcp_next_iss(nullptr), 6510);
    tcp_ticks = 7;
    ck_assert_uint_eq(tcp_next_iss(nullptr), 6517);
    ck_assert_uint_eq(tcp_next_iss(nullptr), 6524);
}
END_TEST

START_TEST(effective_mss_follows_the_interface) {
    struct Row {
        std::uint16_t mtu, mss, expect;
    };
    // The MTU less 40 bytes of IPv4 and TCP headers caps the given value: 576 - 40 = 536 is below
    // 1460, while 536 on an MTU of 1500 stays. An MTU of 0 means no cap, and 40 leaves no room for
    // data.
    const Row rows[] = {{1500, 1460, 1460}, {1500, 536, 536}, {576, 1460, 536},
                        {0, 1460, 1460},    {40, 1460, 0},    {41, 1460, 1}};
    const ip_addr_t remote = ipaddr(kRemote);
    for (const Row &r : rows) {
        nif.mtu = r.mtu;
        ck_assert_uint_eq(tcp_eff_send_mss_netif(r.mss, &nif, &remote), r.expect);
    }
    // Without an interface there is no MTU to apply, so the value comes back unchanged.
    ck_assert_uint_eq(tcp_eff_send_mss_netif(1000, nullptr, &remote), 1000);
    // The interface belongs to the shared fixture, so the usual MTU is put back.
    nif.mtu = 1500;
}
END_TEST

// A receive callback that refuses the first `refusals` offers, then takes
// the data; end of stream is counted.
struct Receiver {
    int refusals = 0;
    bool abort = false;
    std::vector<std::uint16_t> taken;
    int ends = 0;
};
Receiver receiver;
// The return value settles who owns p. After ERR_OK the callback has freed it; after ERR_NOMEM TCP
// keeps it for another offer, so it must not be freed here; ERR_ABRT tells the caller that the
// block itself is gone.
err_t receive(void *, tcp_pcb *pcb, pbuf *p, err_t) {
    if (receiver.abort) {
        pbuf_free(p);
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    if (p == nullptr) {
        receiver.ends++;
        return ERR_OK;
    }
    if (receiver.refusals > 0) {
        receiver.refusals--;
        return ERR_NOMEM;
    }
    receiver.taken.push_back(p->tot_len);
    // The length is read before the buffer is freed, and the window is given back by the
    // application, not by the offer itself.
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
}

START_TEST(refused_data_is_offered_again) {
    receiver = Receiver{};
    receiver.refusals = 1;
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED);
    tcp_recv(pcb, receive);
    pcb->rcv_wnd = TCP_WND - 101; // 100 data bytes and the FIN not yet read
    pcb->refused_data = pbuf_alloc(PBUF_LAYER_RAW, 100, PBUF_POOL);
    // The flag marks a FIN that arrived with the data. Once the data is accepted, the callback is
    // called again with a null buffer.
    pcb->refused_data->flags |= PBUF_FL_TCP_FIN;
    // The refusal is used up by this offer. The buffer stays on the block, so the next call can
    // deliver the same 100 bytes.
    ck_assert_int_eq(tcp_process_refused_data(pcb), ERR_PROGRESS);
    ck_assert_ptr_nonnull(pcb->refused_data);
    ck_assert(receiver.taken.empty());
    ck_assert_int_eq(tcp_process_refused_data(pcb), ERR_OK);
    ck_assert_ptr_null(pcb->refused_data);
    ck_assert_uint_eq(receiver.taken.size(), 1);
    ck_assert_uint_eq(receiver.taken[0], 100);
    ck_assert_int_eq(receiver.ends, 1);       // end of stream after the data
    ck_assert_uint_eq(pcb->rcv_wnd, TCP_WND); // the FIN's byte given back by TCP

    // A callback that aborts the block ends the offer.
    receiver.abort = true;
    pcb->refused_data = pbuf_alloc(PBUF_LAYER_RAW, 10, PBUF_POOL);
    // After ERR_ABRT pcb is freed, so the result is checked through the active list and not
    // through the block.
    ck_assert_int_eq(tcp_process_refused_data(pcb), ERR_ABRT);
    ck_assert_ptr_null(tcp_active_pcbs);

    // Without a receive callback the data is acknowledged and freed.
    pcb = pcb_in_state(ESTABLISHED);
    tcp_recv(pcb, nullptr);
    pcb->rcv_wnd = TCP_WND - 10;
    pcb->refused_data = pbuf_alloc(PBUF_LAYER_RAW, 10, PBUF_POOL);
    ck_assert_int_eq(tcp_process_refused_data(pcb), ERR_OK);
    ck_assert_uint_eq(pcb->rcv_wnd, TCP_WND);
}
END_TEST

START_TEST(default_callbacks) {
    tcp_pcb *pcb = pcb_in_state(ESTABLISHED);
    pcb->rcv_wnd = TCP_WND - 10;
    ck_assert_int_eq(tcp_recv_null(nullptr, pcb, pbuf_alloc(PBUF_LAYER_RAW, 10, PBUF_POOL), ERR_OK),
                     ERR_OK);
    ck_assert_uint_eq(pcb->rcv_wnd, TCP_WND);
    // The window is full again after the previous call, so this close sends a FIN and reaches
    // FIN_WAIT_1; with unread data it would have reset the connection.
    ck_assert_int_eq(tcp_recv_null(nullptr, pcb, nullptr, ERR_OK), ERR_OK); // end: closes
    ck_assert_int_eq(pcb->state, FIN_WAIT_1);
    sent().clear();
    tcp_pcb *child = pcb_in_state(SYN_RCVD);
    // With no accept callback set by the application nobody would own the child, so the default
    // aborts it. ERR_ABRT says that the block must not be touched afterwards.
    ck_assert_int_eq(tcp_accept_null(nullptr, child, ERR_OK), ERR_ABRT);
    ck_assert_uint_eq(sent().size(), 1);
    ck_assert(sent()[0].has(TCP_RST));
}
END_TEST

START_TEST(removal_sends_an_owed_ack_first) {
    struct Row {
        int reset;
        std::vector<std::uint8_t> flags;
    };
    // The owed acknowledgement goes out in both rows, and with reset set the RST follows as a
    // second segment.
    const Row rows[] = {{0, {TCP_ACK}}, {1, {TCP_ACK, TCP_RST | TCP_ACK}}};
    for (const Row &r : rows) {
        tcp_pcb *pcb = pcb_in_state(ESTABLISHED);
        tcp_set_flags(pcb, TF_ACK_PENDING);
        tcp_abandon(pcb, r.reset);
        ck_assert_uint_eq(sent().size(), r.flags.size());
        for (std::size_t i = 0; i < r.flags.size(); i++) {
            ck_assert_uint_eq(sent()[i].flags, r.flags[i]);
            // A pure ACK takes no sequence space, so the RST after it carries the same numbers.
            ck_assert_uint_eq(sent()[i].seqno, 1000);
            ck_assert_uint_eq(sent()[i].ackno, 5000U);
        }
        sent().clear();
    }
}
END_TEST

START_TEST(txnow_retries_blocks_that_ran_out_of_memory) {
    tcp_pcb *a = pcb_in_state(ESTABLISHED);
    tcp_pcb *b = pcb_in_state(ESTABLISHED);
    b->lport = kLocalPort + 1;
    const std::uint8_t byte = 1;
    for (tcp_pcb *p : {a, b})
        ck_assert_int_eq(tcp_write(p, &byte, 1, TCP_WRITE_COPY), ERR_OK);
    // Both blocks hold one queued byte, but the flag is set on a alone. The retry sends for a and
    // clears its flag, while the data of b stays on its unsent queue.
    tcp_set_flags(a, TF_MEM_ERROR);
    tcp_txnow();
    ck_assert_uint_eq(sent().size(), 1);
    ck_assert_uint_eq(sent()[0].sport, kLocalPort);
    ck_assert(!tcp_is_flag_set(a, TF_MEM_ERROR));
    ck_assert_ptr_nonnull(b->unsent);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("tcp_pcb");
    TCase *tc = tcase_create("tcp_pcb");
    // A checked fixture runs setup and teardown around each test, so no case depends on the order
    // below. A test has to be added here to run at all.
    tcase_add_checked_fixture(tc, setup, teardown);
    tcase_add_test(tc, ephemeral_ports_cycle_through_the_dynamic_range);
    tcase_add_test(tc, bind_conflicts_table);
    tcase_add_test(tc, second_bind_fails_and_changes_nothing);
    tcase_add_test(tc, state_transitions_table);
    tcase_add_test(tc, listening_replaces_the_block);
    tcase_add_test(tc, closing_a_listener_leaves_its_connections);
    tcase_add_test(tc, connect_failures_leave_the_block_closed);
    tcase_add_test(tc, close_resets_with_unread_data_and_sends_fin_otherwise);
    tcase_add_test(tc, close_without_memory_defers_the_fin);
    tcase_add_test(tc, shutdown_table);
    tcase_add_test(tc, receive_window_update_threshold);
    tcase_add_test(tc, eviction_when_the_pool_is_exhausted);
    tcase_add_test(tc, address_change_aborts_and_moves);
    tcase_add_test(tc, address_change_survives_callbacks_that_abort_others);
    tcase_add_test(tc, timer_runs_while_blocks_are_active);
    tcase_add_test(tc, initial_sequence_numbers_count_with_the_ticks);
    tcase_add_test(tc, effective_mss_follows_the_interface);
    tcase_add_test(tc, refused_data_is_offered_again);
    tcase_add_test(tc, default_callbacks);
    tcase_add_test(tc, removal_sends_an_owed_ack_first);
    tcase_add_test(tc, txnow_retries_blocks_that_ran_out_of_memory);
    suite_add_tcase(s, tc);
    return s;
}

// Constructing this object at static initialisation hands make_suite to the registry, so no other
// code has to name this suite.
SuiteRegistrar reg(make_suite);

} // namespace
