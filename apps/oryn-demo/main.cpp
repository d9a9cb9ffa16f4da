// oryn-demo: the stack on one host Ethernet interface. Reads oryn.cfg
// (adapter, MAC address, static IPv4 address), starts the core thread, adds
// the packet-capture interface, answers ping, echoes UDP on port 7, serves
// TCP echo (7), discard (9), daytime (13) and chargen (19), and prints the
// interface, its addresses, link changes and the TCP connections and byte
// counts as they change; a second TCP echo on port 7007 goes through the
// connection API (a service thread of its own, one thread per connection).
// With ip4.address = dhcp the DHCP client configures the interface; the
// lease is printed when bound and at every change.
// Commands on standard input: "pcbs", "pools", "lease", "renew", "release",
// "resolve NAME" (getaddrinfo, then the address or the failure),
// "dnsserver INDEX ADDRESS", "stats", "join GROUP", "leave GROUP",
// "ping ADDRESS [COUNT]", and the MQTT client's "mqtt ..."
// (mqtt_commands.cpp).
// Ctrl-C or the end of standard input stops it; the statistics follow.
// Options: "--altcp" runs the TCP services (7, 9, 13, 19) over layered TCP
// instead of the raw callback API; "--max-tcp-conns=N" holds them to N
// connections at a time (a further one is reset).
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <thread>

#include "oryn/api.h"
#include "oryn/dhcp.h"
#include "oryn/dns.h"
#include "oryn/ip.h"
#include "oryn/ip_addr.h"
#include "oryn/netdb.h"
#include "oryn/netif.h"
#include "oryn/oryn_cfg.h"
#include "oryn/pbuf.h"
#include "oryn/stack.h"
#include "oryn/stats.h"
#include "oryn/sys.h"
#include "oryn/tcp.h"
#include "oryn/tcpip.h"
#include "oryn/igmp.h"
#include "oryn/inet_chksum.h"
#include "oryn/sockets.h"
#include "oryn/udp.h"
#include "app_stack.hpp"
#include "mqtt_commands.hpp"
#include "tcp_services.hpp"

