// Byte order, decimal text and ASCII string helpers shared by every module.
#include "oryn/def.h"

#include <cstring>

// Swaps on every call, so it yields network order only on a little-endian host; a second call
// restores the value, so it converts both ways.
extern "C" uint16_t oryn_htons(uint16_t x) {
    return __builtin_bswap16(x);
}
extern "C" uint32_t oryn_htonl(uint32_t x) {
    return __builtin_bswap32(x);
}

// Builds the digits backwards at the buffer's end, then moves them up behind the sign. With
// bufsize 8 and -42, the digits land at 5 and 6, and three bytes, terminator included, move to
// index 1.
extern "C" void oryn_itoa(char *result, size_t bufsize, int number) {
    if (bufsize == 0) return;
    if (bufsize == 1) {
        result[0] = 0;
        return;
    }
    char *front = result;
    // Unsigned negation keeps INT_MIN's magnitude intact.
    uint32_t magnitude =
        number < 0 ? 0U - static_cast<uint32_t>(number) : static_cast<uint32_t>(number);
    if (number < 0) *front++ = '-';

    // Digits grow leftwards from the terminator and never overwrite the sign.
    char *digits = result + bufsize - 1;
    *digits = 0;
    while (magnitude != 0 && digits > front) {
        *--digits = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    }
    // Digits are left over: -42 in 3 bytes has room only for the 2, so the result becomes an empty
    // string.
    if (magnitude != 0) {
        result[0] = 0; // did not fit
        return;
    }
    // Zero never enters the loop, so its digit is written here.
    if (*digits == 0) {
        front[0] = '0';
        front[1] = 0;
        return;
    }
    std::memmove(front, digits, static_cast<size_t>(result + bufsize - digits));
}

namespace {
// Equal, or the first is a letter and both agree once bit 0x20 is set.
inline bool ascii_fold_eq(char c1, char c2) {
    if (c1 == c2) return true;
    char lower = static_cast<char>(c1 | 0x20);
    // The letter range matters: '@' and '`' also differ only in bit 0x20 but must not match.
    return lower >= 'a' && lower <= 'z' && lower == static_cast<char>(c2 | 0x20);
}
} // namespace

extern "C" int oryn_stricmp(const char *str1, const char *str2) {
    char c1;
    do {
        c1 = *str1++;
        char c2 = *str2++;
        // A terminator matches only another terminator, so neither string is read past its end.
        if (!ascii_fold_eq(c1, c2)) return 1;
    } while (c1 != 0);
    return 0;
}

extern "C" int oryn_strnicmp(const char *str1, const char *str2, size_t len) {
    // A length of 0 means no limit, not an empty comparison.
    if (len == 0) return oryn_stricmp(str1, str2);
    char c1;
    do {
        c1 = *str1++;
        char c2 = *str2++;
        if (!ascii_fold_eq(c1, c2)) return 1;
    } while (--len > 0 && c1 != 0);
    return 0;
}

namespace {
template <typename Compare>
const char *find_token(const char *buffer, const char *token, size_t n, Compare equal) {
    size_t tokenlen = std::strlen(token);
    if (tokenlen == 0) return buffer;
    // The whole token must fit within n: with n 5 and a 3-character token, the last start tried is
    // 2.
    for (size_t p = 0; buffer[p] != 0 && p + tokenlen <= n; p++) {
        if (equal(buffer + p, token, tokenlen)) return buffer + p;
    }
    return nullptr;
}
} // namespace

extern "C" const char *oryn_strnstr(const char *buffer, const char *token, size_t n) {
    return find_token(buffer, token, n, [](const char *p, const char *t, size_t len) {
        return *p == *t && std::strncmp(p, t, len) == 0;
    });
}

extern "C" const char *oryn_strnistr(const char *buffer, const char *token, size_t n) {
    return find_token(buffer, token, n, [](const char *p, const char *t, size_t len) {
        return oryn_strnicmp(p, t, len) == 0;
    });
}
