/* An application of the installed library, in C: a start on an adapter
 * that is not there fails with ERR_NETIF and leaves the program running
 * (also where the capture library itself is missing); then it starts the
 * core, opens a UDP control block under the core lock, converts an address
 * both ways and stops the stack with nothing left in use. Prints
 * "oryn example: ok" and exits 0 when all worked. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "oryn/ip4_addr.h"
#include "oryn/memp.h"
#include "oryn/oryn_cfg.h"
#include "oryn/stack.h"
#include "oryn/stats.h"
#include "oryn/sys.h"
#include "oryn/tcpip.h"
#include "oryn/udp.h"

static void core_ready(void *arg) {
    sys_sem_signal((sys_sem_t *)arg);
}

static int fail(const char *what) {
    fprintf(stderr, "oryn example: %s\n", what);
    return 1;
}

int main(void) {
    oryn_cfg_init();
    struct oryn_stack_settings settings;
    oryn_stack_settings_init(&settings);
    settings.adapter = "oryn-no-such-adapter";
    err_t started = oryn_stack_start(&settings, NULL);
    if (started != ERR_NETIF)
        return fail("a start on a missing adapter did not fail with ERR_NETIF");
    printf("oryn example: a missing adapter fails the start: %s\n", oryn_strerr(started));

    sys_sem_t ready;
    if (sys_sem_new(&ready, 0) != ERR_OK) return fail("no semaphore");
    tcpip_init(core_ready, &ready);
    if (sys_arch_sem_wait(&ready, 10000) == SYS_TIMED_OUT) return fail("core thread did not start");
    sys_sem_free(&ready);

    ip4_addr_t addr;
    char text[IP4ADDR_STRLEN_MAX];
    if (!ip4addr_aton("198.18.0.7", &addr) ||
        strcmp(ip4addr_ntoa_r(&addr, text, sizeof text), "198.18.0.7") != 0) {
        return fail("address conversion");
    }

    LOCK_TCPIP_CORE();
    struct udp_pcb *pcb = udp_new();
    err_t err = pcb != NULL ? udp_bind(pcb, IP_ADDR_ANY, 7) : ERR_NOMEM;
    if (pcb != NULL) udp_remove(pcb);
    UNLOCK_TCPIP_CORE();
    if (err != ERR_OK) return fail(oryn_strerr(err));

    oryn_stack_stop();
    size_t in_use = (size_t)oryn_stats.mem.used;
    for (int i = 0; i < MEMP_MAX; i++)
        in_use += memp_pools[i]->stats->used;
    if (in_use != 0) return fail("something is still in use after the stop");

    printf("oryn example: ok\n");
    return 0;
}
