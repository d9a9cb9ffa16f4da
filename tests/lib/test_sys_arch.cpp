// The host system layer: mailbox limits and order, blocking and timed waits,
// threads, the recursive mutex, the protection region, the core-lock record,
// the object counters and every misuse check that ends the program.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "oryn/mem.h"
#include "oryn/stats.h"
#include "oryn/sys.h"
#include "test_registry.h"

namespace {

using Clock = std::chrono::steady_clock;
// Given without a file extension. Every expect_assertion call hands it on, so an assertion raised
// from another source is not meant to satisfy these tests.
constexpr const char *kLayerPath = "contrib/ports/win32/sys_arch";

// duration_cast drops the fraction, so a result of 10 proves that at least 10 full milliseconds
// passed. Upper bounds built on it need one millisecond of slack: 30.9 ms reads as 30.
long ms_since(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Message values: never NULL, so a stored NULL is told from a message.
void *msg_value(uintptr_t n) {
    // The shift by one lets message 0 travel as pointer value 1. The largest uintptr_t must not be
    // passed: adding one would wrap it round to NULL.
    return reinterpret_cast<void *>(n + 1);
}
// Exact inverse of msg_value. A NULL handed in wraps to the largest uintptr_t, which matches no
// message number the tests post, so a missing message fails the comparison.
uintptr_t msg_number(void *m) {
    return reinterpret_cast<uintptr_t>(m) - 1;
}

// Runs `fn` in a child and checks that it printed the assertion line for
// `message` from this layer's source and aborted.
void expect_assertion(void (*fn)(void *), void *arg, const char *message) {
    expect_assertion_in_child(fn, arg, message, kLayerPath);
}

// Counterpart of expect_assertion for calls that must be accepted. Both results start at failing
// values, so the check passes only if run_in_child reports a normal end with code 0.
void expect_clean_exit(void (*fn)(void *), void *arg) {
    bool aborted = true;
    int code = -1;
    const std::string out = run_in_child(fn, arg, &aborted, &code);
    ck_assert_msg(!aborted && code == 0, "unexpected end (%d): %s", code, out.c_str());
}

// ---- mailboxes ---------------------------------------------------------------

START_TEST(mbox_holds_99_and_one_fetch_makes_room) {
    sys_mbox_t mbox;
    ck_assert_int_eq(sys_mbox_new(&mbox, 5), ERR_OK); // the size asked for is ignored
    ck_assert(sys_mbox_valid(&mbox));
    // Fills the mailbox to its limit of 99, one fewer than the 100 slots of the full ring. The
    // next post must be refused with ERR_NOMEM rather than wait, from both non-blocking calls.
    for (uintptr_t i = 0; i < 99; i++)
        ck_assert_int_eq(sys_mbox_trypost(&mbox, msg_value(i)), ERR_OK);
    ck_assert_int_eq(sys_mbox_trypost(&mbox, msg_value(99)), ERR_NOMEM);
    ck_assert_int_eq(sys_mbox_trypost_fromisr(&mbox, msg_value(99)), ERR_NOMEM);

    void *msg = nullptr;
    ck_assert_uint_eq(sys_arch_mbox_tryfetch(&mbox, &msg), 0);
    ck_assert_uint_eq(msg_number(msg), 0);
    ck_assert_int_eq(sys_mbox_trypost(&mbox, msg_value(99)), ERR_OK);
    ck_assert_int_eq(sys_mbox_trypost(&mbox, msg_value(100)), ERR_NOMEM);

    // Message 0 is gone and 99 was added behind the rest, so exactly 1 to 99 remain, in that
    // order. The 1000 ms limit turns a lost message into a failure instead of a hang.
    for (uintptr_t i = 1; i <= 99; i++) {
        ck_assert_uint_eq(sys_arch_mbox_fetch(&mbox, &msg, 1000) != SYS_TIMED_OUT, 1);
        ck_assert_uint_eq(msg_number(msg), i);
    }
    // Preset to a real message so the NULL check below proves that the failed fetch wrote to the
    // place itself.
    msg = msg_value(7);
    ck_assert_uint_eq(sys_arch_mbox_tryfetch(&mbox, &msg), SYS_TIMED_OUT);
    ck_assert_ptr_null(msg);
    sys_mbox_free(&mbox);
    ck_assert(!sys_mbox_valid(&mbox));
}
END_TEST

// Bytes of the stack's heap in use; the heap counts them atomically.
mem_size_t heap_used() {
    return std::atomic_ref<mem_size_t>(oryn_stats.mem.used).load();
}

// An idle mailbox costs no ring; a backlog takes its ring from the stack's
// heap in steps up to the full 100 slots, and freeing gives it all back.
START_TEST(mbox_ring_from_heap_as_messages_queue) {
    // Later checks compare against this reading, so whatever else already lives in the heap does
    // not matter.
    const mem_size_t before = heap_used();
    sys_mbox_t mbox;
    ck_assert_int_eq(sys_mbox_new(&mbox, 0), ERR_OK);
    ck_assert_uint_eq(heap_used(), before);
    struct Step {
        uintptr_t queued; // messages in the mailbox after the posts
        mem_size_t ring;  // bytes of ring the heap then holds
    };
    // A ring of n slots holds n - 1 messages. Eight slots therefore serve up to 7, the 8th message
    // forces growth to 32 slots, and by the 32nd the ring is at its full size. With 8-byte
    // pointers the heap holds 64, 256 and then 800 bytes.
    constexpr Step steps[] = {{1, 8 * sizeof(void *)},
                              {7, 8 * sizeof(void *)},
                              {8, 32 * sizeof(void *)},
                              {32, SYS_MBOX_SIZE * sizeof(void *)},
                              {99, SYS_MBOX_SIZE * sizeof(void *)}};
    // Carries over between steps, so each step posts only the difference: 1, 6, 1, 24 and 67
    // messages, 99 in total.
    uintptr_t posted = 0;
    for (const Step &step : steps) {
        while (posted < step.queued)
            ck_assert_int_eq(sys_mbox_trypost(&mbox, msg_value(posted++)), ERR_OK);
        ck_assert_uint_eq(heap_used() - before, step.ring);
    }
    ck_assert_int_eq(sys_mbox_trypost(&mbox, msg_value(posted)), ERR_NOMEM);
    // Reading everything back in order shows that the messages queued before each growth kept
    // their place when the ring was replaced.
    for (uintptr_t i = 0; i < posted; i++) {
        void *msg = nullptr;
        ck_assert_uint_eq(sys_arch_mbox_tryfetch(&mbox, &msg), 0);
        ck_assert_uint_eq(msg_number(msg), i);
    }
    sys_mbox_free(&mbox);
    ck_assert_uint_eq(heap_used(), before);
}
END_TEST

// The indices run round the ring (grown to 100 slots) several times with a varying
// number of messages queued; order must hold throughout.
START_TEST(mbox_order_across_index_wrap) {
    sys_mbox_t mbox;
    sys_mbox_new(&mbox, 0);
    uintptr_t next_in = 0, next_out = 0;
    for (int round = 0; round < 40; round++) {
        // Burst and drain both range from 1 to 99 but step differently, so the backlog keeps
        // changing. Round 1 posts 38 and empties the mailbox; round 2 posts 75 and takes 8,
        // leaving 67 queued.
        const int burst = 1 + (round * 37) % 99;
        // The second condition stops the burst at 99 queued messages, so every trypost here must
        // succeed.
        for (int i = 0; i < burst && next_in - next_out < 99; i++) {
            ck_assert_int_eq(sys_mbox_trypost(&mbox, msg_value(next_in++)), ERR_OK);
        }
        // The limit on next_out stops the drain when the mailbox is empty; round 1 asks for 54 but
        // finds only 38.
        const int drain = 1 + (round * 53) % 99;
        for (int i = 0; i < drain && next_out < next_in; i++) {
            void *msg = nullptr;
            ck_assert_uint_eq(sys_arch_mbox_tryfetch(&mbox, &msg), 0);
            ck_assert_uint_eq(msg_number(msg), next_out++);
        }
        // Reads the fields directly, which is fine only because no other thread uses this mailbox.
        // Both indices must have wrapped back to 0 rather than reach the ring size.
        ck_assert_uint_lt(mbox.write_index, SYS_MBOX_SIZE);
        ck_assert_uint_lt(mbox.read_index, SYS_MBOX_SIZE);
    }
    // Guards the test itself: with 300 or fewer messages the indices would not have gone round
    // often enough to prove anything.
    ck_assert_uint_gt(next_in, 3 * SYS_MBOX_SIZE);
    // A NULL place takes the message and drops it.
    sys_mbox_post(&mbox, msg_value(1000));
    // The last round posts 58 messages onto at most 4 and may drain 88, so the mailbox is empty
    // before these two posts and neither has to wait. Changing the round count or the factors can
    // leave a backlog, and then the fetch below would drop a numbered message instead of 1000.
    sys_mbox_post(&mbox, msg_value(1001));
    ck_assert_uint_ne(sys_arch_mbox_fetch(&mbox, nullptr, 0), SYS_TIMED_OUT);
    void *msg = nullptr;
    // Has nothing to do while the rounds end with an empty mailbox, as they do with the present
    // factors. The tryfetch after it then drops 1001.
    while (next_out < next_in) {
        sys_arch_mbox_tryfetch(&mbox, &msg);
        ck_assert_uint_eq(msg_number(msg), next_out++);
    }
    ck_assert_uint_eq(sys_arch_mbox_tryfetch(&mbox, nullptr), 0);
    ck_assert_uint_eq(sys_arch_mbox_tryfetch(&mbox, &msg), SYS_TIMED_OUT);
    sys_mbox_free(&mbox);
}
END_TEST

START_TEST(mbox_post_waits_for_room) {
    static sys_mbox_t mbox;
    sys_mbox_new(&mbox, 0);
    for (uintptr_t i = 0; i < 99; i++)
        sys_mbox_trypost(&mbox, msg_value(i));
    // Set only after the blocking post returns, so it tells whether the poster is still waiting.
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        sys_mbox_post(&mbox, msg_value(99));
        posted = true;
    });
    // Gives the poster time to reach the full mailbox. A slow thread start can hide an error here
    // but cannot cause a false failure, since the check only demands that the post has not
    // finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ck_assert_msg(!posted.load(), "a post into a full mailbox did not wait");
    void *msg = nullptr;
    // A timeout of 0 means wait without limit. The message is already there, so the reported
    // waiting time is 0 as well.
    ck_assert_uint_eq(sys_arch_mbox_fetch(&mbox, &msg, 0), 0);
    ck_assert_uint_eq(msg_number(msg), 0);
    // Joining first makes sure message 99 is queued before the mailbox is tested for being full
    // again.
    poster.join();
    ck_assert(posted.load());
    // Full again, never more than 99: the waiting post took the freed slot.
    ck_assert_int_eq(sys_mbox_trypost(&mbox, msg_value(100)), ERR_NOMEM);
    for (uintptr_t i = 1; i <= 99; i++) {
        sys_arch_mbox_tryfetch(&mbox, &msg);
        ck_assert_uint_eq(msg_number(msg), i);
    }
    ck_assert_uint_eq(sys_arch_mbox_tryfetch(&mbox, &msg), SYS_TIMED_OUT);
    sys_mbox_free(&mbox);
}
END_TEST

