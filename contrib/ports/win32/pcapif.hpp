// Internals of the packet-capture driver (pcapif.cpp), shared with its
// per-OS link-state reader (pcapif_posix.cpp) and the driver's tests. The
// public side is include/oryn/pcapif.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "oryn/pcapif.h"

struct netif;
typedef struct pcap pcap_t;

// One per interface, in a zeroed heap block; the interface's `state` points
// at it while the adapter is open.
struct pcapif_state {
    struct netif *netif;
    pcap_t *adapter;
    char name[PCAPIF_ADAPTER_NAME_LEN];
    char description[PCAPIF_ADAPTER_DESC_LEN];
    // The only fields shared between the receive thread and pcapif_shutdown.
    std::atomic<bool> running;
    std::atomic<bool> rx_alive;
    int link_state; // PCAPIF_LINK_*; core thread only
    // Drops the capture library reported at the last look; core thread only.
    uint32_t capture_drops_seen;
    int32_t busy_poll_us; // oryn_cfg.busy_poll_us when the adapter was opened
    // The capture delivers frames at once (immediate mode). Without it a
    // blocking read may hold frames indefinitely (Wine's capture library,
    // old WinPcap): the receive thread then polls without blocking.
    bool immediate;
};

namespace oryn::pcapif {

inline constexpr size_t kEthAddrLen = 6;

// The accepted destinations of received frames: the interface's own
// address, IPv4 multicast (01:00:5e, then a byte below 0x80), IPv6
// multicast (33:33) and the broadcast address.
constexpr bool accepts_destination(const uint8_t *dst, const uint8_t *own) {
    bool mine = true, broadcast = true;
    for (size_t i = 0; i < kEthAddrLen; i++) {
        mine = mine && dst[i] == own[i];
        broadcast = broadcast && dst[i] == 0xff;
    }
    const bool ip4_multicast = dst[0] == 0x01 && dst[1] == 0x00 && dst[2] == 0x5e && dst[3] < 0x80;
    const bool ip6_multicast = dst[0] == 0x33 && dst[1] == 0x33;
    return mine || broadcast || ip4_multicast || ip6_multicast;
}

// The default hardware address of an interface: 20:cf:30:90:56:xx with xx
// the interface number minus 103, modulo 256 (number 0 gives 0x99).
constexpr void default_hwaddr(uint8_t num, uint8_t *out) {
    out[0] = 0x20;
    out[1] = 0xcf;
    out[2] = 0x30;
    out[3] = 0x90;
    out[4] = 0x56;
    out[5] = static_cast<uint8_t>(num - 103);
}

// The description of a device as shown: without the "Network adapter '"
// and "' on local host" decorations, at most out_size - 1 characters, no
// trailing blanks or tabs.
void clean_description(const char *desc, char *out, size_t out_size);

// The media state of the adapter behind `st`: PCAPIF_LINK_UP,
// PCAPIF_LINK_DOWN, or PCAPIF_LINK_UNKNOWN when it cannot be read (the link
// is then treated as up). Per-OS: the host interface's carrier on Linux
// (pcapif_posix.cpp), the media-connect query on Windows
// (pcapif_windows.cpp).
int query_link_state(const pcapif_state *st);

// A function of the capture library by name, or nullptr when the loaded
// library lacks it (per-OS: dlsym, GetProcAddress).
void *find_pcap_function(const char *name);
// The look-up the driver uses: find_pcap_function unless a test replaces it.
extern void *(*function_lookup)(const char *name);

// Numbers the next interface this driver starts 0 again (the stack's stop:
// a started stack's first interface takes the configured address).
void reset_numbering();

#if !defined(_WIN32)
// The carrier state of the host interface `ifname`, as above; a name that
// is not a plain interface name reads as unknown.
int host_link_state(const char *ifname);
#endif

} // namespace oryn::pcapif

namespace oryn::tapif {
// The TAP driver's reset_numbering (tapif_*.cpp).
void reset_numbering();
} // namespace oryn::tapif
