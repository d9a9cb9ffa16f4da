// Request parsing and the connection threads of the example HTTP server.
#include "httpd.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Shared by serve_one(), which stops reading at this size, and httpd_response(), which answers
// such a request with 431.
constexpr size_t kMaxRequest = 4096;

// httpd_stop's request, seen by the accept loop, and the connection
// threads still running, which it waits for.
std::atomic<bool> g_stopping{false};
std::atomic<int> g_connections{0};

std::string build_page() {
    std::string body = "<!DOCTYPE html>\n<html><head><title>Oryn</title></head><body>\n"
                       "<h1>Served by a small TCP/IP stack</h1>\n<pre>\n";
    // A page of a few segments, the same bytes every time.
    for (int line = 0; line < 96; line++) {
        char text[96];
        std::snprintf(text, sizeof text, "line %02d: %.*s\n", line, 40 + line % 17,
                      "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
        body += text;
    }
    body += "</pre>\n</body></html>\n";
    return body;
}

// Content-Length is taken from the body itself, so the two cannot disagree.
std::string reply(const char *status, const char *type, const std::string &body) {
    std::string r = "HTTP/1.0 ";
    r += status;
    r += "\r\nServer: oryn-httpd\r\nContent-Type: ";
    r += type;
    r += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return r + body;
}

// Repeats the send from where the last one stopped, as one call may take only part of the data.
// False means that a send failed or took nothing.
bool send_all(const SocketOps &ops, int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        const long n = ops.send(fd, data.data() + off, data.size() - off);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

void serve_one(const SocketOps *ops, int fd) {
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos &&
           request.find("\n\n") == std::string::npos) {
        // Checked before each receive of up to 1024 bytes, so the request can grow to at most 5119
        // bytes.
        if (request.size() >= kMaxRequest) break;
        const long n = ops->recv(fd, buf, sizeof buf);
        // A peer that closes or fails before the blank line gets no response.
        if (n <= 0) {
            ops->close(fd);
            return;
        }
        request.append(buf, static_cast<size_t>(n));
    }
    send_all(*ops, fd, httpd_response(request, *ops));
    ops->close(fd);
}

void serve_connection(const SocketOps *ops, int fd) {
    serve_one(ops, fd);
    g_connections.fetch_sub(1);
}

void echo_connection(const SocketOps *ops, int fd) {
    char buf[2048];
    for (;;) {
        const long n = ops->recv(fd, buf, sizeof buf);
        // The n <= 0 test must come first: a negative n cast to size_t would ask for a huge
        // string.
        if (n <= 0 || !send_all(*ops, fd, std::string(buf, static_cast<size_t>(n)))) break;
    }
    ops->close(fd);
    g_connections.fetch_sub(1);
}

void accept_loop(const SocketOps &ops, int listen_fd, void (*serve)(const SocketOps *, int)) {
    int failures = 0;
    while (failures < 100) {
        const int fd = ops.accept(listen_fd);
        // Tested after accept and before anything else, so a connection that arrives during the
        // stop is closed and gets no thread.
        if (g_stopping) {
            if (fd >= 0) ops.close(fd);
            return;
        }
        if (fd < 0) {
            // A receive time-out on the listener only lets the stop be seen.
            if (errno != EWOULDBLOCK && errno != EAGAIN) failures++;
            continue;
        }
        // Only failures in a row count; one accepted connection starts the count again.
        failures = 0;
        // Counted before the thread exists, so httpd_wait_connections() cannot see zero while a
        // connection is still starting. The thread's own function takes the count down again after
        // closing the socket.
        g_connections.fetch_add(1);
        std::thread(serve, &ops, fd).detach();
    }
    std::fprintf(stderr, "httpd: accept keeps failing, giving up\n");
}

} // namespace

// Built on the first call. Initialisation of a local static is thread-safe, so connection threads
// may race to get here.
const std::string &httpd_page() {
    static const std::string page = build_page();
    return page;
}

std::string httpd_response(const std::string &request, const SocketOps &ops) {
    if (request.size() >= kMaxRequest) {
        return reply("431 Request Header Fields Too Large", "text/plain", "request too large\n");
    }
    const size_t eol = request.find_first_of("\r\n");
    const std::string line = request.substr(0, eol);
    // "GET /path HTTP/1.x"
    const size_t sp1 = line.find(' ');
    // A missing first space is passed on as npos, so one test below covers both spaces. For "GET /
    // HTTP/1.0" sp1 is 3, sp2 is 5 and the path is the one character between them.
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || line.compare(sp2 + 1, 5, "HTTP/") != 0) {
        return reply("400 Bad Request", "text/plain", "bad request\n");
    }
    const std::string method = line.substr(0, sp1);
    const std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method != "GET" && method != "HEAD") {
        return reply("501 Not Implemented", "text/plain", "only GET and HEAD\n");
    }
    std::string r;
    if (path == "/" || path == "/index.html") {
        r = reply("200 OK", "text/html", httpd_page());
    } else if (path == "/stats") {
        r = reply("200 OK", "text/plain", ops.statistics());
    } else {
        r = reply("404 Not Found", "text/plain", "not found\n");
    }
    // HEAD gets the headers of the matching GET, including its Content-Length, with everything
    // after the blank line cut off.
    if (method == "HEAD") r.erase(r.find("\r\n\r\n") + 4);
    return r;
}

void httpd_serve(const SocketOps &ops, int listen_fd) {
    accept_loop(ops, listen_fd, serve_connection);
}

void echo_serve(const SocketOps &ops, int listen_fd) {
    accept_loop(ops, listen_fd, echo_connection);
}

void httpd_request_stop() {
    g_stopping = true;
}

// Polls every 10 ms and covers HTTP and echo connections alike, since both share the counter. A
// wait_ms of 0 checks once.
bool httpd_wait_connections(int wait_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (g_connections.load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