START_TEST(mbox_fetch_times_out_and_stores_null) {
    sys_mbox_t mbox;
    sys_mbox_new(&mbox, 0);
    void *msg = msg_value(5);
    const auto start = Clock::now();
    ck_assert_uint_eq(sys_arch_mbox_fetch(&mbox, &msg, 10), SYS_TIMED_OUT);
    const long waited = ms_since(start);
    ck_assert_ptr_null(msg);
    // The lower bound is the real requirement: the fetch must not give up early. The upper one is
    // loose so that a busy machine does not fail the test.
    ck_assert_int_ge(waited, 10);
    ck_assert_int_lt(waited, 5000);
    sys_mbox_free(&mbox);
}
END_TEST

// A fetch that waits reports roughly the time it waited, never more than
// the wall-clock time around the call.
START_TEST(mbox_fetch_reports_time_waited) {
    // Static so that the poster's lambda, which captures nothing, can name it.
    static sys_mbox_t mbox;
    sys_mbox_new(&mbox, 0);
    std::thread poster([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sys_mbox_post(&mbox, msg_value(1));
    });
    void *msg = nullptr;
    // Taken after the poster has started, so part of its 30 ms may already be over. For that
    // reason no minimum is demanded of the reported time.
    const auto start = Clock::now();
    const uint32_t spent = sys_arch_mbox_fetch(&mbox, &msg, 0);
    const long wall = ms_since(start);
    poster.join();
    ck_assert_uint_ne(spent, SYS_TIMED_OUT);
    // One extra millisecond because wall is truncated: a wait of 30.9 ms gives 30 here while the
    // layer's own clock may have moved on by 31.
    ck_assert_uint_le(spent, static_cast<uint32_t>(wall) + 1);
    ck_assert_uint_eq(msg_number(msg), 1);
    sys_mbox_free(&mbox);
}
END_TEST

