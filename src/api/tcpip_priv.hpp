// What the API modules ask of the core thread's module (tcpip.cpp) beyond
// its public calls. Read oryn/tcpip.h first.
#pragma once

namespace oryn {

// True from tcpip_init until the stack is stopped: the core lock and the
// core mailbox exist. Calls of the APIs made outside that time fail with
// an error instead of touching them. Always true in the self-check
// configuration, which has no core thread to start.
bool tcpip_core_running();

// Ends the core thread after the messages posted before this call, runs
// the ones posted meanwhile on the calling thread, removes every timeout,
// and frees the core mailbox and the core lock; tcpip_core_running is false
// from its start. The caller must not hold the core lock; interfaces and
// connections are the caller's to have taken down before (the port's
// oryn_stack_stop). Nothing happens when the stack is not started.
void tcpip_stop();

} // namespace oryn
