/* A UDP request/response server on the connection API: every datagram to
 * PORT is answered with its bytes in upper case; the request "quit" is
 * answered with "bye" and ends the server.
 *     udp_server_netconn ADAPTER ADDRESS PORT */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_common.h"
#include "oryn/api.h"
#include "oryn/netbuf.h"

/* Runs the whole server on the calling thread: main starts the stack, serve blocks in
   netconn_recv, answers one datagram at a time, and main then stops the stack. The loop tests quit
   only after the reply step, so "bye" goes out before the connection is deleted. */
static int serve(uint16_t port) {
    struct netconn *conn = netconn_new(NETCONN_KIND_UDP);
    if (conn == NULL || netconn_bind(conn, IP_ADDR_ANY, port) != ERR_OK) {
        fprintf(stderr, "cannot bind UDP port %u\n", port);
        if (conn != NULL) netconn_delete(conn);
        return 1;
    }
    printf("udp_server_netconn: serving on port %u\n", port);
    fflush(stdout);
    int quit = 0;
    while (!quit) {
        struct netbuf *request = NULL;
        err_t err = netconn_recv(conn, &request);
        if (err != ERR_OK) {
            fprintf(stderr, "recv: %s\n", oryn_strerr(err));
            break;
        }
        char text[1472];
        uint16_t len = netbuf_copy(request, text, sizeof text);
        /* The length test comes first, so memcmp reads only received bytes; "quit\n" has five and
           comes back as "QUIT\n". */
        quit = len == 4 && memcmp(text, "quit", 4) == 0;
        if (quit) {
            memcpy(text, "bye", 3);
            len = 3;
        } else {
            /* toupper is undefined for negative values other than EOF, hence the cast for bytes
               from 0x80 up. */
            for (uint16_t i = 0; i < len; i++)
                text[i] = (char)toupper((unsigned char)text[i]);
        }
        struct netbuf *reply = netbuf_new();
        if (reply != NULL && netbuf_ref(reply, text, len) == ERR_OK)
            netconn_sendto(conn, reply, netbuf_fromaddr(request), netbuf_fromport(request));
        netbuf_delete(reply);
        /* Deleted last, because the reply's destination address and port are read from the
           request. */
        netbuf_delete(request);
    }
    netconn_delete(conn);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s ADAPTER ADDRESS PORT\n", argv[0]);
        return 2;
    }
    if (example_start(argv[1], argv[2]) != 0) return 1;
    int rc = serve((uint16_t)atoi(argv[3]));
    /* Reached after a failed bind too; serve has deleted its connection by then. */
    example_stop("udp_server_netconn");
    return rc;
}
