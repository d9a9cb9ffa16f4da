/** @file
 * The DHCP client (RFC 2131 exchange, RFC 2132 options), one per
 * interface in its NETIF_CLIENT_DHCP slot: obtains an address, mask,
 * router and up to two DNS servers, renews and rebinds the lease, reacts to
 * NAKs and link changes, releases or informs. All clients share one UDP
 * control block on port 68. Everything runs under the core lock. */
#ifndef ORYN_DHCP_H
#define ORYN_DHCP_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip_addr.h"
#if ORYN_ACD
#include "oryn/acd.h"
#endif

ORYN_EXTERN_C_BEGIN

struct netif;

/** Period of dhcp_coarse_tmr, s (the lease timers' unit). */
#define DHCP_COARSE_TIMER_SECS 60
/** The same in ms. */
#define DHCP_COARSE_TIMER_MSECS (DHCP_COARSE_TIMER_SECS * 1000UL)
/** Period of dhcp_fine_tmr, ms (the request time-outs' unit). */
#define DHCP_FINE_TIMER_MSECS 500

/** UDP port of the client. */
#define DHCP_CLIENT_PORT 68
/** UDP port of the servers. */
#define DHCP_SERVER_PORT 67

/** Fixed part of a DHCP message. */
#define DHCP_MSG_LEN 236
/** Offset of the options (after the magic cookie). */
#define DHCP_OPTIONS_OFS 240
/** Option room of the messages the client builds. */
#define DHCP_OPTIONS_LEN 68
/** The magic cookie in front of the options (RFC 2131 3). */
#define DHCP_MAGIC_COOKIE 0x63825363UL
/** The shortest reply looked at: up to and including chaddr. */
#define DHCP_MIN_REPLY_LEN 44

/** A lease that never ends. */
#define DHCP_INFINITE_LEASE 0xFFFFFFFFUL
/** The smallest MTU that carries the 576-byte message every host accepts. */
#define DHCP_MAX_MSG_LEN_MIN_REQUIRED 576

/** The states of a client. */
enum dhcp_state_enum_t {
    DHCP_STATE_OFF = 0,         /**< stopped */
    DHCP_STATE_REQUESTING = 1,  /**< REQUEST sent for an offer */
    DHCP_STATE_WAIT_LINK = 2,   /**< started with the link down; waits for it */
    DHCP_STATE_REBOOTING = 3,   /**< asking to keep the previous address after a link change */
    DHCP_STATE_REBINDING = 4,   /**< past T2: asking any server */
    DHCP_STATE_RENEWING = 5,    /**< past T1: asking the lease's server */
    DHCP_STATE_SELECTING = 6,   /**< DISCOVER sent, waiting for offers */
    DHCP_STATE_INFORMING = 7,   /**< INFORM sent (the temporary record of dhcp_inform) */
    DHCP_STATE_ADDR_CHECK = 8,  /**< the ACKed address is tested for conflicts */
    DHCP_STATE_BOUND = 10,      /**< the lease is in use */
    DHCP_STATE_NAK_BACKOFF = 12 /**< waiting after a NAK or a conflict */
};

/** Message type DHCPDISCOVER (option 53). */
#define DHCP_DISCOVER 1
/** Message type DHCPOFFER. */
#define DHCP_OFFER 2
/** Message type DHCPREQUEST. */
#define DHCP_REQUEST 3
/** Message type DHCPDECLINE. */
#define DHCP_DECLINE 4
/** Message type DHCPACK. */
#define DHCP_ACK 5
/** Message type DHCPNAK. */
#define DHCP_NAK 6
/** Message type DHCPRELEASE. */
#define DHCP_RELEASE 7
/** Message type DHCPINFORM. */
#define DHCP_INFORM 8

