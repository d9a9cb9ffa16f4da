// Start-up shared by the socket example programs: the stack on the host
// interface that oryn.cfg names (static IPv4 address), and the wait for
// Ctrl-C or the end of standard input.
#pragma once

// Reads oryn.cfg, starts the core thread and brings the capture interface
// up as the default; false (with a message) when it cannot.
bool app_stack_start(const char *program);

struct netif;

// Brings `netif` up with IPv4 as oryn.cfg says: ip4.address = dhcp starts
// the DHCP client; a static address is announced and defended (probed
// before use with ip4.acd = probe) unless ip4.acd = off. Core lock held.
void app_ip4_start(struct netif *netif, const char *program);

// Prints the DHCP lease of `netif` when it changed since the last call:
// state, address, mask, router, DNS servers, lease, T1 and T2. Core lock
// held. `always`: print it even when nothing changed.
void app_report_lease(struct netif *netif, const char *program, bool always = false);

// Waits up to `ms` for a DHCP lease (printing it); true at once without
// DHCP.
bool app_wait_for_lease(struct netif *netif, const char *program, unsigned ms);

// Has SIGINT and SIGTERM ask the program to stop (app_stop_signalled) and
// SIGPIPE ignored where the host has it.
void app_catch_stop_signals();

// True once SIGINT or SIGTERM has come.
bool app_stop_signalled();

// Returns on SIGINT, SIGTERM or the end of standard input.
void app_wait_for_stop();

// A TCP socket listening on `port` of every address; -1 (with a message)
// when it cannot be had.
int app_listen_tcp(const char *program, int port);
