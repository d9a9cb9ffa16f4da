/** @file
 * Network interfaces: the interface record, the list of registered
 * interfaces and the default one, numbering and indices, up/down and link
 * state with their callbacks, and address setting. Everything here runs
 * under the core lock. */
#ifndef ORYN_NETIF_H
#define ORYN_NETIF_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ip_addr.h"

ORYN_EXTERN_C_BEGIN

struct pbuf;
struct acd;

/** Room for a hardware address (Ethernet: 6). */
#define NETIF_MAX_HWADDR_LEN 6U
/** Room for an interface name: "en12" is two name characters, the number and
 * the terminator. */
#define NETIF_NAMESIZE 6
/** The index that means no interface. */
#define NETIF_NO_INDEX 0
/** IPv6 address slots per interface; slot 0 holds the link-local address. */
#define ORYN_IPV6_NUM_ADDRESSES 3

/* Plain status and link callbacks exist in the library configuration; the
 * self-check configuration has the extended status listeners instead. */
#if ORYN_NETIF_EXT_STATUS_CALLBACK
/** 0: this configuration (self-check) has the extended status listeners
 * instead of the plain status and link callbacks. */
#define ORYN_NETIF_STATUS_CALLBACK 0
#else
/** 1: the plain status and link callbacks exist (library configuration). */
#define ORYN_NETIF_STATUS_CALLBACK 1
#endif

/** client_data slot of the DHCP client. */
#define NETIF_CLIENT_DHCP 0
/** client_data slot of IGMP. */
#define NETIF_CLIENT_IGMP 1
/** client_data slot of DHCPv6. */
#define NETIF_CLIENT_DHCP6 2
/** client_data slot of MLD. */
#define NETIF_CLIENT_MLD6 3
#ifndef ORYN_NUM_NETIF_CLIENT_DATA
#if ORYN_SELFCHECK
/** client_data slots per interface: the four protocol slots and one
 * handed out by netif_reserve_client_slot (self-check configuration). */
#define ORYN_NUM_NETIF_CLIENT_DATA 5
#else
/** client_data slots per interface: one per NETIF_CLIENT_* protocol. */
#define ORYN_NUM_NETIF_CLIENT_DATA 4
#endif
#endif

/** The interface is administratively up (netif_set_up). */
#define NETIF_FLAG_UP 0x01U
/** The link can broadcast. */
#define NETIF_FLAG_BROADCAST 0x02U
/** The link is up (netif_set_link_up). */
#define NETIF_FLAG_LINK_UP 0x04U
/** Ethernet with ARP: netif_input takes the Ethernet path. */
#define NETIF_FLAG_ETHARP 0x08U
/** Ethernet (also without ARP): netif_input takes the Ethernet path. */
#define NETIF_FLAG_ETHERNET 0x10U
/** IGMP runs on the interface (started by netif_add). */
#define NETIF_FLAG_IGMP 0x20U
/** MLD runs on the interface. */
#define NETIF_FLAG_MLD6 0x40U

/** MIB-II ifType of an Ethernet interface. */
#define NETIF_IFTYPE_ETHERNET_CSMACD 6
/** MIB-II ifType of the loopback interface. */
#define NETIF_IFTYPE_SOFTWARE_LOOPBACK 24

/** Action argument of the multicast filter hooks. */
enum netif_mac_filter_action {
    NETIF_DEL_MAC_FILTER = 0, /**< stop receiving the group's frames */
    NETIF_ADD_MAC_FILTER = 1  /**< start receiving them */
};

struct netif;

/** A driver's init function, called by netif_add: fills in the name, MTU,
 * flags, hardware address and output functions, starts the driver. Returns
 * ERR_OK, or an error that makes netif_add fail. Core lock. */
typedef err_t (*netif_init_fn)(struct netif *netif);
/** Takes a received packet `p` (owned from then on) for interface `inp`;
 * tcpip_input from a driver thread, netif_input on the core thread. */
