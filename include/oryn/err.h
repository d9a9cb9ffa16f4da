/** @file
 * Result codes of every fallible operation, their texts and errno values. */
#ifndef ORYN_ERR_H
#define ORYN_ERR_H

#include "oryn/arch.h"

/* Carries results as one signed byte in which zero is success and every listed failure is
   negative, so a caller can test for less than zero. */
ORYN_EXTERN_C_BEGIN

/** The result of a fallible operation: ERR_OK (0) or a negative code. */
typedef int8_t err_t;

/** The result codes. */
enum err_enum_t {
    ERR_OK = 0,          /**< success */
    ERR_NOMEM = -1,      /**< out of memory (heap or a pool) */
    ERR_BUFFER = -2,     /**< buffer error */
    ERR_TIMEDOUT = -3,   /**< a wait timed out */
    ERR_ROUTE = -4,      /**< no route to the destination */
    ERR_PROGRESS = -5,   /**< operation in progress */
    ERR_VAL = -6,        /**< illegal value */
    ERR_BLOCK = -7,      /**< the operation would block */
    ERR_USE = -8,        /**< address in use (or already started) */
    ERR_CONNECTING = -9, /**< already connecting */
    ERR_CONNECTED = -10, /**< already connected */
    ERR_NOTCONN = -11,   /**< not connected */
    ERR_NETIF = -12,     /**< low-level interface error (an adapter or device that cannot be had) */
    ERR_ABRT = -13,      /**< connection aborted */
    ERR_RESET = -14,     /**< connection reset by the peer */
    ERR_CLOSED = -15,    /**< connection closed */
    ERR_ARG = -16        /**< illegal argument */
};

/** The text of a result code ("Ok.", "Out of memory error.", ...; any value
 * outside -16..0 gives "Unknown error.").
 * @param err any value. @return a constant string. Pure; any thread. */
ORYN_API const char *oryn_strerr(err_t err);

/** The errno value of a result code, in the host C runtime's numbers (EIO
 * for a value outside -16..0).
 * @param err any value. @return the errno number, 0 for ERR_OK, -1 for
 *         ERR_NETIF. Pure; any thread. */
ORYN_API int err_to_errno(err_t err);

ORYN_EXTERN_C_END

#endif
