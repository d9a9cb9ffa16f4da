/* Network interfaces: the interface record, the list of registered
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

#define NETIF_MAX_HWADDR_LEN 6U
/* "en12": two name characters, the number and the terminator. */
#define NETIF_NAMESIZE 6
#define NETIF_NO_INDEX 0
#define ORYN_IPV6_NUM_ADDRESSES 3

/* Plain status and link callbacks exist in the library configuration; the
 * self-check configuration has the extended status listeners instead. */
#if ORYN_NETIF_EXT_STATUS_CALLBACK
#define ORYN_NETIF_STATUS_CALLBACK 0
#else
#define ORYN_NETIF_STATUS_CALLBACK 1
#endif

/* Per-protocol client slots; the self-check configuration has one more,
 * handed out by netif_reserve_client_slot. */
#define NETIF_CLIENT_DHCP 0
#define NETIF_CLIENT_IGMP 1
#define NETIF_CLIENT_DHCP6 2
#define NETIF_CLIENT_MLD6 3
#ifndef ORYN_NUM_NETIF_CLIENT_DATA
#if ORYN_SELFCHECK
#define ORYN_NUM_NETIF_CLIENT_DATA 5
#else
#define ORYN_NUM_NETIF_CLIENT_DATA 4
#endif
#endif

/* Flags */
#define NETIF_FLAG_UP 0x01U
#define NETIF_FLAG_BROADCAST 0x02U
#define NETIF_FLAG_LINK_UP 0x04U
#define NETIF_FLAG_ETHARP 0x08U
#define NETIF_FLAG_ETHERNET 0x10U
#define NETIF_FLAG_IGMP 0x20U
#define NETIF_FLAG_MLD6 0x40U

/* MIB-II ifType values used by the stack. */
#define NETIF_IFTYPE_ETHERNET_CSMACD 6
#define NETIF_IFTYPE_SOFTWARE_LOOPBACK 24

/* Action argument of the multicast filter hooks. */
enum netif_mac_filter_action { NETIF_DEL_MAC_FILTER = 0, NETIF_ADD_MAC_FILTER = 1 };

struct netif;

typedef err_t (*netif_init_fn)(struct netif *netif);
typedef err_t (*netif_input_fn)(struct pbuf *p, struct netif *inp);
typedef err_t (*netif_output_fn)(struct netif *netif, struct pbuf *p, const ip4_addr_t *ipaddr);
typedef err_t (*netif_linkoutput_fn)(struct netif *netif, struct pbuf *p);
typedef err_t (*netif_output_ip6_fn)(struct netif *netif, struct pbuf *p, const ip6_addr_t *ipaddr);
typedef void (*netif_status_callback_fn)(struct netif *netif);
typedef err_t (*netif_igmp_mac_filter_fn)(struct netif *netif, const ip4_addr_t *group,
                                          enum netif_mac_filter_action action);
typedef err_t (*netif_mld_mac_filter_fn)(struct netif *netif, const ip6_addr_t *group,
                                         enum netif_mac_filter_action action);

/* MIB-II interface counters. */
struct netif_mib2_counts {
    uint32_t ifinoctets;
    uint32_t ifinucastpkts;
    uint32_t ifinnucastpkts;
    uint32_t ifindiscards;
    uint32_t ifinerrors;
    uint32_t ifinunknownprotos;
    uint32_t ifoutoctets;
    uint32_t ifoutucastpkts;
    uint32_t ifoutnucastpkts;
    uint32_t ifoutdiscards;
    uint32_t ifouterrors;
};

/* The interface record; the driver's init function fills in the
 * link-level fields. */
struct netif {
    struct netif *next;
    ip_addr_t ip_addr;
    ip_addr_t netmask;
    ip_addr_t gw;
    ip_addr_t ip6_addr[ORYN_IPV6_NUM_ADDRESSES];
    uint8_t ip6_addr_state[ORYN_IPV6_NUM_ADDRESSES];
    uint32_t ip6_valid_life[ORYN_IPV6_NUM_ADDRESSES];
    uint32_t ip6_pref_life[ORYN_IPV6_NUM_ADDRESSES];
    netif_input_fn input;
    netif_output_fn output;
    netif_linkoutput_fn linkoutput;
    netif_output_ip6_fn output_ip6;
#if ORYN_NETIF_STATUS_CALLBACK
    netif_status_callback_fn status_callback;
    netif_status_callback_fn link_callback;
#endif
    void *state;
    void *client_data[ORYN_NUM_NETIF_CLIENT_DATA];
    const char *hostname;
    uint16_t mtu;
    uint16_t mtu6;
    uint8_t hwaddr[NETIF_MAX_HWADDR_LEN];
    uint8_t hwaddr_len;
    uint8_t flags;
    char name[2];
    uint8_t num;
    uint8_t ip6_autoconfig_on;
    uint8_t rtr_solicit_left;
    uint8_t if_type;
    uint32_t if_speed;
    uint32_t last_change;
    struct netif_mib2_counts mib2_counts;
    netif_igmp_mac_filter_fn igmp_mac_filter;
    netif_mld_mac_filter_fn mld_mac_filter;
#if ORYN_ACD
    /* Address conflict detection records of this interface's clients. */
    struct acd *acd_list;
#endif
#if ORYN_HAVE_LOOPIF
    /* Queue of looped packets, taken off by netif_poll. */
    struct pbuf *loop_first;
    struct pbuf *loop_last;
    uint8_t loop_poll_pending;
#endif
};

