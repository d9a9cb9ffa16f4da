// Shared frame of the fuzz targets: one stack, one Ethernet test interface
// of the test packet kit (198.18.0.1/24, MAC kit::mac_of(1), IGMP on and
// group 239.1.2.3 joined) whose output is discarded, a UDP echo on port 7, the packet an input
// describes, and the leak check that ends every input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "packet_kit.hpp"

namespace fuzz {

// Starts the stack and the interface once per process.
netif *test_netif();

// The packet of one input. The first byte's low two bits give how many
// cuts follow (0..3), one byte each: offsets into the rest, the frame, at
// which a new pbuf begins (those past its end and repeats are ignored). Without cuts the frame is
// one pool pbuf, as the capture driver hands it over; with cuts it lies in exactly-sized pieces, so
// the sanitizer sees a read past any of them. Lives until the leak check: the pieces are the
// packet's memory.
class Packet {
  public:
    Packet(const std::uint8_t *data, std::size_t size);
    pbuf *get() const { return p_; }

  private:
    kit::Chains chains_;
    pbuf *p_ = nullptr;
};

// Runs queued core work, forgets what the input left in caches (ARP) and
// held (reassembly, aged out by its timer), and aborts
// when any heap block or pool element (other than the interface's and the
// timers') is still taken.
void settle_and_check_leaks();

} // namespace fuzz