typedef err_t (*netif_input_fn)(struct pbuf *p, struct netif *inp);
/** Sends IPv4 packet `p` towards next hop `ipaddr` (etharp_output on
 * Ethernet); the caller keeps `p`. Core lock. */
typedef err_t (*netif_output_fn)(struct netif *netif, struct pbuf *p, const ip4_addr_t *ipaddr);
/** Sends the finished link-level frame `p`; the caller keeps `p`. Core lock. */
typedef err_t (*netif_linkoutput_fn)(struct netif *netif, struct pbuf *p);
/** Sends IPv6 packet `p` towards next hop `ipaddr`; the caller keeps `p`.
 * Core lock. */
typedef err_t (*netif_output_ip6_fn)(struct netif *netif, struct pbuf *p, const ip6_addr_t *ipaddr);
/** Told that the interface's state changed (up/down, address; or the link).
 * Core thread, core lock held. */
typedef void (*netif_status_callback_fn)(struct netif *netif);
/** The driver starts or stops receiving the frames of IPv4 group `group`.
 * Core lock. */
typedef err_t (*netif_igmp_mac_filter_fn)(struct netif *netif, const ip4_addr_t *group,
                                          enum netif_mac_filter_action action);
/** The driver starts or stops receiving the frames of IPv6 group `group`.
 * Core lock. */
typedef err_t (*netif_mld_mac_filter_fn)(struct netif *netif, const ip6_addr_t *group,
                                         enum netif_mac_filter_action action);

/** MIB-II interface counters (RFC 2863), kept by the drivers and the stack. */
struct netif_mib2_counts {
    uint32_t ifinoctets;        /**< bytes received */
    uint32_t ifinucastpkts;     /**< unicast packets received */
    uint32_t ifinnucastpkts;    /**< broadcast and multicast packets received */
    uint32_t ifindiscards;      /**< received packets dropped for lack of resources */
    uint32_t ifinerrors;        /**< received packets with errors */
    uint32_t ifinunknownprotos; /**< received packets of an unknown protocol */
    uint32_t ifoutoctets;       /**< bytes sent */
    uint32_t ifoutucastpkts;    /**< unicast packets sent */
    uint32_t ifoutnucastpkts;   /**< broadcast and multicast packets sent */
    uint32_t ifoutdiscards;     /**< packets to send dropped for lack of resources */
    uint32_t ifouterrors;       /**< packets that failed to be sent */
};

/** The interface record, owned by the caller of netif_add and in use until
 * netif_remove; the driver's init function fills in the link-level fields.
 * Read and change it under the core lock, through the functions below. */
