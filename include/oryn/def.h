/* Small shared helpers: byte order, number and string utilities. */
#ifndef ORYN_DEF_H
#define ORYN_DEF_H

#include "oryn/arch.h"

/* Swaps byte order in two forms: the PP_ macros give constant expressions for constant arguments,
   so they can label cases or initialise static data, while the functions evaluate their argument
   once. The macros, like ORYN_MAX and ORYN_MIN, repeat their arguments, so pass them nothing with
   side effects. */
ORYN_EXTERN_C_BEGIN

#define ORYN_MAX(x, y) (((x) > (y)) ? (x) : (y))
#define ORYN_MIN(x, y) (((x) < (y)) ? (x) : (y))
#define ORYN_ARRAYSIZE(x) (sizeof(x) / sizeof((x)[0]))
#define ORYN_UINT32_MAX 0xFFFFFFFFUL

/* Byte order (the stack runs on little-endian hosts). */
#define PP_HTONS(x) ((uint16_t)((((x)&0x00ffU) << 8) | (((x)&0xff00U) >> 8)))
#define PP_NTOHS(x) PP_HTONS(x)
#define PP_HTONL(x)                                                                                \
    ((((x)&0x000000ffUL) << 24) | (((x)&0x0000ff00UL) << 8) | (((x)&0x00ff0000UL) >> 8) |          \
     (((x)&0xff000000UL) >> 24))
#define PP_NTOHL(x) PP_HTONL(x)

ORYN_API uint16_t oryn_htons(uint16_t x);
ORYN_API uint32_t oryn_htonl(uint32_t x);
/* A byte swap undoes itself, so one function serves both directions: 0x0800 becomes 0x0008, and
   swapping again restores 0x0800. */
#define oryn_ntohs(x) oryn_htons(x)
#define oryn_ntohl(x) oryn_htonl(x)

ORYN_API void oryn_itoa(char *result, size_t bufsize, int number);
ORYN_API const char *oryn_strnstr(const char *buffer, const char *token, size_t n);
ORYN_API const char *oryn_strnistr(const char *buffer, const char *token, size_t n);
ORYN_API int oryn_stricmp(const char *str1, const char *str2);
ORYN_API int oryn_strnicmp(const char *str1, const char *str2, size_t len);

ORYN_EXTERN_C_END

#endif
