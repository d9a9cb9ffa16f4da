// The few host services the system layer (sys_arch.cpp) cannot take from
// the C++ standard library. sys_arch_posix.cpp provides them on Linux,
// sys_arch_windows.cpp on Windows; oryn_port_rand lives there as well.
#pragma once

#include <cstdint>

namespace oryn::port {

// Starts a detached thread that calls entry(arg) once, named `name` where the
// host supports thread names (a NULL name leaves it unnamed). False when the
// host could not create the thread.
bool start_thread(void (*entry)(void *), void *arg, const char *name);

// The host's identifier of the calling thread, never 0.
uint32_t current_thread_id();

} // namespace oryn::port
