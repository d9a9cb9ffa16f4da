// A private network for one test case (check runs every case in its own
// child): the process moves into a new network namespace with its own /sys,
// where it makes a veth pair. Everything goes away with the process.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "test_registry.h"

inline bool run_quiet(const std::string &cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool wait_operstate_up(const char *ifname) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream f(std::string("/sys/class/net/") + ifname + "/operstate");
        std::string state;
        std::getline(f, state);
        if (state == "up") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Enters a private namespace only; false (after a SKIP line) without root.
inline bool enter_private_namespace() {
    if (geteuid() != 0) {
        std::printf("SKIP: %s: needs root for a network namespace\n", tcase_name());
        return false;
    }
    ck_assert_msg(unshare(CLONE_NEWNET | CLONE_NEWNS) == 0, "unshare: %s", std::strerror(errno));
    ck_assert(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    umount2("/sys", MNT_DETACH);
    ck_assert_msg(mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0, "sysfs: %s",
                  std::strerror(errno));
    run_quiet("ip link set lo up");
    return true;
}

// A private namespace with the veth pair `a` (the stack's end, no kernel
// address, IPv6 off) and `b` (the peer's end, offloads off), both up.
inline bool enter_private_veth(const char *a, const char *b) {
    if (!enter_private_namespace()) return false;
    const std::string sa = a, sb = b;
    ck_assert(run_quiet("ip link add " + sa + " type veth peer name " + sb));
    // Room for frames at the link's limit.
    ck_assert(run_quiet("ip link set " + sa + " mtu 1600"));
    ck_assert(run_quiet("ip link set " + sb + " mtu 1600"));
    run_quiet("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
    run_quiet("ethtool -K " + sb + " rx off tx off tso off gso off gro off");
    ck_assert(run_quiet("ip link set " + sa + " up"));
    ck_assert(run_quiet("ip link set " + sb + " up"));
    // Until the kernel's link watcher has run, a device that just came up
    // drops what is sent on it; it then reports operstate "up".
    ck_assert_msg(wait_operstate_up(a) && wait_operstate_up(b), "the veth pair did not come up");
    return true;
}
