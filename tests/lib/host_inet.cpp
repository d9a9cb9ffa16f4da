// The host's IPv6 text functions behind host_inet.hpp.
#include "host_inet.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

namespace host {

int pton6(const char *text, uint8_t (&out)[16]) {
    return inet_pton(AF_INET6, text, out);
}

const char *ntop6(const uint8_t (&in)[16], char *buf, size_t size, int &error) {
    // errno is cleared first and read only when inet_ntop returned nullptr, so error is 0 on
    // success, not a leftover from an earlier call.
    errno = 0;
    const char *r = inet_ntop(AF_INET6, in, buf, static_cast<socklen_t>(size));
    error = r == nullptr ? errno : 0;
    return r;
}

} // namespace host
