// The simulated system layer: counters for semaphores and mutexes, rings for
// mailboxes, the waiting callback, the clock variable, the per-thread
// semaphore, and every misuse check that ends the program.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "oryn/stats.h"
#include "oryn/sys.h"
#include "test_registry.h"

namespace {

// Exercises the simulated system layer through its public calls and looks straight into its
// objects, where a semaphore or mutex is a plain integer and a mailbox a struct with visible
// fields. Nothing runs in parallel: a wait that finds nothing calls the installed waiting
// callback, and that callback plays the other thread by signalling or posting. The callbacks share
// the globals set by use_waiter, so that call has to come before the wait it prepares. Misuse
// scenarios abort, so they are run in child processes from one table and matched by their
// assertion text.
constexpr const char *kLayerPath = "arch/sys_arch";

// Adds one so that message number 0 becomes the non-null pointer 1 and cannot be confused with the
// NULL that a timed-out fetch stores. The pointers are bare numbers and must not be dereferenced.
void *msg_value(uintptr_t n) {
    return reinterpret_cast<void *>(n + 1);
}
// Inverse of msg_value. A NULL wraps to the largest uintptr_t, so a missing message does not pass
// for a small number.
uintptr_t msg_number(void *m) {
    return reinterpret_cast<uintptr_t>(m) - 1;
}

// Runs `fn` in a child and checks that it printed the assertion line for
// `message` from this layer's source and aborted.
void expect_assertion(void (*fn)(void *), const char *message) {
    // The scenarios ignore their parameter, so a null argument is enough.
    expect_assertion_in_child(fn, nullptr, message, kLayerPath);
}

// ---- waiting callbacks ------------------------------------------------------------
int waiter_calls;
int signal_on_call; // the call (1-based) on which the callback makes a count or message
int answer;         // what the callback answers when it does nothing

// Counts the call first, so the first call is number 1. On the chosen call it signals or posts to
// whichever object it was given and answers 1; before and after that it gives the idle answer.
// With signal_on_call at 3 the calls go idle, idle, signal.
int signalling_waiter(sys_sem_t *sem, sys_mbox_t *mbox) {
    ++waiter_calls;
    if (waiter_calls != signal_on_call) return answer;
    if (sem != nullptr) sys_sem_signal(sem);
    if (mbox != nullptr) sys_mbox_post(mbox, msg_value(42));
    return 1;
}

// Answers as if something had arrived without making a count or a message, which lets the misuse
// cases reach the layer's check after the callback.
int lying_waiter(sys_sem_t *, sys_mbox_t *) {
    return 1;
}

// Restarts the call count along with the plan. Without the reset, calls left over from an earlier
// wait would shift the call on which signalling_waiter acts.
void use_waiter(sys_arch_waiter_fn fn, int on_call, int idle_answer) {
    waiter_calls = 0;
    signal_on_call = on_call;
    answer = idle_answer;
    sys_arch_set_waiter(fn);
}

// ---- semaphores ----------------------------------------------------------------------

START_TEST(sem_count_one_then_timeout) {
    sys_sem_t sem;
    ck_assert_int_eq(sys_sem_new(&sem, 1), ERR_OK);
    // The integer holds the count plus one, so a count of 1 reads 2, an empty semaphore reads 1,
    // and 0 is left for one that is freed.
    ck_assert_int_eq(sem, 2);
    ck_assert(sys_sem_valid(&sem));
    ck_assert_uint_eq(sys_arch_sem_wait(&sem, 0), 0);
    // With no callback installed a timed wait gives up at once, while an untimed one ends the
    // program, as sem_third_wait_untimed shows.
    ck_assert_uint_eq(sys_arch_sem_wait(&sem, 10), SYS_TIMED_OUT);
    ck_assert_int_eq(sem, 1); // unchanged by the timeout
    sys_sem_signal(&sem);
    sys_sem_signal(&sem);
    // The two signals add up, 1 to 3, so both this wait and the untimed one after it return
    // without needing a callback.
    ck_assert_uint_eq(sys_arch_sem_wait(&sem, 10), 0);
    ck_assert_uint_eq(sys_arch_sem_wait(&sem, 0), 0);
    sys_sem_free(&sem);
    ck_assert_int_eq(sem, 0);
    ck_assert(!sys_sem_valid(&sem));
    sys_msleep(20); // nothing supplies the count: returns at once
}
END_TEST

START_TEST(sem_waits_through_callback) {
    sys_sem_t sem;
    sys_sem_new(&sem, 0);
    // Untimed: the callback is called until a count is there.
    use_waiter(signalling_waiter, 1, 0);
    ck_assert_uint_eq(sys_arch_sem_wait(&sem, 0), 1);
    use_waiter(signalling_waiter, 3, 0);
    // The result follows the number of calls, not the sum of the answers: the callback answers 0,
    // 0 and 1, yet the wait reports 3.
    ck_assert_uint_eq(sys_arch_sem_wait(&sem, 0), 3);
    ck_assert_int_eq(sem, 1);
    // Timed: one call only.
    use_waiter(signalling_waiter, 2, 0);
    // The count would come on the second call, but a timed wait makes a single call, so it times
    // out whatever the size of the timeout.
    ck_assert_uint_eq(sys_arch_sem_wait(&sem, 100), SYS_TIMED_OUT);
    ck_assert_int_eq(waiter_calls, 1);
    use_waiter(signalling_waiter, 1, 0);
    ck_assert_uint_eq(sys_arch_sem_wait(&sem, 100), 1);
    ck_assert_int_eq(sem, 1);
    // The callback outlives the test function unless it is removed, and later waits in the same
    // process would call it.
    sys_arch_set_waiter(nullptr);
}
END_TEST

// A count that arrives while the callback answers 0 is still taken.
int quiet_signalling_waiter(sys_sem_t *sem, sys_mbox_t *mbox) {
    if (sem != nullptr) sys_sem_signal(sem);
    if (mbox != nullptr) sys_mbox_post(mbox, msg_value(7));
    return 0;
}

START_TEST(arrival_without_claim_is_taken) {
    sys_sem_t sem;
    sys_sem_new(&sem, 0);
    sys_arch_set_waiter(quiet_signalling_waiter);
    // The callback answered 0, but the wait still reports 1, and the untimed wait below does the
    // same.
    ck_assert_uint_eq(sys_arch_sem_wait(&sem, 5), 1);
    ck_assert_uint_eq(sys_arch_sem_wait(&sem, 0), 1);
    sys_mbox_t mbox;
    sys_mbox_new(&mbox, 0);
    void *msg = nullptr;
    ck_assert_uint_eq(sys_arch_mbox_fetch(&mbox, &msg, 5), 1);
    ck_assert_uint_eq(msg_number(msg), 7);
    ck_assert_uint_eq(sys_arch_mbox_fetch(&mbox, &msg, 0), 1);
    sys_arch_set_waiter(nullptr);
    sys_mbox_free(&mbox);
}
END_TEST

// ---- mutexes and the core lock ------------------------------------------------------

START_TEST(mutex_states) {
    sys_mutex_t m;
    ck_assert_int_eq(sys_mutex_new(&m), ERR_OK);
    // A mutex reads 1 when free, 2 when held and 0 once freed.
    ck_assert_int_eq(m, 1);
    sys_mutex_lock(&m);
    ck_assert_int_eq(m, 2);
    sys_mutex_unlock(&m);
    ck_assert_int_eq(m, 1);
    sys_mutex_lock(&m);
    sys_mutex_free(&m); // a held mutex may be freed
    ck_assert_int_eq(m, 0);
    ck_assert(!sys_mutex_valid(&m));
    sys_mutex_new(&m);
    // Invalidating works on a live mutex without freeing it first, unlike a mailbox, where that
    // order is refused.
    sys_mutex_invalidate(&m);
    ck_assert_int_eq(m, 0);

    // The core lock macros act on this global mutex, so it has to be created before the first
    // LOCK_TCPIP_CORE. Freeing it at the end puts it back to 0.
    sys_mutex_new(&lock_tcpip_core);
    LOCK_TCPIP_CORE();
    ck_assert_int_eq(lock_tcpip_core, 2);
    UNLOCK_TCPIP_CORE();
    ck_assert_int_eq(lock_tcpip_core, 1);
    sys_mutex_free(&lock_tcpip_core);
}
END_TEST

// ---- mailboxes ----------------------------------------------------------------------

START_TEST(mbox_default_size_and_order) {
    sys_mbox_t mbox;
    ck_assert_int_eq(sys_mbox_new(&mbox, 0), ERR_OK);
    // A requested size of 0 selects the default of 1024 slots.
    ck_assert_int_eq(mbox.size, 1024);
    // The sem field points back at the mailbox itself. The layer compares the two on use, which is
    // how it tells a live mailbox from a freed or copied one.
    ck_assert_ptr_eq(mbox.sem, &mbox);
    ck_assert_ptr_nonnull(mbox.q_mem);
    ck_assert(sys_mbox_valid(&mbox));
    for (int i = 0; i < 1024; i++)
        ck_assert_ptr_null(mbox.q_mem[i]);
    for (uintptr_t i = 0; i < 3; i++)
        sys_mbox_post(&mbox, msg_value(i));
    for (uintptr_t i = 0; i < 3; i++) {
        void *msg = nullptr;
        ck_assert_uint_eq(sys_arch_mbox_tryfetch(&mbox, &msg), 0);
        ck_assert_uint_eq(msg_number(msg), i);
    }
    void *untouched = msg_value(99);
    // An empty tryfetch leaves the caller's pointer alone, so 99 must survive; the fetch with a
    // timeout below overwrites it instead.
    ck_assert_uint_eq(sys_arch_mbox_tryfetch(&mbox, &untouched), SYS_TIMED_OUT);
    ck_assert_uint_eq(msg_number(untouched), 99);
    // A bounded fetch without a callback times out at once and stores NULL.
    ck_assert_uint_eq(sys_arch_mbox_fetch(&mbox, &untouched, 5), SYS_TIMED_OUT);
    ck_assert_ptr_null(untouched);
    // A null destination is accepted when the caller does not want the message.
    ck_assert_uint_eq(sys_arch_mbox_fetch(&mbox, nullptr, 5), SYS_TIMED_OUT);
    sys_mbox_free(&mbox);
    ck_assert_ptr_null(mbox.sem);
    ck_assert_ptr_null(mbox.q_mem);
    ck_assert(!sys_mbox_valid(&mbox));
    // Allowed here because freeing has already cleared q_mem; mbox_invalidate_before_free covers
    // the refused order.
    sys_mbox_invalidate(&mbox);
}
END_TEST

// A ring holds one message less than its slots; the try-post says so, and
// order holds while the indices wrap.
START_TEST(mbox_capacity_and_wrap) {
    sys_mbox_t mbox;
    sys_mbox_new(&mbox, 0);
    for (uintptr_t i = 0; i < 1023; i++)
        ck_assert_int_eq(sys_mbox_trypost(&mbox, msg_value(i)), ERR_OK);
    ck_assert_int_eq(sys_mbox_trypost(&mbox, msg_value(1023)), ERR_NOMEM);
    ck_assert_int_eq(sys_mbox_trypost_fromisr(&mbox, msg_value(1023)), ERR_NOMEM);
    ck_assert_int_eq(mbox.used, 1023);
    // The mailbox still holds 1023 messages, and freeing it in that state is accepted.
    sys_mbox_free(&mbox);

    // A ring of 4 slots holds 3 messages, which makes the indices wrap within a few rounds.
    sys_mbox_new(&mbox, 4);
    uintptr_t in = 0, out = 0;
    for (int round = 0; round < 10; round++) {
        while (sys_mbox_trypost(&mbox, msg_value(in)) == ERR_OK)
            in++;
        ck_assert_int_eq(mbox.used, 3);
        // Fetches 1, 2, 3, 1, 2, 3 and so on, so that refilling starts from different positions.
        // Over ten rounds 21 messages go in and 19 come out, which goes round the 4 slots five
        // times.
        for (int i = 0; i < 1 + round % 3; i++) {
            void *msg = nullptr;
            ck_assert_uint_eq(sys_arch_mbox_fetch(&mbox, &msg, 0), 0);
            // The increment inside the assertion relies on the macro evaluating its argument once.
            ck_assert_uint_eq(msg_number(msg), out++);
        }
    }
    ck_assert_uint_gt(in, 8);
    sys_mbox_free(&mbox);
}
END_TEST

START_TEST(mbox_waits_through_callback) {
    sys_mbox_t mbox;
    sys_mbox_new(&mbox, 0);
    void *msg = nullptr;
    use_waiter(signalling_waiter, 2, 0);
    ck_assert_uint_eq(sys_arch_mbox_fetch(&mbox, &msg, 0), 2);
    ck_assert_uint_eq(msg_number(msg), 42);
    use_waiter(signalling_waiter, 2, 0);
    // Starts from a non-null value, so that the NULL found after the timeout must have been stored
    // by the fetch.
    msg = msg_value(1);
    ck_assert_uint_eq(sys_arch_mbox_fetch(&mbox, &msg, 10), SYS_TIMED_OUT);
    ck_assert_ptr_null(msg);
    ck_assert_int_eq(waiter_calls, 1);
    use_waiter(signalling_waiter, 1, 0);
    ck_assert_uint_eq(sys_arch_mbox_fetch(&mbox, &msg, 10), 1);
    ck_assert_uint_eq(msg_number(msg), 42);
    ck_assert_int_eq(mbox.used, 0);
    sys_arch_set_waiter(nullptr);
    sys_mbox_free(&mbox);
}
END_TEST

// ---- the rest of the layer -----------------------------------------------------------

int thread_function_runs;
// Would raise the counter if the layer ever ran a thread function; the test expects it to stay at
// 0.
void count_run(void *) {
    ++thread_function_runs;
}

START_TEST(clock_threads_hooks_and_counters) {
    ck_assert_uint_eq(sys_now(), 0);
    sim_now_ms = 12345;
    ck_assert_uint_eq(sys_now(), 12345);
    ck_assert_uint_eq(sys_jiffies(), 12345);
    // The largest 32-bit value must come through unchanged, with no wrap or sign change. The clock
    // is then put back to 0, the value the test expects at its start.
    sim_now_ms = 0xFFFFFFFFU;
    ck_assert_uint_eq(sys_now(), 0xFFFFFFFFU);
    sim_now_ms = 0;

    ck_assert_uint_eq(sys_thread_new("tcpip_thread", count_run, nullptr, 0, 1), 0);
    ck_assert_int_eq(thread_function_runs, 0);

    sys_sem_t *ts = sys_thread_sem_get();
    ck_assert_ptr_nonnull(ts);
    ck_assert_ptr_eq(sys_thread_sem_get(), ts);
    // The per-thread semaphore exists as storage from the start but reads 0, meaning freed, until
    // sys_thread_sem_alloc makes it an empty semaphore, which reads 1.
    ck_assert_int_eq(*ts, 0);
    sys_thread_sem_alloc();
    ck_assert_int_eq(*ts, 1);
    sys_thread_sem_free();
    ck_assert_int_eq(*ts, 0);

    SYS_ARCH_DECL_PROTECT(lev);
    SYS_ARCH_PROTECT(lev);
    SYS_ARCH_UNPROTECT(lev);
    ck_assert_int_eq(sys_arch_protect(), 0);
    sys_arch_unprotect(0);

    // The layer keeps no object counters.
    sys_sem_t s;
    sys_sem_new(&s, 0);
    sys_mbox_t q;
    sys_mbox_new(&q, 0);
    // Checked while a semaphore and a mailbox are alive, since a zero after freeing them would
    // prove nothing.
    ck_assert_uint_eq(oryn_stats.sys.sem.used, 0);
    ck_assert_uint_eq(oryn_stats.sys.mbox.used, 0);
    ck_assert_uint_eq(oryn_stats.sys.mutex.max, 0);
    sys_mbox_free(&q);
    sys_sem_free(&s);

    // Fixed-seed random bits, still varied.
    const uint32_t a = oryn_port_rand(), b = oryn_port_rand();
    ck_assert_uint_ne(a, b);
    ck_assert_uint_ne(a, 0);
}
END_TEST

// ---- misuse ----------------------------------------------------------------------------

void sem_third_wait_untimed(void *) {
    sys_sem_t sem;
    sys_sem_new(&sem, 1);
    sys_arch_sem_wait(&sem, 1);
    sys_arch_sem_wait(&sem, 10);
    sys_arch_sem_wait(&sem, 0);
}
void sem_signal_freed(void *) {
    sys_sem_t sem;
    sys_sem_new(&sem, 0);
    sys_sem_free(&sem);
    sys_sem_signal(&sem);
}
// Starts from a plain 0, the value of a freed semaphore, without any create call.
void sem_wait_freed(void *) {
    sys_sem_t sem = 0;
    sys_arch_sem_wait(&sem, 1);
}
void sem_new_null(void *) {
    sys_sem_new(nullptr, 0);
}
void sem_waiter_lies_untimed(void *) {
    sys_sem_t sem;
    sys_sem_new(&sem, 0);
    sys_arch_set_waiter(lying_waiter);
    sys_arch_sem_wait(&sem, 0);
}
void sem_waiter_lies_timed(void *) {
    sys_sem_t sem;
    sys_sem_new(&sem, 0);
    sys_arch_set_waiter(lying_waiter);
    sys_arch_sem_wait(&sem, 10);
}
// Frees the semaphore while its wait is in progress. It does not check for null, so it suits
// semaphore waits and not mailbox fetches.
int freeing_waiter(sys_sem_t *sem, sys_mbox_t *) {
    sys_sem_free(sem);
    return 0;
}
// The wait looks at the semaphore again after the callback, finds 0 and aborts instead of
// reporting a timeout.
void sem_freed_by_waiter(void *) {
    sys_sem_t sem;
    sys_sem_new(&sem, 0);
    sys_arch_set_waiter(freeing_waiter);
    sys_arch_sem_wait(&sem, 10);
}
// A held mutex reads 2, yet locking it again is refused under the text "*mutex >= 1". The table
// matches the printed words, not the condition they suggest.
void mutex_lock_twice(void *) {
    sys_mutex_t m;
    sys_mutex_new(&m);
    sys_mutex_lock(&m);
    sys_mutex_lock(&m);
}
void mutex_unlock_not_held(void *) {
    sys_mutex_t m;
    sys_mutex_new(&m);
    sys_mutex_unlock(&m);
}
void mutex_lock_freed(void *) {
    sys_mutex_t m;
    sys_mutex_new(&m);
    sys_mutex_free(&m);
    sys_mutex_lock(&m);
}
// The first free leaves 0, which the second refuses. Freeing a held mutex is accepted, so it is
// the 0 that matters here and not the lock state.
void mutex_free_twice(void *) {
    sys_mutex_t m;
    sys_mutex_new(&m);
    sys_mutex_free(&m);
    sys_mutex_free(&m);
}
void mutex_new_null(void *) {
    sys_mutex_new(nullptr);
}
// The same double lock as mutex_lock_twice, reached through the macros: the core lock does not
// nest.
void core_lock_nested(void *) {
    sys_mutex_new(&lock_tcpip_core);
    LOCK_TCPIP_CORE();
    LOCK_TCPIP_CORE();
}
void mbox_invalidate_before_free(void *) {
    sys_mbox_t q;
    sys_mbox_new(&q, 0);
    sys_mbox_invalidate(&q);
}
void mbox_new_negative(void *) {
    sys_mbox_t q;
    sys_mbox_new(&q, -1);
}
void mbox_new_null(void *) {
    sys_mbox_new(nullptr, 0);
}
void mbox_post_null(void *) {
    sys_mbox_post(nullptr, msg_value(0));
}
// Freeing clears sem, so it no longer equals the mailbox address and the post is refused.
void mbox_post_freed(void *) {
    sys_mbox_t q;
    sys_mbox_new(&q, 0);
    sys_mbox_free(&q);
    sys_mbox_post(&q, msg_value(0));
}
// The copied sem still points at q and not at the copy, so the identity check fails before the
// null destination matters.
void mbox_fetch_copied(void *) {
    sys_mbox_t q, copy;
    sys_mbox_new(&q, 0);
    copy = q; // a copy is not the mailbox
    sys_arch_mbox_tryfetch(&copy, nullptr);
}
void mbox_fetch_without_ring(void *) {
    sys_mbox_t q;
    sys_mbox_new(&q, 0);
    // The ring comes from the C heap, so std::free can release it; the pointer is then cleared to
    // leave a live mailbox without a ring.
    std::free(q.q_mem);
    q.q_mem = nullptr; // as when the C heap had no ring to give
    sys_arch_mbox_fetch(&q, nullptr, 1);
}
void mbox_negative_used(void *) {
    sys_mbox_t q;
    sys_mbox_new(&q, 0);
    q.used = -1;
    sys_mbox_trypost(&q, msg_value(0));
}
void mbox_zero_size(void *) {
    sys_mbox_t q;
    sys_mbox_new(&q, 0);
    q.size = 0;
    sys_mbox_post(&q, msg_value(0));
}
// The posts of 0, 1 and 2 fill the ring, and the fourth finds no free slot and aborts where a
// trypost would return ERR_NOMEM.
void mbox_post_into_full(void *) {
    sys_mbox_t q;
    sys_mbox_new(&q, 4);
    for (uintptr_t i = 0; i < 4; i++)
        sys_mbox_post(&q, msg_value(i));
}
// Sets used to the full 4, which real posts cannot reach in a ring that holds 3. This gets a
// different message from the ordinary full ring.
void mbox_post_past_size(void *) {
    sys_mbox_t q;
    sys_mbox_new(&q, 4);
    q.used = 4;
    sys_mbox_post(&q, msg_value(0));
}
// Needs 5 and not 4, because trypost tolerates used up to and including size.
void mbox_trypost_past_size(void *) {
    sys_mbox_t q;
    sys_mbox_new(&q, 4);
    q.used = 5;
    sys_mbox_trypost(&q, msg_value(0));
}
void mbox_free_twice(void *) {
    sys_mbox_t q;
    sys_mbox_new(&q, 0);
    sys_mbox_free(&q);
    sys_mbox_free(&q);
}
// The copy's sem is not null, so it passes the check that stops mbox_free_twice and fails the
// later one on identity.
void mbox_free_copied(void *) {
    sys_mbox_t q, copy;
    sys_mbox_new(&q, 0);
    copy = q;
    sys_mbox_free(&copy);
}
void mbox_fetch_untimed_no_waiter(void *) {
    sys_mbox_t q;
    sys_mbox_new(&q, 0);
    sys_arch_mbox_fetch(&q, nullptr, 0);
}
void mbox_waiter_lies_untimed(void *) {
    sys_mbox_t q;
    sys_mbox_new(&q, 0);
    sys_arch_set_waiter(lying_waiter);
    sys_arch_mbox_fetch(&q, nullptr, 0);
}
// The timed and untimed fetches print slightly different texts, "available count" here and
// "available" there, so each needs its own row.
void mbox_waiter_lies_timed(void *) {
    sys_mbox_t q;
    sys_mbox_new(&q, 0);
    sys_arch_set_waiter(lying_waiter);
    sys_arch_mbox_fetch(&q, nullptr, 10);
}

START_TEST(misuse_ends_program) {
    // Pairs a scenario with the assertion text its child must print.
    struct Case {
        void (*fn)(void *);
        const char *message;
    };
    const Case cases[] = {
        {sem_third_wait_untimed, "cannot wait without waiting callback"},
        {sem_signal_freed, "*sem > 0"},
        {sem_wait_freed, "*sem > 0"},
        {sem_new_null, "sem != NULL"},
        {sem_waiter_lies_untimed, "expecting a semaphore count but it's 0"},
        {sem_waiter_lies_timed, "expecting a semaphore count but it's 0"},
        {sem_freed_by_waiter, "*sem > 0"},
        {mutex_lock_twice, "*mutex >= 1"},
        {mutex_unlock_not_held, "*mutex >= 1"},
        {mutex_lock_freed, "*mutex >= 1"},
        {mutex_free_twice, "*mutex >= 1"},
        {mutex_new_null, "mutex != NULL"},
        {core_lock_nested, "*mutex >= 1"},
        {mbox_invalidate_before_free, "mbox->q_mem == NULL"},
        {mbox_new_negative, "size >= 0"},
        {mbox_new_null, "mbox != NULL"},
        {mbox_post_null, "q != SYS_MBOX_NULL"},
        {mbox_post_freed, "q->sem == q"},
        {mbox_fetch_copied, "q->sem == q"},
        {mbox_fetch_without_ring, "q->q_mem != NULL"},
        {mbox_negative_used, "q->used >= 0"},
        {mbox_zero_size, "q->size > 0"},
        {mbox_post_into_full, "mbox is full!"},
        {mbox_post_past_size, "mbox already full"},
        {mbox_trypost_past_size, "q->used <= q->size"},
        {mbox_free_twice, "mbox->sem != NULL"},
        {mbox_free_copied, "mbox->sem == mbox"},
        {mbox_fetch_untimed_no_waiter, "cannot wait without waiting callback"},
        {mbox_waiter_lies_untimed, "expecting item available but it's 0"},
        {mbox_waiter_lies_timed, "expecting item available count but it's 0"},
    };
    // Each scenario gets its own child, so abandoned objects, an installed callback or a locked
    // core mutex do not reach the next row.
    for (const Case &c : cases)
        expect_assertion(c.fn, c.message);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("sim_sys_arch");
    TCase *tc = tcase_create("sim_sys_arch");
    tcase_add_test(tc, sem_count_one_then_timeout);
    tcase_add_test(tc, sem_waits_through_callback);
    tcase_add_test(tc, arrival_without_claim_is_taken);
    tcase_add_test(tc, mutex_states);
    tcase_add_test(tc, mbox_default_size_and_order);
    tcase_add_test(tc, mbox_capacity_and_wrap);
    tcase_add_test(tc, mbox_waits_through_callback);
    tcase_add_test(tc, clock_threads_hooks_and_counters);
    tcase_add_test(tc, misuse_ends_program);
    suite_add_tcase(s, tc);
    return s;
}

// Constructing this object passes make_suite to the registry, so the suite needs no call from
// elsewhere in this code.
SuiteRegistrar reg(make_suite);

} // namespace
