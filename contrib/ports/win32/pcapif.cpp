// The packet-capture Ethernet driver: one interface on one host adapter
// through libpcap. A receive thread feeds the frames addressed to the
// interface into tcpip_input, the link output sends with pcap_sendpacket,
// and a 500 ms poll follows the host's carrier state. Read pcapif.h first.
#include "pcapif.hpp"

#include <pcap/pcap.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "capture_file.hpp"
#include "core/guards.hpp"
#include "core/wire.hpp"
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
#include "netif/txqueue.hpp"
#include "oryn_cfg.hpp"
#include "sys_arch.hpp"

namespace {

using oryn::pcapif::kEthAddrLen;
using Clock = std::chrono::steady_clock;

constexpr int kSnapLen = 65536;
// Frames come at once (immediate mode) and pcap_breakloop wakes a waiting
// read, so the read time-out only bounds how long a read may sleep when
// neither happens: a short one would wake the thread a thousand times a
// second for nothing. Without immediate mode the capture holds frames until
// the time-out, which must then be short.
constexpr int kReadTimeoutMs = 100;
constexpr int kBufferedReadTimeoutMs = 1;
constexpr uint32_t kMtu = 1500;
constexpr uint32_t kIfSpeed = 100000000;
constexpr size_t kSendBufferSize = 1520;
constexpr uint32_t kShutdownStepMs = 100;
// How long pcapif_shutdown waits for the receive thread before it gives up
// on it (a capture that never returns must not hang the process's stop).
constexpr uint32_t kShutdownWaitMs = 2000;
// Frames taken from the capture per wake-up (and per core-lock hold).
constexpr int kBatchMax = 32;

// Interfaces numbered by this driver so far (under the protection region).
uint8_t g_netif_counter;

// The capture library's functions that older libraries (and some Windows
// ones) lack: looked up at run time, absent ones are done without.
struct OptionalPcap {
    int (*set_immediate_mode)(pcap_t *, int) = nullptr;
    int (*setdirection)(pcap_t *, pcap_direction_t) = nullptr;
};

OptionalPcap optional_pcap() {
    OptionalPcap f;
    f.set_immediate_mode = reinterpret_cast<int (*)(pcap_t *, int)>(
        oryn::pcapif::function_lookup("pcap_set_immediate_mode"));
    f.setdirection = reinterpret_cast<int (*)(pcap_t *, pcap_direction_t)>(
        oryn::pcapif::function_lookup("pcap_setdirection"));
    return f;
}

using oryn::txq::count_add;

void count_tx_discard(struct netif *netif) {
    count_add(oryn_stats.link.drop);
    count_add(netif->mib2_counts.ifoutdiscards);
}

void print_unconditional(const char *format, ...) ORYN_PRINTF_LIKE(1, 2);
void print_unconditional(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stdout, format, ap);
    va_end(ap);
    std::fflush(stdout);
}

// Argument misuse stays fatal, as every argument check of the library.
[[noreturn]] void init_failed() {
    ORYN_ASSERT("ERROR initializing network adapter!", false);
    __builtin_unreachable();
}

// The device a configured adapter name selects: the device of exactly that
// name, else the first whose name contains it; nullptr when none does (and
// always without a configured name). `index` is its place in the list.
pcap_if_t *find_adapter(pcap_if_t *devs, const char *wanted, int *index) {
    if (wanted == nullptr || wanted[0] == '\0') return nullptr;
    pcap_if_t *partial = nullptr;
    int i = 0, partial_index = -1;
    for (pcap_if_t *d = devs; d != nullptr; d = d->next, i++) {
        if (d->name == nullptr) continue;
        if (std::strcmp(d->name, wanted) == 0) {
            *index = i;
            return d;
        }
        if (partial == nullptr && std::strstr(d->name, wanted) != nullptr) {
            partial = d;
            partial_index = i;
        }
    }
    *index = partial_index;
    return partial;
}

// A device name as listed: without a leading "\Device\".
const char *shown_name(const char *name) {
    if (name == nullptr) return "<unnamed>";
    if (std::strncmp(name, "\\Device\\", 8) == 0) return name + 8;
    return name;
}

