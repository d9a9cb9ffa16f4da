/** @file
 * Console output of the port: statistics displays and the port's own
 * messages go through here (standard output). */
#ifndef ORYN_PLATFORM_DIAG_H
#define ORYN_PLATFORM_DIAG_H

#include "oryn/arch.h"

ORYN_EXTERN_C_BEGIN

/** Writes a printf-style message to standard output (statistics displays and
 * the port's own messages).
 * @param format the format, followed by its arguments. Any thread. */
ORYN_API void oryn_win32_platform_diag(const char *format, ...) ORYN_PRINTF_LIKE(1, 2);

ORYN_EXTERN_C_END

#endif
