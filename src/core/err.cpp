// Texts and errno values of err_t. The tables follow the enumeration from
// ERR_OK (index 0) down to ERR_ARG (index 16).
#include "oryn/err.h"

#include <array>
#include <cerrno>
#include <string_view>

namespace {

constexpr int kErrCount = 17;

constexpr std::array<const char *, kErrCount> kErrTexts = {
    "Ok.",                    // ERR_OK
    "Out of memory error.",   // ERR_NOMEM
    "Buffer error.",          // ERR_BUFFER
    "Timeout.",               // ERR_TIMEDOUT
    "Routing problem.",       // ERR_ROUTE
    "Operation in progress.", // ERR_PROGRESS
    "Illegal value.",         // ERR_VAL
    "Operation would block.", // ERR_BLOCK
    "Address in use.",        // ERR_USE
    "Already connecting.",    // ERR_CONNECTING
    "Already connected.",     // ERR_CONNECTED
    "Not connected.",         // ERR_NOTCONN
    "Low-level netif error.", // ERR_NETIF
    "Connection aborted.",    // ERR_ABRT
    "Connection reset.",      // ERR_RESET
    "Connection closed.",     // ERR_CLOSED
    "Illegal argument.",      // ERR_ARG
};

constexpr std::array<int, kErrCount> kErrErrno = {
    0,            // ERR_OK
    ENOMEM,       // ERR_NOMEM
    ENOBUFS,      // ERR_BUFFER
    EWOULDBLOCK,  // ERR_TIMEDOUT
    EHOSTUNREACH, // ERR_ROUTE
    EINPROGRESS,  // ERR_PROGRESS
    EINVAL,       // ERR_VAL
    EWOULDBLOCK,  // ERR_BLOCK
    EADDRINUSE,   // ERR_USE
    EALREADY,     // ERR_CONNECTING
    EISCONN,      // ERR_CONNECTED
    ENOTCONN,     // ERR_NOTCONN
    -1,           // ERR_NETIF
    ECONNABORTED, // ERR_ABRT
    ECONNRESET,   // ERR_RESET
    ENOTCONN,     // ERR_CLOSED
    EIO,          // ERR_ARG
};

static_assert(-ERR_ARG + 1 == kErrCount, "one text and errno per err_t");

constexpr bool in_range(err_t err) {
    return err <= 0 && err > -kErrCount;
}

} // namespace

extern "C" const char *oryn_strerr(err_t err) {
    return in_range(err) ? kErrTexts[static_cast<std::size_t>(-err)] : "Unknown error.";
}

extern "C" int err_to_errno(err_t err) {
    return in_range(err) ? kErrErrno[static_cast<std::size_t>(-err)] : EIO;
}