namespace {

constexpr uint16_t kEchoPort = 7;
constexpr uint16_t kNetconnEchoPort = 7007;
// Blocking calls of the netconn echo wake this often to see whether the
// demo is stopping.
constexpr uint32_t kStopCheckMs = 200;

std::atomic<bool> g_input_ended{false};
struct netif *g_netif; // the stack's, from oryn_stack_start
struct udp_pcb *g_echo_pcb;

const char *ip4_text(const ip4_addr_t *addr, char *buf, int len) {
    return ip4addr_ntoa_r(addr, buf, len);
}

// Interface callbacks run on the core thread (or the caller's) under the
// core lock.
void on_status(struct netif *netif) {
    if (netif_is_up(netif)) {
        char a[IP4ADDR_STRLEN_MAX], m[IP4ADDR_STRLEN_MAX], g[IP4ADDR_STRLEN_MAX];
        std::printf("oryn-demo: %c%c%u is up, IPv4 %s netmask %s gateway %s\n", netif->name[0],
                    netif->name[1], netif->num, ip4_text(netif_ip4_addr(netif), a, sizeof a),
                    ip4_text(netif_ip4_netmask(netif), m, sizeof m),
                    ip4_text(netif_ip4_gw(netif), g, sizeof g));
    } else {
        std::printf("oryn-demo: %c%c%u is down\n", netif->name[0], netif->name[1], netif->num);
    }
}

void on_link(struct netif *netif) {
    std::printf("oryn-demo: %c%c%u link %s\n", netif->name[0], netif->name[1], netif->num,
                netif_is_link_up(netif) ? "up" : "down");
}

// The echo service: every datagram goes back to where it came from, except
// to a well-known port. Answering those would let a forged datagram "from"
// another echo or chargen service (or from this one) bounce between the two
// for ever.
constexpr uint16_t kFirstUnprivilegedPort = 1024;

// Only a datagram from one host (RFC 1122 3.2.1.3: not 0/8, 127/8, a
// broadcast, a multicast or a 240/4 address) ...
bool is_unicast_source(const ip4_addr_t *src, const struct netif *netif) {
    const bool this_net = (oryn_ntohl(src->addr) >> 24) == 0;
    return !this_net && !ip4_addr_isloopback(src) && !ip4_addr_ismulticast(src) &&
           !ip4_addr_isabovemulticast(src) && !ip4_addr_isbroadcast(src, netif);
}

// ... sent to our own address or to a group joined with "join" (not to a
// broadcast, which every echo service on the link would answer at once),
// is echoed, from our own address.
bool is_for_our_address(const ip4_addr_t *dest, struct netif *netif) {
    if (ip4_addr_ismulticast(dest)) {
        return !ip4_addr_isallsystems(dest) && igmp_lookfor_group(netif, dest) != nullptr;
    }
    return !ip4_addr_isany_val(*dest) && ip4_addr_cmp(dest, netif_ip4_addr(netif));
}

void on_echo(void *, struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *addr, uint16_t port) {
    if (p == nullptr) return;
    struct netif *netif = ip_current_netif();
    const bool answer = IP_IS_V4_VAL(*addr) && netif != nullptr && port >= kFirstUnprivilegedPort &&
                        is_unicast_source(ip_2_ip4(addr), netif) &&
                        is_for_our_address(ip4_current_dest_addr(), netif);
    if (answer) udp_sendto(pcb, p, addr, port);
    pbuf_free(p);
}

// ---- TCP echo through the connection API ----------------------------------------
std::atomic<bool> g_netconn_echo_stop{false};

// Echoes one connection until the peer closes it, it fails, or the demo
// stops.
void serve_netconn_echo(struct netconn *conn) {
    netconn_set_recvtimeout(conn, kStopCheckMs);
    while (!g_netconn_echo_stop) {
        struct pbuf *p = nullptr;
        const err_t err = netconn_recv_tcp_pbuf(conn, &p);
        if (err == ERR_TIMEDOUT) continue;
        if (err != ERR_OK) break; // end of stream (ERR_CLOSED) or the connection failed
        bool ok = true;
        for (struct pbuf *q = p; q != nullptr && ok; q = q->next)
            ok = netconn_write(conn, q->payload, q->len, NC_APIF_COPY) == ERR_OK;
        pbuf_free(p);
        if (!ok) break;
    }
    netconn_close(conn);
    netconn_delete(conn);
}

// The service thread: accepts connections and gives each a thread.
void netconn_echo_service(struct netconn *listener) {
    std::list<std::thread> workers;
    netconn_set_recvtimeout(listener, kStopCheckMs);
    while (!g_netconn_echo_stop) {
        struct netconn *conn = nullptr;
        const err_t err = netconn_accept(listener, &conn);
        if (err == ERR_TIMEDOUT) continue;
        if (err != ERR_OK) {
            std::printf("oryn-demo: netconn TCP echo: accept failed: %s\n", oryn_strerr(err));
            continue;
        }
        workers.emplace_back(serve_netconn_echo, conn);
    }
    for (auto &w : workers)
        w.join();
    netconn_delete(listener);
}

// "join GROUP" / "leave GROUP": the interface's membership of an IPv4
// group, which the UDP echo then answers on.
void join_or_leave(const char *verb, const char *text) {
    ip4_addr_t group;
    if (ip4addr_aton(text, &group) == 0 || !ip4_addr_ismulticast(&group) ||
        ip4_addr_isallsystems(&group)) {
        std::printf("oryn-demo: %s: '%s' is not a group address\n", verb, text);
        return;
    }
    const bool join = std::strcmp(verb, "join") == 0;
    LOCK_TCPIP_CORE();
    const err_t err =
        join ? igmp_joingroup_netif(g_netif, &group) : igmp_leavegroup_netif(g_netif, &group);
    UNLOCK_TCPIP_CORE();
    std::printf("oryn-demo: %s %s: %s\n", verb, text, oryn_strerr(err));
}

// "ping HOST [COUNT]": echo requests through a raw ICMP socket, each reply
// read back from it (IP header in front, as raw sockets deliver it).
void raw_ping(const char *text) {
    ip4_addr_t to;
    unsigned count = 3;
    char host[32] = {};
    if (std::sscanf(text, "%31s %u", host, &count) < 1 || ip4addr_aton(host, &to) == 0 ||
        count == 0 || count > 100) {
        std::printf("oryn-demo: ping: usage: ping ADDRESS [COUNT]\n");
        return;
    }
    const int s = oryn_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (s < 0) {
        std::printf("oryn-demo: ping: no raw socket (errno %d)\n", errno);
        return;
    }
    const oryn_timeval wait{1, 0};
    oryn_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    oryn_sockaddr_in dest{};
    dest.sin_len = sizeof dest;
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = to.addr;
    constexpr uint16_t kIdent = 0x6f72;
    unsigned replies = 0;
    for (unsigned seq = 1; seq <= count; seq++) {
        uint8_t req[64] = {8, 0, 0, 0, kIdent >> 8, kIdent & 0xff, 0, static_cast<uint8_t>(seq)};
        for (size_t i = 8; i < sizeof req; i++)
            req[i] = static_cast<uint8_t>(i);
        const uint16_t sum = inet_chksum(req, sizeof req);
        std::memcpy(&req[2], &sum, 2);
        if (oryn_sendto(s, req, sizeof req, 0, reinterpret_cast<oryn_sockaddr *>(&dest),
                        sizeof dest) < 0) {
            std::printf("oryn-demo: ping: send failed (errno %d)\n", errno);
            continue;
        }
        for (;;) {
            uint8_t buf[1500];
            const ptrdiff_t n = oryn_recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr);
            if (n < 0) break; // timed out
            const size_t hlen = static_cast<size_t>(buf[0] & 0x0f) * 4;
            if (static_cast<size_t>(n) < hlen + 8) continue;
            const uint8_t *icmp = buf + hlen;
            if (icmp[0] != 0 || icmp[4] != (kIdent >> 8) || icmp[5] != (kIdent & 0xff) ||
                icmp[7] != static_cast<uint8_t>(seq)) {
                continue; // our own request, or another's reply
            }
            std::printf("oryn-demo: ping: %zu bytes from %s: seq=%u ttl=%u\n",
                        static_cast<size_t>(n) - hlen, host, seq, buf[8]);
            replies++;
            break;
        }
    }
    std::printf("oryn-demo: ping: %u of %u replies\n", replies, count);
    oryn_close(s);
}

