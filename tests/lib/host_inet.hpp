// The host C library's inet_pton / inet_ntop for AF_INET6, the reference
// the stack's text forms are checked against. Kept apart because the host
// socket headers and oryn/sockets.h define the same family macros.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// 1 parsed, 0 not an address (the host's inet_pton).
int pton6(const char *text, uint8_t (&out)[16]);
// The host's inet_ntop into buf[size]; nullptr with `error` set to errno
// when it refuses.
const char *ntop6(const uint8_t (&in)[16], char *buf, size_t size, int &error);

} // namespace host
