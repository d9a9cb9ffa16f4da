// The socket table's entry, for the self-check suites that look into it.
// Read oryn/sockets.h first.
#pragma once

#include "oryn/api.h"
#include "oryn/netbuf.h"
#include "oryn/pbuf.h"
#include "oryn/sockets.h"

// One socket. `lastdata` holds what was received but not fully read.
struct oryn_sock {
    struct netconn *conn; // NULL: the entry is free
    union {
        struct pbuf *pbuf;     // TCP
        struct netbuf *netbuf; // UDP, raw
        void *any;
    } lastdata;
    int16_t rx_events;       // receive events not yet consumed
    uint16_t tx_ready;       // 1: writable
    uint16_t err_flag;       // 1 after an error event
    uint8_t select_waiting;  // select and poll calls waiting on this socket
    uint16_t fd_used;        // calls inside that use the entry (SocketUse)
    uint8_t fd_free_pending; // closed while in use: the last call out frees it
    uint8_t state;           // SOCK_* bits below, changed inside the protection
    int16_t linger_s;        // SO_LINGER seconds; -1 when off
};

// oryn_sock::state: what the socket layer keeps to answer as programs
// expect after the connection API's one-time reports are spent.
#define SOCK_RX_DONE 0x01U    // TCP: end of stream or error delivered; recv returns 0
#define SOCK_RX_HUP 0x02U     // TCP: nothing more will arrive (FIN, shutdown, failure)
#define SOCK_TX_SHUT 0x04U    // TCP: nothing more can be sent
#define SOCK_FAIL_TOLD 0x08U  // TCP: the reset or abort was reported once
#define SOCK_CONNECTING 0x10U // TCP: a connect was started and has not succeeded yet
#define SOCK_REFUSED 0x20U    // TCP: the connection failed while it was being made
#define SOCK_WAS_UP 0x40U     // TCP: connected or accepted once
#define SOCK_CLOSING 0x80U    // a close of the descriptor is under way

namespace oryn::sockets_detail {
// The ORYN_NUM_SOCKETS entries, descriptor ORYN_SOCKET_OFFSET first.
oryn_sock *socket_table();
} // namespace oryn::sockets_detail
