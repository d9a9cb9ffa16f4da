// Core-thread hand-off cost and idle behaviour.
//  - BM_tcpip_callback_roundtrip: an application thread posts tcpip_callback,
//    the core thread runs it and signals a semaphore the poster waits on.
//  - BM_condvar_handoff (reference, same run): the same round trip between
//    two threads with a bare std::mutex + std::condition_variable.
// After the benchmarks the program prints their ratio, then measures the
// process's CPU time (getrusage) over one idle second, first with the
// cyclic timers pending, then with no timeout pending at all: a core thread
// that does not poll uses (almost) none. `--idle-only` skips the benchmarks.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "oryn/memp.h"
#include "oryn/sys.h"
#include "oryn/tcpip.h"
#include "oryn/timeouts.h"

namespace {

sys_sem_t ready;
void on_ready(void *) {
    sys_sem_signal(&ready);
}

void start_stack() {
    sys_sem_new(&ready, 0);
    tcpip_init(on_ready, nullptr);
    sys_arch_sem_wait(&ready, 0);
}

void signal_back(void *sem) {
    sys_sem_signal(static_cast<sys_sem_t *>(sem));
}

void BM_tcpip_callback_roundtrip(benchmark::State &state) {
    sys_sem_t done;
    sys_sem_new(&done, 0);
    for (auto _ : state) {
        if (tcpip_callback(signal_back, &done) != ERR_OK) {
            state.SkipWithError("tcpip_callback failed");
            break;
        }
        sys_arch_sem_wait(&done, 0);
    }
    sys_sem_free(&done);
}
BENCHMARK(BM_tcpip_callback_roundtrip)->UseRealTime();

// A worker thread that answers each request, the way the core thread does.
class CondvarPeer {
  public:
    CondvarPeer() : worker_([this] { serve(); }) {}
    ~CondvarPeer() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }
    void round_trip() {
        std::unique_lock<std::mutex> g(m_);
        request_ = true;
        cv_.notify_all();
        cv_.wait(g, [this] { return !request_; });
    }

  private:
    void serve() {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            cv_.wait(g, [this] { return request_ || stop_; });
            if (stop_) return;
            request_ = false;
            cv_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool request_ = false;
    bool stop_ = false;
    std::thread worker_;
};

void BM_condvar_handoff(benchmark::State &state) {
    CondvarPeer peer;
    for (auto _ : state)
        peer.round_trip();
}
BENCHMARK(BM_condvar_handoff)->UseRealTime();

// Keeps the per-iteration real time of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            // A single run, or the mean of repetitions when they are asked for.
            const bool single = r.run_type == Run::RT_Iteration && r.iterations > 0;
            const bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
            if (single || mean) ns_[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratio() const {
        auto a = ns_.find("BM_tcpip_callback_roundtrip");
        auto b = ns_.find("BM_condvar_handoff");
        if (a == ns_.end() || b == ns_.end() || b->second <= 0) return;
        std::printf("\ntcpip_callback round trip: %.0f ns, condvar hand-off: %.0f ns, ratio %.2f\n",
                    a->second, b->second, a->second / b->second);
    }

  private:
    std::map<std::string, double> ns_;
};

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval &tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

void measure_idle(const char *label) {
    // Let the core thread settle into its wait first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu = cpu_seconds() - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    std::printf("idle second, %s: process CPU %.1f us over %.3f s wall (%.5f%% of one core)\n",
                label, cpu * 1e6, wall, 100.0 * cpu / wall);
}

void idle_cpu_report() {
    int pending = 0;
    LOCK_TCPIP_CORE();
    for (sys_timeout_entry *t = *sys_timeouts_get_next_timeout(); t != nullptr; t = t->next)
        pending++;
    UNLOCK_TCPIP_CORE();
    std::printf("\n");
    char label[64];
    std::snprintf(label, sizeof label, "%d cyclic timeouts pending", pending);
    measure_idle(label);

    LOCK_TCPIP_CORE();
    sys_timeout_entry **list = sys_timeouts_get_next_timeout();
    while (sys_timeout_entry *t = *list) {
        *list = t->next;
        memp_free(MEMP_SYS_TIMEOUT, t);
    }
    UNLOCK_TCPIP_CORE();
    // The core thread may still be in a wait with the old deadline; the
    // settling pause in measure_idle covers it (at most 100 ms).
    measure_idle("no timeout pending, no message");
}

} // namespace

int main(int argc, char **argv) {
    bool idle_only = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--idle-only") == 0) idle_only = true;
    }
    start_stack();
    if (!idle_only) {
        benchmark::Initialize(&argc, argv);
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.print_ratio();
        benchmark::Shutdown();
    }
    idle_cpu_report();
    return 0;
}
