// Start-up of the core: every module in its order. Modules join the list
// as they are built.
#include "oryn/init.h"

#include "core/module_hooks.hpp"
#include "oryn/dns.h"
#include "oryn/mem.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/stats.h"
#include "oryn/sys.h"
#include "oryn/tcp.h"
#include "oryn/timeouts.h"
#include "oryn/udp.h"

extern "C" void oryn_init(void) {
    stats_init();
    sys_init();
    mem_init();
    memp_init();
    netif_init();
    udp_init();
    tcp_init();
    igmp_init();
    dns_init();
    sys_timeouts_init(); // last: starts the cyclic timers
}
