/* Packet-capture Ethernet driver: one stack interface on one host Ethernet
 * adapter (here a host interface name, e.g. "eth0" or a veth end), through
 * libpcap. Add it with
 *     netif_add(&netif, &ip, &mask, &gw, NULL, pcapif_init, tcpip_input);
 * after oryn_cfg_init has read the adapter name (pcap.adapter_guid) and,
 * optionally, the hardware address (ether.mac_address). */
#ifndef ORYN_PCAPIF_H
#define ORYN_PCAPIF_H

#include "oryn/arch.h"
#include "oryn/err.h"

ORYN_EXTERN_C_BEGIN

struct netif;
struct pbuf;

/* Longest adapter name and description kept, with the terminator. */
#define PCAPIF_ADAPTER_NAME_LEN 128
#define PCAPIF_ADAPTER_DESC_LEN 128

/* Link states seen by the poll. */
#define PCAPIF_LINK_UNKNOWN 0
#define PCAPIF_LINK_UP 1
#define PCAPIF_LINK_DOWN 2

/* Interval of the link-state poll, in milliseconds. */
#define PCAPIF_LINKCHECK_INTERVAL_MS 500

/* Ethernet frame limits of the link output: frames are padded to the
 * minimum, and a frame of PCAPIF_MAX_FRAME bytes or more is refused. */
#define PCAPIF_MIN_FRAME 60
#define PCAPIF_MAX_FRAME 1518

/* The interface init function: opens the adapter that oryn_cfg.adapter_guid
 * names, starts the receive thread "pcapif_rxthread" and the link poll.
 * Returns ERR_OK; ERR_NETIF when the adapter cannot be found or opened (a
 * message on standard output names it and lists the adapters there are),
 * ERR_NOMEM when the driver state cannot be had; netif_add then returns
 * NULL and nothing is left open. A netif without an input function or with
 * an invalid adapter index in `state` is a misuse and stops the process.
 * Runs under the core lock (netif_add). */
ORYN_API err_t pcapif_init(struct netif *netif);

/* Stops the receive thread and the link poll and releases the adapter; does
 * nothing when the interface has no driver state. Call it under the core
 * lock: it lets go of the lock while it waits for the receive thread. After
 * it returns, no frame and no poll reaches the interface's driver state,
 * and the interface's `state` is NULL. */
ORYN_API void pcapif_shutdown(struct netif *netif);

/* The link output: sends one Ethernet frame. ERR_OK, or ERR_BUFFER for a
 * frame of 1518 bytes or more, a failed send or a closed adapter. */
ORYN_API err_t pcapif_send_frame(struct netif *netif, struct pbuf *p);

/* The link poll (core thread, every 500 ms): raises or lowers the link when
 * the host's carrier state changes. */
ORYN_API void pcapif_check_linkstate(void *netif);

/* The receive thread's body. */
ORYN_API void pcapif_input_thread(void *netif);

ORYN_EXTERN_C_END

#endif
