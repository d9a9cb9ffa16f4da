// The TAP link driver: one interface on a TAP device of the Linux host
// (/dev/net/tun, IFF_TAP without the packet-information header). A receive
// thread waits on the device and a wake-up descriptor, feeds the frames
// addressed to the interface into its input function, and ends when the
// shutdown wakes it; the link output writes whole frames; a 500 ms poll
// follows the device's carrier (which is up while the host side is up and
// this driver holds the device). Read tapif.h first.
#include "oryn/tapif.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "capture_file.hpp"
#include "netif/txqueue.hpp"
#include "core/guards.hpp"
#include "oryn/debug.h"
#include "oryn/etharp.h"
#include "oryn/ethip6.h"
#include "oryn/mem.h"
#include "oryn/netif.h"
#include "oryn/oryn_cfg.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/sys.h"
#include "oryn/timeouts.h"
#include "oryn_cfg.hpp"
#include "pcapif.hpp"
#include "sys_arch.hpp"

namespace {

using oryn::txq::count_add;

using oryn::pcapif::kEthAddrLen;

constexpr uint32_t kMtu = 1500;
constexpr uint32_t kIfSpeed = 100000000;
constexpr uint32_t kShutdownStepMs = 10;
constexpr uint32_t kShutdownWaitMs = 2000;
// Room for the longest frame the device can hand over (its MTU may be set
// larger on the host than the interface's).
constexpr size_t kReadBufferSize = 65536;

struct TapState {
    struct netif *netif;
    int fd = -1;
    int wake_fd = -1; // eventfd: the shutdown's wake-up of the receive thread
    char name[IFNAMSIZ];
    std::atomic<bool> running{false};
    std::atomic<bool> rx_alive{false};
    int link_state = PCAPIF_LINK_UNKNOWN; // core thread only
    uint8_t buffer[kReadBufferSize];      // the receive thread's
};

// Interfaces numbered by this driver, for their names "t0", "t1", ...
uint8_t g_counter;

void print_now(const char *format, ...) ORYN_PRINTF_LIKE(1, 2);
void print_now(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stdout, format, ap);
    va_end(ap);
    std::fflush(stdout);
}

void set_interface_fields(struct netif *netif, uint8_t counter) {
    netif->name[0] = 't';
    netif->name[1] = static_cast<char>('0' + counter % 10);
    netif->linkoutput = tapif_send_frame;
    netif->output = etharp_output;
    netif->output_ip6 = ethip6_output;
    netif->hostname = "oryn";
    netif->mtu = kMtu;
    netif->hwaddr_len = kEthAddrLen;
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET |
                   NETIF_FLAG_IGMP | NETIF_FLAG_MLD6;
    netif->if_type = NETIF_IFTYPE_ETHERNET_CSMACD;
    netif->if_speed = kIfSpeed;
    std::memset(&netif->mib2_counts, 0, sizeof netif->mib2_counts);
    static constexpr uint8_t kNoMac[kEthAddrLen] = {};
    if (counter == 0 && std::memcmp(oryn_cfg.mac_address, kNoMac, kEthAddrLen) != 0)
        std::memcpy(netif->hwaddr, oryn_cfg.mac_address, kEthAddrLen);
    else
        oryn::pcapif::default_hwaddr(netif->num, netif->hwaddr);
}

void free_state(TapState *st) {
    if (st->fd >= 0) close(st->fd);
    if (st->wake_fd >= 0) close(st->wake_fd);
    st->~TapState();
    mem_free(st);
}

// Attaches `st->fd` to the device; false with a message that says why.
bool attach(TapState *st) {
    st->fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (st->fd < 0) {
        print_now("ERROR opening /dev/net/tun for the TAP device \"%s\": %s\n", st->name,
                  std::strerror(errno));
        return false;
    }
    struct ifreq ifr = {};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    oryn_strlcpy(ifr.ifr_name, st->name, sizeof ifr.ifr_name);
    if (ioctl(st->fd, TUNSETIFF, &ifr) != 0) {
        const int e = errno;
        print_now("ERROR attaching to the TAP device \"%s\": %s\n", st->name, std::strerror(e));
        if (e == EPERM)
            print_now("  creating it needs CAP_NET_ADMIN; or create it once for this user "
                      "(ip tuntap add dev %s mode tap user USER) and attach to it\n",
                      st->name);
        else if (e == EINVAL || e == EBUSY)
            print_now("  \"%s\" is not a free TAP device (a TUN device, another kind of "
                      "interface, or held by another program)\n",
                      st->name);
        return false;
    }
    st->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (st->wake_fd < 0) {
        print_now("ERROR starting the TAP device \"%s\": eventfd: %s\n", st->name,
                  std::strerror(errno));
        return false;
    }
    return true;
}

