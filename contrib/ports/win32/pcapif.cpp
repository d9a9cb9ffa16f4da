// The packet-capture Ethernet driver: one interface on one host adapter
// through libpcap. A receive thread feeds the frames addressed to the
// interface into tcpip_input, the link output sends with pcap_sendpacket,
// and a 500 ms poll follows the host's carrier state. Read pcapif.h first.
#include "pcapif.hpp"

#include <pcap/pcap.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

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

namespace {

using oryn::pcapif::kEthAddrLen;

constexpr int kSnapLen = 65536;
// Frames come at once (immediate mode) and pcap_breakloop wakes a waiting
// read, so the read time-out only bounds how long a read may sleep when
// neither happens: a short one would wake the thread a thousand times a
// second for nothing.
constexpr int kReadTimeoutMs = 100;
constexpr uint32_t kMtu = 1500;
constexpr uint32_t kIfSpeed = 100000000;
constexpr size_t kSendBufferSize = 1520;
constexpr uint32_t kShutdownStepMs = 100;

// Interfaces numbered by this driver so far (under the protection region).
uint8_t g_netif_counter;

// Where the frames of one interface are sent and counted.
void count_tx_discard(struct netif *netif) {
    STATS_INC(link.drop);
    netif->mib2_counts.ifoutdiscards++;
}

[[noreturn]] void init_failed() {
    ORYN_ASSERT("ERROR initializing network adapter!", false);
    __builtin_unreachable();
}

void print_unconditional(const char *format, ...) ORYN_PRINTF_LIKE(1, 2);
void print_unconditional(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stdout, format, ap);
    va_end(ap);
    std::fflush(stdout);
}

// The device a configured adapter name selects: the device of exactly that
// name, else the first whose name contains it; -1 when none does (and
// always without a configured name).
int find_adapter_index(pcap_if_t *devs, const char *wanted) {
    if (wanted == nullptr || wanted[0] == '\0') return -1;
    int index = 0, partial = -1;
    for (pcap_if_t *d = devs; d != nullptr; d = d->next, index++) {
        if (d->name == nullptr) continue;
        if (std::strcmp(d->name, wanted) == 0) return index;
        if (partial < 0 && std::strstr(d->name, wanted) != nullptr) partial = index;
    }
    return partial;
}

// A device name as listed: without a leading "\Device\".
const char *shown_name(const char *name) {
    if (name == nullptr) return "<unnamed>";
    if (std::strncmp(name, "\\Device\\", 8) == 0) return name + 8;
    return name;
}

// Opens the device for capture of whole frames in promiscuous mode, each
// delivered at once (immediate mode) rather than held for the read time-out.
pcap_t *open_adapter(const char *name, char *errbuf) {
    pcap_t *p = pcap_create(name, errbuf);
    if (p == nullptr) return nullptr;
    pcap_set_snaplen(p, kSnapLen);
    pcap_set_promisc(p, 1);
    pcap_set_timeout(p, kReadTimeoutMs);
    pcap_set_immediate_mode(p, 1);
    int rc = pcap_activate(p);
    if (rc < 0) {
        std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s", pcap_geterr(p));
        pcap_close(p);
        return nullptr;
    }
    // Frames this interface sends need not come back through the capture;
    // where the direction cannot be set, the source check below drops them.
    pcap_setdirection(p, PCAP_D_IN);
    return p;
}

// Counts one received frame of `len` bytes to `dst`, and its drop when no
// packet could be had. Under the core lock: the counters are shared with
// the core thread.
void count_rx(struct netif *netif, const uint8_t *dst, size_t len, bool stored) {
    oryn::CoreLockGuard lock;
    if (!stored) {
        STATS_INC(link.memerr);
        STATS_INC(link.drop);
        netif->mib2_counts.ifindiscards++;
        return;
    }
    STATS_INC(link.recv);
    netif->mib2_counts.ifinoctets += static_cast<uint32_t>(len);
    if (dst[0] & 0x01)
        netif->mib2_counts.ifinnucastpkts++;
    else
        netif->mib2_counts.ifinucastpkts++;
}