struct netif {
    struct netif *next;                          /**< next in netif_list */
    ip_addr_t ip_addr;                           /**< IPv4 address (any: none) */
    ip_addr_t netmask;                           /**< IPv4 netmask */
    ip_addr_t gw;                                /**< IPv4 gateway (any: none) */
    ip_addr_t ip6_addr[ORYN_IPV6_NUM_ADDRESSES]; /**< IPv6 addresses; slot 0 the link-local one */
    uint8_t ip6_addr_state[ORYN_IPV6_NUM_ADDRESSES];  /**< their states (ADDR6_STATE_*) */
    uint32_t ip6_valid_life[ORYN_IPV6_NUM_ADDRESSES]; /**< their valid lifetimes, s */
    uint32_t ip6_pref_life[ORYN_IPV6_NUM_ADDRESSES];  /**< their preferred lifetimes, s */
    netif_input_fn input;           /**< where received packets go (netif_add's `input`) */
    netif_output_fn output;         /**< IPv4 output to a next hop (set by the driver) */
    netif_linkoutput_fn linkoutput; /**< frame output (set by the driver) */
    netif_output_ip6_fn output_ip6; /**< IPv6 output to a next hop */
#if ORYN_NETIF_STATUS_CALLBACK
    netif_status_callback_fn status_callback; /**< called on up/down and address changes */
    netif_status_callback_fn link_callback;   /**< called on link changes */
#endif
    void *state;                                   /**< the driver's state (netif_add's `state`) */
    void *client_data[ORYN_NUM_NETIF_CLIENT_DATA]; /**< per-protocol data, NETIF_CLIENT_* slots */
    const char *hostname;                          /**< host name sent by DHCP, or NULL */
    uint16_t mtu;                                  /**< IPv4 MTU */
    uint16_t mtu6;                            /**< IPv6 MTU (lowered by router advertisements) */
    uint8_t hwaddr[NETIF_MAX_HWADDR_LEN];     /**< hardware address */
    uint8_t hwaddr_len;                       /**< its length */
    uint8_t flags;                            /**< NETIF_FLAG_* */
    char name[2];                             /**< two-letter name, set by the driver ("en") */
    uint8_t num;                              /**< number, unique among registered interfaces */
    uint8_t ip6_autoconfig_on;                /**< stateless address autoconfiguration on */
    uint8_t rtr_solicit_left;                 /**< router solicitations still to send */
    uint8_t if_type;                          /**< MIB-II ifType (NETIF_IFTYPE_*) */
    uint32_t if_speed;                        /**< bits per second (0: unknown) */
    uint32_t last_change;                     /**< MIB-II sysUpTime of the last up/down */
    struct netif_mib2_counts mib2_counts;     /**< MIB-II counters */
    netif_igmp_mac_filter_fn igmp_mac_filter; /**< IPv4 multicast filter hook, or NULL */
    netif_mld_mac_filter_fn mld_mac_filter;   /**< IPv6 multicast filter hook, or NULL */
#if ORYN_ACD
    /* Address conflict detection records of this interface's clients. */
    struct acd *acd_list; /**< address conflict detection records of this interface's clients */
#endif
#if ORYN_HAVE_LOOPIF
    /* Queue of looped packets, taken off by netif_poll. */
    struct pbuf *loop_first;   /**< loopback: first looped packet queued, taken off by netif_poll */
    struct pbuf *loop_last;    /**< loopback: last queued */
    uint8_t loop_poll_pending; /**< loopback: a netif_poll is scheduled */
#endif
};

/** Registered interfaces, newest first. Core lock. */
ORYN_API extern struct netif *netif_list;
/** The default interface (routes for addresses on no interface's network), or
 * NULL. Core lock. */
ORYN_API extern struct netif *netif_default;

/** Loops `netif` over netif_list. */
#define NETIF_FOREACH(netif) for ((netif) = netif_list; (netif) != NULL; (netif) = (netif)->next)

/** Nonzero when NETIF_FLAG_* bit `flag` is set. */
#define netif_is_flag_set(netif, flag) (((netif)->flags & (flag)) != 0)
/** Sets NETIF_FLAG_* bits (no callbacks; netif_set_up and netif_set_link_up
 * do the rest). */
#define netif_set_flags(netif, set_flags) ((netif)->flags = (uint8_t)((netif)->flags | (set_flags)))
/** Clears NETIF_FLAG_* bits. */
#define netif_clear_flags(netif, clr_flags)                                                        \
    ((netif)->flags = (uint8_t)((netif)->flags & (uint8_t)(~(clr_flags)&0xff)))
/** 1 when administratively up. */
#define netif_is_up(netif) (((netif)->flags & NETIF_FLAG_UP) ? (uint8_t)1 : (uint8_t)0)
/** 1 when the link is up. */
#define netif_is_link_up(netif) (((netif)->flags & NETIF_FLAG_LINK_UP) ? 1 : 0)
/** Up in the sense of reports and gratuitous messages: admin and link up. */
#define netif_is_up_and_link_up(netif)                                                             \
    (((netif)->flags & (NETIF_FLAG_UP | NETIF_FLAG_LINK_UP)) ==                                    \
     (NETIF_FLAG_UP | NETIF_FLAG_LINK_UP))

