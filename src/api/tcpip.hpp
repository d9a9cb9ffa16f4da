// The core thread's life, for the stack's own stop (the port's
// oryn_stack_stop) and for the calls that must refuse to run on a stack
// that is not started. The public side is include/oryn/tcpip.h.
#pragma once

namespace oryn {

// True from tcpip_init until tcpip_stop has ended the core thread.
bool tcpip_is_started();

// Ends the core thread after the messages posted before this call, runs
// the ones posted meanwhile on the calling thread, removes every timeout,
// and frees the core mailbox and the core lock. The caller must not hold
// the core lock; interfaces and connections are the caller's to have taken
// down before. Nothing happens when the stack is not started.
void tcpip_stop();

} // namespace oryn
