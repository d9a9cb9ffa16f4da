// Linux host services of the system layer: detached named threads, kernel
// thread ids and random bits from getrandom(2). See sys_arch.hpp.
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "oryn/debug.h"
#include "oryn/sys.h"
#include "sys_arch.hpp"

namespace {

// Linux thread names hold at most 15 characters.
constexpr size_t kThreadNameMax = 15;

struct StartRecord {
    void (*entry)(void *);
    void *arg;
    char name[kThreadNameMax + 1]; // empty: leave the thread unnamed
};

void *thread_main(void *p) {
    const StartRecord record = *static_cast<StartRecord *>(p);
    delete static_cast<StartRecord *>(p);
    // Named from inside: a detached thread's handle may be gone by the time
    // its creator could use it. A name is a courtesy; failure is harmless.
    if (record.name[0] != '\0') pthread_setname_np(pthread_self(), record.name);
    record.entry(record.arg);
    return nullptr;
}

// Fills `buf` completely from the kernel's random source; false on failure.
bool fill_random(void *buf, size_t len) {
    auto *out = static_cast<unsigned char *>(buf);
    while (len > 0) {
        const ssize_t got = getrandom(out, len, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += got;
        len -= static_cast<size_t>(got);
    }
    return true;
}

} // namespace

namespace oryn::port {

bool start_thread(void (*entry)(void *), void *arg, const char *name) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // pthread passes one pointer: entry, arg and name travel in a record
    // that the new thread frees.
    auto *start = new (std::nothrow) StartRecord{entry, arg, {}};
    if (start == nullptr) {
        pthread_attr_destroy(&attr);
        return false;
    }
    if (name != nullptr) std::strncpy(start->name, name, kThreadNameMax);
    pthread_t handle;
    const int rc = pthread_create(&handle, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) delete start;
    return rc == 0;
}

uint32_t current_thread_id() {
    return static_cast<uint32_t>(gettid());
}

} // namespace oryn::port

// Two tries, as a transient failure of the random source is retried once.
extern "C" uint32_t oryn_port_rand(void) {
    uint32_t value = 0;
    bool ok = fill_random(&value, sizeof value) || fill_random(&value, sizeof value);
    ORYN_ASSERT("getrandom failed", ok);
    return value;
}