// Producers post with the blocking post into a small-capacity mailbox,
// consumers fetch concurrently: every message arrives exactly once, and each
// consumer sees each producer's messages in the order they were posted.
constexpr int kProducers = 4;
// Also the number of stop messages, since each consumer takes one and leaves.
constexpr int kConsumers = 3;
// Must stay below 2^20, because the item number occupies the low 20 bits of a message.
constexpr uintptr_t kPerProducer = 5000;
// One below the largest value, so that msg_value's added one gives all bits set and not NULL. It
// lies far above any producer's message number.
constexpr uintptr_t kStop = ~uintptr_t{0} - 1;

// Everything the threads of the many-to-many test share. They reach it through the global pointer,
// so it has to outlive every producer and consumer; the done semaphore tells the test when that is
// so.
struct Exchange {
    sys_mbox_t mbox;
    sys_sem_t done;
    // One delivery count per message, zero at the start because the object is created with value
    // initialisation. Atomic, since a duplicate could be counted by two consumers at once.
    std::atomic<uint8_t> seen[kProducers][kPerProducer];
    std::atomic<int> out_of_order{0};
    // One stable integer per producer thread. Passing the address of the loop variable instead
    // would let its value change before the thread reads it.
    int producer_index[kProducers];
};
Exchange *exchange;

// Packs producer and item into one number: producer 3, item 7 becomes 3 * 2^20 + 7 = 3145735. The
// signal comes after the last post, so a counted signal means all of this producer's messages are
// in the mailbox.
void producer(void *arg) {
    const uintptr_t p = static_cast<uintptr_t>(*static_cast<int *>(arg));
    for (uintptr_t i = 0; i < kPerProducer; i++)
        sys_mbox_post(&exchange->mbox, msg_value(p << 20 | i));
    sys_sem_signal(&exchange->done);
}

// Runs until it fetches one stop message. The order check is per consumer and per producer: item
// numbers may have gaps, because other consumers take some, but must keep rising. All bits set in
// last marks a producer not heard from yet.
void consumer(void *) {
    uintptr_t last[kProducers];
    for (auto &l : last)
        l = ~uintptr_t{0};
    for (;;) {
        void *msg = nullptr;
        sys_arch_mbox_fetch(&exchange->mbox, &msg, 0);
        const uintptr_t n = msg_number(msg);
        if (n == kStop) break;
        // Undoes the packing: 3145735 gives producer 3 and item 7.
        const uintptr_t p = n >> 20, i = n & 0xFFFFF;
        exchange->seen[p][i]++;
        if (last[p] != ~uintptr_t{0} && i <= last[p]) exchange->out_of_order++;
        last[p] = i;
    }
    sys_sem_signal(&exchange->done);
}

