// The capture driver's per-OS part on Linux: the link state of a host
// interface for the poll (/sys/class/net/IFNAME/carrier, and operstate where
// carrier cannot be read: an interface that is administratively down has no
// carrier value), and the run-time look-up of optional libpcap functions.
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "pcapif.hpp"

namespace oryn::pcapif {
namespace {

// The name ends up in a path: only a plain interface name is accepted.
bool plain_ifname(const char *ifname) {
    if (ifname == nullptr || ifname[0] == '\0') return false;
    if (std::strlen(ifname) >= IFNAMSIZ) return false;
    if (std::strcmp(ifname, ".") == 0 || std::strcmp(ifname, "..") == 0) return false;
    return std::strchr(ifname, '/') == nullptr;
}

// Reads the first line of /sys/class/net/IFNAME/ATTR; false when absent or
// unreadable.
bool read_attr(const char *ifname, const char *attr, char *out, size_t out_size) {
    char path[64];
    int n = std::snprintf(path, sizeof path, "/sys/class/net/%s/%s", ifname, attr);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t got = read(fd, out, out_size - 1);
    close(fd);
    if (got <= 0) return false;
    out[got] = '\0';
    out[std::strcspn(out, "\n")] = '\0';
    return true;
}

} // namespace

int host_link_state(const char *ifname) {
    if (!plain_ifname(ifname)) return PCAPIF_LINK_UNKNOWN;
    char value[32];
    if (read_attr(ifname, "carrier", value, sizeof value)) {
        if (std::strcmp(value, "1") == 0) return PCAPIF_LINK_UP;
        if (std::strcmp(value, "0") == 0) return PCAPIF_LINK_DOWN;
    }
    if (read_attr(ifname, "operstate", value, sizeof value)) {
        if (std::strcmp(value, "up") == 0) return PCAPIF_LINK_UP;
        if (std::strcmp(value, "down") == 0 || std::strcmp(value, "lowerlayerdown") == 0)
            return PCAPIF_LINK_DOWN;
    }
    return PCAPIF_LINK_UNKNOWN;
}

void *find_pcap_function(const char *name) {
    return dlsym(RTLD_DEFAULT, name);
}

int query_link_state(const pcapif_state *st) {
    return host_link_state(st->name);
}

} // namespace oryn::pcapif
