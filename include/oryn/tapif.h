/** @file
 * TAP link driver (Linux): one stack interface on a TAP device of the
 * host, beside the packet-capture driver. Frames the host sends into the
 * TAP device reach the stack; frames the stack sends come out of it on the
 * host's side, as from a machine on the other end of a cable. Add it with
 *     netif_add(&netif, &ip, &mask, &gw, NULL, tapif_init, tcpip_input);
 * after oryn_cfg_init has read the device name (tap.name) and, optionally,
 * the hardware address (ether.mac_address); oryn_stack_start does this
 * when link.driver = tap. On Windows tapif_init fails with ERR_NETIF. */
#ifndef ORYN_TAPIF_H
#define ORYN_TAPIF_H

#include "oryn/arch.h"
#include "oryn/err.h"

ORYN_EXTERN_C_BEGIN

struct netif;
struct pbuf;

/** The device name used when tap.name is not set. */
#define TAPIF_DEFAULT_NAME "oryn0"

/** The interface init function: attaches to the TAP device oryn_cfg.tap_name
 * (creating it when the process may, else taking an existing one its user
 * owns), brings its host side up where allowed, and starts the receive
 * thread "tapif_rxthread" and the link poll. Returns ERR_OK, ERR_NETIF when
 * the device cannot be had (a message says why and what to do), or
 * ERR_NOMEM; netif_add then returns NULL and nothing is left open.
 * @param netif the interface being added; its input function is required
 *        (a missing one stops the process).
 * @return ERR_OK, ERR_NETIF or ERR_NOMEM as above.
 * Core lock held (netif_add calls it). */
ORYN_API err_t tapif_init(struct netif *netif);

/** Stops the receive thread and the link poll and releases the device (a
 * device this driver created goes away with it).
 * @param netif an interface of this driver; NULL, or one without driver
 *        state, does nothing.
 * Core lock held: it lets go of the lock while it waits for the receive
 * thread. */
ORYN_API void tapif_shutdown(struct netif *netif);

/** The link output: writes one Ethernet frame to the device, padded to 60
 * bytes.
 * @param netif the interface; @param p the frame (left to the caller).
 * @return ERR_OK, or ERR_BUFFER for a frame of 1518 bytes or more, a failed
 *         write or a closed device.
 * Core lock held. */
ORYN_API err_t tapif_send_frame(struct netif *netif, struct pbuf *p);

ORYN_EXTERN_C_END

#endif
