// The stack on one capture interface for the socket example programs.
#include "app_stack.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <string>
#include <thread>

#include "oryn/memp.h"
#include "oryn/oryn_cfg.h"
#include "oryn/sockets.h"
#include "oryn/stack.h"
#include "oryn/stats.h"
#include "oryn/sys.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
volatile bool g_input_ended = false;

void on_signal(int) {
    g_stop = 1;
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
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    oryn_cfg_init();
    const char *path = nullptr;
    unsigned errors = 0;
    const char *problem = oryn_cfg_file_status(&path, &errors);
    if (oryn_cfg.link_driver == ORYN_LINK_PCAP && oryn_cfg.adapter_guid[0] == '\0') {
        std::fprintf(stderr, "%s: no adapter set in %s%s%s\n", program, *path ? path : "oryn.cfg",
                     problem != nullptr ? ": " : "", problem != nullptr ? problem : "");
        return false;
    }
    app_catch_stop_signals();
    oryn_stack_settings settings;
    oryn_stack_settings_from_cfg(&settings);
    const err_t err = oryn_stack_start(&settings, nullptr);
    if (err != ERR_OK) {
        std::fprintf(stderr, "%s: cannot start the stack on %s: %s\n", program,
                     settings.link == ORYN_LINK_TAP ? "the TAP device" : oryn_cfg.adapter_guid,
                     oryn_strerr(err));
        return false;
    }
    return true;
}

void app_stack_stop(const char *program) {
    oryn_stack_stop();
    app_print_in_use(program);
}

void app_print_in_use(const char *program) {
    std::string what;
    if (oryn_stats.mem.used != 0) what += " heap=" + std::to_string(oryn_stats.mem.used);
    for (const struct memp_desc *pool : memp_pools) {
        if (pool->stats->used != 0)
            what += std::string(" ") + pool->desc + "=" + std::to_string(pool->stats->used);
    }
    std::printf("%s: in use after stop:%s\n", program, what.empty() ? " nothing" : what.c_str());
}

void app_wait_for_stop() {
    std::thread([] {
        while (std::fgetc(stdin) != EOF) {
        }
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
    if (s >= 0 && oryn_bind(s, reinterpret_cast<oryn_sockaddr *>(&addr), sizeof addr) == 0 &&
        oryn_listen(s, 64) == 0) {
        return s;
    }
    std::fprintf(stderr, "%s: cannot listen on port %d: %s\n", program, port, std::strerror(errno));
    if (s >= 0) oryn_close(s);
    return -1;
}
