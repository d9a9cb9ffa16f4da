// Start-up and stop shared by the example programs: the stack on the
// interface that oryn.cfg describes (static address or DHCP), the wait for
// Ctrl-C or the end of standard input, and the check that the stop gave
// everything back.
#pragma once

// Reads oryn.cfg, starts the stack on the interface it describes
// (oryn_stack_start) and its IPv4 as app_ip4_start does; false (with a
// message) when it cannot.
bool app_stack_start(const char *program);

struct oryn_stack_settings;

// The interface settings of oryn.cfg for oryn_stack_start: without an
// address when DHCP gives it or conflict detection must find it free first
// (app_ip4_start then does the rest as oryn.cfg says).
void app_settings_from_cfg(struct oryn_stack_settings *settings);

// Stops the stack (oryn_stack_stop) and prints what is still in use.
void app_stack_stop(const char *program);

// Prints "PROGRAM: in use after stop: nothing", or the heap bytes and the
// pool elements still taken.
void app_print_in_use(const char *program);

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
