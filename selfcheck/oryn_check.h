// The self-check runner's frame: suites of cases over the check framework,
// each case with its suite's fixture, and the leak check between cases.
#pragma once

#include <check.h>
#include <cstddef>
#include <cstdint>

#include "oryn/opts.h"

// One case: name, the check test that holds its function, path and line.
struct testcase_t {
    const char *name;
    const TTest *function;
    const char *path;
    int32_t line;
};

using suite_fixture_fn = void (*)(void);

// A suite as the catalogue holds it.
struct suite_entry {
    const char *name;
    const char *path;
    const testcase_t *cases;
    std::size_t num_cases;
    suite_fixture_fn setup;
    suite_fixture_fn teardown;
};

#define TESTFUNC(x)                                                                                \
    testcase_t {                                                                                   \
#x, x, ORYN_FILE, __LINE__                                                                 \
    }

// Skip bits of verify_all_released: bit i skips pool i, bit MEMP_MAX the heap.
// Every leak-checking fixture passes 1 << MEMP_SYS_TIMEOUT: the cyclic timers
// keep their timeout records for the whole run.
void verify_all_released(uint32_t skip_mask);
uint32_t default_leak_skip_mask();

Suite *create_suite(const suite_entry &entry);

// Builds the runner from the catalogue, writes the XML report, runs every
// case in this process and returns the exit status (0 all passed, 1 not).
int run_catalogue(const suite_entry *suites, std::size_t count, const char *xml_path);

extern uint32_t oryn_debug_flags;
