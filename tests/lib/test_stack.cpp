// Start and stop of the whole stack (oryn_stack_start, oryn_stack_stop):
// the refusals that leave nothing running, and, as root in a private
// network namespace, a stack that carried traffic (a TCP connection left
// in TIME_WAIT, received frames in the pool caches) and gives back every
// thread, pool element, heap byte, lock and mailbox when it stops, then
// starts again and runs as before; the
// same on a TAP device, which goes away with the stop; and the capture
// file of its frames.
#include <atomic>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "oryn/api.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/oryn_cfg.h"
#include "oryn/stack.h"
#include "oryn/stats.h"
#include "oryn/tcpip.h"
#include "private_net.hpp"
#include "test_registry.h"

namespace {

constexpr const char *kStackEnd = "oryn-st0";
constexpr const char *kPeerEnd = "oryn-st1";
constexpr const char *kPeerIp = "198.18.0.1";
constexpr const char *kStackIp = "198.18.0.2";

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    if (DIR *d = opendir("/proc/self/task")) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// What is still held after a stop: "" when nothing.
std::string held() {
    std::string what;
    if (oryn_stats.mem.used != 0) what += " heap=" + std::to_string(oryn_stats.mem.used);
    for (const struct memp_desc *pool : memp_pools) {
        if (pool->stats->used != 0)
            what += std::string(" ") + pool->desc + "=" + std::to_string(pool->stats->used);
    }
    const auto &sys = oryn_stats.sys;
    if (sys.sem.used != 0) what += " sem=" + std::to_string(sys.sem.used);
    if (sys.mutex.used != 0) what += " mutex=" + std::to_string(sys.mutex.used);
    if (sys.mbox.used != 0) what += " mbox=" + std::to_string(sys.mbox.used);
    for (const std::string &name : thread_names()) {
        if (name == "tcpip_thread" || name == "pcapif_rxthread" || name == "tapif_rxthread")
            what += " thread " + name;
    }
    return what;
}

// What is held once the stack's threads are gone: they have signalled
// their end when the stop returns, and the host may take a moment more to
// reap them.
std::string held_after_stop() {
    std::string what = held();
    for (int i = 0; i < 200 && what.find(" thread ") != std::string::npos; i++) {
        usleep(10000);
        what = held();
    }
    return what;
}

void expect_nothing_held(const char *when) {
    const std::string what = held_after_stop();
    ck_assert_msg(what.empty(), "%s: still held:%s", when, what.c_str());
}

ip4_addr_t ip4(const char *text) {
    ip4_addr_t a;
    ck_assert(ip4addr_aton(text, &a));
    return a;
}

oryn_stack_settings on_veth() {
    oryn_stack_settings s;
    oryn_stack_settings_init(&s);
    s.adapter = kStackEnd;
    s.address = ip4(kStackIp);
    s.netmask = ip4("255.255.255.0");
    s.gateway = ip4(kPeerIp);
    return s;
}

// ---- refusals ---------------------------------------------------------------

struct Refusal {
    const char *what;
    int link;
    const char *adapter;
    const char *tap_name;
    err_t err;
    const char *message;
};
const Refusal kRefusals[] = {
    {"capture without an adapter", ORYN_LINK_PCAP, nullptr, nullptr, ERR_ARG,
     "no adapter given for packet capture"},
    {"capture with an empty adapter", ORYN_LINK_PCAP, "", nullptr, ERR_ARG,
     "no adapter given for packet capture"},
    {"an unknown link", 7, "lo", nullptr, ERR_ARG, "unknown link 7"},
    {"a TAP name too long", ORYN_LINK_TAP, nullptr, "oryn-a-name-too-long", ERR_ARG,
     "TAP device name \"oryn-a-name-too-long\" is too long"},
    {"an adapter that is not there", ORYN_LINK_PCAP, "oryn-nosuch9", nullptr, ERR_NETIF,
     "available adapters:"},
};

void start_refused(void *arg) {
    const auto *c = static_cast<const Refusal *>(arg);
    oryn_stack_settings s;
    oryn_stack_settings_init(&s);
    s.link = c->link;
    s.adapter = c->adapter;
    s.tap_name = c->tap_name;
    struct netif *nif = reinterpret_cast<struct netif *>(1);
    const err_t err = oryn_stack_start(&s, &nif);
    std::printf("\nresult %d netif %s held:%s\n", err, nif == nullptr ? "NULL" : "set",
                held_after_stop().c_str());
    // A stop now has nothing to do.
    oryn_stack_stop();
}

START_TEST(refused_starts_leave_nothing_running) {
    ck_assert_int_eq(oryn_stack_start(nullptr, nullptr), ERR_ARG);
    for (const Refusal &c : kRefusals) {
        bool aborted = false;
        int status = -1;
        const std::string out =
            run_in_child(start_refused, const_cast<Refusal *>(&c), &aborted, &status);
        ck_assert_msg(!aborted && status == 0, "%s: the process ended: %s", c.what, out.c_str());
        const std::string want = "\nresult " + std::to_string(c.err) + " netif NULL held:\n";
        ck_assert_msg(out.find(want) != std::string::npos, "%s: no \"%s\" in: %s", c.what,
                      want.c_str(), out.c_str());
        ck_assert_msg(out.find(c.message) != std::string::npos, "%s: no \"%s\" in: %s", c.what,
                      c.message, out.c_str());
    }
}
END_TEST

// ---- a stack that carried traffic --------------------------------------------

// A TCP listener of the Linux kernel on the peer's address.
int kernel_listener(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ck_assert(s >= 0);
    // The connection of an earlier run may still hold the port.
    const int on = 1;
    ck_assert(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kPeerIp, &a.sin_addr);
    ck_assert(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
    ck_assert(listen(s, 4) == 0);
    return s;
}

// The stack connects, sends, and closes first: its end waits out TIME_WAIT
// (or is still closing) when the stop comes.
void connect_send_close() {
    const int listener = kernel_listener(5555);
    struct netconn *conn = netconn_new(NETCONN_KIND_TCP);
    ck_assert(conn != nullptr);
    ip_addr_t peer;
    ck_assert(ipaddr_aton(kPeerIp, &peer));
    ck_assert_int_eq(netconn_connect(conn, &peer, 5555), ERR_OK);
    const int accepted = accept(listener, nullptr, nullptr);
    ck_assert(accepted >= 0);
    ck_assert_int_eq(netconn_write(conn, "hello", 5, NC_APIF_COPY), ERR_OK);
    char buf[8];
    ck_assert_int_eq(recv(accepted, buf, 5, MSG_WAITALL), 5);
    ck_assert_int_eq(netconn_close(conn), ERR_OK);
    netconn_delete(conn);
    ck_assert_int_eq(recv(accepted, buf, sizeof buf, 0), 0); // the stack's FIN
    close(accepted);
    close(listener);
}

START_TEST(stop_gives_everything_back) {
    if (!enter_private_veth(kStackEnd, kPeerEnd)) return;
    ck_assert(run_quiet(std::string("ip addr add ") + kPeerIp + "/24 dev " + kPeerEnd));
    const oryn_stack_settings s = on_veth();
    struct netif *nif = nullptr;
    ck_assert_int_eq(oryn_stack_start(&s, &nif), ERR_OK);
    ck_assert(nif != nullptr && netif_default == nif);
    ck_assert_int_eq(oryn_stack_start(&s, nullptr), ERR_USE);
    ck_assert_msg(run_quiet(std::string("ping -c 3 -i 0.2 -W 2 ") + kStackIp), "no ping answer");
    connect_send_close();
    // The heap's byte counts are updated atomically from every thread (the
    // receive thread allocates without the core lock): read them so.
    const auto heap_in_use =
        std::atomic_ref<mem_size_t>(oryn_stats.mem.used).load(std::memory_order_relaxed);
    ck_assert_uint_gt(heap_in_use, 0);

    oryn_stack_stop();
    expect_nothing_held("after the stop");
    ck_assert(netif_list == nullptr);
    oryn_stack_stop(); // a second stop has nothing to do
    expect_nothing_held("after a second stop");

    // Started again, it runs as the first time, with the address asked for.
    oryn_stack_settings again = on_veth();
    const uint8_t mac[6] = {0x02, 0x6f, 0x72, 0x79, 0x6e, 0x09};
    std::memcpy(again.mac, mac, sizeof mac);
    ck_assert_int_eq(oryn_stack_start(&again, &nif), ERR_OK);
    ck_assert_mem_eq(nif->hwaddr, mac, sizeof mac);
    ck_assert_msg(run_quiet(std::string("ping -c 2 -i 0.2 -W 2 ") + kStackIp),
                  "no ping answer after a restart");
    connect_send_close();
    oryn_stack_stop();
    expect_nothing_held("after the second run's stop");
}
END_TEST

// ---- TAP ----------------------------------------------------------------------

bool device_exists(const char *name) {
    return access((std::string("/sys/class/net/") + name).c_str(), F_OK) == 0;
}

START_TEST(tap_device_created_used_and_gone) {
    if (!enter_private_namespace()) return;
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
        std::printf("SKIP: %s: no /dev/net/tun\n", tcase_name());
        return;
    }
    oryn_stack_settings s = on_veth();
    s.link = ORYN_LINK_TAP;
    s.tap_name = "oryn-tap9";
    ck_assert_int_eq(oryn_stack_start(&s, nullptr), ERR_OK);
    ck_assert(device_exists("oryn-tap9"));
    ck_assert(run_quiet(std::string("ip addr add ") + kPeerIp + "/24 dev oryn-tap9"));
    ck_assert(run_quiet("ip link set oryn-tap9 up"));
    ck_assert_msg(run_quiet(std::string("ping -c 3 -i 0.2 -W 2 ") + kStackIp),
                  "no ping answer through the TAP device");
    connect_send_close();
    oryn_stack_stop();
    expect_nothing_held("after the stop");
    ck_assert_msg(!device_exists("oryn-tap9"), "the TAP device outlived the stop");
}
END_TEST

// A name the driver cannot take: the start fails and says why.
void start_on_veth_as_tap(void *) {
    oryn_stack_settings s = on_veth();
    s.link = ORYN_LINK_TAP;
    s.tap_name = kPeerEnd; // a veth end, not a TAP device
    const err_t err = oryn_stack_start(&s, nullptr);
    std::printf("\nresult %d held:%s\n", err, held_after_stop().c_str());
}

START_TEST(tap_refuses_another_kind_of_device) {
    if (!enter_private_veth(kStackEnd, kPeerEnd)) return;
    bool aborted = false;
    int status = -1;
    const std::string out = run_in_child(start_on_veth_as_tap, nullptr, &aborted, &status);
    ck_assert_msg(!aborted && status == 0, "the process ended: %s", out.c_str());
    for (const std::string &line :
         {std::string("ERROR attaching to the TAP device \"") + kPeerEnd + "\"",
          "\nresult " + std::to_string(ERR_NETIF) + " held:\n"})
        ck_assert_msg(out.find(line) != std::string::npos, "no \"%s\" in: %s", line.c_str(),
                      out.c_str());
}
END_TEST

// ---- capture file ---------------------------------------------------------------

uint32_t u32_at(const std::string &b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

START_TEST(capture_file_holds_both_directions) {
    if (!enter_private_veth(kStackEnd, kPeerEnd)) return;
    ck_assert(run_quiet(std::string("ip addr add ") + kPeerIp + "/24 dev " + kPeerEnd));
    char path[] = "/tmp/oryn-dump-XXXXXX";
    const int fd = mkstemp(path);
    ck_assert(fd >= 0);
    close(fd);
    oryn_strlcpy(oryn_cfg.dump_file, path, sizeof oryn_cfg.dump_file);
    const oryn_stack_settings s = on_veth();
    ck_assert_int_eq(oryn_stack_start(&s, nullptr), ERR_OK);
    ck_assert(run_quiet(std::string("ping -c 2 -i 0.2 -W 2 ") + kStackIp));
    oryn_stack_stop();

    std::ifstream f(path, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    unlink(path);
    ck_assert_uint_ge(b.size(), 24);
    ck_assert_uint_eq(u32_at(b, 0), 0xa1b2c3d4);
    ck_assert_uint_eq(u32_at(b, 20), 1); // Ethernet
    // Every record whole; frames to the stack's address and from it both.
    uint8_t own[6];
    ck_assert(std::sscanf("20:cf:30:90:56:99", "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &own[0], &own[1],
                          &own[2], &own[3], &own[4], &own[5]) == 6);
    int sent = 0, received = 0;
    size_t at = 24;
    while (at < b.size()) {
        ck_assert_uint_ge(b.size() - at, 16);
        const uint32_t len = u32_at(b, at + 8);
        ck_assert_uint_eq(len, u32_at(b, at + 12));
        ck_assert_uint_ge(b.size() - at - 16, len);
        const char *frame = b.data() + at + 16;
        if (len >= 12 && std::memcmp(frame + 6, own, 6) == 0) sent++;
        if (len >= 12 && std::memcmp(frame, own, 6) == 0) received++;
        at += 16 + len;
    }
    ck_assert_int_ge(sent, 2);     // an ARP reply or request, and echo replies
    ck_assert_int_ge(received, 2); // echo requests
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("stack");
    TCase *rules = tcase_create("refusals");
    tcase_add_test(rules, refused_starts_leave_nothing_running);
    suite_add_tcase(s, rules);
    TCase *net = tcase_create("network");
    tcase_set_timeout(net, 30);
    tcase_add_test(net, stop_gives_everything_back);
    tcase_add_test(net, tap_device_created_used_and_gone);
    tcase_add_test(net, tap_refuses_another_kind_of_device);
    tcase_add_test(net, capture_file_holds_both_directions);
    suite_add_tcase(s, net);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