/** Option pad. */
#define DHCP_OPTION_PAD 0
/** Option subnet mask. */
#define DHCP_OPTION_SUBNET_MASK 1
/** Option router. */
#define DHCP_OPTION_ROUTER 3
/** Option DNS servers. */
#define DHCP_OPTION_DNS_SERVER 6
/** Option host name (sent from netif->hostname). */
#define DHCP_OPTION_HOSTNAME 12
/** Option interface MTU. */
#define DHCP_OPTION_MTU 26
/** Option broadcast address. */
#define DHCP_OPTION_BROADCAST 28
/** Option requested address. */
#define DHCP_OPTION_REQUESTED_IP 50
/** Option lease time. */
#define DHCP_OPTION_LEASE_TIME 51
/** Option overload (options in file/sname). */
#define DHCP_OPTION_OVERLOAD 52
/** Option message type. */
#define DHCP_OPTION_MESSAGE_TYPE 53
/** Option server identifier. */
#define DHCP_OPTION_SERVER_ID 54
/** Option parameter request list. */
#define DHCP_OPTION_PARAMETER_REQUEST_LIST 55
/** Option maximum message size. */
#define DHCP_OPTION_MAX_MSG_SIZE 57
/** Option renewal time. */
#define DHCP_OPTION_T1 58
/** Option rebinding time. */
#define DHCP_OPTION_T2 59
/** Option end. */
#define DHCP_OPTION_END 255

/** Record flag: the server sent a subnet mask. */
#define DHCP_FL_MASK_GIVEN 0x01U
/** Record flag: supplied by the application (dhcp_set_struct), not freed. */
#define DHCP_FL_EXTERNAL 0x02U
/** Record flag: its detection record is attached to the interface. */
#define DHCP_FL_ACD_ATTACHED 0x04U

/** DNS servers kept from a lease. */
#define DHCP_MAX_DNS_SERVERS 2

/** The per-interface client record (NETIF_CLIENT_DHCP slot). Read it under
 * the core lock; the client changes it. */
struct dhcp {
    uint32_t xid;             /**< transaction id of the last request */
    uint8_t pcb_held;         /**< holds a reference on the shared UDP block */
    uint8_t state;            /**< DHCP_STATE_* */
    uint8_t tries;            /**< transmissions of the current request (saturates) */
    uint8_t flags;            /**< DHCP_FL_* */
    uint16_t request_timeout; /**< fine ticks until the request times out; 0 none */
    uint16_t t1_ticks;        /**< renewal time, coarse ticks */
    uint16_t t2_ticks;        /**< rebinding time, coarse ticks */
    uint16_t t1_left;         /**< coarse ticks to the next renew attempt; 0 none */
    uint16_t t2_left;         /**< coarse ticks to the next rebind attempt; 0 none */
    uint16_t lease_used;      /**< coarse ticks since the last ACK (saturates) */
    uint16_t t0_ticks;        /**< lease, coarse ticks; 0 infinite */
    ip_addr_t server_ip;      /**< the server of the lease */
    ip4_addr_t offered_ip;    /**< the offered or leased address */
    ip4_addr_t offered_mask;  /**< its mask */
    ip4_addr_t offered_gw;    /**< the router */
    uint32_t offered_lease;   /**< seconds; DHCP_INFINITE_LEASE infinite */
    uint32_t offered_t1;      /**< renewal time, s */
    uint32_t offered_t2;      /**< rebinding time, s */
    /* DNS servers of the last ACK (also handed to dns_setserver) */
    ip4_addr_t offered_dns[DHCP_MAX_DNS_SERVERS]; /**< DNS servers of the last ACK (also handed to
                                                     dns_setserver) */
    uint16_t binds;    /**< leases bound since the start (wraps): a renewal shows here */
    uint8_t naks;      /**< NAKs since the last bind: back-off after the first */
    uint8_t acd_check; /**< an ACKed lease is probed before it is bound */
#if ORYN_ACD
    struct acd acd; /**< the conflict detection record */
#endif
};