void deliver_frame(pcapif_state *st, const uint8_t *frame, uint32_t caplen) {
    struct netif *netif = st->netif;
    if (caplen < kEthAddrLen) return;
    // A frame this interface sent, seen again, and frames for others.
    if (caplen >= 2 * kEthAddrLen &&
        std::memcmp(frame + kEthAddrLen, netif->hwaddr, kEthAddrLen) == 0)
        return;
    if (!oryn::pcapif::accepts_destination(frame, netif->hwaddr)) return;
    if (caplen > 0xffff) {
        // Longer than a packet buffer can say; never a frame of this link.
        oryn::CoreLockGuard lock;
        STATS_INC(link.lenerr);
        STATS_INC(link.drop);
        netif->mib2_counts.ifindiscards++;
        return;
    }
    const uint16_t len = static_cast<uint16_t>(caplen);
    struct pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, len, PBUF_POOL);
    if (p != nullptr) {
        ORYN_DEBUGF(NETIF_DEBUG | ORYN_DBG_TRACE,
                    ("netif: recv length %i p->tot_len %i\n", static_cast<int>(len),
                     static_cast<int>(p->tot_len)));
    }
    if (p == nullptr) {
        count_rx(netif, frame, len, false);
        return;
    }
    uint16_t start = 0;
    for (struct pbuf *q = p; q != nullptr && start < len; q = q->next) {
        ORYN_DEBUGF(NETIF_DEBUG | ORYN_DBG_TRACE,
                    ("netif: recv start %i length %i q->payload %p q->len %i q->next %p\n",
                     static_cast<int>(start), static_cast<int>(len), q->payload,
                     static_cast<int>(q->len), static_cast<void *>(q->next)));
        std::memcpy(q->payload, frame + start, q->len);
        start = static_cast<uint16_t>(start + q->len);
    }
    count_rx(netif, frame, len, true);
    if (netif->input(p, netif) != ERR_OK) {
        ORYN_DEBUGF(NETIF_DEBUG | ORYN_DBG_TRACE, ("ethernetif_input: IP input error\n"));
        pbuf_free(p);
    }
}

// The receive loop; `arg` is the driver state (it outlives the loop:
// pcapif_shutdown frees it only after rx_alive is clear).
void rx_thread_main(void *arg) {
    auto *st = static_cast<pcapif_state *>(arg);
    while (st->running.load(std::memory_order_acquire)) {
        struct pcap_pkthdr *hdr = nullptr;
        const u_char *data = nullptr;
        int rc = pcap_next_ex(st->adapter, &hdr, &data);
        if (rc == 1) {
            deliver_frame(st, data, hdr->caplen);
        } else if (rc < 0 && rc != PCAP_ERROR_BREAK) {
            // The adapter failed (e.g. it went away): do not spin; the link
            // poll reports the state.
            sys_msleep(10);
        }
    }
    st->rx_alive.store(false, std::memory_order_release);
}

} // namespace

namespace oryn::pcapif {

void clean_description(const char *desc, char *out, size_t out_size) {
    if (out_size == 0) return;
    out[0] = '\0';
    if (desc == nullptr) return;
    size_t len = std::strlen(desc);
    static constexpr char kTail16[] = " ' on local host";
    static constexpr char kTail15[] = "' on local host";
    static constexpr char kHead[] = "Network adapter '";
    if (len >= sizeof kTail16 - 1 && std::strcmp(desc + len - (sizeof kTail16 - 1), kTail16) == 0)
        len -= sizeof kTail16 - 1;
    else if (len >= sizeof kTail15 - 1 &&
             std::strcmp(desc + len - (sizeof kTail15 - 1), kTail15) == 0)
        len -= sizeof kTail15 - 1;
    if (len >= sizeof kHead - 1 && std::strncmp(desc, kHead, sizeof kHead - 1) == 0) {
        desc += sizeof kHead - 1;
        len -= sizeof kHead - 1;
    }
    if (len > out_size - 1) len = out_size - 1;
    std::memcpy(out, desc, len);
    while (len > 0 && (out[len - 1] == ' ' || out[len - 1] == '\t'))
        len--;
    out[len] = '\0';
}

} // namespace oryn::pcapif

