// Suites of a test program register themselves here; main runs them all
// under check in fork mode, so that cases that must abort can be checked.
#pragma once

#include <check.h>

#include <cstdio>
#include <string>

using suite_factory = Suite *(*)();

struct SuiteRegistrar {
    SuiteRegistrar(suite_factory factory);
};

int run_registered_suites(const char *xml_path);

// Runs `fn` in a child process with standard output captured; returns the
// output and sets `aborted` when the child ended by SIGABRT. `exit_code`, when
// given, receives the child's exit status (-1 when it did not exit normally).
std::string run_in_child(void (*fn)(void *), void *arg, bool *aborted, int *exit_code = nullptr);

// Runs `fn` in a child and checks that it printed the assertion line for
// `message` from source `path` ("Assertion \"...\" failed at line N in path")
// and aborted.
void expect_assertion_in_child(void (*fn)(void *), void *arg, const char *message,
                               const char *path);
