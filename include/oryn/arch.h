/* Basic types and linkage of the public interface. Every public header
 * includes this first; it is valid C11 and C++. */
#ifndef ORYN_ARCH_H
#define ORYN_ARCH_H

#include <stddef.h>
#include <stdint.h>

#include "oryn/opts.h"

#ifdef __cplusplus
#define ORYN_EXTERN_C_BEGIN extern "C" {
#define ORYN_EXTERN_C_END }
#else
#define ORYN_EXTERN_C_BEGIN
#define ORYN_EXTERN_C_END
#endif

/* Only the stack's API is exported from the shared library; everything
 * else is hidden (-fvisibility=hidden). */
#if defined(ORYN_BUILDING_LIBRARY)
#if defined(_WIN32)
#define ORYN_API __declspec(dllexport)
#else
#define ORYN_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32) && !ORYN_SELFCHECK && !defined(ORYN_STATIC)
#define ORYN_API __declspec(dllimport)
#else
#define ORYN_API
#endif

#if defined(__GNUC__)
#define ORYN_NORETURN __attribute__((noreturn))
/* MinGW's plain printf attribute checks Microsoft's formats (no %zu); the
 * library is built with the C99 printf family, whose formats gnu_printf
 * checks. */
#if defined(__MINGW32__)
#define ORYN_PRINTF_LIKE(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define ORYN_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#endif
#else
#define ORYN_NORETURN
#define ORYN_PRINTF_LIKE(f, a)
#endif

#define ORYN_UNUSED_ARG(x) (void)(x)

#endif