// Consumers start first and block on the empty mailbox. The stages that follow must keep their
// order: wait for the producers, post the stops, wait for the consumers, and only then read the
// results and free the shared object.
START_TEST(mbox_many_producers_and_consumers) {
    exchange = new Exchange();
    sys_mbox_new(&exchange->mbox, 0);
    sys_sem_new(&exchange->done, 0);
    for (int c = 0; c < kConsumers; c++)
        sys_thread_new("consumer", consumer, nullptr, 0, 0);
    for (int p = 0; p < kProducers; p++) {
        exchange->producer_index[p] = p;
        sys_thread_new("producer", producer, &exchange->producer_index[p], 0, 0);
    }
    // One signal per producer. Waiting for all of them before the stops are posted puts the stops
    // behind every real message, so no consumer leaves while work is still queued.
    for (int p = 0; p < kProducers; p++) {
        ck_assert_uint_ne(sys_arch_sem_wait(&exchange->done, 60000), SYS_TIMED_OUT);
    }
    for (int c = 0; c < kConsumers; c++)
        sys_mbox_post(&exchange->mbox, msg_value(kStop));
    // After these signals no consumer touches the mailbox or the counts again, so both can be read
    // and freed.
    for (int c = 0; c < kConsumers; c++) {
        ck_assert_uint_ne(sys_arch_sem_wait(&exchange->done, 60000), SYS_TIMED_OUT);
    }
    for (int p = 0; p < kProducers; p++) {
        for (uintptr_t i = 0; i < kPerProducer; i++) {
            // A count of 0 means the message was lost, 2 or more that it was delivered repeatedly.
            ck_assert_msg(exchange->seen[p][i] == 1, "message %d/%d delivered %d times", p,
                          static_cast<int>(i), exchange->seen[p][i].load());
        }
    }
    ck_assert_int_eq(exchange->out_of_order.load(), 0);
    ck_assert_uint_eq(sys_arch_mbox_tryfetch(&exchange->mbox, nullptr), SYS_TIMED_OUT);
    sys_mbox_free(&exchange->mbox);
    sys_sem_free(&exchange->done);
    delete exchange;
}
END_TEST

// ---- semaphores and time --------------------------------------------------------

START_TEST(sem_count_then_timeout) {
    sys_sem_t sem;
    ck_assert_int_eq(sys_sem_new(&sem, 1), ERR_OK);
    ck_assert(sys_sem_valid(&sem));
    // The initial count of 1 is there to be taken, so this wait should return well before its
    // limit; the next one finds the count at 0 and has to run out.
    const uint32_t first = sys_arch_sem_wait(&sem, 1000);
    ck_assert_uint_ne(first, SYS_TIMED_OUT);
    ck_assert_uint_lt(first, 1000);
    const auto start = Clock::now();
    ck_assert_uint_eq(sys_arch_sem_wait(&sem, 20), SYS_TIMED_OUT);
    const long waited = ms_since(start);
    ck_assert_int_ge(waited, 20);
    ck_assert_int_lt(waited, 5000);
    // A signal from another thread ends an untimed wait.
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sys_sem_signal(&sem);
    });
    // With a timeout of 0 only the signal can end this wait.
    ck_assert_uint_ne(sys_arch_sem_wait(&sem, 0), SYS_TIMED_OUT);
    signaller.join();
    sys_sem_free(&sem);
    ck_assert(!sys_sem_valid(&sem));
}
END_TEST

// A waiter that frees its semaphore as soon as it wakes (sys_msleep, the
// connection API's operation semaphores) must not pull the object from under
// a signaller that is still inside sys_sem_signal. A thread-sanitizer build
// reports such a use every time; the other builds only when the race hits.
START_TEST(sem_freed_right_after_wakeup) {
    static std::atomic<sys_sem_t *> pending{nullptr};
    static std::atomic<bool> stop{false};
    std::thread signaller([] {
        while (!stop) {
            // Taking the pointer and clearing it in one step ensures that each semaphore is
            // signalled once, and never again after the waiter has deleted it.
            sys_sem_t *sem = pending.exchange(nullptr);
            if (sem != nullptr) sys_sem_signal(sem);
        }
    });
    for (int i = 0; i < 3000; i++) {
        auto *sem = new sys_sem_t;
        sys_sem_new(sem, 0);
        // Published only after sys_sem_new, so the signaller cannot see a semaphore that is not
        // ready.
        pending = sem;
        ck_assert_uint_ne(sys_arch_sem_wait(sem, 10000), SYS_TIMED_OUT);
        sys_sem_free(sem);
        delete sem;
    }
    // Set after the last wait has returned, so no published semaphore is left without its signal.
    stop = true;
    signaller.join();
}
END_TEST

START_TEST(clock_counts_milliseconds) {
    sys_init();
    const uint32_t t0 = sys_now();
    const auto start = Clock::now();
    sys_msleep(25);
    const uint32_t t1 = sys_now();
    const long wall = ms_since(start);
    ck_assert_int_ge(wall, 25);
    ck_assert_uint_ge(t1 - t0, 24); // both ends truncated to whole milliseconds
    // Truncation on the two clocks can differ by one, so a measured 25 ms still allows a
    // difference of 26.
    ck_assert_uint_le(t1 - t0, static_cast<uint32_t>(wall) + 1);
    // Compared directly with sys_now, so both counters must share the same origin and unit, to
    // within a second here.
    const uint32_t j = sys_jiffies();
    ck_assert_uint_ge(j, t1);
    ck_assert_uint_le(j - t1, 1000);
    sys_msleep(0); // returns at once
}
END_TEST

START_TEST(port_rand_varies) {
    // any collects the bits seen set and all keeps the bits never seen clear. With uniform,
    // independent values one bit stays the same over 32 draws, in a given state, with chance
    // 2^-32; over 64 such checks a false failure comes about once in 67 million runs.
    uint32_t any = 0, all = ~0U, first = oryn_port_rand();
    bool differs = false;
    for (int i = 0; i < 32; i++) {
        const uint32_t v = oryn_port_rand();
        any |= v;
        all &= v;
        differs |= v != first;
    }
    ck_assert(differs);
    ck_assert_uint_eq(any, 0xFFFFFFFFU); // every bit position seen set...
    ck_assert_uint_eq(all, 0);           // ...and seen clear
}
END_TEST

// ---- threads ------------------------------------------------------------------------

