// kernel-httpd: the same HTTP server on the Linux kernel's sockets, the
// reference of the request-rate benchmark (bench/httpd_rate.sh). Linux only.
// Arguments: address, port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "httpd.hpp"

namespace {

// These wrappers give the kernel calls the signatures that SocketOps expects, with the flags fixed
// here.
long kernel_recv(int fd, void *buf, size_t len) {
    return static_cast<long>(::recv(fd, buf, len, 0));
}
long kernel_send(int fd, const void *buf, size_t len) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error, which ends send_all(), instead
    // of raising SIGPIPE.
    return static_cast<long>(::send(fd, buf, len, MSG_NOSIGNAL));
}
int kernel_accept(int fd) {
    return ::accept(fd, nullptr, nullptr);
}
std::string kernel_statistics() {
    return "kernel sockets: no statistics\n";
}

// Initialised by position, so the order must follow the SocketOps fields. Static lifetime matters
// because detached connection threads keep a pointer to it.
const SocketOps kOps = {kernel_recv, kernel_send, ::close, kernel_accept, kernel_statistics};

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kernel-httpd ADDRESS PORT\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
        std::perror("kernel-httpd");
        return 1;
    }
    std::printf("kernel-httpd: ready\n");
    // Stdout is fully buffered when it is not a terminal, so a waiting script would otherwise not
    // see the ready line.
    std::fflush(stdout);
    httpd_serve(kOps, s);
    // Reached only once httpd_serve() has given up on accept, hence the failure status.
    return 1;
}
