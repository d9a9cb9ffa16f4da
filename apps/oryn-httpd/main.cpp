// oryn-httpd: the example HTTP/1.0 server on Oryn's socket API, on the host
// interface that oryn.cfg names: a fixed page at "/" and the stack's live
// statistics at "/stats", port 80 (or the first argument); with a second
// argument, a TCP echo service on that port too. "--altcp" before them
// serves HTTP over layered TCP (callbacks on the core thread) instead of
// the socket API; the echo service stays on the sockets.
// "oryn-httpd --page" prints the fixed page and exits.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app_stack.hpp"
#include "httpd.hpp"
#include "httpd_altcp.hpp"
#include "oryn/sockets.h"
#include "oryn/stats.h"

namespace {

long stack_recv(int fd, void *buf, size_t len) {
    return static_cast<long>(oryn_recv(fd, buf, len, 0));
}
long stack_send(int fd, const void *buf, size_t len) {
    return static_cast<long>(oryn_send(fd, buf, len, 0));
}
int stack_accept(int fd) {
    return oryn_accept(fd, nullptr, nullptr);
}

std::string stack_statistics() {
    const auto &s = oryn_stats;
    char text[1024];
    std::snprintf(text, sizeof text,
                  "link  xmit %u recv %u drop %u\n"
                  "ip    xmit %u recv %u drop %u\n"
                  "tcp   xmit %u recv %u drop %u\n"
                  "udp   xmit %u recv %u drop %u\n"
                  "heap  used %zu max %zu\n"
                  "tcp   active opens %u passive opens %u out segments %u in segments %u\n",
                  s.link.xmit, s.link.recv, s.link.drop, s.ip.xmit, s.ip.recv, s.ip.drop,
                  s.tcp.xmit, s.tcp.recv, s.tcp.drop, s.udp.xmit, s.udp.recv, s.udp.drop,
                  static_cast<size_t>(s.mem.used), static_cast<size_t>(s.mem.max),
                  s.mib2.tcpactiveopens, s.mib2.tcppassiveopens, s.mib2.tcpoutsegs,
                  s.mib2.tcpinsegs);
    return text;
}

const SocketOps kOps = {stack_recv, stack_send, oryn_close, stack_accept, stack_statistics};

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--page") == 0) {
        std::fwrite(httpd_page().data(), 1, httpd_page().size(), stdout);
        return 0;
    }
    const bool layered = argc > 1 && std::strcmp(argv[1], "--altcp") == 0;
    if (layered) {
        argc--;
        argv++;
    }
    const int port = argc > 1 ? std::atoi(argv[1]) : 80;
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "usage: oryn-httpd [--page | [--altcp] [PORT [ECHO-PORT]]]\n");
        return 2;
    }
    if (!app_stack_start("oryn-httpd")) return 2;

    int s = -1;
    std::thread server;
    if (layered) {
        if (!httpd_altcp_start(static_cast<uint16_t>(port), kOps)) return 1;
        std::printf("oryn-httpd: serving HTTP on port %d over layered TCP\n", port);
    } else {
        s = app_listen_tcp("oryn-httpd", port);
        if (s < 0) return 1;
        // Accept comes back this often, so that the server sees the stop.
        oryn_timeval tv{0, 200000};
        oryn_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        server = std::thread(httpd_serve, kOps, s);
        std::printf("oryn-httpd: serving HTTP on port %d\n", port);
    }
    if (argc > 2) {
        const int echo_port = std::atoi(argv[2]);
        const int e = app_listen_tcp("oryn-httpd", echo_port);
        if (e < 0) return 1;
        std::thread(echo_serve, kOps, e).detach();
        std::printf("oryn-httpd: echo on port %d\n", echo_port);
    }
    std::printf("oryn-httpd: ready (Ctrl-C or end of input stops)\n");
    app_wait_for_stop();
    std::printf("oryn-httpd: stopping\n");
    httpd_request_stop();
    if (layered) {
        httpd_altcp_stop();
    } else {
        server.join();
        oryn_close(s);
    }
    if (!httpd_wait_connections(5000)) {
        // A connection thread still inside the stack: stopping it under
        // its feet would not be safe; leave without unwinding it.
        std::printf("oryn-httpd: connections still open at the stop\n");
        std::fflush(stdout);
        std::_Exit(1);
    }
    app_stack_stop("oryn-httpd");
    std::fflush(stdout);
    // The reader of standard input may still be blocked in its read.
    std::_Exit(0);
}