/* Registered interfaces, newest first, and the default interface. */
ORYN_API extern struct netif *netif_list;
ORYN_API extern struct netif *netif_default;

#define NETIF_FOREACH(netif) for ((netif) = netif_list; (netif) != NULL; (netif) = (netif)->next)

#define netif_is_flag_set(netif, flag) (((netif)->flags & (flag)) != 0)
#define netif_set_flags(netif, set_flags) ((netif)->flags = (uint8_t)((netif)->flags | (set_flags)))
#define netif_clear_flags(netif, clr_flags)                                                        \
    ((netif)->flags = (uint8_t)((netif)->flags & (uint8_t)(~(clr_flags)&0xff)))
#define netif_is_up(netif) (((netif)->flags & NETIF_FLAG_UP) ? (uint8_t)1 : (uint8_t)0)
#define netif_is_link_up(netif) (((netif)->flags & NETIF_FLAG_LINK_UP) ? 1 : 0)
/* Up in the sense of reports and gratuitous messages: admin and link up. */
#define netif_is_up_and_link_up(netif)                                                             \
    (((netif)->flags & (NETIF_FLAG_UP | NETIF_FLAG_LINK_UP)) ==                                    \
     (NETIF_FLAG_UP | NETIF_FLAG_LINK_UP))

#define netif_ip_addr4(netif) ((const ip_addr_t *)&((netif)->ip_addr))
#define netif_ip_netmask4(netif) ((const ip_addr_t *)&((netif)->netmask))
#define netif_ip_gw4(netif) ((const ip_addr_t *)&((netif)->gw))
#define netif_ip4_addr(netif) ((const ip4_addr_t *)ip_2_ip4(&((netif)->ip_addr)))
#define netif_ip4_netmask(netif) ((const ip4_addr_t *)ip_2_ip4(&((netif)->netmask)))
#define netif_ip4_gw(netif) ((const ip4_addr_t *)ip_2_ip4(&((netif)->gw)))
#define netif_ip_addr6(netif, i) ((const ip_addr_t *)(&((netif)->ip6_addr[i])))
#define netif_ip6_addr(netif, i) ((const ip6_addr_t *)ip_2_ip6(&((netif)->ip6_addr[i])))
#define netif_ip6_addr_state(netif, i) ((netif)->ip6_addr_state[i])

/* Interface index: number + 1; 0 means none. */
#define netif_get_index(netif) ((uint8_t)((netif)->num + 1))

#define netif_set_client_data(netif, id, data) ((netif)->client_data[(id)] = (data))
#define netif_get_client_data(netif, id) ((netif)->client_data[(id)])
#define netif_set_hostname(netif, name)                                                            \
    do {                                                                                           \
        if ((netif) != NULL) (netif)->hostname = (name);                                           \
    } while (0)
#define netif_get_hostname(netif) (((netif) != NULL) ? ((netif)->hostname) : NULL)

ORYN_API void netif_init(void);

ORYN_API struct netif *netif_add(struct netif *netif, const ip4_addr_t *ipaddr,
                                 const ip4_addr_t *netmask, const ip4_addr_t *gw, void *state,
                                 netif_init_fn init, netif_input_fn input);
ORYN_API struct netif *netif_add_noaddr(struct netif *netif, void *state, netif_init_fn init,
                                        netif_input_fn input);
ORYN_API void netif_remove(struct netif *netif);
ORYN_API void netif_set_default(struct netif *netif);

ORYN_API void netif_set_addr(struct netif *netif, const ip4_addr_t *ipaddr,
                             const ip4_addr_t *netmask, const ip4_addr_t *gw);
ORYN_API void netif_set_ipaddr(struct netif *netif, const ip4_addr_t *ipaddr);
ORYN_API void netif_set_netmask(struct netif *netif, const ip4_addr_t *netmask);
ORYN_API void netif_set_gw(struct netif *netif, const ip4_addr_t *gw);

