/* IPv4 address conflict detection (RFC 5227): an address is probed with
 * ARP before use, announced, then defended while in use. A client (the
 * DHCP client, or an application for a static address) owns a record,
 * attaches it to an interface and learns the outcome through its callback.
 * Everything runs under the core lock; the timer ticks every 100 ms. */
#ifndef ORYN_ACD_H
#define ORYN_ACD_H

#include "oryn/arch.h"
#include "oryn/err.h"
#include "oryn/ethernet.h"
#include "oryn/ip_addr.h"

ORYN_EXTERN_C_BEGIN

struct netif;

#define ACD_TMR_INTERVAL 100 /* milliseconds */
#define ACD_TICKS_PER_SECOND (1000 / ACD_TMR_INTERVAL)

/* RFC 5227 section 1.1 constants, in timer ticks. */
#define ACD_PROBE_WAIT_TICKS 10 /* first probe after 0..9 ticks */
#define ACD_PROBE_MIN_TICKS 10  /* gap between probes: 10..19 ticks */
#define ACD_PROBE_MAX_TICKS 20
#define ACD_PROBE_NUM 3
#define ACD_ANNOUNCE_WAIT_TICKS 20
#define ACD_ANNOUNCE_NUM 2
#define ACD_ANNOUNCE_INTERVAL_TICKS 20
#define ACD_DEFEND_INTERVAL_TICKS 100
#define ACD_MAX_CONFLICTS 10
#define ACD_RATE_LIMIT_TICKS 600

enum acd_state {
    ACD_OFF = 0,
    ACD_PROBE_WAIT = 1,
    ACD_PROBING = 2,
    ACD_ANNOUNCE_WAIT = 3,
    ACD_ANNOUNCING = 4,
    ACD_ONGOING = 5, /* address in use, defended */
    ACD_PASSIVE = 6, /* defended passively: any conflict gives up */
    ACD_RATE_LIMIT = 7
};

/* Outcomes passed to the client's callback. */
typedef enum acd_callback_enum_t {
    ACD_ADDR_OK = 0,      /* the address may be used */
    ACD_ADDR_RESTART = 1, /* choose and test an address again */
    ACD_ADDR_DECLINE = 2  /* the address is in conflict: stop using it */
} acd_callback_enum_t;

typedef void (*acd_conflict_callback_t)(struct netif *netif, acd_callback_enum_t state);

/* The detection record, owned by its client (the DHCP record embeds one). */
struct acd {
    struct acd *next; /* next record of the same interface */
    ip4_addr_t addr;  /* the address under test */
    uint32_t state;   /* enum acd_state */
    uint8_t sent_count;
    uint16_t wait_ticks;
    uint8_t defend_hold; /* ticks in which a new conflict is not defended again */
    uint8_t conflicts;   /* conflicts seen; reset when announcing starts */
    acd_conflict_callback_t acd_conflict_callback;
};

/* Links `acd` into the interface's list (once) with its callback. */
ORYN_API err_t acd_attach(struct netif *netif, struct acd *acd, acd_conflict_callback_t callback);
/* Unlinks it; a record must be removed before its memory is reused. */
ORYN_API void acd_remove(struct netif *netif, struct acd *acd);
/* Probes `ipaddr`, then announces it and defends it. */
ORYN_API err_t acd_begin(struct netif *netif, struct acd *acd, const ip4_addr_t *ipaddr);
/* Announces `ipaddr` at once without probing and defends it: for an
 * address the host already uses (a static address started quickly). */
ORYN_API err_t acd_announce(struct netif *netif, struct acd *acd, const ip4_addr_t *ipaddr);
/* Stops the record without a callback. */
ORYN_API err_t acd_halt(struct acd *acd);
/* Every record of the interface stops without a callback. */
ORYN_API void acd_link_down(struct netif *netif);
/* Every 100 ms. */
ORYN_API void acd_tmr(void);
/* Every ARP packet that passed the header check on `netif`. */
ORYN_API void acd_arp_seen(struct netif *netif, const ip4_addr_t *sender_ip,
                           const struct eth_addr *sender_mac, const ip4_addr_t *target_ip);
/* From the interface registry when the interface's address changes. */
ORYN_API void acd_addr_changed(struct netif *netif, const ip_addr_t *old_addr,
                               const ip_addr_t *new_addr);

ORYN_EXTERN_C_END

#endif
