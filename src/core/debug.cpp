// The assertion and argument-check facility: one line in the stack's format,
// then all output flushed and the process aborted (argument checks abort
// only when the configuration makes them fatal).
#include "oryn/debug.h"

#include <cstdio>
#include <cstdlib>

namespace {
void print_assertion_line(const char *msg, int line, const char *file) {
    std::printf("Assertion \"%s\" failed at line %d in %s\n", msg, line, file);
    std::fflush(nullptr);
}
} // namespace

extern "C" void oryn_assert_fail(const char *msg, int line, const char *file) {
    print_assertion_line(msg, line, file);
    std::abort();
}

extern "C" void oryn_error_check_fail(const char *msg, int line, const char *file) {
    print_assertion_line(msg, line, file);
    if constexpr (ORYN_ERROR_CHECK_FATAL) std::abort();
}

extern "C" void oryn_error_check_note(const char *msg, int line, const char *file) {
    print_assertion_line(msg, line, file);
}
