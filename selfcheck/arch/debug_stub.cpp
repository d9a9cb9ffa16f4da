// The self-check configuration has no diagnostic messages; these back ends
// exist only so that the type-checked, discarded ORYN_DEBUGF calls link.
#include <cstdarg>
#include <cstdio>

#include "oryn/debug.h"
#include "oryn/platform_diag.h"

extern "C" int _oryn_debug_start(unsigned, const char *, unsigned) {
    return 0;
}
extern "C" void _oryn_printf(const char *, ...) {}
extern "C" void _oryn_debug_end(void) {}
extern "C" void _oryn_debug_message(unsigned, const char *, unsigned, const char *, ...) {}

extern "C" void oryn_win32_platform_diag(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
}

extern "C" {
unsigned oryn_debug_gate = 0;
}
extern "C" void oryn_debug_switches_changed(void) {}
extern "C" int oryn_debug_enabled(unsigned, const char *) {
    return 0;
}
