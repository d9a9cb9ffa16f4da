/* Start-up of the core. */
#ifndef ORYN_INIT_H
#define ORYN_INIT_H

#include "oryn/arch.h"

ORYN_EXTERN_C_BEGIN

#define ORYN_VERSION_STRING "0.1.0"

/* Brings the core up: statistics, system layer, heap, pools, interfaces,
 * transports and the cyclic timers. Called once, by tcpip_init or by an
 * application that drives the core without the core thread. */
ORYN_API void oryn_init(void);

ORYN_EXTERN_C_END

#endif
