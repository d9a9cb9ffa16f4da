// The packet-capture driver: its pure rules (accepted destinations, default
// address, cleaned descriptions, interface names in the link-state path),
// its refusals when no adapter can be had, and, as root, the driver on one
// end of a veth pair inside a private network namespace: padding and the
// frame limit on the wire, the receive filter, counters, the link poll and
// shutdown. The Linux kernel as a peer is in tests/integration.
#include <dirent.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oryn/etharp.h"
#include "oryn/ethip6.h"
#include "oryn/netif.h"
#include "oryn/oryn_cfg.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/sys.h"
#include "oryn/tcpip.h"
#include "pcapif.hpp"
#include "private_net.hpp"
#include "test_registry.h"

namespace {

using Frame = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using oryn::pcapif::accepts_destination;

constexpr uint8_t kOwn[6] = {0x20, 0xcf, 0x30, 0x90, 0x56, 0x99};
constexpr uint8_t kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr const char *kStackEnd = "oryn-ut0";
constexpr const char *kPeerEnd = "oryn-ut1";

// ---- pure rules ------------------------------------------------------------

struct DestCase {
    uint8_t dst[6];
    bool accepted;
    const char *what;
};
constexpr DestCase kDestCases[] = {
    {{0x20, 0xcf, 0x30, 0x90, 0x56, 0x99}, true, "own address"},
    {{0x20, 0xcf, 0x30, 0x90, 0x56, 0x98}, false, "another host's unicast"},
    {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, true, "broadcast"},
    {{0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}, false, "almost broadcast"},
    {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, true, "IPv4 multicast 224.0.0.1"},
    {{0x01, 0x00, 0x5e, 0x7f, 0x00, 0x01}, true, "IPv4 multicast, top of the range"},
    {{0x01, 0x00, 0x5e, 0x80, 0x00, 0x01}, false, "01:00:5e above the IPv4 range"},
    {{0x01, 0x00, 0x5f, 0x00, 0x00, 0x01}, false, "other group address"},
    {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, true, "IPv6 all-nodes multicast"},
    {{0x33, 0x33, 0xff, 0x12, 0x34, 0x56}, true, "IPv6 solicited-node multicast"},
    {{0x33, 0x34, 0x00, 0x00, 0x00, 0x01}, false, "not IPv6 multicast"},
};
static_assert(accepts_destination(kDestCases[0].dst, kOwn));

START_TEST(accepted_destinations) {
    for (const auto &c : kDestCases)
        ck_assert_msg(accepts_destination(c.dst, kOwn) == c.accepted, "%s", c.what);
}
END_TEST

START_TEST(default_hardware_address) {
    struct Case {
        uint8_t num;
        uint8_t last;
    };
    constexpr Case cases[] = {{0, 0x99}, {1, 0x9a}, {102, 0xff}, {103, 0x00}, {255, 0x98}};
    for (const auto &c : cases) {
        uint8_t mac[6] = {};
        oryn::pcapif::default_hwaddr(c.num, mac);
        const uint8_t want[6] = {0x20, 0xcf, 0x30, 0x90, 0x56, c.last};
        ck_assert_msg(std::memcmp(mac, want, 6) == 0, "number %u", c.num);
    }
}
END_TEST

START_TEST(descriptions_are_cleaned) {
    struct Case {
        const char *in;
        const char *out;
    };
    const std::string long_in(200, 'x');
    const std::string long_out(127, 'x');
    const Case cases[] = {
        {"Network adapter 'Intel Ethernet' on local host", "Intel Ethernet"},
        {"Network adapter 'Intel Ethernet ' on local host", "Intel Ethernet"},
        {"Realtek PCIe GbE", "Realtek PCIe GbE"},
        {"trailing blanks \t ", "trailing blanks"},
        {"' on local host", ""},
        {"", ""},
        {long_in.c_str(), long_out.c_str()},
    };
    for (const auto &c : cases) {
        char out[PCAPIF_ADAPTER_DESC_LEN];
        std::memset(out, '#', sizeof out);
        oryn::pcapif::clean_description(c.in, out, sizeof out);
        ck_assert_str_eq(out, c.out);
    }
}
END_TEST

// The interface name is put into a /sys path: anything but a plain name
// reads as an unknown state.
START_TEST(link_state_path_takes_plain_names_only) {
    const char *bad[] = {"", ".", "..", "../../../etc", "lo/../lo", "a-name-too-long-0"};
    for (const char *name : bad)
        ck_assert_int_eq(oryn::pcapif::host_link_state(name), PCAPIF_LINK_UNKNOWN);
    ck_assert_int_eq(oryn::pcapif::host_link_state(nullptr), PCAPIF_LINK_UNKNOWN);
    ck_assert_int_eq(oryn::pcapif::host_link_state("oryn-none9"), PCAPIF_LINK_UNKNOWN);
}
END_TEST

// ---- refusals: no adapter ---------------------------------------------------

err_t drop_input(struct pbuf *p, struct netif *) {
    pbuf_free(p);
    return ERR_OK;
}

void init_with_bad_index(void *) {
    static struct netif nif;
    nif.input = drop_input;
    nif.state = reinterpret_cast<void *>(static_cast<uintptr_t>(0xffffffffU));
    pcapif_init(&nif);
}

void init_without_input(void *) {
    static struct netif nif;
    pcapif_init(&nif);
}

void expect_abort_with(void (*fn)(void *), void *arg, std::initializer_list<const char *> lines) {
    bool aborted = false;
    const std::string out = run_in_child(fn, arg, &aborted);
    ck_assert_msg(aborted, "expected an abort, got: %s", out.c_str());
    for (const char *line : lines)
        ck_assert_msg(out.find(line) != std::string::npos, "no \"%s\" in: %s", line, out.c_str());
}

// A start that cannot have its adapter returns ERR_NETIF (netif_add then
// gives NULL) with a message naming the adapter and listing the devices
// there are, and gives back what it took; the child prints the result.
void start_without_adapter(void *name) {
    oryn_strlcpy(oryn_cfg.adapter_guid, static_cast<const char *>(name),
                 sizeof oryn_cfg.adapter_guid);
    static struct netif nif;
    nif.input = drop_input;
    const auto heap_before = oryn_stats.mem.used;
    const err_t err = pcapif_init(&nif);
    std::printf("\nresult %d, state %s, heap %s\n", err, nif.state == nullptr ? "none" : "set",
                oryn_stats.mem.used == heap_before ? "as before" : "changed");
}

START_TEST(missing_or_unusable_adapter_fails_the_start) {
    struct Case {
        const char *adapter;
        std::vector<std::string> lines;
    };
    // "any" is listed on Linux but is not an Ethernet device (and cannot be
    // opened at all without root): found, then refused at the open.
    const Case cases[] = {
        {"oryn-nosuch9",
         {"ERROR finding network adapter with GUID \"oryn-nosuch9\"!\n", "available adapters:\n",
          ": lo"}},
        {"", {"ERROR finding network adapter with GUID \"\"!\n", "available adapters:\n"}},
        {"any",
         {"Unable to open the adapter. any ", "ERROR initializing network adapter ",
          "available adapters:\n"}},
    };
    for (const auto &c : cases) {
        bool aborted = false;
        int status = -1;
        const std::string out =
            run_in_child(start_without_adapter, const_cast<char *>(c.adapter), &aborted, &status);
        ck_assert_msg(!aborted && status == 0, "adapter \"%s\": the process ended: %s", c.adapter,
                      out.c_str());
        std::vector<std::string> want = c.lines;
        want.push_back("\nresult " + std::to_string(ERR_NETIF) + ", state none, heap as before\n");
        for (const auto &line : want)
            ck_assert_msg(out.find(line) != std::string::npos, "adapter \"%s\": no \"%s\" in: %s",
                          c.adapter, line.c_str(), out.c_str());
    }
}
END_TEST

START_TEST(invalid_index_and_missing_input_stop_the_process) {
    expect_abort_with(init_with_bad_index, nullptr,
                      {"ERROR: invalid adapter index \"-2\"!\n",
                       "Assertion \"ERROR initializing network adapter!\" failed at line "});
    expect_abort_with(init_without_input, nullptr,
                      {"Assertion \"pcapif needs an input callback\" failed at line "});
}
END_TEST

// ---- on a veth pair in a private network namespace (root) -------------------

bool enter_private_net() {
    return enter_private_veth(kStackEnd, kPeerEnd);
}

// The peer end, through its own capture handle.
class PeerTap {
  public:
    PeerTap() {
        char err[PCAP_ERRBUF_SIZE];
        p_ = pcap_create(kPeerEnd, err);
        ck_assert_msg(p_ != nullptr, "%s", err);
        pcap_set_snaplen(p_, 65536);
        pcap_set_immediate_mode(p_, 1);
        pcap_set_timeout(p_, 10);
        ck_assert_msg(pcap_activate(p_) >= 0, "%s", pcap_geterr(p_));
        pcap_setdirection(p_, PCAP_D_IN);
        // A blocking read in immediate mode does not come back at its time-out
        // when nothing arrives: wait on the descriptor here instead.
        ck_assert(pcap_setnonblock(p_, 1, err) == 0);
    }
    ~PeerTap() { pcap_close(p_); }
    PeerTap(const PeerTap &) = delete;
    PeerTap &operator=(const PeerTap &) = delete;