struct ThreadSeen {
    // Signalled last by record_thread. Waiting on it is what makes the plain, non-atomic fields
    // below readable from the test's thread.
    sys_sem_t done;
    std::atomic<int> calls{0};
    uint32_t tid = 0;
    char name[32] = {};
    void *arg = nullptr;
};

// Notes what the new thread sees of itself: its kernel thread id, its name and its argument. The
// test may leave the scope holding the record once signalled, so nothing may touch it after the
// signal.
void record_thread(void *arg) {
    auto *seen = static_cast<ThreadSeen *>(arg);
    seen->calls++;
    seen->tid = static_cast<uint32_t>(gettid());
    pthread_getname_np(pthread_self(), seen->name, sizeof seen->name);
    seen->arg = arg;
    sys_sem_signal(&seen->done);
}

START_TEST(thread_runs_once_with_name_and_id) {
    struct Case {
        const char *name;
        const char *applied;
    };
    // Linux keeps 15 characters of a thread name plus the terminator, so the third name is
    // expected cut after "a_much_longer_t" and not refused.
    const Case cases[] = {{"tcpip_thread", "tcpip_thread"},
                          {"pcapif_rxthread", "pcapif_rxthread"},
                          {"a_much_longer_thread_name", "a_much_longer_t"}};
    for (const Case &c : cases) {
        ThreadSeen seen;
        sys_sem_new(&seen.done, 0);
        const sys_thread_t id = sys_thread_new(c.name, record_thread, &seen, 0, 1);
        ck_assert_uint_ne(sys_arch_sem_wait(&seen.done, 10000), SYS_TIMED_OUT);
        ck_assert_int_eq(seen.calls.load(), 1);
        ck_assert_ptr_eq(seen.arg, &seen);
        // The id returned to the creator must equal the one the thread read for itself, and the
        // next check shows that it was not simply run on the caller's thread.
        ck_assert_uint_eq(id, seen.tid);
        ck_assert_uint_ne(id, static_cast<uint32_t>(gettid()));
        ck_assert_str_eq(seen.name, c.applied);
        sys_sem_free(&seen.done);
    }
}
END_TEST

// ---- mutexes ---------------------------------------------------------------------

START_TEST(mutex_nests_for_holder_and_excludes_others) {
    static sys_mutex_t mutex;
    ck_assert_int_eq(sys_mutex_new(&mutex), ERR_OK);
    ck_assert(sys_mutex_valid(&mutex));
    sys_mutex_lock(&mutex);
    // The holder's second lock must return at once; a mutex that does not nest would hang here.
    sys_mutex_lock(&mutex);
    std::atomic<bool> taken{false};
    std::thread other([&] {
        sys_mutex_lock(&mutex);
        taken = true;
        sys_mutex_unlock(&mutex);
    });
    // Drops the count from two to one, so the other thread must still be kept out during the pause
    // that follows.
    sys_mutex_unlock(&mutex);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ck_assert_msg(!taken.load(), "taken while still held once");
    sys_mutex_unlock(&mutex);
    other.join();
    ck_assert(taken.load());
    sys_mutex_free(&mutex);
    ck_assert(!sys_mutex_valid(&mutex));
}
END_TEST

// ---- protection -------------------------------------------------------------------

START_TEST(protection_nests_and_excludes_others) {
    SYS_ARCH_DECL_PROTECT(outer);
    SYS_ARCH_DECL_PROTECT(inner);
    SYS_ARCH_PROTECT(outer);
    SYS_ARCH_PROTECT(inner);
    // SYS_ARCH_PROTECT stores the level that was in force before it; the outermost region
    // therefore sees 0.
    ck_assert_int_eq(outer, 0);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        SYS_ARCH_DECL_PROTECT(lev);
        SYS_ARCH_PROTECT(lev);
        entered = true;
        SYS_ARCH_UNPROTECT(lev);
    });
    // Regions are closed in reverse order, each with the level its own entry stored. The other
    // thread may get in only after the outer one is closed.
    SYS_ARCH_UNPROTECT(inner);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ck_assert_msg(!entered.load(), "entered while the outer region was open");
    SYS_ARCH_UNPROTECT(outer);
    other.join();
    ck_assert(entered.load());
}
END_TEST

void unprotect_without_protect(void *) {
    sys_arch_unprotect(0);
}

// Each wakes other threads, so each refuses to run inside a region.
void signal_while_protected(void *) {
    // The semaphore is made before the region opens, so the signal is the only waking call inside
    // it. The region is never closed, as the child is expected to end at the signal. The functions
    // below follow the same pattern.
    sys_sem_t sem;
    sys_sem_new(&sem, 0);
    sys_arch_protect();
    sys_sem_signal(&sem);
}
void unlock_while_protected(void *) {
    sys_mutex_t m;
    sys_mutex_new(&m);
    sys_mutex_lock(&m);
    sys_arch_protect();
    sys_mutex_unlock(&m);
}
void post_while_protected(void *) {
    static sys_mbox_t mbox;
    sys_mbox_new(&mbox, 0);
    sys_arch_protect();
    sys_mbox_post(&mbox, msg_value(0));
}
void trypost_while_protected(void *) {
    static sys_mbox_t mbox;
    sys_mbox_new(&mbox, 0);
    sys_arch_protect();
    sys_mbox_trypost(&mbox, msg_value(0));
}
void fetch_while_protected(void *) {
    static sys_mbox_t mbox;
    sys_mbox_new(&mbox, 0);
    // A message is ready beforehand, so the fetch would not have to wait; it must be refused all
    // the same.
    sys_mbox_post(&mbox, msg_value(0));
    sys_arch_protect();
    sys_arch_mbox_fetch(&mbox, nullptr, 10);
}
// Another thread's region does not count as the caller's.
void signal_while_other_thread_protected(void *) {
    sys_sem_t sem;
    sys_sem_new(&sem, 0);
    std::atomic<bool> in{false}, leave{false};
    // Holds its region open for as long as leave is false, which guarantees that the signal below
    // falls inside it.
    std::thread holder([&] {
        sys_arch_protect();
        in = true;
        while (!leave)
            std::this_thread::yield();
        sys_arch_unprotect(0);
    });
    while (!in)
        std::this_thread::yield();
    sys_sem_signal(&sem);
    leave = true;
    holder.join();
    sys_arch_sem_wait(&sem, 0);
    sys_sem_free(&sem);
}

