/** @file
 * Packet-capture Ethernet driver: one stack interface on one host Ethernet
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

#define PCAPIF_ADAPTER_NAME_LEN 128 /**< longest adapter name kept, with the terminator */
#define PCAPIF_ADAPTER_DESC_LEN 128 /**< longest description kept, with the terminator */

#define PCAPIF_LINK_UNKNOWN 0 /**< link state: cannot be read (treated as up) */
#define PCAPIF_LINK_UP 1      /**< link state: carrier */
#define PCAPIF_LINK_DOWN 2    /**< link state: no carrier */

/** Interval of the link-state poll, in milliseconds. */
#define PCAPIF_LINKCHECK_INTERVAL_MS 500

#define PCAPIF_MIN_FRAME 60   /**< shorter frames are padded with zeros to this */
#define PCAPIF_MAX_FRAME 1518 /**< a frame of this many bytes or more is refused */

/** The interface init function: opens the adapter that oryn_cfg.adapter_guid
 * names, starts the receive thread "pcapif_rxthread" and the link poll.
 * Returns ERR_OK; ERR_NETIF when the adapter cannot be found or opened (a
 * message on standard output names it and lists the adapters there are),
 * ERR_NOMEM when the driver state cannot be had; netif_add then returns
 * NULL and nothing is left open. A netif without an input function or with
 * an invalid adapter index in `state` is a misuse and stops the process.
 * @param netif the interface being added.
 * @return ERR_OK, ERR_NETIF or ERR_NOMEM as above.
 * Core lock held (netif_add calls it). */
ORYN_API err_t pcapif_init(struct netif *netif);

/** Stops the receive thread and the link poll and releases the adapter.
 * After it returns, no frame and no poll reaches the interface's driver
 * state, and the interface's `state` is NULL.
 * @param netif an interface of this driver; NULL, or one without driver
 *        state, does nothing.
 * Core lock held: it lets go of the lock while it waits for the receive
 * thread. */
ORYN_API void pcapif_shutdown(struct netif *netif);

/** The link output: sends one Ethernet frame, padded to 60 bytes.
 * @param netif the interface; @param p the frame (left to the caller).
 * @return ERR_OK, or ERR_BUFFER for a frame of 1518 bytes or more, a failed
 *         send or a closed adapter.
 * Core lock held. */
ORYN_API err_t pcapif_send_frame(struct netif *netif, struct pbuf *p);

/** The link poll: raises or lowers the link when the host's carrier state
 * changes, and enters itself again 500 ms ahead.
 * @param netif the interface (a struct netif *); one shut down ends the poll.
 * Core thread (a timeout), core lock held. */
ORYN_API void pcapif_check_linkstate(void *netif);

/** The receive thread's body: takes frames until pcapif_shutdown.
 * @param netif the interface (a struct netif *) whose driver state is set.
 * Its own thread; takes the core lock to deliver frames. */
ORYN_API void pcapif_input_thread(void *netif);

ORYN_EXTERN_C_END

#endif