void list_adapters(pcap_if_t *devs) {
    int i = 0;
    for (pcap_if_t *d = devs; d != nullptr; d = d->next, i++) {
        ORYN_PORT_MSG(1, "%2i: %s\n", i, shown_name(d->name));
        if (d->description != nullptr) {
            char desc[PCAPIF_ADAPTER_DESC_LEN];
            oryn::pcapif::clean_description(d->description, desc, sizeof desc);
            ORYN_PORT_MSG(1, "     Desc: \"%s\"\n", desc);
        }
    }
}

// Every device the capture library lists, one per line, so that a wrong
// adapter name can be mended from the message alone.
void print_available(pcap_if_t *devs) {
    int count = 0;
    for (pcap_if_t *d = devs; d != nullptr; d = d->next)
        count++;
    print_unconditional("%d available adapters:\n", count);
    int i = 0;
    for (pcap_if_t *d = devs; d != nullptr; d = d->next, i++) {
        char desc[PCAPIF_ADAPTER_DESC_LEN] = "";
        if (d->description != nullptr)
            oryn::pcapif::clean_description(d->description, desc, sizeof desc);
        print_unconditional("- %d: %s%s%s%s\n", i, shown_name(d->name), desc[0] ? " (" : "", desc,
                            desc[0] ? ")" : "");
    }
}

// Lists the devices once and copies the chosen one's name and description
// into `st`; returns its index, or -1 (with a message naming the adapter and
// listing the ones there are) when there is none to be had.
int select_adapter(pcapif_state *st) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_if_t *devs = nullptr;
    if (pcap_findalldevs(&devs, errbuf) == -1) {
        print_unconditional("Error in pcap_findalldevs: %s\n", errbuf);
        return -1;
    }
    int chosen = -1;
    const pcap_if_t *dev = find_adapter(devs, oryn_cfg.adapter_guid, &chosen);
    if (dev == nullptr) {
        print_unconditional("ERROR finding network adapter with GUID \"%s\"!\n",
                            oryn_cfg.adapter_guid);
        print_available(devs);
        pcap_freealldevs(devs);
        return -1;
    }
    const size_t len = std::strlen(dev->name);
    ORYN_ASSERT("len < ADAPTER_NAME_LEN", len < PCAPIF_ADAPTER_NAME_LEN);
    std::memcpy(st->name, dev->name, len + 1);
    if (dev->description != nullptr)
        oryn::pcapif::clean_description(dev->description, st->description, sizeof st->description);
    else
        oryn_strlcpy(st->description, "<no_desc>", sizeof st->description);
    list_adapters(devs);
    pcap_freealldevs(devs);
    return chosen;
}

// After a failed open: the devices there are, as for a name not found.
void print_available_after_open_failure() {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_if_t *devs = nullptr;
    if (pcap_findalldevs(&devs, errbuf) == -1) return;
    print_available(devs);
    pcap_freealldevs(devs);
}

// Opens the device for capture of whole frames in promiscuous mode, each
// delivered at once (immediate mode) where the library can, and refuses a
// device whose frames are not Ethernet frames (e.g. "nflog", "any").
pcap_t *open_adapter(const char *name, char *errbuf, bool *immediate_out) {
    const OptionalPcap opt = optional_pcap();
    pcap_t *p = pcap_create(name, errbuf);
    if (p == nullptr) return nullptr;
    pcap_set_snaplen(p, kSnapLen);
    pcap_set_promisc(p, 1);
    const bool immediate = opt.set_immediate_mode != nullptr && opt.set_immediate_mode(p, 1) == 0;
    *immediate_out = immediate;
    pcap_set_timeout(p, immediate ? kReadTimeoutMs : kBufferedReadTimeoutMs);
    int rc = pcap_activate(p);
    if (rc < 0) {
        std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s", pcap_geterr(p));
        pcap_close(p);
        return nullptr;
    }
    const int link = pcap_datalink(p);
    if (link != DLT_EN10MB) {
        const char *link_name = pcap_datalink_val_to_name(link);
        std::snprintf(errbuf, PCAP_ERRBUF_SIZE,
                      "its link type is %s (%d), not Ethernet: only an Ethernet adapter will do",
                      link_name != nullptr ? link_name : "unknown", link);
        pcap_close(p);
        return nullptr;
    }
    // Frames this interface sends need not come back through the capture;
    // where the direction cannot be set, the source check below drops them.
    if (opt.setdirection != nullptr) opt.setdirection(p, PCAP_D_IN);
    return p;
}