START_TEST(protection_misuse_ends_program) {
    expect_assertion(unprotect_without_protect, nullptr, "missing SYS_ARCH_PROTECT");
    // All five share one message, since the layer makes the same demand of each of these calls.
    void (*const scheduling[])(void *) = {signal_while_protected, unlock_while_protected,
                                          post_while_protected, trypost_while_protected,
                                          fetch_while_protected};
    for (auto fn : scheduling)
        expect_assertion(fn, nullptr, "SYS_ARCH_PROTECT before scheduling");
    expect_clean_exit(signal_while_other_thread_protected, nullptr);
}
END_TEST

// ---- core lock -------------------------------------------------------------------------

struct CoreThread {
    // Tells the starter that sys_mark_tcpip_thread has run; a lock check made earlier would still
    // follow the start-up rule.
    sys_sem_t marked;
    // Nothing signals this, so the marked thread stays parked until its process ends.
    sys_sem_t finish;
};

void core_thread_marks_itself(void *arg) {
    auto *core = static_cast<CoreThread *>(arg);
    sys_mark_tcpip_thread();
    sys_sem_signal(&core->marked);
    sys_arch_sem_wait(&core->finish, 0);
}

// Starts a thread that marks itself as the core thread, and waits until it has.
void start_marked_core_thread(CoreThread *core) {
    sys_sem_new(&core->marked, 0);
    sys_sem_new(&core->finish, 0);
    sys_thread_new("tcpip_thread", core_thread_marks_itself, core, 0, 1);
    sys_arch_sem_wait(&core->marked, 0);
}

// While no thread is marked, the check must pass with or without the lock and from a second thread
// too.
void check_before_marking(void *) {
    sys_mutex_new(&lock_tcpip_core);
    sys_check_core_locking(); // start-up code runs without the lock
    std::thread other([] { sys_check_core_locking(); });
    other.join();
    sys_lock_tcpip_core();
    sys_check_core_locking();
    sys_unlock_tcpip_core();
}

// The record of the holder must follow the nesting: after two locks and one unlock the check still
// passes, and a fresh lock after full release is recorded anew.
void check_with_lock_after_marking(void *) {
    sys_mutex_new(&lock_tcpip_core);
    static CoreThread core;
    start_marked_core_thread(&core);
    sys_lock_tcpip_core();
    sys_lock_tcpip_core();
    sys_check_core_locking();
    sys_unlock_tcpip_core();
    sys_check_core_locking(); // still held once
    sys_unlock_tcpip_core();
    sys_lock_tcpip_core();
    sys_check_core_locking();
    sys_unlock_tcpip_core();
}

// Locks and unlocks once first, so the check fails only if the unlock really cleared the record of
// the holder.
void check_without_lock_after_marking(void *) {
    sys_mutex_new(&lock_tcpip_core);
    static CoreThread core;
    start_marked_core_thread(&core);
    sys_lock_tcpip_core();
    sys_unlock_tcpip_core();
    sys_check_core_locking();
}

// The lock held by another thread does not count for the caller.
void check_while_other_thread_holds(void *) {
    sys_mutex_new(&lock_tcpip_core);
    static CoreThread core;
    start_marked_core_thread(&core);
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        sys_lock_tcpip_core();
        held = true;
        while (!release)
            std::this_thread::yield();
        sys_unlock_tcpip_core();
    });
    while (!held)
        std::this_thread::yield();
    // The holder is certain to own the lock at this point. release stays false, as the child is
    // expected to end in this check.
    sys_check_core_locking();
}

void unlock_core_not_held(void *) {
    sys_mutex_new(&lock_tcpip_core);
    sys_lock_tcpip_core();
    // The lock is held, but by the main thread, so the unlock fails on ownership and not on a free
    // mutex.
    std::thread other([] { sys_unlock_tcpip_core(); });
    other.join();
}

START_TEST(core_lock_check) {
    expect_clean_exit(check_before_marking, nullptr);
    expect_clean_exit(check_with_lock_after_marking, nullptr);
    expect_assertion(check_without_lock_after_marking, nullptr,
                     "Function called without core lock");
    expect_assertion(check_while_other_thread_holds, nullptr, "Function called without core lock");
    expect_assertion(unlock_core_not_held, nullptr, "Error releasing mutex");
}
END_TEST

// ---- object counters -------------------------------------------------------------

