// The stack on one capture interface for the socket example programs.
#include "app_stack.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <string>
#include <thread>

#include "oryn/acd.h"
#include "oryn/dhcp.h"
#include "oryn/ip4_addr.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/oryn_cfg.h"
#include "oryn/sockets.h"
#include "oryn/stack.h"
#include "oryn/stats.h"
#include "oryn/sys.h"
#include "oryn/tcpip.h"

namespace {

// Brings the stack up on one interface, gives it an IPv4 address, and takes it down again.
// app_stack_start reads the configuration, starts the stack into g_netif, applies the address
// under the core lock and, with DHCP, polls until a lease is there. A static address under
// conflict detection is handled later by on_static_conflict from the data in g_static, while each
// DHCP poll is compared with g_last_lease so that changes are printed once. The signal handler
// sets g_stop, which ends both the lease wait and app_wait_for_stop.
struct netif *g_netif;
volatile std::sig_atomic_t g_stop = 0;
volatile bool g_input_ended = false;

// Only sets a flag: printing or taking a lock is not allowed in a signal handler, so the waiting
// loops poll g_stop instead.
void on_signal(int) {
    g_stop = 1;
}

// ---- IPv4 start-up --------------------------------------------------------------

// Conflict detection of a static address (the DHCP client has its own).
struct StaticAddress {
    struct acd acd {};
    ip4_addr_t addr{}, mask{}, gw{};
    const char *program = "";
    bool probing = false;
};
// At file scope because the conflict callback still reads it after app_ip4_start has returned.
// There is one instance, so one interface at a time.
StaticAddress g_static;

// RFC 5227 2.4: a static address lost to another host cannot be replaced
// by another one; it is given up and the user told.
void on_static_conflict(struct netif *netif, acd_callback_enum_t outcome) {
    char a[IP4ADDR_STRLEN_MAX];
    ip4addr_ntoa_r(&g_static.addr, a, sizeof a);
    if (outcome == ACD_ADDR_OK) {
        // Only a probed address is set here; an announced one is already on the interface.
        // Clearing probing afterwards keeps a later OK from setting it again.
        if (g_static.probing) netif_set_addr(netif, &g_static.addr, &g_static.mask, &g_static.gw);
        g_static.probing = false;
        std::printf("%s: address %s is ours, defended\n", g_static.program, a);
    } else if (outcome == ACD_ADDR_DECLINE) {
        // Detection ends before the address is taken off. g_static.addr keeps its value, and the
        // text for the message was made from it above.
        acd_halt(&g_static.acd);
        netif_set_addr(netif, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4);
        std::printf("%s: address %s is used by another host: given up\n", g_static.program, a);
    }
}

const char *state_name(uint8_t state) {
    switch (state) {
    case DHCP_STATE_OFF:
        return "off";
    case DHCP_STATE_REQUESTING:
        return "requesting";
    case DHCP_STATE_WAIT_LINK:
        return "waiting for the link";
    case DHCP_STATE_REBOOTING:
        return "rebooting";
    case DHCP_STATE_REBINDING:
        return "rebinding";
    case DHCP_STATE_RENEWING:
        return "renewing";
    case DHCP_STATE_SELECTING:
        return "selecting";
    case DHCP_STATE_ADDR_CHECK:
        return "checking the address";
    case DHCP_STATE_BOUND:
        return "bound";
    case DHCP_STATE_NAK_BACKOFF:
        return "backing off";
    default:
        return "?";
    }
}

// What the last report showed, compared member by member. The state starts at 0xFF, not zero, so
// that a first report in a state numbered 0 still counts as a change.
struct LeaseView {
    uint8_t state = 0xFF;
    uint32_t addr = 0, mask = 0, gw = 0, dns0 = 0, dns1 = 0, lease = 0, t1 = 0, t2 = 0;
    uint16_t binds = 0;
    bool operator==(const LeaseView &) const = default;
};
LeaseView g_last_lease;

} // namespace

