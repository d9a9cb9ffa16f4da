// The fixture of the TCP checks outside the catalogue: the recording
// interface of tcp/tcp_helpers.hpp as `nif`, added by each case's setup,
// and the teardown that removes every control block and the interface.
#pragma once

#include <check.h>

#include <cstdint>
#include <vector>

#include "oryn/netif.h"
#include "tcp/tcp_helpers.hpp"

namespace tcptest::fixture {

// The initial sequence numbers of the connections the cases build by hand:
// ours and the peer's, just below 2^32 so that every case's numbers cross
// the wrap after a few segments.
inline constexpr std::uint32_t kIss = 0xFFFFFF00U;
inline constexpr std::uint32_t kIrs = 0xFFFFFE00U;

inline netif nif;

inline void add_interface() {
    recorder().clear();
    ck_assert_ptr_nonnull(add_recorder(&nif));
}

inline void remove_interface() {
    remove_all_tcp_pcbs();
    netif_remove(&nif);
    recorder().clear();
}

inline std::vector<Sent> &sent() {
    return recorder().sent;
}

} // namespace tcptest::fixture
