// The global statistics record and its console display.
#include "oryn/stats.h"

#include "oryn/platform_diag.h"

extern "C" {
// Holds one process-wide record of counters and prints it as indented text through the platform's
// diagnostic output. stats_display goes through the record in a fixed order and hands each part to
// the printer for its shape: protocol, group membership, memory or system objects. The printers
// only read the record and take no lock, so a display is a series of separate reads and not one
// snapshot.
struct stats_ oryn_stats;
}

extern "C" void stats_init(void) {
    oryn_stats.mem.name = "MEM";
    oryn_stats.mem_cached.name = "MEM CACHED";
}

extern "C" void stats_display_proto(struct stats_proto *proto, const char *name) {
    // Each line ends with a newline and a tab, which indents the next one under the title; the
    // last line leaves the tab out. A counter added at the end has to keep this pattern, or the
    // next block's output starts indented.
    oryn_win32_platform_diag("\n%s\n\t", name);
    oryn_win32_platform_diag("xmit: %hu\n\t", proto->xmit);
    oryn_win32_platform_diag("recv: %hu\n\t", proto->recv);
    oryn_win32_platform_diag("fw: %hu\n\t", proto->fw);
    oryn_win32_platform_diag("drop: %hu\n\t", proto->drop);
    oryn_win32_platform_diag("chkerr: %hu\n\t", proto->chkerr);
    oryn_win32_platform_diag("lenerr: %hu\n\t", proto->lenerr);
    oryn_win32_platform_diag("memerr: %hu\n\t", proto->memerr);
    oryn_win32_platform_diag("rterr: %hu\n\t", proto->rterr);
    oryn_win32_platform_diag("proterr: %hu\n\t", proto->proterr);
    oryn_win32_platform_diag("opterr: %hu\n\t", proto->opterr);
    oryn_win32_platform_diag("err: %hu\n\t", proto->err);
    oryn_win32_platform_diag("cachehit: %hu\n", proto->cachehit);
}

// IGMP and MLD counters share this one layout, so the title passed by stats_display is what tells
// them apart.
extern "C" void stats_display_igmp(struct stats_igmp *igmp, const char *name) {
    oryn_win32_platform_diag("\n%s\n\t", name);
    oryn_win32_platform_diag("xmit: %hu\n\t", igmp->xmit);
    oryn_win32_platform_diag("recv: %hu\n\t", igmp->recv);
    oryn_win32_platform_diag("drop: %hu\n\t", igmp->drop);
    oryn_win32_platform_diag("chkerr: %hu\n\t", igmp->chkerr);
    oryn_win32_platform_diag("lenerr: %hu\n\t", igmp->lenerr);
    oryn_win32_platform_diag("memerr: %hu\n\t", igmp->memerr);
    oryn_win32_platform_diag("proterr: %hu\n\t", igmp->proterr);
    oryn_win32_platform_diag("rx_v1: %hu\n\t", igmp->rx_v1);
    oryn_win32_platform_diag("rx_group: %hu\n\t", igmp->rx_group);
    oryn_win32_platform_diag("rx_general: %hu\n\t", igmp->rx_general);
    oryn_win32_platform_diag("rx_report: %hu\n\t", igmp->rx_report);
    oryn_win32_platform_diag("tx_join: %hu\n\t", igmp->tx_join);
    oryn_win32_platform_diag("tx_leave: %hu\n\t", igmp->tx_leave);
    oryn_win32_platform_diag("tx_report: %hu\n", igmp->tx_report);
}

extern "C" void stats_display_mem(struct stats_mem *mem, const char *name) {
    oryn_win32_platform_diag("\nMEM %s\n\t", name);
    // The cast makes the argument match %zu whatever integer width the memory counters have;
    // varargs do no such conversion.
    oryn_win32_platform_diag("avail: %zu\n\t", static_cast<size_t>(mem->avail));
    oryn_win32_platform_diag("used: %zu\n\t", static_cast<size_t>(mem->used));
    oryn_win32_platform_diag("max: %zu\n\t", static_cast<size_t>(mem->max));
    oryn_win32_platform_diag("err: %hu\n", mem->err);
}

extern "C" void stats_display_memp(struct stats_mem *mem, int index) {
    // The index serves only as a range check, since the title comes from the pool's own name.
    // Outside 0 to MEMP_MAX - 1 nothing is printed.
    if (index < 0 || index >= MEMP_MAX) return;
    stats_display_mem(mem, mem->name);
}

extern "C" void stats_display_sys(struct stats_sys *sys) {
    oryn_win32_platform_diag("\nSYS\n\t");
    oryn_win32_platform_diag("sem.used:  %hu\n\t", sys->sem.used);
    oryn_win32_platform_diag("sem.max:   %hu\n\t", sys->sem.max);
    oryn_win32_platform_diag("sem.err:   %hu\n\t", sys->sem.err);
    oryn_win32_platform_diag("mutex.used: %hu\n\t", sys->mutex.used);
    oryn_win32_platform_diag("mutex.max:  %hu\n\t", sys->mutex.max);
    oryn_win32_platform_diag("mutex.err:  %hu\n\t", sys->mutex.err);
    oryn_win32_platform_diag("mbox.used:  %hu\n\t", sys->mbox.used);
    oryn_win32_platform_diag("mbox.max:   %hu\n\t", sys->mbox.max);
    oryn_win32_platform_diag("mbox.err:   %hu\n", sys->mbox.err);
}

extern "C" void stats_display(void) {
    stats_display_proto(&oryn_stats.link, "LINK");
    stats_display_proto(&oryn_stats.etharp, "ETHARP");
    stats_display_proto(&oryn_stats.ip_frag, "IP_FRAG");
    stats_display_proto(&oryn_stats.ip6_frag, "IPv6 FRAG");
    stats_display_proto(&oryn_stats.ip, "IP");
    stats_display_proto(&oryn_stats.nd6, "ND");
    stats_display_proto(&oryn_stats.ip6, "IPv6");
    stats_display_igmp(&oryn_stats.igmp, "IGMP");
    stats_display_igmp(&oryn_stats.mld6, "MLDv1");
    stats_display_proto(&oryn_stats.icmp, "ICMP");
    stats_display_proto(&oryn_stats.icmp6, "ICMPv6");
    stats_display_proto(&oryn_stats.udp, "UDP");
    stats_display_proto(&oryn_stats.tcp, "TCP");
    stats_display_mem(&oryn_stats.mem, "HEAP");
    // Where the pools keep freed blocks for reuse, the heap they hold apart
    // from what is in use.
    if constexpr (ORYN_MEMP_GUARDED) stats_display_mem(&oryn_stats.mem_cached, "HEAP CACHED");
    for (int i = 0; i < MEMP_MAX; i++) {
        if (oryn_stats.memp[i] != nullptr) stats_display_memp(oryn_stats.memp[i], i);
    }
    stats_display_sys(&oryn_stats.sys);
}
