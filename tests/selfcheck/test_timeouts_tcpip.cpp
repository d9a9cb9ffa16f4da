// Timeouts and core messages in the self-check configuration, beyond the
// TIMERS suite: the wrap-safe comparisons, removal and shifting of pending
// timeouts, the fatal checks (in a child), and the core mailbox driven by
// tcpip_poll_message. Each case runs in its own forked child of a process
// that has run tcpip_init, so a case may change the timeout list freely.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/timeouts.hpp"
#include "oryn/ethernet.h"
#include "oryn/ip.h"
#include "oryn/netif.h"
#include "oryn/mem.h"
#include "oryn/memp.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/sys.h"
#include "oryn/tcpip.h"
#include "oryn/timeouts.h"
#include "test_registry.h"

namespace {

// Empties the pending list (the cyclic timers' records go back to the pool).
void clear_timeouts() {
    sys_timeout_entry **list = sys_timeouts_get_next_timeout();
    while (sys_timeout_entry *t = *list) {
        *list = t->next;
        memp_free(MEMP_SYS_TIMEOUT, t);
    }
}

std::vector<std::uintptr_t> fired;
void record(void *arg) {
    fired.push_back(reinterpret_cast<std::uintptr_t>(arg));
}
void *tag(std::uintptr_t id) {
    return reinterpret_cast<void *>(id);
}
void other_handler(void *) {}

std::size_t pending_count() {
    std::size_t n = 0;
    for (sys_timeout_entry *t = *sys_timeouts_get_next_timeout(); t != nullptr; t = t->next)
        n++;
    return n;
}

START_TEST(time_comparisons_at_the_wrap) {
    struct Case {
        std::uint32_t a, b;
        bool lt;
        std::int32_t diff; // a - b
    };
    const Case cases[] = {
        {0, 0, false, 0},
        {0xFFFFFFFFU, 0, true, -1},
        {0, 0xFFFFFFFFU, false, 1},
        {0xFFFFFFF0U, 0x10U, true, -0x20},
        {0x10U, 0xFFFFFFF0U, false, 0x20},
        {0x7FFFFFFFU, 0x80000000U, true, -1},
        {0x3FFFFFFFU, 0, false, 0x3FFFFFFF},
        {0xC0000000U, 0x00000001U, true, -0x40000001},
    };
    for (const Case &c : cases) {
        ck_assert_msg(oryn::time_lt(c.a, c.b) == c.lt, "time_lt(%#x, %#x)", c.a, c.b);
        ck_assert_int_eq(oryn::time_diff(c.a, c.b), c.diff);
        ck_assert(oryn::time_le(c.a, c.b) == (c.lt || c.a == c.b));
    }
}
END_TEST

START_TEST(cyclic_table_and_start_up) {
    ck_assert_int_eq(oryn_num_cyclic_timers, 11);
    // The self-check table: ACD at index 5, no DHCPv6 timer, no names.
    const std::uint32_t intervals[] = {250, 1000, 1000, 60000, 500, 100,
                                       100, 1000, 1000, 1000,  100};
    for (int i = 0; i < 11; i++) {
        ck_assert_uint_eq(oryn_cyclic_timers[i].interval_ms, intervals[i]);
        ck_assert(oryn_cyclic_timers[i].handler != nullptr);
    }
    // tcpip_init registered rows 1 to 10, not the on-demand TCP timer.
    std::vector<bool> seen(11, false);
    for (sys_timeout_entry *t = *sys_timeouts_get_next_timeout(); t != nullptr; t = t->next) {
        ck_assert(t->handler == oryn_cyclic_timer);
        const auto *row = static_cast<const cyclic_timer_entry *>(t->arg);
        const std::ptrdiff_t i = row - oryn_cyclic_timers;
        ck_assert(i >= 1 && i < 11 && !seen[i]);
        seen[i] = true;
        ck_assert_uint_eq(t->time, row->interval_ms);
    }
    ck_assert_uint_eq(pending_count(), 10);
    ck_assert_uint_eq(oryn_stats.memp[MEMP_SYS_TIMEOUT]->used, 10);
}
END_TEST

START_TEST(untimeout_matches_handler_and_argument) {
    clear_timeouts();
    sys_timeout(10, record, tag(1));
    sys_timeout(10, record, tag(2));
    sys_timeout(10, record, tag(1));
    const auto used = oryn_stats.memp[MEMP_SYS_TIMEOUT]->used;
    sys_untimeout(record, tag(3)); // same handler, other argument
    ck_assert_uint_eq(pending_count(), 3);
    sys_untimeout(other_handler, tag(1)); // same argument, other handler
    ck_assert_uint_eq(pending_count(), 3);
    sys_untimeout(record, tag(1)); // only the first match goes
    ck_assert_uint_eq(pending_count(), 2);
    ck_assert_uint_eq(oryn_stats.memp[MEMP_SYS_TIMEOUT]->used, used - 1);
    fired.clear();
    sim_now_ms = 10;
    sys_check_timeouts();
    ck_assert(fired == (std::vector<std::uintptr_t>{2, 1}));
    sys_untimeout(record, tag(1)); // nothing pending: no effect
    ck_assert_uint_eq(oryn_stats.memp[MEMP_SYS_TIMEOUT]->used, used - 3);
}
END_TEST

START_TEST(equal_due_times_keep_entry_order) {
    clear_timeouts();
    sim_now_ms = 100;
    sys_timeout(5, record, tag(1));
    sys_timeout(7, record, tag(2));
    sys_timeout(5, record, tag(3));
    sim_now_ms = 102;
    sys_timeout(3, record, tag(4));
    fired.clear();
    sim_now_ms = 107;
    sys_check_timeouts();
    ck_assert(fired == (std::vector<std::uintptr_t>{1, 3, 4, 2}));
}
END_TEST

int reentries;
void reenter_now(void *arg) {
    record(arg);
    if (reentries-- > 0) sys_timeout(0, reenter_now, arg);
}
void reenter_later(void *arg) {
    record(arg);
    sys_timeout(1, reenter_later, arg);
}

START_TEST(handler_reentering_itself) {
    clear_timeouts();
    // A handler entering itself for the current time runs again in the
    // same call; one entering itself for later waits for the next call.
    sim_now_ms = 0;
    reentries = 2;
    sys_timeout(0, reenter_now, tag(1));
    fired.clear();
    sys_check_timeouts();
    ck_assert_uint_eq(fired.size(), 3);
    sys_timeout(0, reenter_later, tag(2));
    fired.clear();
    sys_check_timeouts();
    ck_assert_uint_eq(fired.size(), 1);
    ck_assert_uint_eq(sys_timeouts_sleeptime(), 1);
    // The whole pool can cycle through one record: the record returns to
    // the pool before its handler runs.
    sim_now_ms = 1;
    fired.clear();
    sys_check_timeouts();
    ck_assert_uint_eq(fired.size(), 1);
}
END_TEST

START_TEST(restart_shifts_keeping_spacing) {
    clear_timeouts();
    sys_restart_timeouts(); // empty list: nothing happens
    sim_now_ms = 0xFFFFFFF0U;
    sys_timeout(10, record, tag(1));
    sys_timeout(30, record, tag(2));
    sim_now_ms = 0x00000100U; // well past both, across the wrap
    sys_restart_timeouts();
    std::vector<std::uint32_t> times;
    for (sys_timeout_entry *t = *sys_timeouts_get_next_timeout(); t != nullptr; t = t->next) {
        times.push_back(t->time);
    }
    ck_assert(times == (std::vector<std::uint32_t>{0x100U, 0x114U}));
    ck_assert_uint_eq(sys_timeouts_sleeptime(), 0);
}
END_TEST

START_TEST(tcp_timer_only_on_demand) {
    clear_timeouts();
    // No TCP control block is active or in TIME-WAIT: nothing is started,
    // and a stray run of the handler does not re-enter itself.
    tcp_timer_needed();
    ck_assert_uint_eq(pending_count(), 0);
    tcpip_tcp_timer(nullptr);
    ck_assert_uint_eq(pending_count(), 0);
}
END_TEST

// ---- fatal checks, each in a child ------------------------------------------

void enter_too_long(void *) {
    sys_timeout(0x40000000U, record, nullptr);
}
void exhaust_pool(void *) {
    for (int i = 0; i < 100; i++)
        sys_timeout(1000, record, nullptr);
}
void post_invalid_kind(void *) {
    static tcpip_msg bogus{};
    bogus.type = 7;
    sys_mbox_trypost(&tcpip_mbox, &bogus);
    tcpip_poll_message();
}

struct FatalCase {
    const char *name;
    void (*fn)(void *);
    const char *line; // the exact assertion line, without the line number
};

START_TEST(fatal_checks) {
    const FatalCase cases[] = {
        {"too long", enter_too_long,
         "Assertion \"Timeout time too long, max is ORYN_UINT32_MAX/4 msecs\" failed at line "},
        {"pool empty", exhaust_pool,
         "Assertion \"sys_timeout: timeout != NULL, pool MEMP_SYS_TIMEOUT is empty\" failed at "
         "line "},
        {"invalid message", post_invalid_kind,
         "Assertion \"tcpip_thread: invalid message\" failed at line "},
    };
    for (const FatalCase &c : cases) {
        bool aborted = false;
        const std::string out = run_in_child(c.fn, nullptr, &aborted);
        ck_assert_msg(aborted, "%s: did not abort", c.name);
        ck_assert_msg(out.find(c.line) != std::string::npos, "%s: output was: %s", c.name,
                      out.c_str());
    }
    // A timeout of exactly a quarter of the range is accepted.
    clear_timeouts();
    sys_timeout(0x3FFFFFFFU, record, nullptr);
    ck_assert_uint_eq(sys_timeouts_sleeptime(), 0x3FFFFFFFU);
}
END_TEST

// ---- the core mailbox ---------------------------------------------------------

int lock_state_seen;
int callback_runs;
void note_lock(void *ctx) {
    callback_runs++;
    lock_state_seen = lock_tcpip_core;
    if (ctx != nullptr) record(ctx);
}

START_TEST(poll_message_runs_callback_under_lock) {
    const auto used = oryn_stats.memp[MEMP_TCPIP_MSG_API]->used;
    callback_runs = 0;
    ck_assert_int_eq(tcpip_callback(note_lock, nullptr), ERR_OK);
    ck_assert_uint_eq(oryn_stats.memp[MEMP_TCPIP_MSG_API]->used, used + 1);
    ck_assert_int_eq(tcpip_poll_message(), 1);
    ck_assert_int_eq(callback_runs, 1);
    ck_assert_int_eq(lock_state_seen, 2); // held while it ran
    ck_assert_int_eq(lock_tcpip_core, 1); // released afterwards
    ck_assert_uint_eq(oryn_stats.memp[MEMP_TCPIP_MSG_API]->used, used);
    ck_assert_int_eq(tcpip_poll_message(), 0);
}
END_TEST

START_TEST(callbacks_in_order_and_pool_exhaustion) {
    // The pool holds 8 messages; a callback that finds none reports
    // ERR_NOMEM and queues nothing.
    fired.clear();
    int posted = 0;
    while (tcpip_try_callback(note_lock, tag(posted + 1)) == ERR_OK)
        posted++;
    ck_assert_int_eq(posted, MEMP_NUM_TCPIP_MSG_API);
    const auto used = oryn_stats.memp[MEMP_TCPIP_MSG_API]->used;
    ck_assert_int_eq(tcpip_callback(note_lock, tag(99)), ERR_NOMEM);
    ck_assert_ptr_null(tcpip_callbackmsg_new(note_lock, nullptr));
    ck_assert_uint_eq(oryn_stats.memp[MEMP_TCPIP_MSG_API]->used, used);
    while (tcpip_poll_message() != 0) {
    }
    ck_assert_uint_eq(fired.size(), static_cast<std::size_t>(posted));
    for (int i = 0; i < posted; i++)
        ck_assert_uint_eq(fired[i], static_cast<std::uintptr_t>(i + 1));
    ck_assert_uint_eq(oryn_stats.memp[MEMP_TCPIP_MSG_API]->used, 0);
}
END_TEST

START_TEST(static_callback_reposted) {
    callback_runs = 0;
    tcpip_callback_msg *msg = tcpip_callbackmsg_new(note_lock, nullptr);
    ck_assert_ptr_nonnull(msg);
    ck_assert_uint_eq(oryn_stats.memp[MEMP_TCPIP_MSG_API]->used, 1);
    for (int round = 1; round <= 2; round++) {
        ck_assert_int_eq(tcpip_callbackmsg_trycallback(msg), ERR_OK);
        ck_assert_int_eq(tcpip_poll_message(), 1);
        ck_assert_int_eq(callback_runs, round);
        // The core does not free a caller-owned message.
        ck_assert_uint_eq(oryn_stats.memp[MEMP_TCPIP_MSG_API]->used, 1);
    }
    ck_assert_int_eq(tcpip_callbackmsg_trycallback_fromisr(msg), ERR_OK);
    ck_assert_int_eq(tcpip_poll_message(), 1);
    ck_assert_int_eq(callback_runs, 3);
    tcpip_callbackmsg_delete(msg);
    ck_assert_uint_eq(oryn_stats.memp[MEMP_TCPIP_MSG_API]->used, 0);
}
END_TEST

int apicall_handler_calls;
err_t api_handler(tcpip_api_call_data *call) {
    apicall_handler_calls++;
    lock_state_seen = lock_tcpip_core;
    call->err = ERR_VAL;
    return ERR_BUFFER;
}
void plain_handler(void *ctx) {
    lock_state_seen = lock_tcpip_core;
    *static_cast<int *>(ctx) += 1;
}

START_TEST(synchronous_calls_hold_the_lock) {
    tcpip_api_call_data call{};
    lock_state_seen = 0;
    ck_assert_int_eq(tcpip_api_call(api_handler, &call), ERR_BUFFER);
    ck_assert_int_eq(call.err, ERR_VAL);
    ck_assert_int_eq(lock_state_seen, 2);
    int count = 0;
    lock_state_seen = 0;
    ck_assert_int_eq(tcpip_callback_wait(plain_handler, &count), ERR_OK);
    ck_assert_int_eq(lock_state_seen, 2);
    lock_state_seen = 0;
    ck_assert_int_eq(tcpip_send_msg_wait_sem(plain_handler, &count, nullptr), ERR_OK);
    ck_assert_int_eq(lock_state_seen, 2);
    ck_assert_int_eq(count, 2);
    ck_assert_int_eq(lock_tcpip_core, 1);
    // Nothing was queued.
    ck_assert_int_eq(tcpip_poll_message(), 0);
}
END_TEST

// ---- queued packets ---------------------------------------------------------------

err_t input_result;
int inputs;
err_t test_input(pbuf *p, netif *inp) {
    inputs++;
    lock_state_seen = lock_tcpip_core;
    ck_assert_ptr_eq(inp, tag(0x1234));
    if (input_result == ERR_OK) pbuf_free(p); // taken over
    return input_result;
}

START_TEST(packets_are_queued_and_freed) {
    netif *const fake_netif = static_cast<netif *>(tag(0x1234));
    const auto pbufs_before = oryn_stats.memp[MEMP_PBUF_POOL]->used;
    for (err_t result : {ERR_OK, ERR_VAL}) {
        inputs = 0;
        input_result = result;
        pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, 100, PBUF_POOL);
        ck_assert_ptr_nonnull(p);
        ck_assert_int_eq(tcpip_inpkt(p, fake_netif, test_input), ERR_OK);
        ck_assert_int_eq(inputs, 0); // queued, not run
        ck_assert_uint_eq(oryn_stats.memp[MEMP_TCPIP_MSG_INPKT]->used, 1);
        ck_assert_int_eq(tcpip_poll_message(), 1);
        ck_assert_int_eq(inputs, 1);
        ck_assert_int_eq(lock_state_seen, 2);
        // Whether the input function took it or failed, the packet is gone.
        ck_assert_uint_eq(oryn_stats.memp[MEMP_PBUF_POOL]->used, pbufs_before);
        ck_assert_uint_eq(oryn_stats.memp[MEMP_TCPIP_MSG_INPKT]->used, 0);
    }

