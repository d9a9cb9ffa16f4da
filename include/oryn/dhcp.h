/* The DHCP client (RFC 2131 exchange, RFC 2132 options), one per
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

#define DHCP_COARSE_TIMER_SECS 60
#define DHCP_COARSE_TIMER_MSECS (DHCP_COARSE_TIMER_SECS * 1000UL)
#define DHCP_FINE_TIMER_MSECS 500

#define DHCP_CLIENT_PORT 68
#define DHCP_SERVER_PORT 67

/* The message the client builds: fixed part, magic cookie, options. */
#define DHCP_MSG_LEN 236
#define DHCP_OPTIONS_OFS 240
#define DHCP_OPTIONS_LEN 68
#define DHCP_MAGIC_COOKIE 0x63825363UL
#define DHCP_MIN_REPLY_LEN 44 /* up to and including chaddr */

#define DHCP_INFINITE_LEASE 0xFFFFFFFFUL
/* The smallest MTU that carries the 576-byte message every host accepts. */
#define DHCP_MAX_MSG_LEN_MIN_REQUIRED 576

enum dhcp_state_enum_t {
    DHCP_STATE_OFF = 0,
    DHCP_STATE_REQUESTING = 1,
    DHCP_STATE_WAIT_LINK = 2,
    DHCP_STATE_REBOOTING = 3,
    DHCP_STATE_REBINDING = 4,
    DHCP_STATE_RENEWING = 5,
    DHCP_STATE_SELECTING = 6,
    DHCP_STATE_INFORMING = 7,
    DHCP_STATE_ADDR_CHECK = 8, /* the ACKed address is tested for conflicts */
    DHCP_STATE_BOUND = 10,
    DHCP_STATE_NAK_BACKOFF = 12 /* after a NAK or a conflict */
};

/* Message types (option 53). */
#define DHCP_DISCOVER 1
#define DHCP_OFFER 2
#define DHCP_REQUEST 3
#define DHCP_DECLINE 4
#define DHCP_ACK 5
#define DHCP_NAK 6
#define DHCP_RELEASE 7
#define DHCP_INFORM 8

/* Options the client reads or writes. */
#define DHCP_OPTION_PAD 0
#define DHCP_OPTION_SUBNET_MASK 1
#define DHCP_OPTION_ROUTER 3
#define DHCP_OPTION_DNS_SERVER 6
#define DHCP_OPTION_HOSTNAME 12
#define DHCP_OPTION_MTU 26
#define DHCP_OPTION_BROADCAST 28
#define DHCP_OPTION_REQUESTED_IP 50
#define DHCP_OPTION_LEASE_TIME 51
#define DHCP_OPTION_OVERLOAD 52
#define DHCP_OPTION_MESSAGE_TYPE 53
#define DHCP_OPTION_SERVER_ID 54
#define DHCP_OPTION_PARAMETER_REQUEST_LIST 55
#define DHCP_OPTION_MAX_MSG_SIZE 57
#define DHCP_OPTION_T1 58
#define DHCP_OPTION_T2 59
#define DHCP_OPTION_END 255

/* Record flags. */
#define DHCP_FL_MASK_GIVEN 0x01U
#define DHCP_FL_EXTERNAL 0x02U /* record supplied by the application */
#define DHCP_FL_ACD_ATTACHED 0x04U

#define DHCP_MAX_DNS_SERVERS 2

/* The per-interface client record. */
struct dhcp {
    uint32_t xid;             /* transaction id of the last request */
    uint8_t pcb_held;         /* holds a reference on the shared UDP block */
    uint8_t state;            /* DHCP_STATE_* */
    uint8_t tries;            /* transmissions of the current request (saturates) */
    uint8_t flags;            /* DHCP_FL_* */
    uint16_t request_timeout; /* fine ticks until the request times out; 0 none */
    uint16_t t1_ticks;        /* renewal time, coarse ticks */
    uint16_t t2_ticks;        /* rebinding time, coarse ticks */
    uint16_t t1_left;         /* coarse ticks to the next renew attempt; 0 none */
    uint16_t t2_left;         /* coarse ticks to the next rebind attempt; 0 none */
    uint16_t lease_used;      /* coarse ticks since the last ACK (saturates) */
    uint16_t t0_ticks;        /* lease, coarse ticks; 0 infinite */
    ip_addr_t server_ip;      /* the server of the lease */
    ip4_addr_t offered_ip;
    ip4_addr_t offered_mask;
    ip4_addr_t offered_gw;
    uint32_t offered_lease; /* seconds; DHCP_INFINITE_LEASE infinite */
    uint32_t offered_t1;
    uint32_t offered_t2;
    /* DNS servers of the last ACK (also handed to dns_setserver) */
    ip4_addr_t offered_dns[DHCP_MAX_DNS_SERVERS];
    uint16_t binds;    /* leases bound since the start (wraps): a renewal shows here */
    uint8_t naks;      /* NAKs since the last bind: back-off after the first */
    uint8_t acd_check; /* an ACKed lease is probed before it is bound */
#if ORYN_ACD
    struct acd acd;
#endif
};

/* Counts of server replies the client read and dropped. */
struct dhcp_stats {
    uint32_t recv;    /* replies handed to the client */
    uint32_t drop;    /* dropped, for any reason below */
    uint32_t lenerr;  /* shorter than the fixed part and the cookie */
    uint32_t proterr; /* not a reply for us: op, htype, hlen, xid, chaddr, cookie */
    uint32_t opterr;  /* malformed options */
    uint32_t valerr;  /* unusable address, mask or server identifier */
    uint32_t ignored; /* well-formed but not for this state or server */
};

ORYN_API err_t dhcp_start(struct netif *netif);
ORYN_API void dhcp_stop(struct netif *netif);
ORYN_API err_t dhcp_release(struct netif *netif);
ORYN_API void dhcp_release_and_stop(struct netif *netif);
ORYN_API err_t dhcp_renew(struct netif *netif);
ORYN_API void dhcp_inform(struct netif *netif);
ORYN_API void dhcp_set_struct(struct netif *netif, struct dhcp *dhcp);
ORYN_API void dhcp_cleanup(struct netif *netif);
ORYN_API uint8_t dhcp_supplied_address(const struct netif *netif);
ORYN_API void dhcp_network_changed_link_up(struct netif *netif);
ORYN_API void dhcp_coarse_tmr(void);
ORYN_API void dhcp_fine_tmr(void);
/* Whether clients started from now on probe an ACKed lease for conflicts
 * before binding it (on by default where conflict detection is built). */
ORYN_API void dhcp_set_addr_check(uint8_t on);
ORYN_API const struct dhcp_stats *dhcp_get_stats(void);

#define netif_dhcp_data(netif) ((struct dhcp *)netif_get_client_data((netif), NETIF_CLIENT_DHCP))

ORYN_EXTERN_C_END

#endif
