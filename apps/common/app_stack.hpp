// Start-up and stop shared by the example programs: the stack on the
// interface that oryn.cfg describes (static IPv4 address), the wait for
// Ctrl-C or the end of standard input, and the check that the stop gave
// everything back.
#pragma once

// Reads oryn.cfg and starts the stack on the interface it describes
// (oryn_stack_start); false (with a message) when it cannot.
bool app_stack_start(const char *program);

// Stops the stack (oryn_stack_stop) and prints what is still in use.
void app_stack_stop(const char *program);

// Prints "PROGRAM: in use after stop: nothing", or the heap bytes and the
// pool elements still taken.
void app_print_in_use(const char *program);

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
