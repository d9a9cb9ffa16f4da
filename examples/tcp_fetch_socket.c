/* A TCP client on the socket API: fetches one page over HTTP/1.0 and
 * prints its body on standard output.
 *     tcp_fetch_socket ADAPTER ADDRESS SERVER PORT PATH
 * e.g. tcp_fetch_socket eth0 198.18.0.2 198.18.0.1 80 /index.html */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_common.h"
#include "oryn/sockets.h"

static int fetch(const char *server, int port, const char *path) {
    struct oryn_sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_len = sizeof to;
    to.sin_family = AF_INET;
    to.sin_port = oryn_htons((uint16_t)port);
    if (oryn_inet_pton(AF_INET, server, &to.sin_addr) != 1) {
        fprintf(stderr, "not an IPv4 address: %s\n", server);
        return 1;
    }
    int s = oryn_socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        fprintf(stderr, "socket: %s\n", strerror(errno));
        return 1;
    }
    if (oryn_connect(s, (struct oryn_sockaddr *)&to, sizeof to) != 0) {
        fprintf(stderr, "connect to %s:%d: %s\n", server, port, strerror(errno));
        oryn_close(s);
        return 1;
    }
    char request[512];
    int n = snprintf(request, sizeof request, "GET %s HTTP/1.0\r\nHost: %s\r\n\r\n", path, server);
    if (n < 0 || (size_t)n >= sizeof request || oryn_send(s, request, (size_t)n, 0) != n) {
        fprintf(stderr, "send: %s\n", strerror(errno));
        oryn_close(s);
        return 1;
    }
    /* The reply: the header up to the empty line goes to standard error,
     * the body to standard output. */
    char buf[4096];
    int in_body = 0, rc = 0;
    unsigned newlines = 0;
    for (;;) {
        ptrdiff_t got = oryn_recv(s, buf, sizeof buf, 0);
        if (got == 0) break;
        if (got < 0) {
            fprintf(stderr, "recv: %s\n", strerror(errno));
            rc = 1;
            break;
        }
        for (ptrdiff_t i = 0; i < got; i++) {
            if (in_body) {
                putchar(buf[i]);
                continue;
            }
            fputc(buf[i], stderr);
            if (buf[i] == '\n') {
                if (++newlines == 2) in_body = 1;
            } else if (buf[i] != '\r') {
                newlines = 0;
            }
        }
    }
    oryn_close(s);
    fflush(stdout);
    return rc;
}

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s ADAPTER ADDRESS SERVER PORT PATH\n", argv[0]);
        return 2;
    }
    if (example_start(argv[1], argv[2]) != 0) return 1;
    int rc = fetch(argv[3], atoi(argv[4]), argv[5]);
    example_stop("tcp_fetch_socket");
    return rc;
}
