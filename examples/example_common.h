/* What the examples share: bringing the stack and one interface up from
 * the command line's adapter and address, in a few lines of the public
 * interface (oryn/stack.h). */
#ifndef ORYN_EXAMPLE_COMMON_H
#define ORYN_EXAMPLE_COMMON_H

#include <stdio.h>

#include "oryn/memp.h"
#include "oryn/stack.h"
#include "oryn/stats.h"

/* Starts the stack with packet capture on `adapter` as `address`/24 (a TAP
 * device instead when `adapter` is "tap:NAME"); 0 when it runs. */
static int example_start(const char *adapter, const char *address) {
    struct oryn_stack_settings s;
    oryn_stack_settings_init(&s);
    if (adapter[0] == 't' && adapter[1] == 'a' && adapter[2] == 'p' && adapter[3] == ':') {
        s.link = ORYN_LINK_TAP;
        s.tap_name = adapter + 4;
    } else {
        s.adapter = adapter;
    }
    if (!ip4addr_aton(address, &s.address) || !ip4addr_aton("255.255.255.0", &s.netmask)) {
        fprintf(stderr, "not an IPv4 address: %s\n", address);
        return 1;
    }
    err_t err = oryn_stack_start(&s, NULL);
    if (err != ERR_OK) {
        fprintf(stderr, "cannot start the stack on %s: %s\n", adapter, oryn_strerr(err));
        return 1;
    }
    return 0;
}

/* Stops the stack and says whether it gave everything back. */
static void example_stop(const char *program) {
    oryn_stack_stop();
    size_t pools = 0;
    for (int i = 0; i < MEMP_MAX; i++)
        pools += memp_pools[i]->stats->used;
    printf("%s: stopped, heap %zu bytes and %zu pool elements in use\n", program,
           (size_t)oryn_stats.mem.used, pools);
}

#endif
