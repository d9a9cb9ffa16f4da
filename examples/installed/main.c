/* An application of the installed library, in C: starts the stack, opens a
 * UDP control block under the core lock and converts an
 * address both ways. Prints "oryn example: ok" and exits 0 when all worked. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "oryn/ip4_addr.h"
#include "oryn/oryn_cfg.h"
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

    printf("oryn example: ok\n");
    return 0;
}