void set_interface_fields(struct netif *netif, uint8_t counter) {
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
}

// A configured address is the first interface's own; the others, and an
// interface without one, get the fixed default pattern.
void set_hwaddr(struct netif *netif, uint8_t counter) {
    static constexpr uint8_t kNoMac[kEthAddrLen] = {};
    if (counter == 0 && std::memcmp(oryn_cfg.mac_address, kNoMac, kEthAddrLen) != 0)
        std::memcpy(netif->hwaddr, oryn_cfg.mac_address, kEthAddrLen);
    else
        oryn::pcapif::default_hwaddr(netif->num, netif->hwaddr);
}

pcapif_state *new_state(struct netif *netif) {
    void *mem = mem_malloc(sizeof(pcapif_state));
    if (mem == nullptr) {
        print_unconditional("Unable to alloc the adapter!\n");
        return nullptr;
    }
    std::memset(mem, 0, sizeof(pcapif_state));
    auto *st = new (mem) pcapif_state{};
    st->netif = netif;
    st->busy_poll_us = oryn_cfg.busy_poll_us;
    return st;
}

void free_state(pcapif_state *st) {
    st->~pcapif_state();
    mem_free(st);
}

// Frames taken from the capture in one wake-up, copied into pool pbufs
// (which any thread may allocate) and handed to the stack under one hold of
// the core lock.
struct Batch {
    pcapif_state *st;
    int count = 0;
    struct pbuf *frames[kBatchMax];
    bool group[kBatchMax];  // to a group address (for the counters)
    uint16_t no_memory = 0; // frames dropped for want of a pbuf
    uint16_t too_long = 0;  // frames no pbuf can describe
};

// Whether a frame goes to a group (multicast or broadcast) address: bit 0
// of its first byte. False for a frame too short to say.
bool group_destination(const uint8_t *frame, size_t len) {
    oryn::ByteReader reader(frame, len);
    const auto first = reader.take_u8();
    return first && (*first & 0x01) != 0;
}

// Whether the interface takes a captured frame: not one it sent itself (its
// own source address, seen again) and one addressed to it.
bool wanted(const uint8_t *frame, uint32_t caplen, const uint8_t *own) {
    oryn::ByteReader reader(frame, caplen);
    const auto dst = reader.take(kEthAddrLen);
    if (!dst) return false;
    if (const auto src = reader.take(kEthAddrLen);
        src && std::memcmp(src->data(), own, kEthAddrLen) == 0)
        return false;
    return oryn::pcapif::accepts_destination(dst->data(), own);
}

void collect_frame(u_char *user, const struct pcap_pkthdr *hdr, const u_char *frame) {
    auto *batch = reinterpret_cast<Batch *>(user);
    struct netif *netif = batch->st->netif;
    if (!wanted(frame, hdr->caplen, netif->hwaddr)) return;
    oryn::port::capture_file_write(frame, hdr->caplen);
    if (hdr->caplen > 0xffff) {
        batch->too_long++; // longer than a pbuf can say; never a frame of this link
        return;
    }
    const uint16_t len = static_cast<uint16_t>(hdr->caplen);
    struct pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, len, PBUF_POOL);
    if (p == nullptr) {
        batch->no_memory++;
        return;
    }
    ORYN_DEBUGF(NETIF_DEBUG | ORYN_DBG_TRACE,
                ("netif: recv length %i p->tot_len %i\n", static_cast<int>(len),
                 static_cast<int>(p->tot_len)));
    uint16_t start = 0;
    for (struct pbuf *q = p; q != nullptr && start < len; q = q->next) {
        ORYN_DEBUGF(NETIF_DEBUG | ORYN_DBG_TRACE,
                    ("netif: recv start %i length %i q->payload %p q->len %i q->next %p\n",
                     static_cast<int>(start), static_cast<int>(len), q->payload,
                     static_cast<int>(q->len), static_cast<void *>(q->next)));
        std::memcpy(q->payload, frame + start, q->len);
        start = static_cast<uint16_t>(start + q->len);
    }
    batch->group[batch->count] = group_destination(frame, len);
    batch->frames[batch->count++] = p;
}