// Brings the host side up where the process may; an existing device that
// stays down simply reads as link down until the host raises it.
void bring_host_side_up(const char *name) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    struct ifreq ifr = {};
    oryn_strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
}

// Whether the interface takes a frame: not one it sent itself and one
// addressed to it (the same rule as the capture driver's).
bool wanted(const uint8_t *frame, size_t len, const uint8_t *own) {
    if (len < 2 * kEthAddrLen) return false;
    if (std::memcmp(frame + kEthAddrLen, own, kEthAddrLen) == 0) return false;
    return oryn::pcapif::accepts_destination(frame, own);
}

void deliver(TapState *st, const uint8_t *frame, size_t len) {
    struct netif *netif = st->netif;
    if (!wanted(frame, len, netif->hwaddr)) return;
    oryn::port::capture_file_write(frame, len);
    struct pbuf *p =
        len <= 0xffff ? pbuf_alloc(PBUF_LAYER_RAW, static_cast<uint16_t>(len), PBUF_POOL) : nullptr;
    oryn::CoreLockGuard lock; // the counters are the core's
    if (p == nullptr) {
        count_add(oryn_stats.link.memerr);
        count_add(oryn_stats.link.drop);
        count_add(netif->mib2_counts.ifindiscards);
        return;
    }
    pbuf_take(p, frame, static_cast<uint16_t>(len));
    count_add(oryn_stats.link.recv);
    count_add(netif->mib2_counts.ifinoctets, static_cast<uint32_t>(len));
    if ((frame[0] & 0x01) != 0)
        count_add(netif->mib2_counts.ifinnucastpkts);
    else
        count_add(netif->mib2_counts.ifinucastpkts);
    if (netif->input(p, netif) != ERR_OK) {
        ORYN_DEBUGF(NETIF_DEBUG | ORYN_DBG_TRACE, ("ethernetif_input: IP input error\n"));
        pbuf_free(p);
    }
}

void rx_thread_main(void *arg) {
    auto *st = static_cast<TapState *>(arg);
    struct pollfd fds[2] = {{st->fd, POLLIN, 0}, {st->wake_fd, POLLIN, 0}};
    while (st->running.load(std::memory_order_acquire)) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if ((fds[1].revents & POLLIN) != 0) break; // the shutdown
        // Every frame the device has ready, then wait again.
        for (;;) {
            const ssize_t n = read(st->fd, st->buffer, sizeof st->buffer);
            if (n <= 0) break;
            deliver(st, st->buffer, static_cast<size_t>(n));
        }
    }
    st->rx_alive.store(false, std::memory_order_release);
}

void check_link(void *arg) {
    auto *netif = static_cast<struct netif *>(arg);
    auto *st = static_cast<TapState *>(netif->state);
    if (st == nullptr) return; // shut down
    const int now = oryn::pcapif::host_link_state(st->name);
    if (now != st->link_state) {
        st->link_state = now;
        if (now == PCAPIF_LINK_DOWN)
            netif_set_link_down(netif);
        else if (now == PCAPIF_LINK_UP)
            netif_set_link_up(netif);
    }
    sys_timeout(PCAPIF_LINKCHECK_INTERVAL_MS, check_link, netif);
}

bool wait_rx_end(const TapState *st) {
    for (uint32_t waited = 0; st->rx_alive.load(std::memory_order_acquire);
         waited += kShutdownStepMs) {
        if (waited >= kShutdownWaitMs) return false;
        sys_msleep(kShutdownStepMs);
    }
    return true;
}

} // namespace

namespace oryn::tapif {
void reset_numbering() {
    oryn::ProtectGuard guard;
    g_counter = 0;
}
} // namespace oryn::tapif

