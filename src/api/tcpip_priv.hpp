// What the API modules ask of the core thread's module (tcpip.cpp) beyond
// its public calls. Read oryn/tcpip.h first.
#pragma once

namespace oryn {

// True from tcpip_init until the stack is stopped: the core lock and the
// core mailbox exist. Calls of the APIs made outside that time fail with
// an error instead of touching them. Always true in the self-check
// configuration, which has no core thread to start.
bool tcpip_core_running();

} // namespace oryn