// Counts and delivers a batch under one hold of the core lock: the
// counters are shared with the core thread, and the input function
// (tcpip_input) takes the same lock again at no cost.
void deliver_batch(Batch &batch) {
    struct netif *netif = batch.st->netif;
    oryn::CoreLockGuard lock;
    for (uint16_t i = 0; i < batch.no_memory; i++) {
        count_add(oryn_stats.link.memerr);
        count_add(oryn_stats.link.drop);
        count_add(netif->mib2_counts.ifindiscards);
    }
    for (uint16_t i = 0; i < batch.too_long; i++) {
        count_add(oryn_stats.link.lenerr);
        count_add(oryn_stats.link.drop);
        count_add(netif->mib2_counts.ifindiscards);
    }
    for (int i = 0; i < batch.count; i++) {
        struct pbuf *p = batch.frames[i];
        count_add(oryn_stats.link.recv);
        count_add(netif->mib2_counts.ifinoctets, p->tot_len);
        if (batch.group[i])
            count_add(netif->mib2_counts.ifinnucastpkts);
        else
            count_add(netif->mib2_counts.ifinucastpkts);
        if (netif->input(p, netif) != ERR_OK) {
            ORYN_DEBUGF(NETIF_DEBUG | ORYN_DBG_TRACE, ("ethernetif_input: IP input error\n"));
            pbuf_free(p);
        }
    }
}

// Switches the capture between waiting reads and reads that return at
// once; false when the library refuses.
bool set_nonblocking(pcapif_state *st, bool on) {
    char errbuf[PCAP_ERRBUF_SIZE];
    return pcap_setnonblock(st->adapter, on ? 1 : 0, errbuf) == 0;
}

// The receive loop; `arg` is the driver state (it outlives the loop:
// pcapif_shutdown frees it only after rx_alive is clear). Each wake-up takes
// every frame the capture has ready, up to a batch. With busy-poll the
// thread keeps reading without waiting for busy_poll_us after each frame
// (for ever when it is negative), then waits again.
void rx_thread_main(void *arg) {
    auto *st = static_cast<pcapif_state *>(arg);
    const int32_t spin_us = st->busy_poll_us;
    const auto spin_time = std::chrono::microseconds(spin_us > 0 ? spin_us : 0);
    bool spinning = false;
    Clock::time_point spin_until{};
    // Without immediate mode a blocking read cannot be trusted to return
    // frames: read without blocking, and sleep for the read time-out after
    // a read that found nothing (unless busy-polling).
    const bool polled = !st->immediate && set_nonblocking(st, true);
    while (st->running.load(std::memory_order_acquire)) {
        if (spin_us != 0 && !polled) {
            const bool spin = spin_us < 0 || Clock::now() < spin_until;
            if (spin != spinning && set_nonblocking(st, spin)) spinning = spin;
        }
        Batch batch;
        batch.st = st;
        const int rc = pcap_dispatch(st->adapter, kBatchMax, collect_frame,
                                     reinterpret_cast<u_char *>(&batch));
        if (batch.count > 0 || batch.no_memory > 0 || batch.too_long > 0) deliver_batch(batch);
        if (rc > 0) {
            if (spin_us > 0) spin_until = Clock::now() + spin_time;
        } else if (rc < 0 && rc != PCAP_ERROR_BREAK) {
            // The adapter failed (e.g. it went away): do not spin; the link
            // poll reports the state.
            sys_msleep(10);
        } else if (rc == 0 && polled && !(spin_us < 0 || Clock::now() < spin_until)) {
            sys_msleep(kBufferedReadTimeoutMs);
        }
    }
    st->rx_alive.store(false, std::memory_order_release);
}

// Adds the frames the capture library dropped since the last look (its
// buffer was full) to the link's drop counts. Core thread.
void count_capture_drops(pcapif_state *st) {
    struct pcap_stat ps = {};
    if (pcap_stats(st->adapter, &ps) != 0) return;
    const uint32_t dropped = ps.ps_drop + ps.ps_ifdrop;
    const uint32_t fresh = dropped - st->capture_drops_seen; // the counters wrap
    st->capture_drops_seen = dropped;
    oryn_stats.link.drop = static_cast<uint16_t>(oryn_stats.link.drop + fresh);
    count_add(st->netif->mib2_counts.ifindiscards, fresh);
}