    void send(const Frame &f) { ck_assert_int_eq(pcap_sendpacket(p_, f.data(), int(f.size())), 0); }

    // The next frame from `src`, or an empty frame after `ms`.
    Frame next_from(const uint8_t *src, int ms = 2000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < deadline) {
            struct pcap_pkthdr *h;
            const u_char *d;
            const int rc = pcap_next_ex(p_, &h, &d);
            if (rc == 1 && h->caplen >= 12 && std::memcmp(d + 6, src, 6) == 0)
                return Frame(d, d + h->caplen);
            if (rc == 0) {
                struct pollfd pfd = {pcap_get_selectable_fd(p_), POLLIN, 0};
                poll(&pfd, 1, 10);
            }
        }
        return {};
    }

  private:
    pcap_t *p_ = nullptr;
};

Frame make_frame(const uint8_t *dst, const uint8_t *src, size_t len, uint8_t fill) {
    Frame f(len, fill);
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, src, 6);
    f[12] = 0x88; // local experimental EtherType 0x88b5
    f[13] = 0xb5;
    return f;
}

// What reached the interface's input function (called on the receive
// thread).
struct Received {
    std::mutex lock;
    std::vector<Frame> frames;
} g_received;

err_t record_input(struct pbuf *p, struct netif *) {
    Frame f(p->tot_len);
    pbuf_copy_partial(p, f.data(), p->tot_len, 0);
    pbuf_free(p);
    std::lock_guard<std::mutex> g(g_received.lock);
    g_received.frames.push_back(std::move(f));
    return ERR_OK;
}