    // No message left: ERR_NOMEM, and the caller still owns the packet.
    pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, 10, PBUF_POOL);
    ck_assert_ptr_nonnull(p);
    input_result = ERR_OK;
    int queued = 0;
    while (tcpip_inpkt(p, fake_netif, test_input) == ERR_OK) {
        pbuf_ref(p);
        queued++;
    }
    ck_assert_int_eq(queued, MEMP_NUM_TCPIP_MSG_INPKT);
    ck_assert_int_eq(p->ref, queued + 1);
    inputs = 0;
    while (tcpip_poll_message() != 0) {
    }
    ck_assert_int_eq(inputs, queued);
    ck_assert_int_eq(p->ref, 1);
    pbuf_free(p);
    ck_assert_uint_eq(oryn_stats.memp[MEMP_PBUF_POOL]->used, pbufs_before);
}
END_TEST

// tcpip_input queues the packet for ethernet_input on an Ethernet-framed
// interface and for ip_input otherwise; either drops this junk and frees it.
START_TEST(input_chooses_by_interface_flags) {
    struct Case {
        uint8_t flags;
        tcpip_input_fn expected;
    };
    const Case cases[] = {
        {0, ip_input},
        {NETIF_FLAG_UP | NETIF_FLAG_BROADCAST, ip_input},
        {NETIF_FLAG_ETHARP, ethernet_input},
        {NETIF_FLAG_ETHERNET, ethernet_input},
        {NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_UP, ethernet_input},
    };
    const auto pbufs_before = oryn_stats.memp[MEMP_PBUF_POOL]->used;
    for (const Case &c : cases) {
        netif nif{};
        nif.flags = c.flags;
        pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, 20, PBUF_POOL);
        ck_assert_ptr_nonnull(p);
        std::memset(p->payload, 0, p->len); // version 0: not a datagram
        ck_assert_int_eq(tcpip_input(p, &nif), ERR_OK);
        ck_assert_int_eq(tcpip_mbox.used, 1);
        const auto *msg = static_cast<const tcpip_msg *>(tcpip_mbox.q_mem[tcpip_mbox.read_index]);
        ck_assert_int_eq(msg->type, TCPIP_MSG_PACKET);
        ck_assert_msg(msg->msg.inp.input_fn == c.expected, "flags %#x: wrong input function",
                      c.flags);
        ck_assert_ptr_eq(msg->msg.inp.p, p);
        ck_assert_ptr_eq(msg->msg.inp.netif, &nif);
        ck_assert_int_eq(tcpip_poll_message(), 1);
        ck_assert_uint_eq(oryn_stats.memp[MEMP_PBUF_POOL]->used, pbufs_before);
    }
}
END_TEST

