// The stack on one capture interface for the socket example programs.
#include "app_stack.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <thread>

#include "oryn/ip4_addr.h"
#include "oryn/netif.h"
#include "oryn/oryn_cfg.h"
#include "oryn/pcapif.h"
#include "oryn/sockets.h"
#include "oryn/sys.h"
#include "oryn/tcpip.h"

namespace {

netif g_netif;
volatile std::sig_atomic_t g_stop = 0;
volatile bool g_input_ended = false;

void on_signal(int) {
    g_stop = 1;
}

// The semaphore lives on app_stack_start's stack, so that function waits for this signal before it
// frees the semaphore and goes on.
void on_ready(void *arg) {
    sys_sem_signal(static_cast<sys_sem_t *>(arg));
}

} // namespace

void app_catch_stop_signals() {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool app_stop_signalled() {
    return g_stop != 0;
}

bool app_stack_start(const char *program) {
    // Has to come before the first output; whole lines then appear at once even when stdout is a
    // pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    oryn_cfg_init();
    const char *path = nullptr;
    unsigned errors = 0;
    const char *problem = oryn_cfg_file_status(&path, &errors);
    if (oryn_cfg.adapter_guid[0] == '\0') {
        std::fprintf(stderr, "%s: no adapter set in %s%s%s\n", program, *path ? path : "oryn.cfg",
                     problem != nullptr ? ": " : "", problem != nullptr ? problem : "");
        return false;
    }
    app_catch_stop_signals();
    sys_sem_t ready;
    if (sys_sem_new(&ready, 0) != ERR_OK) return false;
    tcpip_init(on_ready, &ready);
    sys_sem_wait(&ready);
    sys_sem_free(&ready);

    ip4_addr_t addr = oryn_cfg.ip4_address, mask = oryn_cfg.ip4_netmask, gw = oryn_cfg.ip4_gateway;
    // One hold of the lock covers adding the interface, making it the default, bringing it up and
    // the static entries, so nobody else holding the lock meets it half configured.
    LOCK_TCPIP_CORE();
    const bool added =
        netif_add(&g_netif, &addr, &mask, &gw, nullptr, pcapif_init, tcpip_input) != nullptr;
    if (added) {
        netif_set_default(&g_netif);
        netif_set_up(&g_netif);
        oryn_cfg_apply_static_entries();
    }
    UNLOCK_TCPIP_CORE();
    if (!added) std::fprintf(stderr, "%s: cannot open %s\n", program, oryn_cfg.adapter_guid);
    return added;
}

void app_wait_for_stop() {
    // Detached because it may still be blocked in its read when a signal ends the wait, and a join
    // would then hang.
    std::thread([] {
        while (std::fgetc(stdin) != EOF) {
        }
        // A read error, as on a closed descriptor, does not count as the end of input; only a
        // signal then ends the wait.
        if (!std::ferror(stdin)) g_input_ended = true;
    }).detach();
    while (!g_stop && !g_input_ended)
        sys_msleep(100);
}

int app_listen_tcp(const char *program, int port) {
    const int s = oryn_socket(AF_INET, SOCK_STREAM, 0);
    oryn_sockaddr_in addr{};
    addr.sin_len = sizeof addr;
    addr.sin_family = AF_INET;
    addr.sin_port = oryn_htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = INADDR_ANY;
    // Each step runs only if the one before it succeeded, and the message below is printed before
    // oryn_close, which could change errno.
    if (s >= 0 && oryn_bind(s, reinterpret_cast<oryn_sockaddr *>(&addr), sizeof addr) == 0 &&
        oryn_listen(s, 64) == 0) {
        return s;
    }
    std::fprintf(stderr, "%s: cannot listen on port %d: %s\n", program, port, std::strerror(errno));
    if (s >= 0) oryn_close(s);
    return -1;
}
