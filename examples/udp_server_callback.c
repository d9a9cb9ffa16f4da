/* The same UDP request/response server on the callback API: the receive
 * callback runs on the core thread with the core lock held and answers at
 * once; the main thread waits for "quit".
 *     udp_server_callback ADAPTER ADDRESS PORT */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_common.h"
#include "oryn/pbuf.h"
#include "oryn/sys.h"
#include "oryn/tcpip.h"
#include "oryn/udp.h"

static sys_sem_t quit_seen;

/* Core thread, core lock held: the datagram `p` is ours to free. */
static void on_request(void *arg, struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *addr,
                       uint16_t port) {
    (void)arg;
    char text[1472];
    uint16_t len = pbuf_copy_partial(p, text, sizeof text, 0);
    pbuf_free(p);
    int quit = len == 4 && memcmp(text, "quit", 4) == 0;
    if (quit) {
        memcpy(text, "bye", 3);
        len = 3;
    } else {
        for (uint16_t i = 0; i < len; i++)
            text[i] = (char)toupper((unsigned char)text[i]);
    }
    struct pbuf *reply = pbuf_alloc(PBUF_LAYER_TRANSPORT, len, PBUF_HEAP);
    if (reply != NULL) {
        pbuf_take(reply, text, len);
        udp_sendto(pcb, reply, addr, port);
        pbuf_free(reply);
    }
    if (quit) sys_sem_signal(&quit_seen);
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s ADAPTER ADDRESS PORT\n", argv[0]);
        return 2;
    }
    const uint16_t port = (uint16_t)atoi(argv[3]);
    if (example_start(argv[1], argv[2]) != 0) return 1;
    if (sys_sem_new(&quit_seen, 0) != ERR_OK) return 1;

    LOCK_TCPIP_CORE();
    struct udp_pcb *pcb = udp_new();
    err_t err = pcb != NULL ? udp_bind(pcb, IP_ADDR_ANY, port) : ERR_NOMEM;
    if (err == ERR_OK) udp_recv(pcb, on_request, NULL);
    UNLOCK_TCPIP_CORE();
    if (err != ERR_OK) {
        fprintf(stderr, "cannot bind UDP port %u: %s\n", port, oryn_strerr(err));
        return 1;
    }
    printf("udp_server_callback: serving on port %u\n", port);
    fflush(stdout);

    sys_sem_wait(&quit_seen);
    LOCK_TCPIP_CORE();
    udp_remove(pcb);
    UNLOCK_TCPIP_CORE();
    sys_sem_free(&quit_seen);
    example_stop("udp_server_callback");
    return 0;
}