// Waits for the receive thread to end, at most kShutdownWaitMs.
bool wait_rx_end(const pcapif_state *st) {
    for (uint32_t waited = 0; st->rx_alive.load(std::memory_order_acquire);
         waited += kShutdownStepMs) {
        if (waited >= kShutdownWaitMs) return false;
        sys_msleep(kShutdownStepMs);
    }
    return true;
}

} // namespace

namespace oryn::pcapif {

void *(*function_lookup)(const char *name) = find_pcap_function;

void reset_numbering() {
    oryn::ProtectGuard guard;
    g_netif_counter = 0;
}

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
    set_interface_fields(netif, counter);

    if (netif->state != nullptr) {
        const auto index = static_cast<int32_t>(reinterpret_cast<uintptr_t>(netif->state));
        if (index <= 0) {
            print_unconditional("ERROR: invalid adapter index \"%d\"!\n", index - 1);
            init_failed();
        }
    }

    // An adapter that is missing or cannot be opened is the environment's
    // failure, not a misuse: the interface's start fails (netif_add returns
    // NULL) and the application decides what to do.
    pcapif_state *st = new_state(netif);
    if (st == nullptr) return ERR_NOMEM;
    if (!oryn::port::capture_file_open_configured()) {
        free_state(st);
        return ERR_NETIF;
    }
    const int chosen = select_adapter(st);
    if (chosen < 0) {
        free_state(st);
        return ERR_NETIF;
    }
    ORYN_PORT_MSG(1, "Using adapter_num: %d\n", chosen);
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    st->adapter = open_adapter(st->name, errbuf, &st->immediate);
    if (st->adapter == nullptr) {
        print_unconditional("\nUnable to open the adapter. %s is not supported by pcap (\"%s\").\n",
                            st->name, errbuf);
        print_unconditional("ERROR initializing network adapter %d!\n", chosen);
        print_available_after_open_failure();
        free_state(st);
        return ERR_NETIF;
    }
    ORYN_PORT_MSG(1, "Using adapter: \"%s\"\n", st->description);

    netif->state = st;
    set_hwaddr(netif, counter);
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
        count_add(oryn_stats.link.lenerr);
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
        count_add(oryn_stats.link.memerr);
        count_tx_discard(netif);
        return ERR_BUFFER;
    }
    oryn::port::capture_file_write(frame, len);
    count_add(oryn_stats.link.xmit);
    count_add(netif->mib2_counts.ifoutoctets, static_cast<uint32_t>(len));
    if (group_destination(frame, len))
        count_add(netif->mib2_counts.ifoutnucastpkts);
    else
        count_add(netif->mib2_counts.ifoutucastpkts);
    return ERR_OK;
}

extern "C" void pcapif_check_linkstate(void *arg) {
    auto *netif = static_cast<struct netif *>(arg);
    auto *st = static_cast<pcapif_state *>(netif->state);
    if (st == nullptr) return; // shut down: the poll ends here
    count_capture_drops(st);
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
    oryn::txq::forget(netif);
    sys_untimeout(pcapif_check_linkstate, netif);
    netif->state = nullptr;
    st->running.store(false, std::memory_order_release);
    pcap_breakloop(st->adapter);
    // The receive thread may be waiting for the core lock to hand over its
    // last frames: let go of it entirely, however deep the caller holds it,
    // until the thread has ended.
    const uint32_t depth = oryn::port::core_unlock_all();
    const bool ended = wait_rx_end(st);
    oryn::port::core_relock(depth);
    if (!ended) {
        // It may still be inside the capture library: leave the handle and
        // the state to it rather than free them under its feet.
        print_unconditional("pcapif: the receive thread of %s did not end within %u ms; its "
                            "adapter stays open\n",
                            st->name, static_cast<unsigned>(kShutdownWaitMs));
        return;
    }
    pcap_close(st->adapter);
    free_state(st);
}
