/** @file
 * IPv4 address conflict detection (RFC 5227): an address is probed with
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

/** Period of acd_tmr, ms. */
#define ACD_TMR_INTERVAL 100 /* milliseconds */
/** Timer ticks per second. */
#define ACD_TICKS_PER_SECOND (1000 / ACD_TMR_INTERVAL)

/** First probe after 0..9 ticks (RFC 5227 1.1 PROBE_WAIT). */
#define ACD_PROBE_WAIT_TICKS 10 /* first probe after 0..9 ticks */
/** Least gap between probes (PROBE_MIN). */
#define ACD_PROBE_MIN_TICKS 10 /* gap between probes: 10..19 ticks */
/** Largest gap between probes, exclusive (PROBE_MAX). */
#define ACD_PROBE_MAX_TICKS 20
/** Probes sent (PROBE_NUM). */
#define ACD_PROBE_NUM 3
/** Wait after the last probe (ANNOUNCE_WAIT). */
#define ACD_ANNOUNCE_WAIT_TICKS 20
/** Announcements sent (ANNOUNCE_NUM). */
#define ACD_ANNOUNCE_NUM 2
/** Gap between announcements (ANNOUNCE_INTERVAL). */
#define ACD_ANNOUNCE_INTERVAL_TICKS 20
/** A second conflict within this time is not defended again (DEFEND_INTERVAL). */
#define ACD_DEFEND_INTERVAL_TICKS 100
/** Conflicts after which probing slows down (MAX_CONFLICTS). */
#define ACD_MAX_CONFLICTS 10
/** Wait before probing again after too many conflicts (RATE_LIMIT_INTERVAL). */
#define ACD_RATE_LIMIT_TICKS 600

/** The states of a detection record. */
enum acd_state {
    ACD_OFF = 0,           /**< stopped */
    ACD_PROBE_WAIT = 1,    /**< waiting to send a probe */
    ACD_PROBING = 2,       /**< probing */
    ACD_ANNOUNCE_WAIT = 3, /**< waiting to announce */
    ACD_ANNOUNCING = 4,    /**< announcing */
    ACD_ONGOING = 5,       /**< address in use, defended */
    ACD_PASSIVE = 6,       /**< defended passively: any conflict gives up */
    ACD_RATE_LIMIT = 7     /**< waiting out the rate limit before probing again */
};

/** Outcomes passed to the client's callback. */
typedef enum acd_callback_enum_t {
    ACD_ADDR_OK = 0,      /**< the address may be used */
    ACD_ADDR_RESTART = 1, /**< choose and test an address again */
    ACD_ADDR_DECLINE = 2  /**< the address is in conflict: stop using it */
} acd_callback_enum_t;

/** The client's callback: the outcome for its record on `netif`. Core
 * thread, core lock held. */
typedef void (*acd_conflict_callback_t)(struct netif *netif, acd_callback_enum_t state);

/** The detection record, owned by its client (the DHCP record embeds one). */
struct acd {
    struct acd *next;    /**< next record of the same interface */
    ip4_addr_t addr;     /**< the address under test */
    uint32_t state;      /**< enum acd_state */
    uint8_t sent_count;  /**< probes or announcements sent in this phase */
    uint16_t wait_ticks; /**< ticks until the next step */
    uint8_t defend_hold; /**< ticks in which a new conflict is not defended again */
    uint8_t conflicts;   /**< conflicts seen; reset when announcing starts */
    acd_conflict_callback_t acd_conflict_callback; /**< the client's callback */
};

/** Links `acd` into the interface's list (once) with its callback.
 * @param netif the interface; @param acd the client's record; @param callback
 *        the callback (required).
 * @return ERR_OK. Core lock. */
ORYN_API err_t acd_attach(struct netif *netif, struct acd *acd, acd_conflict_callback_t callback);
/** Unlinks the record and stops it; a record must be removed before its
 * memory is reused.
 * @param netif the interface; @param acd the record (not linked: nothing).
 * Core lock. */
ORYN_API void acd_remove(struct netif *netif, struct acd *acd);
/** Probes `ipaddr` (after a random 0..1 s), then announces it and defends it;
 * the callback tells the outcome.
 * @param netif the interface; @param acd the attached record;
 * @param ipaddr the address. @return ERR_OK. Core lock. */
ORYN_API err_t acd_begin(struct netif *netif, struct acd *acd, const ip4_addr_t *ipaddr);
/** Announces `ipaddr` at the next tick without probing and defends it: for
 * an address the host already uses (a static address started quickly).
 * @param netif the interface; @param acd the attached record;
 * @param ipaddr the address. @return ERR_OK. Core lock. */
ORYN_API err_t acd_announce(struct netif *netif, struct acd *acd, const ip4_addr_t *ipaddr);
/** Stops the record without a callback.
 * @param acd the record. @return ERR_OK. Core lock. */
ORYN_API err_t acd_halt(struct acd *acd);
/** Every record of the interface stops without a callback.
 * @param netif the interface. Core lock. */
ORYN_API void acd_link_down(struct netif *netif);
/** Advances every record by one tick; every 100 ms. Core lock. */
ORYN_API void acd_tmr(void);
/** Every ARP packet that passed the header check on `netif` (our own
 * packets excepted). While testing: the address claimed, or probed by
 * another host too (RFC 5227 2.1.1), is a conflict. In use: the first
 * claim is defended with an announcement, a second within
 * ACD_DEFEND_INTERVAL_TICKS is a conflict (2.4 (b)); passive: any claim
 * declines.
 * @param netif the interface; @param sender_ip, sender_mac, target_ip the
 *        packet's fields. Core lock. */
ORYN_API void acd_arp_seen(struct netif *netif, const ip4_addr_t *sender_ip,
                           const struct eth_addr *sender_mac, const ip4_addr_t *target_ip);
/** From the interface registry when the interface's address changes from a
 * link-local to a routable one: records of the old address still being
 * tested stop with ACD_ADDR_DECLINE, those in use defend it passively.
 * @param netif the interface; @param old_addr, new_addr the addresses.
 * Core lock. */
ORYN_API void acd_addr_changed(struct netif *netif, const ip_addr_t *old_addr,
                               const ip_addr_t *new_addr);

ORYN_EXTERN_C_END

#endif