/** The IPv4 address as an ip_addr_t. */
#define netif_ip_addr4(netif) ((const ip_addr_t *)&((netif)->ip_addr))
/** The netmask as an ip_addr_t. */
#define netif_ip_netmask4(netif) ((const ip_addr_t *)&((netif)->netmask))
/** The gateway as an ip_addr_t. */
#define netif_ip_gw4(netif) ((const ip_addr_t *)&((netif)->gw))
/** The IPv4 address as an ip4_addr_t. */
#define netif_ip4_addr(netif) ((const ip4_addr_t *)ip_2_ip4(&((netif)->ip_addr)))
/** The netmask as an ip4_addr_t. */
#define netif_ip4_netmask(netif) ((const ip4_addr_t *)ip_2_ip4(&((netif)->netmask)))
/** The gateway as an ip4_addr_t. */
#define netif_ip4_gw(netif) ((const ip4_addr_t *)ip_2_ip4(&((netif)->gw)))
/** IPv6 slot `i` as an ip_addr_t. */
#define netif_ip_addr6(netif, i) ((const ip_addr_t *)(&((netif)->ip6_addr[i])))
/** IPv6 slot `i` as an ip6_addr_t. */
#define netif_ip6_addr(netif, i) ((const ip6_addr_t *)ip_2_ip6(&((netif)->ip6_addr[i])))
/** The state of IPv6 slot `i`. */
#define netif_ip6_addr_state(netif, i) ((netif)->ip6_addr_state[i])

/** Interface index: number + 1; 0 means none. */
#define netif_get_index(netif) ((uint8_t)((netif)->num + 1))

/** Stores `data` in client slot `id`. */
#define netif_set_client_data(netif, id, data) ((netif)->client_data[(id)] = (data))
/** The data in client slot `id`. */
#define netif_get_client_data(netif, id) ((netif)->client_data[(id)])
/** Sets the host name (the string must outlive the interface; NULL netif:
 * nothing). */
#define netif_set_hostname(netif, name)                                                            \
    do {                                                                                           \
        if ((netif) != NULL) (netif)->hostname = (name);                                           \
    } while (0)
/** The host name, NULL when none or for a NULL netif. */
#define netif_get_hostname(netif) (((netif) != NULL) ? ((netif)->hostname) : NULL)

/** Resets the interface list and numbering (and adds the loopback interface
 * where built). Called by the stack's start; core lock. */
ORYN_API void netif_init(void);

/** Registers an interface: clears the record, sets the IPv4 addresses, calls
 * the driver's `init`, gives it a number no registered interface has, links
 * it first into netif_list and, with NETIF_FLAG_IGMP, starts IGMP on it. It
 * is down until netif_set_up.
 * @param netif the record (the caller's, kept until netif_remove).
 * @param ipaddr, netmask, gw IPv4 settings (NULL: none).
 * @param state the driver's state; @param init the driver's init function
 *        (required); @param input where received packets go (tcpip_input
 *        for drivers with their own thread).
 * @return `netif`, or NULL when `init` failed (nothing is registered).
 *         Core lock. */
ORYN_API struct netif *netif_add(struct netif *netif, const ip4_addr_t *ipaddr,
                                 const ip4_addr_t *netmask, const ip4_addr_t *gw, void *state,
                                 netif_init_fn init, netif_input_fn input);
/** netif_add without IPv4 addresses.
 * @param netif the record; @param state, init, input as netif_add.
 * @return as netif_add. Core lock. */
ORYN_API struct netif *netif_add_noaddr(struct netif *netif, void *state, netif_init_fn init,
                                        netif_input_fn input);
/** Unregisters an interface: TCP connections bound to its addresses are
 * aborted, IGMP and MLD stop, it goes down, its ARP and neighbour entries
 * and queued packets are released, it stops being the default. The record
 * is not freed (the driver's shutdown is the caller's).
 * @param netif the interface; NULL or unregistered: nothing. Core lock. */