size_t received_count() {
    std::lock_guard<std::mutex> g(g_received.lock);
    return g_received.frames.size();
}

std::atomic<int> g_link_calls;
std::atomic<int> g_link_up;
void on_link(struct netif *netif) {
    g_link_up = netif_is_link_up(netif);
    g_link_calls++;
}

sys_sem_t g_ready;
void core_ready(void *) {
    sys_sem_signal(&g_ready);
}

struct netif g_nif;

// Starts the core thread and adds the capture interface on the veth end.
void start_driver(const uint8_t *mac = nullptr, int32_t busy_poll_us = 0) {
    oryn_strlcpy(oryn_cfg.adapter_guid, kStackEnd, sizeof oryn_cfg.adapter_guid);
    oryn_cfg.busy_poll_us = busy_poll_us;
    if (mac != nullptr) std::memcpy(oryn_cfg.mac_address, mac, 6);
    ck_assert(sys_sem_new(&g_ready, 0) == ERR_OK);
    tcpip_init(core_ready, nullptr);
    sys_sem_wait(&g_ready);
    LOCK_TCPIP_CORE();
    ck_assert(netif_add(&g_nif, nullptr, nullptr, nullptr, nullptr, pcapif_init, record_input) ==
              &g_nif);
    netif_set_link_callback(&g_nif, on_link);
    UNLOCK_TCPIP_CORE();
}

bool rx_thread_running() {
    bool found = false;
    if (DIR *d = opendir("/proc/self/task")) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            found = found || name == "pcapif_rxthread";
        }
        closedir(d);
    }
    return found;
}

struct pbuf *heap_pbuf(size_t len, uint8_t fill) {
    struct pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, static_cast<uint16_t>(len), PBUF_HEAP);
    ck_assert(p != nullptr);
    std::memset(p->payload, fill, len);
    return p;
}

// A frame to the peer split over two buffers.
struct pbuf *chained_frame(size_t len, uint8_t fill) {
    struct pbuf *head = heap_pbuf(40, fill);
    struct pbuf *tail = heap_pbuf(len - 40, fill);
    std::memcpy(head->payload, kPeerMac, 6);
    std::memcpy(static_cast<uint8_t *>(head->payload) + 6, g_nif.hwaddr, 6);
    pbuf_cat(head, tail);
    return head;
}

