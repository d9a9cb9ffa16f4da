/* The core thread and its messages. */
#ifndef ORYN_TCPIP_H
#define ORYN_TCPIP_H

#include "oryn/arch.h"
#include "oryn/err.h"

ORYN_EXTERN_C_BEGIN

typedef void (*tcpip_callback_fn)(void *ctx);

ORYN_API err_t tcpip_callback(tcpip_callback_fn function, void *ctx);
ORYN_API err_t tcpip_try_callback(tcpip_callback_fn function, void *ctx);

ORYN_EXTERN_C_END

#endif
