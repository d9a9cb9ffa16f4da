/** @file
 * Start-up of the core. */
#ifndef ORYN_INIT_H
#define ORYN_INIT_H

#include "oryn/arch.h"

ORYN_EXTERN_C_BEGIN

#define ORYN_VERSION_STRING "0.1.0" /**< the library's version */

/** Brings the core up: statistics, system layer, heap, pools, interfaces,
 * transports and the cyclic timers. No result: a failure to create what
 * the core needs stops the process with an assertion.
 * Called once, by tcpip_init (the usual way) or by an application that
 * drives the core without the core thread, before anything else and
 * before other threads use the stack. */
ORYN_API void oryn_init(void);

ORYN_EXTERN_C_END

#endif