// What `read` returns, read under the core lock: the core thread's link
// poll changes the link counters and flags meanwhile.
template <typename Read> auto under_core_lock(Read read) {
    LOCK_TCPIP_CORE();
    const auto value = read();
    UNLOCK_TCPIP_CORE();
    return value;
}

err_t send_locked(struct pbuf *p) {
    LOCK_TCPIP_CORE();
    err_t err = pcapif_send_frame(&g_nif, p);
    UNLOCK_TCPIP_CORE();
    pbuf_free(p);
    return err;
}

START_TEST(interface_settings_and_default_address) {
    if (!enter_private_net()) return;
    start_driver();
    ck_assert(g_nif.name[0] == 'e' && g_nif.name[1] == '0');
    ck_assert_int_eq(g_nif.num, 0);
    ck_assert_mem_eq(g_nif.hwaddr, kOwn, 6);
    ck_assert_int_eq(g_nif.hwaddr_len, 6);
    ck_assert_int_eq(g_nif.mtu, 1500);
    ck_assert_int_eq(under_core_lock([] { return g_nif.flags; }) & ~NETIF_FLAG_LINK_UP, 0x7a);
    ck_assert(under_core_lock([] { return netif_is_link_up(&g_nif); }));
    ck_assert_int_eq(g_nif.if_type, 6);
    ck_assert_uint_eq(g_nif.if_speed, 100000000U);
    ck_assert_str_eq(g_nif.hostname, "oryn");
    ck_assert(g_nif.linkoutput == pcapif_send_frame);
    ck_assert(g_nif.output == etharp_output);
    ck_assert(g_nif.output_ip6 == ethip6_output);
    ck_assert(rx_thread_running());
}
END_TEST

START_TEST(configured_mac_address_is_used) {
    if (!enter_private_net()) return;
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    start_driver(mac);
    ck_assert_mem_eq(g_nif.hwaddr, mac, 6);
}
END_TEST

START_TEST(short_frames_are_padded_and_long_ones_refused) {
    if (!enter_private_net()) return;
    start_driver();
    PeerTap peer;
    const auto before = under_core_lock([] { return oryn_stats.link; });

    // A 42-byte ARP-sized frame in one buffer leaves as 60 bytes, 18 zeros.
    struct pbuf *p = heap_pbuf(42, 0xa5);
    std::memcpy(p->payload, kPeerMac, 6);
    std::memcpy(static_cast<uint8_t *>(p->payload) + 6, g_nif.hwaddr, 6);
    ck_assert_int_eq(send_locked(p), ERR_OK);
    Frame f = peer.next_from(g_nif.hwaddr);
    ck_assert_uint_eq(f.size(), 60);
    for (size_t i = 12; i < 42; i++)
        ck_assert_uint_eq(f[i], 0xa5);
    for (size_t i = 42; i < 60; i++)
        ck_assert_uint_eq(f[i], 0);

    // The same in two buffers, shorter still.
    struct pbuf *q = chained_frame(50, 0x3c);
    ck_assert_int_eq(send_locked(q), ERR_OK);
    f = peer.next_from(g_nif.hwaddr);
    ck_assert_uint_eq(f.size(), 60);
    ck_assert_uint_eq(f[49], 0x3c);
    ck_assert_uint_eq(f[50], 0);

    // 1517 bytes in two buffers go out whole; 1518 are refused.
    ck_assert_int_eq(send_locked(chained_frame(1517, 0x77)), ERR_OK);
    f = peer.next_from(g_nif.hwaddr);
    ck_assert_uint_eq(f.size(), 1517);
    ck_assert_uint_eq(f[1516], 0x77);
    ck_assert_int_eq(send_locked(chained_frame(1518, 0x77)), ERR_BUFFER);
    ck_assert(peer.next_from(g_nif.hwaddr, 300).empty());

    const auto link = under_core_lock([] { return oryn_stats.link; });
    const auto counts = under_core_lock([] { return g_nif.mib2_counts; });
    ck_assert_int_eq(link.xmit - before.xmit, 3);
    ck_assert_int_eq(link.lenerr - before.lenerr, 1);
    ck_assert_int_eq(link.drop - before.drop, 1);
    ck_assert_uint_eq(counts.ifoutdiscards, 1);
    ck_assert_uint_eq(counts.ifoutoctets, 60 + 60 + 1517);
    ck_assert_uint_eq(counts.ifoutucastpkts, 3);
}
END_TEST