void app_ip4_start(struct netif *netif, const char *program) {
    if (oryn_cfg.use_dhcp) {
        netif_set_addr(netif, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4);
        netif_set_up(netif);
        const err_t err = dhcp_start(netif);
        std::printf("%s: DHCP client started%s%s\n", program, err == ERR_OK ? "" : ": ",
                    err == ERR_OK ? "" : oryn_strerr(err));
        return;
    }
    g_static.program = program;
    g_static.addr = oryn_cfg.ip4_address;
    g_static.mask = oryn_cfg.ip4_netmask;
    g_static.gw = oryn_cfg.ip4_gateway;
    const bool detect = oryn_cfg.ip4_acd != ORYN_CFG_ACD_OFF && !ip4_addr_isany_val(g_static.addr);
    g_static.probing = detect && oryn_cfg.ip4_acd == ORYN_CFG_ACD_PROBE;
    // Probing: the address is not used until it is known to be free.
    if (g_static.probing) netif_set_addr(netif, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4);
    // Without probing no address is set here: it came with the settings that app_settings_from_cfg
    // prepared for oryn_stack_start.
    netif_set_up(netif);
    if (!detect) return;
    // The callback is attached before the probe or announcement begins, so that no outcome can
    // come without a receiver.
    acd_attach(netif, &g_static.acd, on_static_conflict);
    if (g_static.probing) {
        acd_begin(netif, &g_static.acd, &g_static.addr);
    } else {
        acd_announce(netif, &g_static.acd, &g_static.addr);
    }
}

void app_report_lease(struct netif *netif, const char *program, bool always) {
    const struct dhcp *d = netif_dhcp_data(netif);
    if (d == nullptr) {
        if (always) std::printf("%s: no DHCP client\n", program);
        return;
    }
    LeaseView v;
    v.state = d->state;
    // Without a supplied address these fields stay zero, so offers still under negotiation cause
    // no report, and losing the address shows as a change.
    if (dhcp_supplied_address(netif)) {
        v.addr = netif_ip4_addr(netif)->addr;
        v.mask = netif_ip4_netmask(netif)->addr;
        v.gw = netif_ip4_gw(netif)->addr;
        v.dns0 = d->offered_dns[0].addr;
        v.dns1 = d->offered_dns[1].addr;
        v.lease = d->offered_lease;
        v.t1 = d->offered_t1;
        v.t2 = d->offered_t2;
    }
    v.binds = d->binds;
    if (v == g_last_lease && !always) return;
    // Every ACK taken is shown, a renewal that changed nothing included.
    const bool new_lease =
        dhcp_supplied_address(netif) &&
        (always || (v.state == DHCP_STATE_BOUND && v.binds != g_last_lease.binds));
    // Stored before the branch, so that a change of state alone is also remembered and not printed
    // again at the next poll.
    g_last_lease = v;
    if (!new_lease) {
        std::printf("%s: DHCP %s\n", program, state_name(v.state));
        return;
    }
    char a[IP4ADDR_STRLEN_MAX], m[IP4ADDR_STRLEN_MAX], g[IP4ADDR_STRLEN_MAX];
    char n0[IP4ADDR_STRLEN_MAX] = "-", n1[IP4ADDR_STRLEN_MAX] = "-", server[IP4ADDR_STRLEN_MAX];
    const ip4_addr_t dns0{v.dns0}, dns1{v.dns1};
    ip4addr_ntoa_r(netif_ip4_addr(netif), a, sizeof a);
    ip4addr_ntoa_r(netif_ip4_netmask(netif), m, sizeof m);
    ip4addr_ntoa_r(netif_ip4_gw(netif), g, sizeof g);
    ip4addr_ntoa_r(ip_2_ip4(&d->server_ip), server, sizeof server);
    if (v.dns0 != 0) ip4addr_ntoa_r(&dns0, n0, sizeof n0);
    if (v.dns1 != 0) ip4addr_ntoa_r(&dns1, n1, sizeof n1);
    std::printf("%s: DHCP %s: address %s mask %s router %s DNS %s %s lease %lu s T1 %lu s "
                "T2 %lu s (server %s)\n",
                program, state_name(v.state), a, m, g, n0, n1, static_cast<unsigned long>(v.lease),
                static_cast<unsigned long>(v.t1), static_cast<unsigned long>(v.t2), server);
}

// Takes the core lock itself, so the caller must not hold it. The limit is tested after the lease:
// 250 ms gives checks at 0, 100, 200 and 300 ms, and 0 ms still gives one.
bool app_wait_for_lease(struct netif *netif, const char *program, unsigned ms) {
    if (!oryn_cfg.use_dhcp) return true;
    for (unsigned waited = 0;; waited += 100) {
        LOCK_TCPIP_CORE();
        app_report_lease(netif, program);
        const bool bound = dhcp_supplied_address(netif) != 0;
        // Released before the sleep, as the core needs the lock to process the DHCP answers being
        // waited for.
        UNLOCK_TCPIP_CORE();
        if (bound) return true;
        if (waited >= ms || g_stop) return false;
        sys_msleep(100);
    }
}