extern "C" err_t tapif_init(struct netif *netif) {
    ORYN_ASSERT("tapif needs an input callback", netif->input != nullptr);
    uint8_t counter;
    {
        oryn::ProtectGuard guard;
        counter = g_counter++;
    }
    set_interface_fields(netif, counter);
    void *mem = mem_malloc(sizeof(TapState));
    if (mem == nullptr) {
        print_now("Unable to alloc the TAP device's state!\n");
        return ERR_NOMEM;
    }
    auto *st = new (mem) TapState{};
    st->netif = netif;
    oryn_strlcpy(st->name, oryn_cfg.tap_name[0] != '\0' ? oryn_cfg.tap_name : TAPIF_DEFAULT_NAME,
                 sizeof st->name);
    if (!oryn::port::capture_file_open_configured() || !attach(st)) {
        free_state(st);
        return ERR_NETIF;
    }
    bring_host_side_up(st->name);
    ORYN_PORT_MSG(1, "Using TAP device: \"%s\"\n", st->name);

    netif->state = st;
    st->link_state = oryn::pcapif::host_link_state(st->name);
    if (st->link_state == PCAPIF_LINK_DOWN)
        netif_set_link_down(netif);
    else
        netif_set_link_up(netif);
    sys_timeout(PCAPIF_LINKCHECK_INTERVAL_MS, check_link, netif);
    st->running.store(true, std::memory_order_release);
    st->rx_alive.store(true, std::memory_order_release);
    sys_thread_new("tapif_rxthread", rx_thread_main, st, 0, 0);
    return ERR_OK;
}

extern "C" void tapif_shutdown(struct netif *netif) {
    if (netif == nullptr || netif->state == nullptr) return;
    ORYN_ASSERT_CORE_LOCKED();
    auto *st = static_cast<TapState *>(netif->state);
    // No thread is sending a queued frame of this interface from here on.
    oryn::txq::forget(netif);
    sys_untimeout(check_link, netif);
    netif->state = nullptr;
    st->running.store(false, std::memory_order_release);
    const uint64_t one = 1;
    (void)!write(st->wake_fd, &one, sizeof one);
    // The receive thread may be waiting for the core lock to deliver a
    // frame: let go of it until the thread has ended.
    const uint32_t depth = oryn::port::core_unlock_all();
    const bool ended = wait_rx_end(st);
    oryn::port::core_relock(depth);
    if (!ended) {
        print_now("tapif: the receive thread of %s did not end within %u ms; its device stays "
                  "open\n",
                  st->name, static_cast<unsigned>(kShutdownWaitMs));
        return;
    }
    free_state(st);
}

extern "C" err_t tapif_send_frame(struct netif *netif, struct pbuf *p) {
    if (p->tot_len >= PCAPIF_MAX_FRAME) {
        count_add(oryn_stats.link.lenerr);
        count_add(oryn_stats.link.drop);
        count_add(netif->mib2_counts.ifoutdiscards);
        return ERR_BUFFER;
    }
    auto *st = static_cast<TapState *>(netif->state);
    if (st == nullptr) return ERR_BUFFER;
    uint8_t frame[PCAPIF_MAX_FRAME];
    size_t len = pbuf_copy_partial(p, frame, p->tot_len, 0);
    // Short frames are padded, as on a wire, so that both drivers send the
    // same bytes.
    if (len < PCAPIF_MIN_FRAME) {
        std::memset(frame + len, 0, PCAPIF_MIN_FRAME - len);
        len = PCAPIF_MIN_FRAME;
    }
    if (write(st->fd, frame, len) != static_cast<ssize_t>(len)) {
        count_add(oryn_stats.link.memerr);
        count_add(oryn_stats.link.drop);
        count_add(netif->mib2_counts.ifoutdiscards);
        return ERR_BUFFER;
    }
    oryn::port::capture_file_write(frame, len);
    count_add(oryn_stats.link.xmit);
    count_add(netif->mib2_counts.ifoutoctets, static_cast<uint32_t>(len));
    if ((frame[0] & 0x01) != 0)
        count_add(netif->mib2_counts.ifoutnucastpkts);
    else
        count_add(netif->mib2_counts.ifoutucastpkts);
    return ERR_OK;
}