ORYN_API void netif_remove(struct netif *netif);
/** Makes `netif` the default interface.
 * @param netif the interface, NULL: none. Core lock. */
ORYN_API void netif_set_default(struct netif *netif);

/** Sets address, netmask and gateway at once (a removed address first, a new
 * one last, so no moment has a wrong network). Blocks bound to a changed
 * address follow it (TCP connections on it are aborted).
 * @param netif the interface; @param ipaddr, netmask, gw the settings
 *        (NULL: any). Core lock. */
ORYN_API void netif_set_addr(struct netif *netif, const ip4_addr_t *ipaddr,
                             const ip4_addr_t *netmask, const ip4_addr_t *gw);
/** Sets the IPv4 address, as netif_set_addr does.
 * @param netif the interface; @param ipaddr the address (NULL: remove it).
 * Core lock. */
ORYN_API void netif_set_ipaddr(struct netif *netif, const ip4_addr_t *ipaddr);
/** Sets the netmask.
 * @param netif the interface; @param netmask the mask (NULL: any). Core lock. */
ORYN_API void netif_set_netmask(struct netif *netif, const ip4_addr_t *netmask);
/** Sets the gateway.
 * @param netif the interface; @param gw the gateway (NULL: none). Core lock. */
ORYN_API void netif_set_gw(struct netif *netif, const ip4_addr_t *gw);

/** Brings the interface up: status callback, and with the link up
 * gratuitous ARP, IGMP and MLD reports and router solicitation.
 * @param netif the interface (already up: nothing). Core lock. */
ORYN_API void netif_set_up(struct netif *netif);
/** Takes the interface down: its ARP and neighbour entries and queued packets
 * go, status callback.
 * @param netif the interface (already down: nothing). Core lock. */
ORYN_API void netif_set_down(struct netif *netif);
/** The driver reports the link up: DHCP re-checks its lease, reports and
 * solicitations go out, link callback.
 * @param netif the interface. Core lock (drivers post it to the core). */
ORYN_API void netif_set_link_up(struct netif *netif);
/** The driver reports the link down: address conflict detection stops, the
 * IPv6 MTU is reset, link callback.
 * @param netif the interface. Core lock. */
ORYN_API void netif_set_link_down(struct netif *netif);
#if ORYN_NETIF_STATUS_CALLBACK
/** Sets the status callback.
 * @param netif the interface (NULL: nothing); @param status_callback the
 *        callback or NULL. Core lock. */
ORYN_API void netif_set_status_callback(struct netif *netif,
                                        netif_status_callback_fn status_callback);
/** Sets the link callback.
 * @param netif the interface (NULL: nothing); @param link_callback the
 *        callback or NULL. Core lock. */
ORYN_API void netif_set_link_callback(struct netif *netif, netif_status_callback_fn link_callback);
#endif

/** Hands a received frame to Ethernet input (NETIF_FLAG_ETHARP or
 * NETIF_FLAG_ETHERNET) or IP input.
 * @param p the frame, consumed; @param inp the receiving interface.
 * @return ERR_OK. Core thread, core lock. */
ORYN_API err_t netif_input(struct pbuf *p, struct netif *inp);

/** The interface named `name`: two letters and the number, as "en0".
 * @param name the name. @return the interface, or NULL. Core lock. */
ORYN_API struct netif *netif_find(const char *name);
/** The index of the interface named `name`.
 * @param name the name. @return the index, NETIF_NO_INDEX when none.
 * Core lock. */
ORYN_API uint8_t netif_name_to_index(const char *name);
/** Writes the name of interface `idx` into `name`.
 * @param idx the index; @param name room for NETIF_NAMESIZE characters.
 * @return `name`, or NULL when no interface has that index. Core lock. */
