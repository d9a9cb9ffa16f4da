// Start-up shared by the socket example programs: the stack on the host
// interface that oryn.cfg names (static IPv4 address), and the wait for
// Ctrl-C or the end of standard input.
#pragma once

// Reads oryn.cfg, starts the core thread and brings the capture interface
// up as the default; false (with a message) when it cannot.
bool app_stack_start(const char *program);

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
