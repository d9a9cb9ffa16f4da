/** @file
 * Starting and stopping the whole stack from code: the core thread and one
 * Ethernet interface (packet capture on a host adapter, or a TAP device on
 * Linux) with its addresses, in one call, and everything taken down again
 * in another. For example:
 *
 *     struct oryn_stack_settings s;
 *     struct netif *nif;
 *     oryn_stack_settings_init(&s);          (or oryn_stack_settings_from_cfg)
 *     s.adapter = "eth0";
 *     ip4addr_aton("198.18.0.2", &s.address);
 *     ip4addr_aton("255.255.255.0", &s.netmask);
 *     if (oryn_stack_start(&s, &nif) != ERR_OK) return 1;
 *     ... sockets, connections, callbacks ...
 *     oryn_stack_stop();
 *
 * The configuration file keeps working: oryn_cfg_init reads it (debug
 * switches, colours, adapter, addresses), and oryn_stack_settings_from_cfg
 * takes its interface settings. Starting with tcpip_init and netif_add by
 * hand works as before; oryn_stack_stop takes such a stack down too.
 *
 * Threads: call these from an application thread that does not hold the
 * core lock. */
#ifndef ORYN_STACK_H
#define ORYN_STACK_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip4_addr.h"
#include "oryn/oryn_cfg.h"

ORYN_EXTERN_C_BEGIN

struct netif;

/** What oryn_stack_start brings up. */
struct oryn_stack_settings {
    /** ORYN_LINK_PCAP (packet capture on `adapter`) or ORYN_LINK_TAP (the
     * TAP device `tap_name`, Linux only). */
    int link;
    /** Packet capture: the host adapter, a part of its capture device name
     * (an interface name such as "eth0" on Linux, the GUID on Windows). */
    const char *adapter;
    /** TAP: the device to create or attach to; NULL or "" for "oryn0". */
    const char *tap_name;
    /** The interface's hardware address; all zero for the driver's default. */
    uint8_t mac[6];
    ip4_addr_t address; /**< IPv4 address; zero for none */
    ip4_addr_t netmask; /**< IPv4 netmask; zero for none */
    ip4_addr_t gateway; /**< IPv4 gateway; zero for none */
};

/** Fills `settings` with packet capture, no adapter, no address and the
 * drivers' default hardware address.
 * @param settings the record to fill; NULL does nothing.
 * Any thread, no lock. */
ORYN_API void oryn_stack_settings_init(struct oryn_stack_settings *settings);

/** Fills `settings` from what oryn_cfg_init read: link.driver, the adapter
 * (pcap.adapter_guid), tap.name, ether.mac_address, ip4.address,
 * ip4.netmask and ip4.gateway (no address when ip4.address is dhcp).
 * @param settings the record to fill; its texts point into oryn_cfg. NULL
 *        does nothing.
 * Any thread, no lock; after oryn_cfg_init. */
ORYN_API void oryn_stack_settings_from_cfg(struct oryn_stack_settings *settings);

/** Starts the stack: prepares the console output when oryn_cfg_init has
 * not run, starts the core thread (tcpip_init) and adds one interface with
 * the settings' driver and addresses as the default interface, up. The
 * adapter, TAP name and hardware address are copied into oryn_cfg, where
 * the drivers read them.
 * @param settings what to bring up (copied; may point into oryn_cfg).
 * @param netif receives the interface, which stays the stack's until
 *        oryn_stack_stop; may be NULL.
 * @return ERR_OK; ERR_ARG for NULL settings, an unknown link, packet
 *         capture without an adapter or a name too long for its field;
 *         ERR_USE when the stack is already started; ERR_NETIF when the
 *         adapter or device cannot be found or opened (a message on
 *         standard output names it and, for packet capture, lists the
 *         adapters there are); ERR_NOMEM. On an error nothing is left
 *         running.
 * An application thread without the core lock. */
ORYN_API err_t oryn_stack_start(const struct oryn_stack_settings *settings, struct netif **netif);

/** Stops the stack, however it was started: every interface is shut down
 * (its capture or TAP driver's thread ended, its adapter released), set
 * down and removed; TCP connections still open or waiting out TIME_WAIT
 * are aborted (their owners see ERR_ABRT); the core thread ends after the
 * callbacks posted before; every timeout goes; the buffers kept for reuse
 * go back to the heap; the capture file (pcap.dump_file) is closed. What
 * the application still holds (sockets, connections, control blocks,
 * pbufs) stays its own and shows in the statistics. Call it from an
 * application thread without the core lock, after the application's own
 * threads have stopped using the stack; socket calls made after it fail.
 * Nothing happens when the stack is not started. The stack may be started
 * again afterwards. */
ORYN_API void oryn_stack_stop(void);

ORYN_EXTERN_C_END

#endif
