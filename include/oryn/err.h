/* Result codes of every fallible operation, their texts and errno values. */
#ifndef ORYN_ERR_H
#define ORYN_ERR_H

#include "oryn/arch.h"

/* Carries results as one signed byte in which zero is success and every listed failure is
   negative, so a caller can test for less than zero. */
ORYN_EXTERN_C_BEGIN

typedef int8_t err_t;

enum err_enum_t {
    ERR_OK = 0,
    ERR_NOMEM = -1,
    ERR_BUFFER = -2,
    ERR_TIMEDOUT = -3,
    ERR_ROUTE = -4,
    ERR_PROGRESS = -5,
    ERR_VAL = -6,
    ERR_BLOCK = -7,
    ERR_USE = -8,
    ERR_CONNECTING = -9,
    ERR_CONNECTED = -10,
    ERR_NOTCONN = -11,
    ERR_NETIF = -12,
    ERR_ABRT = -13,
    ERR_RESET = -14,
    ERR_CLOSED = -15,
    /* Codes added below this one must stay at or above -128 to fit err_t. */
    ERR_ARG = -16
};

ORYN_API const char *oryn_strerr(err_t err);
ORYN_API int err_to_errno(err_t err);

ORYN_EXTERN_C_END

#endif