// The receive paths: waiting reads, busy-poll for a while after each frame
// and for ever, and a capture library without the optional functions
// (immediate mode, direction), which must still deliver every frame.
void *no_optional_functions(const char *) {
    return nullptr;
}
struct RxMode {
    const char *what; // for the reader: check names the failing iteration
    int32_t busy_poll_us;
    bool optional_functions;
};
constexpr RxMode kRxModes[] = {
    {"waiting reads", 0, true},
    {"busy-poll 50 us", 50, true},
    {"busy-poll for ever", -1, true},
    {"no immediate mode or direction", 0, false},
};

START_TEST(receive_filter) {
    if (!enter_private_net()) return;
    const RxMode &mode = kRxModes[_i];
    if (!mode.optional_functions) oryn::pcapif::function_lookup = no_optional_functions;
    start_driver(nullptr, mode.busy_poll_us);
    PeerTap peer;
    const uint8_t other[6] = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};
    struct Case {
        uint8_t dst[6];
        const uint8_t *src;
        bool delivered;
    };
    const Case cases[] = {
        {{0x20, 0xcf, 0x30, 0x90, 0x56, 0x99}, kPeerMac, true},
        {{0x01, 0x00, 0x5e, 0x7f, 0x00, 0x01}, kPeerMac, true},
        {{0x01, 0x00, 0x5e, 0x80, 0x00, 0x01}, kPeerMac, false},
        {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, kPeerMac, true},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kPeerMac, true},
        {{0x02, 0x99, 0x99, 0x99, 0x99, 0x99}, kPeerMac, false},
        // Its own frame seen again: the source is the interface's address.
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kOwn, false},
    };
    ORYN_UNUSED_ARG(other);
    uint8_t tag = 1;
    size_t expected = 0;
    for (const auto &c : cases) {
        peer.send(make_frame(c.dst, c.src, 64 + tag, tag));
        expected += c.delivered;
        tag++;
    }
    // A last broadcast marks the end.
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    peer.send(make_frame(bcast, kPeerMac, 1514, 0xee));
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (received_count() < expected + 1 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // A copy: the receive thread takes this lock inside the core lock.
    std::vector<Frame> frames;
    {
        std::lock_guard<std::mutex> g(g_received.lock);
        frames = g_received.frames;
    }
    ck_assert_uint_eq(frames.size(), expected + 1);
    size_t k = 0;
    tag = 1;
    for (const auto &c : cases) {
        if (c.delivered) {
            const Frame &f = frames[k++];
            ck_assert_uint_eq(f.size(), 64 + tag);
            ck_assert_mem_eq(f.data(), c.dst, 6);
            ck_assert_uint_eq(f.back(), tag);
        }
        tag++;
    }
    ck_assert_uint_eq(frames.back().size(), 1514);
    const auto counts = under_core_lock([] { return g_nif.mib2_counts; });
    ck_assert_uint_eq(counts.ifinucastpkts, 1);
    ck_assert_uint_eq(counts.ifinnucastpkts, expected);
}
END_TEST

