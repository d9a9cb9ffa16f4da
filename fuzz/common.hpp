// Shared frame of the fuzz targets: one stack, one Ethernet test interface
// (198.18.0.1/24, 02:00:00:00:00:01) whose output is discarded, a UDP echo
// on port 7, and the leak check that ends every input.
#pragma once

#include <cstddef>
#include <cstdint>

struct netif;
struct pbuf;

namespace fuzz {

// Starts the stack and the interface once per process.
netif *test_netif();

// A pool packet holding a copy of the input, or nullptr when it does not fit.
pbuf *packet_from(const uint8_t *data, size_t size);

// Runs queued core work, forgets what the input left in caches, and aborts
// when any heap block or pool element (other than the interface's and the
// timers') is still taken.
void settle_and_check_leaks();

} // namespace fuzz
