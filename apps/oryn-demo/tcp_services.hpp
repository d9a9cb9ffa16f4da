// The demo's TCP services on the callback API: echo (RFC 862), discard
// (RFC 863), daytime (RFC 867) and chargen (RFC 864).
#ifndef ORYN_DEMO_TCP_SERVICES_HPP
#define ORYN_DEMO_TCP_SERVICES_HPP

#include <cstdio>

namespace demo {

// Before tcp_services_open: run the services over layered TCP (altcp_*)
// instead of the raw callback API, and hold at most `max_connections`
// connections (0: no limit; one more is reset at once).
void tcp_services_set_layered(bool layered, unsigned max_connections);
// Opens the listeners (core lock held); false if one could not be opened,
// with the reason printed.
bool tcp_services_open();
// Closes the listeners and aborts the connections still open (core lock held).
void tcp_services_close();
// Prints one line per service whose counters changed since the last call
// (any thread: the counters are atomic).
void tcp_services_report_changes();
// The totals of every service.
void tcp_services_print_totals();
// The connection records and the pools they use (core lock held): one line
// per control block with its state, one per pool in use.
void tcp_services_print_pcbs();
void print_pools();

} // namespace demo

#endif
