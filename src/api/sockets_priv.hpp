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
};

namespace oryn::sockets_detail {
// The ORYN_NUM_SOCKETS entries, descriptor ORYN_SOCKET_OFFSET first.
oryn_sock *socket_table();
} // namespace oryn::sockets_detail
