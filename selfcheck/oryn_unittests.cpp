// oryn_unittests: runs every suite of the catalogue against the stack in the
// self-check configuration, in one process on the simulated clock, writes
// the XML report and exits 0 when every case passed, 1 otherwise.
#include <cstdio>
#include <cstdlib>

#include "oryn/tcpip.h"
#include "suites.h"

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    if (const char *env = std::getenv("ORYN_DEBUG")) {
        // "0x%x": a value without the prefix leaves the word at 0.
        unsigned value = 0;
        if (std::sscanf(env, "0x%x", &value) == 1) oryn_debug_flags = value;
        std::printf("oryn_debug_flags: 0x%x\n", static_cast<unsigned>(oryn_debug_flags));
    }

    // The stack, its core mailbox and core lock; no core thread runs here.
    tcpip_init(NULL, NULL);

    // Catalogue order. Suites of modules that are not built yet are absent;
    // "MDNS" and "PPPOS" exercise an mDNS responder and PPP over serial lines,
    // which this stack does not contain, so the runner never holds them.
    // tests/selfcheck/test_runner.cpp checks the order, names and cases.
    const suite_entry catalogue[] = {
        ip4_suite(),    udp_suite(),    tcp_suite(),  tcp_oos_suite(), tcp_state_suite(),
        def_suite(),    dns_suite(),    mem_suite(),  netif_suite(),   pbuf_suite(),
        timers_suite(), etharp_suite(), dhcp_suite(), mqtt_suite(),    sockets_suite(),
    };
    return run_catalogue(catalogue, sizeof catalogue / sizeof catalogue[0], "oryn_unittests.xml");
}