bool wait_for(const std::atomic<int> &v, int want, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (v.load() != want && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return v.load() == want;
}

START_TEST(link_follows_the_peer) {
    if (!enter_private_net()) return;
    start_driver();
    ck_assert(under_core_lock([] { return netif_is_link_up(&g_nif); }));
    const auto t0 = Clock::now();
    ck_assert(run_quiet(std::string("ip link set ") + kPeerEnd + " down"));
    ck_assert_msg(wait_for(g_link_calls, 1, 1000), "no link change within 1 s");
    ck_assert_int_eq(g_link_up.load(), 0);
    ck_assert(Clock::now() - t0 < std::chrono::milliseconds(1000));
    // An unchanged state makes no call.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ck_assert_int_eq(g_link_calls.load(), 1);
    ck_assert(run_quiet(std::string("ip link set ") + kPeerEnd + " up"));
    ck_assert_msg(wait_for(g_link_calls, 2, 1000), "no link up within 1 s");
    ck_assert_int_eq(g_link_up.load(), 1);
}
END_TEST

START_TEST(shutdown_stops_thread_poll_and_output) {
    if (!enter_private_net()) return;
    start_driver();
    PeerTap peer;
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Frames keep coming while it shuts down.
    std::atomic<bool> flood{true};
    std::thread sender([&] {
        while (flood)
            peer.send(make_frame(bcast, kPeerMac, 100, 0x11));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Held twice: the receive thread, waiting for the lock with its last
    // frames, must still get it.
    LOCK_TCPIP_CORE();
    LOCK_TCPIP_CORE();
    pcapif_shutdown(&g_nif);
    ck_assert(g_nif.state == nullptr);
    UNLOCK_TCPIP_CORE();
    UNLOCK_TCPIP_CORE();
    flood = false;
    sender.join();
    ck_assert(!rx_thread_running());
    ck_assert_uint_gt(received_count(), 0);

    const size_t seen = received_count();
    peer.send(make_frame(bcast, kPeerMac, 100, 0x22));
    ck_assert(run_quiet(std::string("ip link set ") + kPeerEnd + " down"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ck_assert_uint_eq(received_count(), seen);
    ck_assert_int_eq(g_link_calls.load(), 0);

    struct pbuf *p = heap_pbuf(64, 0);
    ck_assert_int_eq(send_locked(p), ERR_BUFFER);
    // A second shutdown has nothing to do.
    LOCK_TCPIP_CORE();
    pcapif_shutdown(&g_nif);
    netif_remove(&g_nif);
    UNLOCK_TCPIP_CORE();
}
END_TEST

// Frames the capture library dropped (its buffer full while the receive
// thread waits for the core lock) show in the link's drop counts.
START_TEST(capture_drops_are_counted) {
    if (!enter_private_net()) return;
    start_driver();
    PeerTap peer;
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    LOCK_TCPIP_CORE();
    const uint16_t before = oryn_stats.link.drop;
    for (int i = 0; i < 3000; i++)
        peer.send(make_frame(bcast, kPeerMac, 100, 0x33));
    UNLOCK_TCPIP_CORE();
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * PCAPIF_LINKCHECK_INTERVAL_MS + 200));
    LOCK_TCPIP_CORE();
    const uint16_t dropped = static_cast<uint16_t>(oryn_stats.link.drop - before);
    const uint32_t discards = g_nif.mib2_counts.ifindiscards;
    UNLOCK_TCPIP_CORE();
    ck_assert_uint_gt(dropped, 0);
    ck_assert_uint_eq(discards, dropped);
}
END_TEST

// A capture device whose frames are not Ethernet frames is refused by name,
// and the start fails without ending the process.
START_TEST(non_ethernet_device_is_refused) {
    if (!enter_private_net()) return;
    bool aborted = false;
    int status = -1;
    const std::string out =
        run_in_child(start_without_adapter, const_cast<char *>("any"), &aborted, &status);
    ck_assert_msg(!aborted && status == 0, "the process ended: %s", out.c_str());
    for (const char *line : {"Unable to open the adapter. any is not supported by pcap",
                             "not Ethernet: only an Ethernet adapter will do", ": oryn-ut0"})
        ck_assert_msg(out.find(line) != std::string::npos, "no \"%s\" in: %s", line, out.c_str());
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("pcapif");
    TCase *rules = tcase_create("rules");
    tcase_add_test(rules, accepted_destinations);
    tcase_add_test(rules, default_hardware_address);
    tcase_add_test(rules, descriptions_are_cleaned);
    tcase_add_test(rules, link_state_path_takes_plain_names_only);
    tcase_add_test(rules, missing_or_unusable_adapter_fails_the_start);
    tcase_add_test(rules, invalid_index_and_missing_input_stop_the_process);
    suite_add_tcase(s, rules);
    TCase *veth = tcase_create("veth");
    tcase_set_timeout(veth, 30);
    tcase_add_test(veth, interface_settings_and_default_address);
    tcase_add_test(veth, configured_mac_address_is_used);
    tcase_add_test(veth, short_frames_are_padded_and_long_ones_refused);
    tcase_add_loop_test(veth, receive_filter, 0, std::size(kRxModes));
    tcase_add_test(veth, capture_drops_are_counted);
    tcase_add_test(veth, non_ethernet_device_is_refused);
    tcase_add_test(veth, link_follows_the_peer);
    tcase_add_test(veth, shutdown_stops_thread_poll_and_output);
    suite_add_tcase(s, veth);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