START_TEST(counters_track_alive_and_most) {
    // A copy of the counters, since other objects may already be alive; the checks below look at
    // differences.
    const stats_sys before = oryn_stats.sys;
    sys_sem_t sems[3];
    for (auto &s : sems)
        sys_sem_new(&s, 0);
    sys_mutex_t mutexes[2];
    for (auto &m : mutexes)
        sys_mutex_new(&m);
    static sys_mbox_t mbox;
    sys_mbox_new(&mbox, 0);
    ck_assert_uint_eq(oryn_stats.sys.sem.used, before.sem.used + 3);
    ck_assert_uint_eq(oryn_stats.sys.mutex.used, before.mutex.used + 2);
    ck_assert_uint_eq(oryn_stats.sys.mbox.used, before.mbox.used + 1);
    for (auto &s : sems)
        sys_sem_free(&s);
    for (auto &m : mutexes)
        sys_mutex_free(&m);
    sys_mbox_free(&mbox);
    ck_assert_uint_eq(oryn_stats.sys.sem.used, before.sem.used);
    ck_assert_uint_eq(oryn_stats.sys.mutex.used, before.mutex.used);
    ck_assert_uint_eq(oryn_stats.sys.mbox.used, before.mbox.used);
    // At least and not equal, because the highest count may have been reached before this test
    // began.
    ck_assert_uint_ge(oryn_stats.sys.sem.max, before.sem.used + 3);
    ck_assert_uint_ge(oryn_stats.sys.mutex.max, before.mutex.used + 2);
    ck_assert_uint_ge(oryn_stats.sys.mbox.max, before.mbox.used + 1);
    ck_assert_uint_eq(oryn_stats.sys.sem.err, 0);
    ck_assert_uint_eq(oryn_stats.sys.mutex.err, 0);
    ck_assert_uint_eq(oryn_stats.sys.mbox.err, 0);
}
END_TEST

void sem_counter_overflow(void *) {
    // The largest 16-bit value, so one more semaphore cannot be counted. The change stays in the
    // child's own memory and does not disturb other tests. The mutex and mailbox cases work alike.
    oryn_stats.sys.sem.used = 0xFFFF;
    sys_sem_t s;
    sys_sem_new(&s, 0);
}
void sem_counter_underflow(void *) {
    sys_sem_t s;
    sys_sem_new(&s, 0);
    // Pretends that none exists although one was just created, so the free would take the count
    // below zero.
    oryn_stats.sys.sem.used = 0;
    sys_sem_free(&s);
}
void mutex_counter_overflow(void *) {
    oryn_stats.sys.mutex.used = 0xFFFF;
    sys_mutex_t m;
    sys_mutex_new(&m);
}
void mutex_counter_underflow(void *) {
    sys_mutex_t m;
    sys_mutex_new(&m);
    oryn_stats.sys.mutex.used = 0;
    sys_mutex_free(&m);
}
void mbox_counter_overflow(void *) {
    oryn_stats.sys.mbox.used = 0xFFFF;
    static sys_mbox_t q;
    sys_mbox_new(&q, 0);
}
void mbox_counter_underflow(void *) {
    static sys_mbox_t q;
    sys_mbox_new(&q, 0);
    oryn_stats.sys.mbox.used = 0;
    sys_mbox_free(&q);
}

// ---- misuse --------------------------------------------------------------------------

void *invalid_handle() {
    // All bits set, the value Win32 defines as INVALID_HANDLE_VALUE. It differs from NULL, so it
    // passes the NULL check and reaches the second one.
    return reinterpret_cast<void *>(~uintptr_t{0});
}

void sem_new_null(void *) {
    sys_sem_new(nullptr, 0);
}
void sem_free_null(void *) {
    sys_sem_free(nullptr);
}
void sem_free_absent(void *) {
    sys_sem_t s{nullptr};
    sys_sem_free(&s);
}
void sem_free_invalid(void *) {
    sys_sem_t s{invalid_handle()};
    sys_sem_free(&s);
}
void sem_wait_absent(void *) {
    sys_sem_t s{nullptr};
    sys_arch_sem_wait(&s, 1);
}
void sem_signal_past_max(void *) {
    sys_sem_t s;
    sys_sem_new(&s, 0);
    // Makes 100001 signals with no waiter to take any, so the count must hit its maximum by the
    // last one at the latest.
    for (int i = 0; i <= 100000; i++)
        sys_sem_signal(&s);
}
void mutex_new_null(void *) {
    sys_mutex_new(nullptr);
}
void mutex_free_absent(void *) {
    sys_mutex_t m{nullptr};
    sys_mutex_free(&m);
}
void mutex_lock_invalid(void *) {
    sys_mutex_t m{invalid_handle()};
    sys_mutex_lock(&m);
}
void mutex_unlock_not_held(void *) {
    sys_mutex_t m;
    sys_mutex_new(&m);
    sys_mutex_unlock(&m);
}
void mutex_unlock_other_thread(void *) {
    static sys_mutex_t m;
    sys_mutex_new(&m);
    sys_mutex_lock(&m);
    // The mutex is locked, only not by this thread, which separates this case from the one above
    // where nobody holds it.
    std::thread other([] { sys_mutex_unlock(&m); });
    other.join();
}
void mbox_new_null(void *) {
    sys_mbox_new(nullptr, 0);
}
void mbox_post_null(void *) {
    sys_mbox_post(nullptr, msg_value(0));
}
void mbox_trypost_absent(void *) {
    // Static storage starts zeroed, so the handle is NULL as in a mailbox that was never created.
    static sys_mbox_t q;
    sys_mbox_trypost(&q, msg_value(0));
}
void mbox_fetch_invalid(void *) {
    static sys_mbox_t q;
    q.sem = invalid_handle();
    sys_arch_mbox_fetch(&q, nullptr, 1);
}
void mbox_tryfetch_freed(void *) {
    static sys_mbox_t q;
    sys_mbox_new(&q, 0);
    // Freeing must leave the handle NULL; that is how the later fetch is recognised as a use after
    // free and not a valid call.
    sys_mbox_free(&q);
    sys_arch_mbox_tryfetch(&q, nullptr);
}
void mbox_free_absent(void *) {
    static sys_mbox_t q;
    sys_mbox_free(&q);
}

