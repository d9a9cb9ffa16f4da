// The few host services the system layer (sys_arch.cpp) cannot take from
// the C++ standard library. sys_arch_posix.cpp provides them on Linux,
// sys_arch_windows.cpp on Windows; oryn_port_rand lives there as well.
#pragma once

#include <cstdint>

// Thread-local state of the port in the initial-exec model where the
// object format has it: an offset from the thread pointer, no look-up call.
#if defined(__ELF__)
#define ORYN_TLS_INITIAL_EXEC [[gnu::tls_model("initial-exec")]]
#else
#define ORYN_TLS_INITIAL_EXEC
#endif

namespace oryn::port {

// Starts a detached thread that calls entry(arg) once, named `name` where the
// host supports thread names (a NULL name leaves it unnamed). False when the
// host could not create the thread.
bool start_thread(void (*entry)(void *), void *arg, const char *name);

// The host's identifier of the calling thread, never 0.
uint32_t current_thread_id();

} // namespace oryn::port

namespace oryn::port {

// Lets go of the core lock entirely, however deep the caller holds it, and
// returns the depth for core_relock; 0 when the caller does not hold it.
uint32_t core_unlock_all();
// Takes the core lock again to the depth core_unlock_all returned.
void core_relock(uint32_t depth);
// True when the calling thread holds the core lock.
bool core_lock_held();

// The core thread has ended (the stack's stop): the lock checks rest
// until the next core thread marks itself.
void forget_tcpip_thread();

} // namespace oryn::port
