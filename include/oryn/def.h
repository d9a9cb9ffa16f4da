/** @file
 * Small shared helpers: byte order, number and string utilities. */
#ifndef ORYN_DEF_H
#define ORYN_DEF_H

#include "oryn/arch.h"

/* Swaps byte order in two forms: the PP_ macros give constant expressions for constant arguments,
   so they can label cases or initialise static data, while the functions evaluate their argument
   once. The macros, like ORYN_MAX and ORYN_MIN, repeat their arguments, so pass them nothing with
   side effects. */
ORYN_EXTERN_C_BEGIN

/** The larger of `x` and `y` (each evaluated twice). */
#define ORYN_MAX(x, y) (((x) > (y)) ? (x) : (y))
/** The smaller of `x` and `y` (each evaluated twice). */
#define ORYN_MIN(x, y) (((x) < (y)) ? (x) : (y))
/** The element count of array `x`. */
#define ORYN_ARRAYSIZE(x) (sizeof(x) / sizeof((x)[0]))
/** The largest 32-bit value. */
#define ORYN_UINT32_MAX 0xFFFFFFFFUL

/** A 16-bit constant to network order (the stack runs on little-endian hosts). */
#define PP_HTONS(x) ((uint16_t)((((x)&0x00ffU) << 8) | (((x)&0xff00U) >> 8)))
/** A 16-bit constant from network order. */
#define PP_NTOHS(x) PP_HTONS(x)
/** A 32-bit constant to network order. */
#define PP_HTONL(x)                                                                                \
    ((((x)&0x000000ffUL) << 24) | (((x)&0x0000ff00UL) << 8) | (((x)&0x00ff0000UL) >> 8) |          \
     (((x)&0xff000000UL) >> 24))
/** A 32-bit constant from network order. */
#define PP_NTOHL(x) PP_HTONL(x)

/** `x` to network order (16 bits). @param x the value. @return it swapped.
 * Any thread. */
ORYN_API uint16_t oryn_htons(uint16_t x);
/** `x` to network order (32 bits). @param x the value. @return it swapped.
 * Any thread. */
ORYN_API uint32_t oryn_htonl(uint32_t x);
/** From network order, 16 bits. */
#define oryn_ntohs(x) oryn_htons(x)
/** From network order, 32 bits. */
#define oryn_ntohl(x) oryn_htonl(x)

/** Writes `number` in decimal, with a '-' when negative; a number that does
 * not fit leaves an empty string.
 * @param result the room; @param bufsize its size (0: nothing written);
 * @param number the number. Any thread. */
ORYN_API void oryn_itoa(char *result, size_t bufsize, int number);
/** The first `token` in the first `n` bytes of `buffer` (or up to its
 * terminator).
 * @param buffer the text; @param token what to find (empty: `buffer`);
 * @param n the bytes to look at.
 * @return where it starts, or NULL. Any thread. */
ORYN_API const char *oryn_strnstr(const char *buffer, const char *token, size_t n);
/** oryn_strnstr ignoring ASCII case.
 * @param buffer the text; @param token what to find; @param n the bytes.
 * @return where it starts, or NULL. Any thread. */
ORYN_API const char *oryn_strnistr(const char *buffer, const char *token, size_t n);
/** Compares two strings ignoring ASCII case.
 * @param str1, str2 the strings. @return 0 when equal, 1 otherwise (no
 *        order). Any thread. */
ORYN_API int oryn_stricmp(const char *str1, const char *str2);
/** oryn_stricmp over at most `len` characters (0: the whole strings).
 * @param str1, str2 the strings; @param len the characters.
 * @return 0 when equal, 1 otherwise. Any thread. */
ORYN_API int oryn_strnicmp(const char *str1, const char *str2, size_t len);

ORYN_EXTERN_C_END

#endif
