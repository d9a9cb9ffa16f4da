// kernel-httpd: the same HTTP server on the Linux kernel's sockets, the
// reference of the request-rate benchmark (bench/httpd_rate.sh). Linux only.
// Arguments: address, port, and optionally an echo port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "httpd.hpp"

namespace {

long kernel_recv(int fd, void *buf, size_t len) {
    return static_cast<long>(::recv(fd, buf, len, 0));
}
long kernel_send(int fd, const void *buf, size_t len) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, on which send_all()
    // gives up.
    return static_cast<long>(::send(fd, buf, len, MSG_NOSIGNAL));
}
int kernel_accept(int fd) {
    return ::accept(fd, nullptr, nullptr);
}
std::string kernel_statistics() {
    return "kernel sockets: no statistics\n";
}

// Filled by position in the order of SocketOps. close and accept have the same type, so the
// compiler would not notice if they were swapped.
const SocketOps kOps = {kernel_recv, kernel_send, ::close, kernel_accept, kernel_statistics};

int listen_on(const char *address, const char *port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    // The chain stops at the first step that fails. inet_pton returns 1 only for a valid dotted
    // address, so host names are refused.
    if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
        std::perror("kernel-httpd");
        return -1;
    }
    return s;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kernel-httpd ADDRESS PORT\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const int s = listen_on(argv[1], argv[2]);
    if (s < 0) return 1;
    if (argc > 3) {
        const int e = listen_on(argv[1], argv[3]);
        if (e < 0) return 1;
        // The thread keeps its own copy of kOps and runs until the process ends.
        std::thread(echo_serve, kOps, e).detach();
    }
    std::printf("kernel-httpd: ready\n");
    // Flushed because httpd_serve() blocks from here on, and a script reading through a pipe would
    // not see the ready line.
    std::fflush(stdout);
    httpd_serve(kOps, s);
    // Nothing in this program requests a stop, so httpd_serve() returns only after accept has
    // failed 100 times in a row.
    return 1;
}
