/** @file
 * Basic types and linkage of the public interface. Every public header
 * includes this first; it is valid C11 and C++. */
#ifndef ORYN_ARCH_H
#define ORYN_ARCH_H

#include <stddef.h>
#include <stdint.h>

#include "oryn/opts.h"

#ifdef __cplusplus
/** Opens C linkage in C++ (nothing in C). */
#define ORYN_EXTERN_C_BEGIN extern "C" {
/** Closes it. */
#define ORYN_EXTERN_C_END }
#else
/** Nothing in C. */
#define ORYN_EXTERN_C_BEGIN
/** Nothing in C. */
#define ORYN_EXTERN_C_END
#endif

/* Only the stack's API is exported from the shared library; everything
 * else is hidden (-fvisibility=hidden). */
#if defined(ORYN_BUILDING_LIBRARY)
#if defined(_WIN32)
/** Marks an exported name: exported while the library is built (Windows). */
#define ORYN_API __declspec(dllexport)
#else
/** Exported while the library is built (default visibility). */
#define ORYN_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32) && !ORYN_SELFCHECK && !defined(ORYN_STATIC)
/** Imported from the DLL by programs on Windows. */
#define ORYN_API __declspec(dllimport)
#else
/** Nothing: static builds, the self-check program and other hosts. */
#define ORYN_API
#endif

#if defined(__GNUC__)
/** Marks a function that does not return. */
#define ORYN_NORETURN __attribute__((noreturn))
/* MinGW's plain printf attribute checks Microsoft's formats (no %zu); the
 * library is built with the C99 printf family, whose formats gnu_printf
 * checks. */
#if defined(__MINGW32__)
/** Lets the compiler check a printf-style format (MinGW: the C99 formats). */
#define ORYN_PRINTF_LIKE(f, a) __attribute__((format(gnu_printf, f, a)))
#else
/** Lets the compiler check a printf-style format. */
#define ORYN_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#endif
#else
/** Nothing where the compiler has no attribute. */
#define ORYN_NORETURN
/** Nothing where the compiler has no attribute. */
#define ORYN_PRINTF_LIKE(f, a)
#endif

/** Marks an argument as deliberately unused. */
#define ORYN_UNUSED_ARG(x) (void)(x)

#endif