ORYN_API char *netif_index_to_name(uint8_t idx, char *name);
/** The interface with index `idx`.
 * @param idx the index. @return it, or NULL (also for NETIF_NO_INDEX).
 * Core lock. */
ORYN_API struct netif *netif_get_by_index(uint8_t idx);

/** Puts `addr6` into IPv6 slot `addr_idx` (a link-local address gets the
 * interface as its zone); users of a valid old address follow it.
 * @param netif the interface; @param addr_idx 0..ORYN_IPV6_NUM_ADDRESSES-1;
 * @param addr6 the address. Core lock. */
ORYN_API void netif_ip6_addr_set(struct netif *netif, int8_t addr_idx, const ip6_addr_t *addr6);
/** netif_ip6_addr_set from the four words of the address (network order).
 * @param netif the interface; @param addr_idx the slot;
 * @param i0, i1, i2, i3 the words. Core lock. */
ORYN_API void netif_ip6_addr_set_parts(struct netif *netif, int8_t addr_idx, uint32_t i0,
                                       uint32_t i1, uint32_t i2, uint32_t i3);
/** Sets the state of IPv6 slot `addr_idx` (ADDR6_STATE_*): MLD membership of
 * the solicited-node group follows; an address that stops being valid
 * releases its users.
 * @param netif the interface; @param addr_idx the slot; @param state the
 *        state. Core lock. */
ORYN_API void netif_ip6_addr_set_state(struct netif *netif, int8_t addr_idx, uint8_t state);
/** The slot holding `ip6addr` (a zone other than this interface's never
 * matches).
 * @param netif the interface; @param ip6addr the address.
 * @return the slot, or -1. Core lock. */
ORYN_API int8_t netif_get_ip6_addr_match(struct netif *netif, const ip6_addr_t *ip6addr);
/** Makes slot 0 the link-local address fe80::/64 with an interface identifier
 * from the hardware address, tentative.
 * @param netif the interface; @param from_mac_48bit nonzero: modified EUI-64
 *        from a 48-bit address; 0: the last hardware address bytes as they
 *        are. Core lock. */
ORYN_API void netif_create_ip6_linklocal_address(struct netif *netif, uint8_t from_mac_48bit);
/** Puts `ip6addr` into a free slot as tentative (slot 0 only for link-local
 * addresses); an address already there is found instead.
 * @param netif the interface; @param ip6addr the address; @param chosen_idx
 *        receives the slot (-1 when full), may be NULL.
 * @return ERR_OK, ERR_VAL (no free slot). Core lock. */
ORYN_API err_t netif_add_ip6_address(struct netif *netif, const ip6_addr_t *ip6addr,
                                     int8_t *chosen_idx);

#if ORYN_HAVE_LOOPIF
/** The loopback interface's init function ("lo").
 * @param netif the interface. @return ERR_OK. */
ORYN_API err_t netif_loopif_init(struct netif *netif);
/** Queues a copy of `p` on the interface's loop queue, for netif_poll.
 * @param netif the interface; @param p the packet (the caller keeps it).
 * @return ERR_OK, ERR_NOMEM. Core lock. */
ORYN_API err_t netif_loop_output(struct netif *netif, struct pbuf *p);
/** Delivers the packets queued by netif_loop_output to IP input.
 * @param netif the interface. Core lock. */
ORYN_API void netif_poll(struct netif *netif);
#endif