extern "C" err_t pcapif_init(struct netif *netif) {
    uint8_t counter;
    {
        oryn::ProtectGuard guard;
        counter = g_netif_counter++;
    }
    ORYN_ASSERT("pcapif needs an input callback", netif->input != nullptr);

    netif->name[0] = 'e';
    netif->name[1] = static_cast<char>('0' + counter);
    netif->linkoutput = pcapif_send_frame;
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

    if (netif->state != nullptr) {
        const auto index = static_cast<int32_t>(reinterpret_cast<uintptr_t>(netif->state));
        if (index <= 0) {
            print_unconditional("ERROR: invalid adapter index \"%d\"!\n", index - 1);
            init_failed();
        }
    }

    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_if_t *devs = nullptr;
    if (pcap_findalldevs(&devs, errbuf) == -1) {
        print_unconditional("Error in pcap_findalldevs: %s\n", errbuf);
        init_failed();
    }
    const int chosen = find_adapter_index(devs, oryn_cfg.adapter_guid);
    if (chosen < 0) {
        int count = 0;
        for (pcap_if_t *d = devs; d != nullptr; d = d->next)
            count++;
        ORYN_PORT_MSG(1, "%d available adapters:\n", count);
        int i = 0;
        for (pcap_if_t *d = devs; d != nullptr; d = d->next, i++)
            ORYN_PORT_MSG(1, "- %d: %s\n", i, shown_name(d->name));
        pcap_freealldevs(devs);
        print_unconditional("ERROR finding network adapter with GUID \"%s\"!\n",
                            oryn_cfg.adapter_guid);
        init_failed();
    }
    pcap_freealldevs(devs);
    devs = nullptr;

    void *mem = mem_malloc(sizeof(pcapif_state));
    if (mem == nullptr) {
        ORYN_PORT_MSG(1, "Unable to alloc the adapter!");
        init_failed();
    }
    std::memset(mem, 0, sizeof(pcapif_state));
    auto *st = new (mem) pcapif_state{};
    st->netif = netif;

    if (pcap_findalldevs(&devs, errbuf) == -1) {
        print_unconditional("Error in pcap_findalldevs: %s\n", errbuf);
        init_failed();
    }
    int listed = 0;
    for (pcap_if_t *d = devs; d != nullptr; d = d->next, listed++) {
        char desc[PCAPIF_ADAPTER_DESC_LEN];
        oryn::pcapif::clean_description(d->description, desc, sizeof desc);
        if (listed == chosen) {
            const size_t len = d->name != nullptr ? std::strlen(d->name) : 0;
            ORYN_ASSERT("len < ADAPTER_NAME_LEN", len < PCAPIF_ADAPTER_NAME_LEN);
            if (d->name != nullptr) std::memcpy(st->name, d->name, len + 1);
            if (d->description != nullptr)
                oryn_strlcpy(st->description, desc, sizeof st->description);
            else
                oryn_strlcpy(st->description, "<no_desc>", sizeof st->description);
        }
        ORYN_PORT_MSG(1, "%2i: %s\n", listed, shown_name(d->name));
        if (d->description != nullptr) ORYN_PORT_MSG(1, "     Desc: \"%s\"\n", desc);
    }
    if (listed <= chosen) {
        print_unconditional("Invalid adapter_num: %d\n", chosen);
        print_unconditional("ERROR initializing network adapter %d!\n", chosen);
        init_failed();
    }
    ORYN_PORT_MSG(1, "Using adapter_num: %d\n", chosen);
    st->adapter = open_adapter(st->name, errbuf);
    if (st->adapter == nullptr) {
        print_unconditional("\nUnable to open the adapter. %s is not supported by pcap (\"%s\").\n",
                            st->name, errbuf);
        print_unconditional("ERROR initializing network adapter %d!\n", chosen);
        init_failed();
    }
    ORYN_PORT_MSG(1, "Using adapter: \"%s\"\n", st->description);
    pcap_freealldevs(devs);

    netif->state = st;
    // A configured address is the first interface's own; the others, and an
    // interface without one, get the fixed default pattern.
    static constexpr uint8_t kNoMac[kEthAddrLen] = {};
    if (counter == 0 && std::memcmp(oryn_cfg.mac_address, kNoMac, kEthAddrLen) != 0)
        std::memcpy(netif->hwaddr, oryn_cfg.mac_address, kEthAddrLen);
    else
        oryn::pcapif::default_hwaddr(netif->num, netif->hwaddr);

    st->link_state = oryn::pcapif::query_link_state(st);
    if (st->link_state == PCAPIF_LINK_DOWN)
        netif_set_link_down(netif);
    else
        netif_set_link_up(netif);

    sys_timeout(PCAPIF_LINKCHECK_INTERVAL_MS, pcapif_check_linkstate, netif);
    st->running.store(true, std::memory_order_release);
    st->rx_alive.store(true, std::memory_order_release);
    sys_thread_new("pcapif_rxthread", rx_thread_main, st, 0, 0);

    ORYN_DEBUGF(NETIF_DEBUG | ORYN_DBG_TRACE,
                ("pcapif: eth_addr %02X%02X%02X%02X%02X%02X\n", netif->hwaddr[0], netif->hwaddr[1],
                 netif->hwaddr[2], netif->hwaddr[3], netif->hwaddr[4], netif->hwaddr[5]));
    return ERR_OK;
}