ORYN_API void netif_set_up(struct netif *netif);
ORYN_API void netif_set_down(struct netif *netif);
ORYN_API void netif_set_link_up(struct netif *netif);
ORYN_API void netif_set_link_down(struct netif *netif);
#if ORYN_NETIF_STATUS_CALLBACK
ORYN_API void netif_set_status_callback(struct netif *netif,
                                        netif_status_callback_fn status_callback);
ORYN_API void netif_set_link_callback(struct netif *netif, netif_status_callback_fn link_callback);
#endif

/* Hands a received frame to Ethernet input or IP input by the flags. */
ORYN_API err_t netif_input(struct pbuf *p, struct netif *inp);

/* Lookups: "en0" style names, indices (number + 1). */
ORYN_API struct netif *netif_find(const char *name);
ORYN_API uint8_t netif_name_to_index(const char *name);
ORYN_API char *netif_index_to_name(uint8_t idx, char *name);
ORYN_API struct netif *netif_get_by_index(uint8_t idx);

/* IPv6 address slots. */
ORYN_API void netif_ip6_addr_set(struct netif *netif, int8_t addr_idx, const ip6_addr_t *addr6);
ORYN_API void netif_ip6_addr_set_parts(struct netif *netif, int8_t addr_idx, uint32_t i0,
                                       uint32_t i1, uint32_t i2, uint32_t i3);
ORYN_API void netif_ip6_addr_set_state(struct netif *netif, int8_t addr_idx, uint8_t state);
ORYN_API int8_t netif_get_ip6_addr_match(struct netif *netif, const ip6_addr_t *ip6addr);
ORYN_API void netif_create_ip6_linklocal_address(struct netif *netif, uint8_t from_mac_48bit);
ORYN_API err_t netif_add_ip6_address(struct netif *netif, const ip6_addr_t *ip6addr,
                                     int8_t *chosen_idx);

#if ORYN_HAVE_LOOPIF
/* The loopback interface and its queue. */
ORYN_API err_t netif_loopif_init(struct netif *netif);
ORYN_API err_t netif_loop_output(struct netif *netif, struct pbuf *p);
ORYN_API void netif_poll(struct netif *netif);
#endif

#if ORYN_NETIF_EXT_STATUS_CALLBACK
/* Extended status listeners: reasons are bits of a 16-bit value. */
typedef uint16_t netif_nsc_reason_t;
#define NETIF_REASON_NONE 0x0000U
#define NETIF_REASON_ADDED 0x0001U
#define NETIF_REASON_REMOVED 0x0002U
#define NETIF_REASON_LINK 0x0004U
#define NETIF_REASON_STATUS 0x0008U
#define NETIF_REASON_IP4_ADDR 0x0010U
#define NETIF_REASON_IP4_GW 0x0020U
#define NETIF_REASON_IP4_NETMASK 0x0040U
#define NETIF_REASON_IP4_SETTINGS 0x0080U
#define NETIF_REASON_IP6_SET 0x0100U
#define NETIF_REASON_IP6_STATE 0x0200U
#define NETIF_REASON_IP4_VALID 0x0400U

/* Arguments of one notification; which member is meaningful depends on the
 * reason. */
typedef union {
    struct netif_link_changed_args {
        uint8_t state; /* 1 up, 0 down */
    } link_changed;
    struct netif_status_changed_args {
        uint8_t state; /* 1 up, 0 down */
    } status_changed;
    struct netif_ipv4_changed_args {
        const ip_addr_t *old_address;
        const ip_addr_t *old_netmask;
        const ip_addr_t *old_gw;
    } ipv4_changed;
    struct netif_ipv6_set_args {
        int8_t addr_index;
        const ip_addr_t *old_address;
    } ipv6_set;
    struct netif_ipv6_addr_state_changed_args {
        int8_t addr_index;
        uint8_t old_state;
        const ip_addr_t *address;
    } ipv6_addr_state_changed;
} netif_ext_callback_args_t;

typedef void (*netif_status_listener_fn)(struct netif *netif, netif_nsc_reason_t reason,
                                         const netif_ext_callback_args_t *args);

/* Caller-owned list entry. */
typedef struct netif_status_listener {
    netif_status_listener_fn callback_fn;
    struct netif_status_listener *next;
} netif_status_listener_t;

ORYN_API void netif_add_status_listener(netif_status_listener_t *callback,
                                        netif_status_listener_fn fn);
ORYN_API void netif_remove_status_listener(netif_status_listener_t *callback);
ORYN_API void netif_notify_status_listeners(struct netif *netif, netif_nsc_reason_t reason,
                                            const netif_ext_callback_args_t *args);

/* The one extra client slot of this configuration. */
ORYN_API uint8_t netif_reserve_client_slot(void);
#endif

ORYN_EXTERN_C_END

#endif
