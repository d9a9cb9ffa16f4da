// oryn-echo-poll: a TCP echo server on Oryn's socket API, one thread and
// oryn_poll over the listener and every client (up to 90 at once), all
// non-blocking. What a client sends comes back; bytes the send buffer does
// not take yet wait in the client's backlog, and the client is not read
// again until they are gone (flow control reaches the sender). Port 7 (or the
// first argument), on the host interface that oryn.cfg names.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app_stack.hpp"
#include "oryn/sockets.h"

namespace {

constexpr size_t kMaxClients = 90;

struct Client {
    int fd;
    std::string backlog; // received, not yet sent back
};

void drop(std::vector<Client> &clients, size_t i) {
    oryn_close(clients[i].fd);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
}

// Sends what waits; false when the connection failed.
bool flush(Client &c) {
    while (!c.backlog.empty()) {
        const ptrdiff_t n = oryn_send(c.fd, c.backlog.data(), c.backlog.size(), 0);
        if (n < 0) return errno == EWOULDBLOCK || errno == EAGAIN;
        c.backlog.erase(0, static_cast<size_t>(n));
    }
    return true;
}

// Set at the stop: the service closes its sockets and returns.
std::atomic<bool> g_stop{false};
// How long a wait for socket events may last before the stop is looked at.
constexpr int kStopCheckMs = 200;

void serve(int listener) {
    std::vector<Client> clients;
    std::vector<oryn_pollfd> fds;
    char buf[4096];
    while (!g_stop) {
        fds.clear();
        fds.push_back(
            {listener, static_cast<int16_t>(clients.size() < kMaxClients ? POLLIN : 0), 0});
        for (const Client &c : clients)
            fds.push_back({c.fd, static_cast<int16_t>(c.backlog.empty() ? POLLIN : POLLOUT), 0});
        if (oryn_poll(fds.data(), static_cast<unsigned>(fds.size()), kStopCheckMs) < 0) {
            std::fprintf(stderr, "oryn-echo-poll: poll: %s\n", std::strerror(errno));
            return;
        }
        // Clients first (indices match fds[1..]), from the end so drops keep
        // the earlier indices valid.
        for (size_t i = clients.size(); i-- > 0;) {
            const int16_t rev = fds[i + 1].revents;
            Client &c = clients[i];
            if ((rev & POLLOUT) != 0 && !flush(c)) {
                drop(clients, i);
                continue;
            }
            if ((rev & POLLIN) != 0) {
                const ptrdiff_t n = oryn_recv(c.fd, buf, sizeof buf, 0);
                if (n == 0 || (n < 0 && errno != EWOULDBLOCK && errno != EAGAIN)) {
                    drop(clients, i);
                    continue;
                }
                if (n > 0) {
                    c.backlog.append(buf, static_cast<size_t>(n));
                    if (!flush(c)) {
                        drop(clients, i);
                        continue;
                    }
                }
            } else if ((rev & POLLERR) != 0) {
                drop(clients, i);
            }
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const int fd = oryn_accept(listener, nullptr, nullptr);
            if (fd >= 0) {
                int on = 1;
                oryn_ioctl(fd, FIONBIO, &on);
                clients.push_back({fd, {}});
            }
        }
    }
    for (const Client &c : clients)
        oryn_close(c.fd);
    oryn_close(listener);
}

} // namespace

int main(int argc, char **argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 7;
    if (!app_stack_start("oryn-echo-poll")) return 2;
    const int s = app_listen_tcp("oryn-echo-poll", port);
    int on = 1;
    if (s < 0 || oryn_ioctl(s, FIONBIO, &on) != 0) return 1;
    std::thread service(serve, s);
    std::printf("oryn-echo-poll: TCP echo on port %d\n", port);
    std::printf("oryn-echo-poll: ready (Ctrl-C or end of input stops)\n");
    app_wait_for_stop();
    std::printf("oryn-echo-poll: stopping\n");
    g_stop = true;
    service.join();
    app_stack_stop("oryn-echo-poll");
    std::fflush(stdout);
    // The reader of standard input may still be blocked in its read.
    std::_Exit(0);
}
