// The capture file of the stack's own traffic (pcap.dump_file): every frame
// the link drivers send and deliver, in the classic pcap format (Ethernet
// link type, microsecond time stamps) that Wireshark and tshark read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace oryn::port {

// Opens oryn_cfg.dump_file, when it names one and the file is not open yet,
// and writes the file header. False (with a message naming the file) when
// it cannot be created; true when it is open or none is configured.
bool capture_file_open_configured();

// Appends one frame with the current time; nothing when no file is open.
// Any thread; frames of several threads are written whole, one at a time.
void capture_file_write(const uint8_t *frame, size_t len);

// Flushes and closes the file (the stack's stop); a later open starts a new
// file.
void capture_file_close();

} // namespace oryn::port