extern "C" void pcapif_input_thread(void *arg) {
    auto *netif = static_cast<struct netif *>(arg);
    if (netif == nullptr || netif->state == nullptr) return;
    rx_thread_main(netif->state);
}

extern "C" err_t pcapif_send_frame(struct netif *netif, struct pbuf *p) {
    const size_t total = p->tot_len;
    // Refused whole, however it is chained: no Ethernet frame is this long.
    if (total >= PCAPIF_MAX_FRAME) {
        STATS_INC(link.lenerr);
        count_tx_discard(netif);
        return ERR_BUFFER;
    }
    uint8_t buffer[kSendBufferSize];
    const uint8_t *frame;
    size_t len;
    if (p->len == p->tot_len && p->len >= PCAPIF_MIN_FRAME) {
        frame = static_cast<const uint8_t *>(p->payload);
        len = p->len;
    } else {
        len = 0;
        for (struct pbuf *q = p; q != nullptr && len < total; q = q->next) {
            ORYN_DEBUGF(NETIF_DEBUG | ORYN_DBG_TRACE,
                        ("netif: send ptr %p q->payload %p q->len %i q->next %p\n",
                         static_cast<void *>(buffer + len), q->payload, static_cast<int>(q->len),
                         static_cast<void *>(q->next)));
            const size_t n = q->len <= total - len ? q->len : total - len;
            std::memcpy(buffer + len, q->payload, n);
            len += n;
        }
        if (len < PCAPIF_MIN_FRAME) {
            std::memset(buffer + len, 0, PCAPIF_MIN_FRAME - len);
            len = PCAPIF_MIN_FRAME;
        }
        frame = buffer;
    }
    auto *st = static_cast<pcapif_state *>(netif->state);
    if (st == nullptr || st->adapter == nullptr) return ERR_BUFFER;
    if (pcap_sendpacket(st->adapter, frame, static_cast<int>(len)) < 0) {
        STATS_INC(link.memerr);
        count_tx_discard(netif);
        return ERR_BUFFER;
    }
    STATS_INC(link.xmit);
    netif->mib2_counts.ifoutoctets += static_cast<uint32_t>(len);
    if (frame[0] & 0x01)
        netif->mib2_counts.ifoutnucastpkts++;
    else
        netif->mib2_counts.ifoutucastpkts++;
    return ERR_OK;
}

extern "C" void pcapif_check_linkstate(void *arg) {
    auto *netif = static_cast<struct netif *>(arg);
    auto *st = static_cast<pcapif_state *>(netif->state);
    if (st == nullptr) return; // shut down: the poll ends here
    const int now = oryn::pcapif::query_link_state(st);
    if (now != st->link_state) {
        st->link_state = now;
        if (now == PCAPIF_LINK_DOWN)
            netif_set_link_down(netif);
        else if (now == PCAPIF_LINK_UP)
            netif_set_link_up(netif);
    }
    sys_timeout(PCAPIF_LINKCHECK_INTERVAL_MS, pcapif_check_linkstate, netif);
}

extern "C" void pcapif_shutdown(struct netif *netif) {
    if (netif == nullptr || netif->state == nullptr) return;
    ORYN_ASSERT_CORE_LOCKED();
    auto *st = static_cast<pcapif_state *>(netif->state);
    // From here on neither the poll nor the link output reach the state.
    sys_untimeout(pcapif_check_linkstate, netif);
    netif->state = nullptr;
    st->running.store(false, std::memory_order_release);
    pcap_breakloop(st->adapter);
    // The receive thread may be waiting for the core lock to hand over its
    // last frame: let go of it until the thread has ended.
    UNLOCK_TCPIP_CORE();
    while (st->rx_alive.load(std::memory_order_acquire))
        sys_msleep(kShutdownStepMs);
    LOCK_TCPIP_CORE();
    pcap_close(st->adapter);
    st->~pcapif_state();
    mem_free(st);
}
