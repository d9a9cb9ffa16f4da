// A small HTTP/1.0 server over any BSD-style socket calls: the same code
// serves on Oryn's sockets (oryn-httpd) and on the kernel's (kernel-httpd),
// so that the two can be measured side by side. One thread per connection:
// a client that sends its request slowly holds up only its own thread.
#pragma once

#include <cstddef>
#include <string>

struct SocketOps {
    long (*recv)(int fd, void *buf, size_t len);
    long (*send)(int fd, const void *buf, size_t len);
    int (*close)(int fd);
    int (*accept)(int listen_fd);
    // The text of the live statistics page.
    std::string (*statistics)();
};

// The fixed page served at "/".
const std::string &httpd_page();

// The whole response to a request head (status line, headers, body).
std::string httpd_response(const std::string &request, const SocketOps &ops);

// Accepts connections on `listen_fd` until accept fails `max_failures` times
// in a row, serving each on a thread of its own.
void httpd_serve(const SocketOps &ops, int listen_fd);

// The same for a TCP echo service: what a client sends comes back, until it
// closes (the request/response benchmark, bench/socket_rtt.sh).
void echo_serve(const SocketOps &ops, int listen_fd);

// Has httpd_serve return the next time accept comes back (a receive
// time-out on the listener makes it come back regularly).
void httpd_request_stop();

// Waits until every connection thread has ended, at most `wait_ms`; false
// when some still run.
bool httpd_wait_connections(int wait_ms);