const char *eai_text(int err) {
    switch (err) {
    case EAI_NONAME:
        return "EAI_NONAME";
    case EAI_SERVICE:
        return "EAI_SERVICE";
    case EAI_FAIL:
        return "EAI_FAIL";
    case EAI_MEMORY:
        return "EAI_MEMORY";
    case EAI_FAMILY:
        return "EAI_FAMILY";
    default:
        return "unknown error";
    }
}

// "resolve NAME": the name through getaddrinfo, as an application asks.
void resolve(const char *name) {
    struct oryn_addrinfo *res = nullptr;
    const int err = oryn_getaddrinfo(name, nullptr, nullptr, &res);
    if (err != 0) {
        std::printf("oryn-demo: resolve %s: failed (%s)\n", name, eai_text(err));
        return;
    }
    char text[INET6_ADDRSTRLEN] = "";
    if (res->ai_family == AF_INET) {
        const auto *sin = reinterpret_cast<const struct oryn_sockaddr_in *>(res->ai_addr);
        oryn_inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    } else {
        // Eight groups in hex: the IPv6 text form comes with the IPv6 module.
        const auto *sin6 = reinterpret_cast<const struct oryn_sockaddr_in6 *>(res->ai_addr);
        const uint8_t *b = sin6->sin6_addr.s6_addr;
        char *out = text;
        for (int i = 0; i < 16; i += 2)
            out += std::snprintf(out, sizeof text - static_cast<size_t>(out - text),
                                 i == 0 ? "%x" : ":%x", (b[i] << 8) | b[i + 1]);
    }
    std::printf("oryn-demo: resolve %s: %s\n", name, text);
    oryn_freeaddrinfo(res);
}

// "dnsserver INDEX ADDRESS": sets name server 0 or 1.
void set_dns_server(const char *args) {
    unsigned index = 0;
    char text[IP4ADDR_STRLEN_MAX + 1] = "";
    ip4_addr_t a;
    if (std::sscanf(args, "%u %15s", &index, text) != 2 || index > 1 || !ip4addr_aton(text, &a)) {
        std::printf("oryn-demo: dnsserver: give an index (0 or 1) and an IPv4 address\n");
        return;
    }
    ip_addr_t server;
    ip_addr_copy_from_ip4(server, a);
    LOCK_TCPIP_CORE();
    dns_setserver(static_cast<uint8_t>(index), &server);
    UNLOCK_TCPIP_CORE();
    std::printf("oryn-demo: dns server %u is %s\n", index, text);
}