/** Counts of server replies the client read and dropped. */
struct dhcp_stats {
    uint32_t recv;    /**< replies handed to the client */
    uint32_t drop;    /**< dropped, for any reason below */
    uint32_t lenerr;  /**< shorter than the fixed part and the cookie */
    uint32_t proterr; /**< not a reply for us: op, htype, hlen, xid, chaddr, cookie */
    uint32_t opterr;  /**< malformed options */
    uint32_t valerr;  /**< unusable address, mask or server identifier */
    uint32_t ignored; /**< well-formed but not for this state or server */
};

/** Starts (or restarts) the client on an interface that is up: allocates its
 * record unless one was set, attaches conflict detection, and sends
 * DISCOVER (or waits for the link). The address follows once a lease is
 * bound.
 * @param netif the interface (up; else a misuse).
 * @return ERR_OK, ERR_NOMEM (MTU under 576, no record, or no UDP block).
 * Core lock. */
ORYN_API err_t dhcp_start(struct netif *netif);
/** Same as dhcp_release_and_stop.
 * @param netif the interface. Core lock. */
ORYN_API void dhcp_stop(struct netif *netif);
/** Same as dhcp_release_and_stop.
 * @param netif the interface. @return ERR_OK. Core lock. */
ORYN_API err_t dhcp_release(struct netif *netif);
/** Stops the client: a bound lease is released to its server (RELEASE) and
 * the interface's address removed; the record stays for dhcp_start or
 * dhcp_cleanup.
 * @param netif the interface (no client: nothing). Core lock. */
ORYN_API void dhcp_release_and_stop(struct netif *netif);
/** Asks the lease's server to renew now.
 * @param netif the interface.
 * @return ERR_OK, ERR_VAL (no lease in use), or the send's error. Core lock. */
ORYN_API err_t dhcp_renew(struct netif *netif);
/** Broadcasts an INFORM for a statically configured interface (the answer is
 * not used).
 * @param netif the interface. Core lock. */
ORYN_API void dhcp_inform(struct netif *netif);
/** Gives the interface an application-owned client record (before
 * dhcp_start; it is cleared and never freed by the client).
 * @param netif the interface (without a record); @param dhcp the record.
 * Core lock. */
ORYN_API void dhcp_set_struct(struct netif *netif, struct dhcp *dhcp);
/** Removes the client record (after dhcp_stop): detaches conflict detection,
 * drops the UDP block reference, frees a record the client allocated.
 * @param netif the interface. Core lock. */
ORYN_API void dhcp_cleanup(struct netif *netif);
/** 1 when the interface's address comes from a lease in use (bound,
 * renewing or rebinding).
 * @param netif the interface, may be NULL. @return 1 or 0. Core lock. */
ORYN_API uint8_t dhcp_supplied_address(const struct netif *netif);
/** The link came up: a client with a lease asks to keep it (REBOOTING),
 * others start discovery again.
 * @param netif the interface. Core lock. */
ORYN_API void dhcp_network_changed_link_up(struct netif *netif);
/** Lease timers, every 60 s: T1 renews, T2 rebinds, lease end restarts.
 * Core lock. */
ORYN_API void dhcp_coarse_tmr(void);
/** Request time-outs, every 500 ms: retransmission with back-off. Core lock. */
ORYN_API void dhcp_fine_tmr(void);
/** Whether clients started from now on probe an ACKed lease for conflicts
 * before binding it (on by default where conflict detection is built).
 * @param on nonzero for on. Core lock. */
ORYN_API void dhcp_set_addr_check(uint8_t on);
/** The client's reply counters. @return them (read under the core lock). */
ORYN_API const struct dhcp_stats *dhcp_get_stats(void);

/** The interface's client record, or NULL. */
#define netif_dhcp_data(netif) ((struct dhcp *)netif_get_client_data((netif), NETIF_CLIENT_DHCP))

ORYN_EXTERN_C_END

#endif