void app_catch_stop_signals() {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
#ifdef SIGPIPE
    // Otherwise a write to a closed pipe, such as the output of a pipeline, would end the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool app_stop_signalled() {
    return g_stop != 0;
}

bool app_stack_start(const char *program) {
    // Has to come before the first output on stdout. Line buffering shows each message at once
    // when the output goes to a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    oryn_cfg_init();
    const char *path = nullptr;
    unsigned errors = 0;
    const char *problem = oryn_cfg_file_status(&path, &errors);
    // Only the capture driver needs an adapter name; a TAP link passes without one.
    if (oryn_cfg.link_driver == ORYN_LINK_PCAP && oryn_cfg.adapter_guid[0] == '\0') {
        std::fprintf(stderr, "%s: no adapter set in %s%s%s\n", program, *path ? path : "oryn.cfg",
                     problem != nullptr ? ": " : "", problem != nullptr ? problem : "");
        return false;
    }
    // Set before the start, so that Ctrl-C during the lease wait below ends that wait through
    // g_stop.
    app_catch_stop_signals();
    oryn_stack_settings settings;
    app_settings_from_cfg(&settings);
    const err_t err = oryn_stack_start(&settings, &g_netif);
    if (err != ERR_OK) {
        std::fprintf(stderr, "%s: cannot start the stack on %s: %s\n", program,
                     settings.link == ORYN_LINK_TAP ? "the TAP device" : oryn_cfg.adapter_guid,
                     oryn_strerr(err));
        return false;
    }
    LOCK_TCPIP_CORE();
    app_ip4_start(g_netif, program);
    UNLOCK_TCPIP_CORE();
    constexpr unsigned kLeaseWaitMs = 60000;
    if (!app_wait_for_lease(g_netif, program, kLeaseWaitMs)) {
        std::fprintf(stderr, "%s: no DHCP lease after %u s\n", program, kLeaseWaitMs / 1000);
        return false;
    }
    return true;
}

void app_settings_from_cfg(struct oryn_stack_settings *settings) {
    oryn_stack_settings_from_cfg(settings);
    if (oryn_cfg.use_dhcp || oryn_cfg.ip4_acd == ORYN_CFG_ACD_PROBE) {
        ip4_addr_set_zero(&settings->address);
        ip4_addr_set_zero(&settings->netmask);
        ip4_addr_set_zero(&settings->gateway);
    }
}

void app_stack_stop(const char *program) {
    // The stop comes first: app_print_in_use reads the counters without the core lock and reports
    // whatever is left as still in use.
    oryn_stack_stop();
    app_print_in_use(program);
}

void app_print_in_use(const char *program) {
    // Each part brings its own leading space, so the list follows the colon directly, as in "stop:
    // heap=128".
    std::string what;
    if (oryn_stats.mem.used != 0) what += " heap=" + std::to_string(oryn_stats.mem.used);
    for (const struct memp_desc *pool : memp_pools) {
        if (pool->stats->used != 0)
            what += std::string(" ") + pool->desc + "=" + std::to_string(pool->stats->used);
    }
    std::printf("%s: in use after stop:%s\n", program, what.empty() ? " nothing" : what.c_str());
}

void app_wait_for_stop() {
    // A read blocked on standard input cannot be interrupted portably, so the thread is detached
    // and ends with the process. It touches only globals and discards what it reads.
    std::thread([] {
        while (std::fgetc(stdin) != EOF) {
        }
        // A read error, such as from a closed descriptor, is not the end of input; then only a
        // signal ends the wait.
        if (!std::ferror(stdin)) g_input_ended = true;
    }).detach();
    while (!g_stop && !g_input_ended)
        sys_msleep(100);
}

// The caller owns the returned socket and closes it. The port must fit 16 bits: 70000 would be
// bound as 4464.
int app_listen_tcp(const char *program, int port) {
    const int s = oryn_socket(AF_INET, SOCK_STREAM, 0);
    oryn_sockaddr_in addr{};
    addr.sin_len = sizeof addr;
    addr.sin_family = AF_INET;
    addr.sin_port = oryn_htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = INADDR_ANY;
    if (s >= 0 && oryn_bind(s, reinterpret_cast<oryn_sockaddr *>(&addr), sizeof addr) == 0 &&
        oryn_listen(s, 64) == 0) {
        return s;
    }
    // Printed before the close, which could overwrite the errno of the call that failed.
    std::fprintf(stderr, "%s: cannot listen on port %d: %s\n", program, port, std::strerror(errno));
    if (s >= 0) oryn_close(s);
    return -1;
}