// Runs one command line from standard input: "pcbs" lists the TCP control
// blocks with their states, "pools" the pool elements in use, "stats" the
// fragment and group counters, "join"/"leave" change group membership,
// "ping" sends echo requests through a raw socket.
void run_command(char *line) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (std::strncmp(line, "resolve ", 8) == 0) {
        resolve(line + 8);
    } else if (std::strncmp(line, "dnsserver ", 10) == 0) {
        set_dns_server(line + 10);
    } else if (std::strncmp(line, "ping ", 5) == 0) {
        raw_ping(line + 5);
    } else if (std::strncmp(line, "join ", 5) == 0 || std::strncmp(line, "leave ", 6) == 0) {
        char *arg = std::strchr(line, ' ');
        *arg++ = '\0';
        join_or_leave(line, arg);
    } else if (std::strcmp(line, "stats") == 0) {
        LOCK_TCPIP_CORE();
        stats_display_proto(&oryn_stats.ip_frag, "IP_FRAG");
        stats_display_igmp(&oryn_stats.igmp, "IGMP");
        std::printf("reasm reqds %u oks %u fails %u, frag oks %u fails %u\n",
                    oryn_stats.mib2.ipreasmreqds, oryn_stats.mib2.ipreasmoks,
                    oryn_stats.mib2.ipreasmfails, oryn_stats.mib2.ipfragoks,
                    oryn_stats.mib2.ipfragfails);
        UNLOCK_TCPIP_CORE();
    } else if (std::strcmp(line, "pcbs") == 0) {
        LOCK_TCPIP_CORE();
        demo::tcp_services_print_pcbs();
        UNLOCK_TCPIP_CORE();
    } else if (std::strcmp(line, "pools") == 0) {
        LOCK_TCPIP_CORE();
        demo::print_pools();
        UNLOCK_TCPIP_CORE();
    } else if (std::strcmp(line, "lease") == 0) {
        LOCK_TCPIP_CORE();
        app_report_lease(g_netif, "oryn-demo", true);
        UNLOCK_TCPIP_CORE();
    } else if (std::strcmp(line, "renew") == 0) {
        // Renews a lease in use; without one the client starts over.
        LOCK_TCPIP_CORE();
        const err_t err =
            dhcp_supplied_address(g_netif) ? dhcp_renew(g_netif) : dhcp_start(g_netif);
        UNLOCK_TCPIP_CORE();
        std::printf("oryn-demo: renew: %s\n", oryn_strerr(err));
    } else if (std::strcmp(line, "release") == 0) {
        LOCK_TCPIP_CORE();
        const err_t err = dhcp_release(g_netif);
        UNLOCK_TCPIP_CORE();
        std::printf("oryn-demo: release: %s\n", oryn_strerr(err));
    } else if (demo::mqtt_command(line)) {
    } else if (line[0] != '\0') {
        std::printf("oryn-demo: unknown command '%s' (pcbs, pools, lease, renew, release, "
                    "resolve NAME, dnsserver I A, stats, join GROUP, leave GROUP, "
                    "ping ADDRESS [COUNT], mqtt)\n",
                    line);
    }
}

// Waits for Ctrl-C (or a termination signal) or the end of standard input,
// showing the TCP services' counters about once a second when they changed.
// A reader thread takes standard input (the same on every host) and runs
// its commands; it is left blocked in its read when a signal ends the wait,
// and ends with the process.
void wait_for_stop() {
    std::thread([] {
        char line[256];
        while (std::fgets(line, sizeof line, stdin) != nullptr)
            run_command(line);
        // No standard input at all (a closed descriptor): signals only.
        if (!std::ferror(stdin)) g_input_ended = true;
    }).detach();
    for (unsigned tick = 1; !app_stop_signalled() && !g_input_ended; tick++) {
        sys_msleep(100);
        LOCK_TCPIP_CORE();
        app_report_lease(g_netif, "oryn-demo");
        UNLOCK_TCPIP_CORE();
        if (tick % 10 == 0) demo::tcp_services_report_changes();
    }
}