START_TEST(misuse_ends_program) {
    struct Case {
        void (*fn)(void *);
        const char *message;
    };
    // Pairs each misuse with the text its assertion must print. Matching the text and not just the
    // abort shows that the intended check fired and not some later one.
    const Case cases[] = {
        {sem_counter_overflow, "sys_sem_new() counter overflow"},
        {sem_counter_underflow, "sys_sem_free() closed more than created"},
        {mutex_counter_overflow, "sys_mutex_new() counter overflow"},
        {mutex_counter_underflow, "sys_mutex_free() closed more than created"},
        {mbox_counter_overflow, "sys_mbox_new() counter overflow"},
        {mbox_counter_underflow, "sys_mbox_free() "},
        {sem_new_null, "sem != NULL"},
        {sem_free_null, "sem != NULL"},
        {sem_free_absent, "sem->sem != NULL"},
        {sem_free_invalid, "sem->sem != INVALID_HANDLE_VALUE"},
        {sem_wait_absent, "sem->sem != NULL"},
        {sem_signal_past_max, "Error releasing semaphore"},
        {mutex_new_null, "mutex != NULL"},
        {mutex_free_absent, "mutex->mut != NULL"},
        {mutex_lock_invalid, "mutex->mut != INVALID_HANDLE_VALUE"},
        {mutex_unlock_not_held, "Error releasing mutex"},
        {mutex_unlock_other_thread, "Error releasing mutex"},
        {mbox_new_null, "mbox != NULL"},
        {mbox_post_null, "q != SYS_MBOX_NULL"},
        {mbox_trypost_absent, "q->sem != NULL"},
        {mbox_fetch_invalid, "q->sem != INVALID_HANDLE_VALUE"},
        {mbox_tryfetch_freed, "q->sem != NULL"},
        {mbox_free_absent, "mbox->sem != NULL"},
    };
    // Each case gets a child of its own, because a correct one ends its process.
    for (const Case &c : cases)
        expect_assertion(c.fn, nullptr, c.message);
}
END_TEST

// ---- the shared library's exports -------------------------------------------------

// Only the stack's C interface leaves the library: no C++ symbol (a template's
// shared state, an inline variable) may slip into the export table.
START_TEST(library_exports_c_names_only) {
    const std::string command =
        std::string("nm -D --defined-only '") + ORYN_SHARED_LIBRARY_PATH + "'";
    // Runs nm through the shell; the single quotes in the command keep a path with spaces in one
    // piece.
    FILE *nm = popen(command.c_str(), "r");
    ck_assert_ptr_nonnull(nm);
    std::vector<std::string> cxx;
    bool saw_sys_now = false;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        char name[400] = "";
        // A defined symbol is printed as address, type and name; the first two are skipped, and a
        // line with fewer fields is passed over. The width 399 leaves room for the terminator in
        // name.
        if (std::sscanf(line, "%*s %*s %399s", name) != 1) continue;
        // The Itanium C++ ABI starts mangled names with _Z, so the prefix is enough to tell a C++
        // symbol from a C one.
        if (std::strncmp(name, "_Z", 2) == 0) cxx.push_back(name);
        if (std::strcmp(name, "sys_now") == 0) saw_sys_now = true;
    }
    ck_assert_int_eq(pclose(nm), 0);
    // Without a name known to be exported, an empty listing would pass the test, as it holds no
    // C++ symbols either.
    ck_assert_msg(saw_sys_now, "no export table read from %s", ORYN_SHARED_LIBRARY_PATH);
    ck_assert_msg(cxx.empty(), "C++ symbol exported: %s", cxx.empty() ? "" : cxx[0].c_str());
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("sys_arch");
    TCase *mbox = tcase_create("mailbox");
    // In seconds and per test. It also ends a test whose wait without limit never returns.
    tcase_set_timeout(mbox, 60);
    tcase_add_test(mbox, mbox_holds_99_and_one_fetch_makes_room);
    tcase_add_test(mbox, mbox_order_across_index_wrap);
    tcase_add_test(mbox, mbox_ring_from_heap_as_messages_queue);
    tcase_add_test(mbox, mbox_post_waits_for_room);
    tcase_add_test(mbox, mbox_fetch_times_out_and_stores_null);
    tcase_add_test(mbox, mbox_fetch_reports_time_waited);
    tcase_add_test(mbox, mbox_many_producers_and_consumers);
    suite_add_tcase(s, mbox);

    TCase *prim = tcase_create("primitives");
    tcase_set_timeout(prim, 60);
    tcase_add_test(prim, sem_count_then_timeout);
    tcase_add_test(prim, sem_freed_right_after_wakeup);
    tcase_add_test(prim, clock_counts_milliseconds);
    tcase_add_test(prim, port_rand_varies);
    tcase_add_test(prim, thread_runs_once_with_name_and_id);
    tcase_add_test(prim, mutex_nests_for_holder_and_excludes_others);
    tcase_add_test(prim, protection_nests_and_excludes_others);
    tcase_add_test(prim, counters_track_alive_and_most);
    tcase_add_test(prim, library_exports_c_names_only);
    suite_add_tcase(s, prim);

    TCase *checks = tcase_create("checks");
    tcase_set_timeout(checks, 60);
    tcase_add_test(checks, protection_misuse_ends_program);
    tcase_add_test(checks, core_lock_check);
    tcase_add_test(checks, misuse_ends_program);
    suite_add_tcase(s, checks);
    return s;
}

// Its constructor runs during static initialisation, so the suite is announced before main starts
// and nothing has to call make_suite by name.
SuiteRegistrar reg(make_suite);

} // namespace