#if ORYN_NETIF_EXT_STATUS_CALLBACK
/** Reasons of an extended status notification, NETIF_REASON_* bits. */
typedef uint16_t netif_nsc_reason_t;
/** No reason. */
#define NETIF_REASON_NONE 0x0000U
/** The interface was added. */
#define NETIF_REASON_ADDED 0x0001U
/** The interface is being removed. */
#define NETIF_REASON_REMOVED 0x0002U
/** The link went up or down (args: link_changed). */
#define NETIF_REASON_LINK 0x0004U
/** The interface went up or down (args: status_changed). */
#define NETIF_REASON_STATUS 0x0008U
/** The IPv4 address changed (args: ipv4_changed). */
#define NETIF_REASON_IP4_ADDR 0x0010U
/** The gateway changed. */
#define NETIF_REASON_IP4_GW 0x0020U
/** The netmask changed. */
#define NETIF_REASON_IP4_NETMASK 0x0040U
/** Some IPv4 setting changed. */
#define NETIF_REASON_IP4_SETTINGS 0x0080U
/** An IPv6 slot got an address (args: ipv6_set). */
#define NETIF_REASON_IP6_SET 0x0100U
/** An IPv6 slot changed state (args: ipv6_addr_state_changed). */
#define NETIF_REASON_IP6_STATE 0x0200U
/** The interface has an IPv4 address after the change. */
#define NETIF_REASON_IP4_VALID 0x0400U

/** Arguments of one notification; which member is meaningful depends on the
 * reason. */
typedef union {
    /** NETIF_REASON_LINK. */
    struct netif_link_changed_args {
        uint8_t state; /**< 1 up, 0 down */
    } link_changed;    /**< NETIF_REASON_LINK */
    /** NETIF_REASON_STATUS. */
    struct netif_status_changed_args {
        uint8_t state; /**< 1 up, 0 down */
    } status_changed;  /**< NETIF_REASON_STATUS */
    /** NETIF_REASON_IP4_*: the old values of what changed, NULL for the rest. */
    struct netif_ipv4_changed_args {
        const ip_addr_t *old_address; /**< old address, or NULL */
        const ip_addr_t *old_netmask; /**< old netmask, or NULL */
        const ip_addr_t *old_gw;      /**< old gateway, or NULL */
    } ipv4_changed;                   /**< NETIF_REASON_IP4_* */
    /** NETIF_REASON_IP6_SET. */
    struct netif_ipv6_set_args {
        int8_t addr_index;            /**< the slot */
        const ip_addr_t *old_address; /**< its address before */
    } ipv6_set;                       /**< NETIF_REASON_IP6_SET */
    /** NETIF_REASON_IP6_STATE. */
    struct netif_ipv6_addr_state_changed_args {
        int8_t addr_index;        /**< the slot */
        uint8_t old_state;        /**< the state before */
        const ip_addr_t *address; /**< the slot's address */
    } ipv6_addr_state_changed;    /**< NETIF_REASON_IP6_STATE */
} netif_ext_callback_args_t;

/** An extended status listener: `reason` bits happened to `netif`. Core
 * thread, core lock held. */
typedef void (*netif_status_listener_fn)(struct netif *netif, netif_nsc_reason_t reason,
                                         const netif_ext_callback_args_t *args);

/** A caller-owned list entry of a status listener. */
typedef struct netif_status_listener {
    netif_status_listener_fn callback_fn; /**< the listener */
    struct netif_status_listener *next;   /**< next entry */
} netif_status_listener_t;

/** Adds a listener; `callback` is the caller's entry, kept until removed.
 * @param callback the entry; @param fn the listener. Core lock. */
ORYN_API void netif_add_status_listener(netif_status_listener_t *callback,
                                        netif_status_listener_fn fn);
/** Removes a listener's entry.
 * @param callback the entry (not added: nothing). Core lock. */
ORYN_API void netif_remove_status_listener(netif_status_listener_t *callback);
/** Calls every listener with `reason` and `args`.
 * @param netif the interface; @param reason NETIF_REASON_* bits;
 * @param args the arguments, or NULL. Core lock. */
ORYN_API void netif_notify_status_listeners(struct netif *netif, netif_nsc_reason_t reason,
                                            const netif_ext_callback_args_t *args);

/** Hands out the one extra client_data slot of this configuration (a second
 * call fails an assertion).
 * @return the slot number. Core lock. */
ORYN_API uint8_t netif_reserve_client_slot(void);
#endif

ORYN_EXTERN_C_END

#endif