// Says which file was read and what kept the demo from starting.
bool configuration_usable() {
    const char *path = nullptr;
    unsigned errors = 0;
    const char *problem = oryn_cfg_file_status(&path, &errors);
    if (problem != nullptr) {
        std::fprintf(stderr, "oryn-demo: configuration file %s: %s\n", *path ? path : "(none)",
                     problem);
    } else if (errors > 0) {
        std::fprintf(stderr,
                     "oryn-demo: %s: %u line(s) refused (set debug.ports = 1 to see which)\n", path,
                     errors);
    }
    if (oryn_cfg.adapter_guid[0] != '\0') return true;
    std::fprintf(stderr,
                 "oryn-demo: no adapter set: %s needs pcap.adapter_guid = <host interface>\n",
                 problem == nullptr ? path : "oryn.cfg in $HOME (or %APPDATA%)");
    return false;
}

} // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool layered = false;
    unsigned max_conns = 0;
    for (int i = 1; i < argc; i++) {
        constexpr const char kMax[] = "--max-tcp-conns=";
        if (std::strcmp(argv[i], "--altcp") == 0) {
            layered = true;
        } else if (std::strncmp(argv[i], kMax, sizeof kMax - 1) == 0) {
            char *end = nullptr;
            const unsigned long n = std::strtoul(argv[i] + sizeof kMax - 1, &end, 10);
            if (end == argv[i] + sizeof kMax - 1 || *end != '\0' || n > 100000) {
                std::fprintf(stderr, "oryn-demo: bad connection limit: %s\n", argv[i]);
                return 2;
            }
            max_conns = static_cast<unsigned>(n);
        } else {
            std::fprintf(stderr, "usage: oryn-demo [--altcp] [--max-tcp-conns=N]\n");
            return 2;
        }
    }
    demo::tcp_services_set_layered(layered, max_conns);
    oryn_cfg_init();
    if (!configuration_usable()) return 2;

    app_catch_stop_signals();

    oryn_stack_settings settings;
    app_settings_from_cfg(&settings);
    const err_t started = oryn_stack_start(&settings, &g_netif);
    if (started != ERR_OK) {
        std::fprintf(stderr, "oryn-demo: cannot start the stack: %s\n", oryn_strerr(started));
        return 1;
    }

    LOCK_TCPIP_CORE();
    std::printf("oryn-demo: interface %c%c%u on %s, hwaddr %02x:%02x:%02x:%02x:%02x:%02x, mtu %u\n",
                g_netif->name[0], g_netif->name[1], g_netif->num,
                settings.link == ORYN_LINK_TAP ? oryn_cfg.tap_name : oryn_cfg.adapter_guid,
                g_netif->hwaddr[0], g_netif->hwaddr[1], g_netif->hwaddr[2], g_netif->hwaddr[3],
                g_netif->hwaddr[4], g_netif->hwaddr[5], g_netif->mtu);
    netif_set_status_callback(g_netif, on_status);
    netif_set_link_callback(g_netif, on_link);
    on_link(g_netif);
    on_status(g_netif);
    app_ip4_start(g_netif, "oryn-demo");

    g_echo_pcb = udp_new();
    if (g_echo_pcb == nullptr || udp_bind(g_echo_pcb, IP_ADDR_ANY, kEchoPort) != ERR_OK) {
        UNLOCK_TCPIP_CORE();
        std::fprintf(stderr, "oryn-demo: cannot open the UDP echo service on port %u\n", kEchoPort);
        return 1;
    }
    udp_recv(g_echo_pcb, on_echo, nullptr);
    std::printf("oryn-demo: UDP echo service on port %u\n", kEchoPort);
    if (!demo::tcp_services_open()) {
        UNLOCK_TCPIP_CORE();
        return 1;
    }
    UNLOCK_TCPIP_CORE();

    struct netconn *netconn_listener = netconn_new(NETCONN_KIND_TCP);
    if (netconn_listener == nullptr ||
        netconn_bind(netconn_listener, IP_ADDR_ANY, kNetconnEchoPort) != ERR_OK ||
        netconn_listen(netconn_listener) != ERR_OK) {
        std::fprintf(stderr, "oryn-demo: cannot open the netconn TCP echo service on port %u\n",
                     kNetconnEchoPort);
        return 1;
    }
    std::thread netconn_echo(netconn_echo_service, netconn_listener);
    std::printf("oryn-demo: netconn TCP echo service on port %u\n", kNetconnEchoPort);
    // The idle figures, every service open.
    LOCK_TCPIP_CORE();
    demo::print_pools();
    UNLOCK_TCPIP_CORE();

    std::printf("oryn-demo: ready (Ctrl-C or end of input stops)\n");
    wait_for_stop();

    std::printf("oryn-demo: stopping\n");
    g_netconn_echo_stop = true;
    netconn_echo.join();
    LOCK_TCPIP_CORE();
    udp_remove(g_echo_pcb);
    demo::tcp_services_close();
    demo::tcp_services_report_changes();
    demo::tcp_services_print_totals();
    UNLOCK_TCPIP_CORE();
    // The interface, the threads, the timers and the kept buffers go; what
    // is left in use would be a leak.
    oryn_stack_stop();
    demo::print_pools();
    std::printf("oryn-demo: statistics\n");
    stats_display();
    app_print_in_use("oryn-demo");
    std::fflush(stdout);
    return 0;
}