START_TEST(release_callbacks) {
    const auto heap_before = oryn_stats.mem.used;
    void *block = mem_malloc(64);
    ck_assert_ptr_nonnull(block);
    ck_assert_int_eq(mem_free_callback(block), ERR_OK);
    ck_assert_uint_gt(oryn_stats.mem.used, heap_before); // not yet
    ck_assert_int_eq(tcpip_poll_message(), 1);
    ck_assert_uint_eq(oryn_stats.mem.used, heap_before);

    const auto pbufs_before = oryn_stats.memp[MEMP_PBUF_POOL]->used;
    pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, 10, PBUF_POOL);
    ck_assert_ptr_nonnull(p);
    ck_assert_int_eq(pbuf_free_callback(p), ERR_OK);
    ck_assert_int_eq(tcpip_poll_message(), 1);
    ck_assert_uint_eq(oryn_stats.memp[MEMP_PBUF_POOL]->used, pbufs_before);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("timeouts_tcpip");
    TCase *t = tcase_create("timeouts");
    tcase_add_test(t, time_comparisons_at_the_wrap);
    tcase_add_test(t, cyclic_table_and_start_up);
    tcase_add_test(t, untimeout_matches_handler_and_argument);
    tcase_add_test(t, equal_due_times_keep_entry_order);
    tcase_add_test(t, handler_reentering_itself);
    tcase_add_test(t, restart_shifts_keeping_spacing);
    tcase_add_test(t, tcp_timer_only_on_demand);
    tcase_add_test(t, fatal_checks);
    suite_add_tcase(s, t);
    TCase *m = tcase_create("core_mailbox");
    tcase_add_test(m, poll_message_runs_callback_under_lock);
    tcase_add_test(m, callbacks_in_order_and_pool_exhaustion);
    tcase_add_test(m, static_callback_reposted);
    tcase_add_test(m, synchronous_calls_hold_the_lock);
    tcase_add_test(m, packets_are_queued_and_freed);
    tcase_add_test(m, input_chooses_by_interface_flags);
    tcase_add_test(m, release_callbacks);
    suite_add_tcase(s, m);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
