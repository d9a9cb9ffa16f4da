// Mailbox cost of the host system layer against a plain reference queue (a
// std::mutex, a condition variable and a std::deque) measured in the same
// run: one thread posting and fetching, and two threads passing one message
// back and forth.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "oryn/sys.h"

namespace {

// Unbounded FIFO in which m_ guards q_. Emptiness is judged by q_ and not by the pointer, so a
// null message is queued and fetched like any other; BM_reference_ping_pong relies on that to stop
// its echo thread.
class ReferenceQueue {
  public:
    void post(void *msg) {
        std::lock_guard<std::mutex> lock(m_);
        q_.push_back(msg);
        cv_.notify_one();
    }
    void *fetch() {
        std::unique_lock<std::mutex> lock(m_);
        // The predicate is tested under the lock before sleeping and after each wakeup, so a post
        // that came earlier is not missed and a spurious wakeup cannot reach front() on an empty
        // deque.
        cv_.wait(lock, [this] { return !q_.empty(); });
        void *msg = q_.front();
        q_.pop_front();
        return msg;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<void *> q_;
};

// Never dereferenced; it only has to differ from null, which the echo threads take as the signal
// to stop.
void *const kMsg = reinterpret_cast<void *>(1);

void BM_mbox_post_fetch_one_thread(benchmark::State &state) {
    sys_mbox_t mbox;
    sys_mbox_new(&mbox, 0);
    void *msg = nullptr;
    for (auto _ : state) {
        sys_mbox_post(&mbox, kMsg);
        sys_arch_mbox_fetch(&mbox, &msg, 0);
        benchmark::DoNotOptimize(msg);
    }
    sys_mbox_free(&mbox);
}
BENCHMARK(BM_mbox_post_fetch_one_thread);

void BM_reference_post_fetch_one_thread(benchmark::State &state) {
    ReferenceQueue q;
    for (auto _ : state) {
        q.post(kMsg);
        benchmark::DoNotOptimize(q.fetch());
    }
}
BENCHMARK(BM_reference_post_fetch_one_thread);

void BM_mbox_ping_pong(benchmark::State &state) {
    // Static storage lets the captureless lambda below name both mailboxes.
    static sys_mbox_t ping, pong;
    sys_mbox_new(&ping, 0);
    sys_mbox_new(&pong, 0);
    std::thread echo([] {
        for (;;) {
            void *msg = nullptr;
            sys_arch_mbox_fetch(&ping, &msg, 0);
            if (msg == nullptr) break;
            sys_mbox_post(&pong, msg);
        }
    });
    void *msg = nullptr;
    for (auto _ : state) {
        sys_mbox_post(&ping, kMsg);
        sys_arch_mbox_fetch(&pong, &msg, 0);
    }
    // Every ping has been answered by now, so this null is the last message echo sees. The join
    // must come before the frees, as echo uses both mailboxes until it exits.
    sys_mbox_post(&ping, nullptr);
    echo.join();
    sys_mbox_free(&ping);
    sys_mbox_free(&pong);
}
// Wall time is used because part of each round trip runs in the echo thread, which the main
// thread's CPU time would leave out.
BENCHMARK(BM_mbox_ping_pong)->UseRealTime();

void BM_reference_ping_pong(benchmark::State &state) {
    // These queues outlive the call and are reused when the benchmark is run again; each run
    // leaves them empty, since echo consumes the final null.
    static ReferenceQueue ping, pong;
    std::thread echo([] {
        for (;;) {
            void *msg = ping.fetch();
            if (msg == nullptr) break;
            pong.post(msg);
        }
    });
    for (auto _ : state) {
        ping.post(kMsg);
        benchmark::DoNotOptimize(pong.fetch());
    }
    ping.post(nullptr);
    echo.join();
}
BENCHMARK(BM_reference_ping_pong)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
