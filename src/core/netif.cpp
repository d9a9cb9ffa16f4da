// The interface registry: the list of registered interfaces and the
// default one, numbers and indices, administrative and link state with
// their callbacks, and the IPv4 and IPv6 address slots. The self-check
// configuration adds extended status listeners and the loopback interface
// with its queue. Start with netif_add.
#include "oryn/netif.h"

#include "core/ipv4/ip4.hpp"
#include "core/memp_pool.hpp"
#include "core/module_hooks.hpp"
#include "netif/txqueue.hpp"
#include "oryn/debug.h"
#include "oryn/def.h"
#include "oryn/ip.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/sys.h"
#include "oryn/tcpip.h"

#include <cstring>

extern "C" {
// The list is singly linked through next, newest first: netif_add pushes at the head once an
// interface is initialised and numbered, and netif_remove unlinks it after cleaning up what refers
// to it. The lookups by name and index, and the polls posted for looped packets, find interfaces
// only through this list. The structs belong to the callers and are never allocated or freed here,
// so one must stay alive until netif_remove returns. Access relies on the core lock, which the
// public functions assert.
struct netif *netif_list = nullptr;
// May be null: netif_add does not pick a default, and netif_remove clears it without choosing a
// successor.
struct netif *netif_default = nullptr;
}

namespace {

// Interface numbers run 0..254; 255 is never handed out.
constexpr uint8_t kNumLimit = 255;

struct NetifState {
    uint8_t netif_next_num = 0; // the first number tried for the next interface
#if ORYN_NETIF_EXT_STATUS_CALLBACK
    // Head of an intrusive list. The nodes belong to whoever registered them and must outlive
    // their registration.
    netif_status_listener_t *listeners = nullptr;
    // Either 0 or 1, as netif_reserve_client_slot has a single slot to give.
    uint8_t client_slots_reserved = 0;
#endif
#if ORYN_HAVE_LOOPIF
    // Storage for the loopback interface itself. Its MIB counters also collect the looped traffic
    // of the other interfaces.
    struct netif loop_netif {};
#endif
};
NetifState netif_state;

// Placeholders until the driver's init sets the real output functions.
err_t null_output_ip4(struct netif *, struct pbuf *, const ip4_addr_t *) {
    // The packet is neither sent nor freed, so it stays with the caller.
    return ERR_NETIF;
}
err_t null_output_ip6(struct netif *, struct pbuf *, const ip6_addr_t *) {
    return ERR_NETIF;
}

// MIB-II time stamps count hundredths of a second, hence the division of the millisecond clock:
// 12345 becomes 1234.
uint32_t mib2_now() {
    return sys_now() / 10;
}

// Change bits of netif_set_addr (the listener reasons of the same name).
constexpr uint16_t kChangedAddr = 0x0010U;
constexpr uint16_t kChangedGw = 0x0020U;
constexpr uint16_t kChangedNetmask = 0x0040U;
#if ORYN_NETIF_EXT_STATUS_CALLBACK
// netif_set_addr hands its change bits to the listeners untranslated, so the two sets of values
// must agree.
static_assert(kChangedAddr == NETIF_REASON_IP4_ADDR && kChangedGw == NETIF_REASON_IP4_GW &&
                  kChangedNetmask == NETIF_REASON_IP4_NETMASK,
              "change bits are the listener reasons");
#endif

// The callback members exist only under the option. Without it this is an empty function, which
// spares the callers an #if.
void call_status_callback([[maybe_unused]] struct netif *netif) {
#if ORYN_NETIF_STATUS_CALLBACK
    if (netif->status_callback != nullptr) netif->status_callback(netif);
#endif
}

void call_link_callback([[maybe_unused]] struct netif *netif) {
#if ORYN_NETIF_STATUS_CALLBACK
    if (netif->link_callback != nullptr) netif->link_callback(netif);
#endif
}

// TCP, UDP and raw IP learn of an address that changes or goes away, in
// that order. Raw IP exists only in the library configuration.
void tell_transports(const ip_addr_t *old_addr, const ip_addr_t *new_addr) {
    // A null new_addr means the address goes away without a successor, as in netif_remove or when
    // an IPv6 slot stops being valid.
    tcp_netif_ip_addr_changed(old_addr, new_addr);
    udp_netif_ip_addr_changed(old_addr, new_addr);
    if constexpr (ORYN_RAW) raw_netif_ip_addr_changed(old_addr, new_addr);
}

// Gratuitous ARP (unless conflict detection takes its place) and IGMP
// memberships, once the interface is up with an address.
void issue_ip4_reports(struct netif *netif) {
    // Setting an address, going up and gaining link all call this function. Whichever of the three
    // comes last passes the test and sends the reports, so their order does not matter.
    if (!netif_is_up_and_link_up(netif) || ip4_addr_isany_val(*netif_ip4_addr(netif))) return;
    if constexpr (ORYN_GRATUITOUS_ARP) {
        // Asking for the interface's own address is what makes the request gratuitous: neighbours
        // can refresh their caches from it.
        if (netif_is_flag_set(netif, NETIF_FLAG_ETHARP)) {
            etharp_request(netif, netif_ip4_addr(netif));
        }
    }
    if (netif_is_flag_set(netif, NETIF_FLAG_IGMP)) igmp_report_groups(netif);
}

// There is no address test here, unlike the IPv4 case. The functions that change a slot call this
// only when the slot is valid.
void issue_ip6_reports(struct netif *netif) {
    if (netif_is_up_and_link_up(netif)) mld6_report_groups(netif);
}

// Serves the debug text of netif_set_default, where a null interface prints as two quote marks.
// The index i must be 0 or 1.
const char *name_or_blank(const struct netif *netif, int i) {
    static const char blank[] = "''";
    return netif != nullptr ? &netif->name[i] : &blank[i];
}

// The address part of netif_set_ipaddr, without its listener call;
// returns whether the address changed and leaves the old one in `old_addr`.
bool do_set_ipaddr(struct netif *netif, const ip4_addr_t *ipaddr, ip_addr_t *old_addr) {
    const uint32_t new_u32 = ipaddr != nullptr ? ip4_addr_get_u32(ipaddr) : IPADDR_ANY;
    // An unchanged address triggers no transport call, report or callback, and old_addr stays
    // unwritten. Callers may read it only after a true return.
    if (new_u32 == ip4_addr_get_u32(netif_ip4_addr(netif))) return false;

    ORYN_DEBUGF(NETIF_DEBUG | ORYN_DBG_STATE, ("netif_set_ipaddr: netif address being changed\n"));
    ip_addr_t new_addr;
    ip_addr_set_ip4_u32(&new_addr, new_u32);
    *old_addr = netif->ip_addr;

    // The transports hear of the change while the interface still holds the old address, and get
    // both values as arguments. The order is that of tell_transports, but conflict detection has
    // to go between UDP and raw IP, so that helper is not used.
    tcp_netif_ip_addr_changed(old_addr, &new_addr);
    udp_netif_ip_addr_changed(old_addr, &new_addr);
    if constexpr (ORYN_ACD) acd_addr_changed(netif, old_addr, &new_addr);
    if constexpr (ORYN_RAW) raw_netif_ip_addr_changed(old_addr, &new_addr);

    // The store must precede the next two calls: the ARP request reads the address from the
    // interface, and the status callback should find the new one there.
    ip_addr_set_ip4_u32(&netif->ip_addr, new_u32);
    issue_ip4_reports(netif);
    call_status_callback(netif);
    return true;
}

// Neither the transports nor the status callback learn of a netmask change. The return value lets
// the caller inform the extended listeners, and old_nm is written only when it is true.
bool do_set_netmask(struct netif *netif, const ip4_addr_t *netmask, ip_addr_t *old_nm) {
    const uint32_t value = netmask != nullptr ? ip4_addr_get_u32(netmask) : IPADDR_ANY;
    if (value == ip4_addr_get_u32(netif_ip4_netmask(netif))) return false;
    *old_nm = netif->netmask;
    ip_addr_set_ip4_u32(&netif->netmask, value);
    ORYN_DEBUGF(NETIF_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
                ("netif: netmask of interface %c%c set to %hu.%hu.%hu.%hu\n", netif->name[0],
                 netif->name[1], ip4_addr1_16(netif_ip4_netmask(netif)),
                 ip4_addr2_16(netif_ip4_netmask(netif)), ip4_addr3_16(netif_ip4_netmask(netif)),
                 ip4_addr4_16(netif_ip4_netmask(netif))));
    return true;
}

// Works like do_set_netmask: old_gw is filled only on a true return, and telling the listeners is
// left to the caller.
bool do_set_gw(struct netif *netif, const ip4_addr_t *gw, ip_addr_t *old_gw) {
    const uint32_t value = gw != nullptr ? ip4_addr_get_u32(gw) : IPADDR_ANY;
    if (value == ip4_addr_get_u32(netif_ip4_gw(netif))) return false;
    *old_gw = netif->gw;
    ip_addr_set_ip4_u32(&netif->gw, value);
    ORYN_DEBUGF(NETIF_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
                ("netif: GW address of interface %c%c set to %hu.%hu.%hu.%hu\n", netif->name[0],
                 netif->name[1], ip4_addr1_16(netif_ip4_gw(netif)),
                 ip4_addr2_16(netif_ip4_gw(netif)), ip4_addr3_16(netif_ip4_gw(netif)),
                 ip4_addr4_16(netif_ip4_gw(netif))));
    return true;
}

// "en12" -> number 12, read like atoi (sign, digits) and cut to 8 bits;
// digits that overflow only wrap, they do not misbehave.
uint8_t read_num(const char *text) {
    // These are the characters isspace accepts in the C locale: the space and the run from tab to
    // carriage return.
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = (*text++ == '-');
    uint32_t value = 0;
    // Stops at the first character that is not a digit, so text without digits yields 0, just like
    // a real zero; netif_find has to tell them apart. "300" reaches 300 and is cut to 44.
    while (*text >= '0' && *text <= '9')
        value = value * 10U + static_cast<uint32_t>(*text++ - '0');
    // Negating an unsigned value wraps in a defined way: "-1" becomes 0xffffffff and is cut to
    // 255.
    if (negative) value = 0U - value;
    return static_cast<uint8_t>(value);
}

// The address is turned into text inside the constant condition, so a build without debug messages
// does no formatting.
void trace_ip6_slot([[maybe_unused]] struct netif *netif, [[maybe_unused]] int8_t addr_idx) {
    if constexpr (ORYN_DEBUG_MESSAGES) {
        char text[IPADDR_STRLEN_MAX];
        const char *shown = ipaddr_ntoa_r(netif_ip_addr6(netif, addr_idx), text, sizeof text);
        ORYN_DEBUGF(NETIF_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
                    ("netif: IPv6 address %d of interface %c%c set to %s/0x%02x\n", addr_idx,
                     netif->name[0], netif->name[1], shown != nullptr ? shown : "?",
                     static_cast<unsigned>(netif_ip6_addr_state(netif, addr_idx))));
    }
}

#if ORYN_HAVE_LOOPIF
// The destination is ignored, because whatever is sent here comes back to the same host.
err_t loop_output_ip4(struct netif *netif, struct pbuf *p, const ip4_addr_t *) {
    return netif_loop_output(netif, p);
}
err_t loop_output_ip6(struct netif *netif, struct pbuf *p, const ip6_addr_t *) {
    return netif_loop_output(netif, p);
}

// The posted poll names its interface by index, so that a poll still
// queued for an interface that was removed meanwhile finds nothing.
void netif_poll_by_index(void *ctx) {
    // Undoes the packing in netif_loop_output, which carries the index in the pointer value
    // itself. Nothing was allocated, so there is nothing to free.
    const auto idx = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(ctx));
    // If the number has meanwhile gone to another interface, that one's queue is polled instead,
    // which at most delivers its packets early.
    struct netif *netif = netif_get_by_index(idx);
    if (netif != nullptr) netif_poll(netif);
}

void free_loop_queue(struct netif *netif) {
    // Queued packets are joined through next, so the whole queue hangs from its first pbuf.
    if (netif->loop_first != nullptr) pbuf_free(netif->loop_first);
    netif->loop_first = nullptr;
    netif->loop_last = nullptr;
}
#endif

// ARP entries, their waiting packets and neighbour-discovery state that
// point at the interface (static entries included).
void release_neighbour_state(struct netif *netif) {
    etharp_cleanup_netif(netif);
    nd6_cleanup_netif(netif);
}

} // namespace

extern "C" {

// Registers the loopback interface and gives it both addresses. The IPv6 slot has to be filled
// after netif_add, which clears all slots. It is written directly as valid, without the tentative
// phase and without the notifications of netif_ip6_addr_set_state.
void netif_init(void) {
#if ORYN_HAVE_LOOPIF
    ip4_addr_t loop_ipaddr;
    ip4_addr_t loop_netmask;
    ip4_addr_t loop_gw;
    IP4_ADDR(&loop_gw, 127, 0, 0, 1);
    IP4_ADDR(&loop_ipaddr, 127, 0, 0, 1);
    IP4_ADDR(&loop_netmask, 255, 0, 0, 0);
    struct netif *lo = &netif_state.loop_netif;
    netif_add(lo, &loop_ipaddr, &loop_netmask, &loop_gw, nullptr, netif_loopif_init, tcpip_input);
    // ::1 in slot 0, no zone, valid.
    lo->ip6_addr[0].u_addr.ip6.addr[0] = 0;
    lo->ip6_addr[0].u_addr.ip6.addr[1] = 0;
    lo->ip6_addr[0].u_addr.ip6.addr[2] = 0;
    // Address words are kept in network byte order, so the final 1 of ::1 needs converting on
    // little-endian hosts.
    lo->ip6_addr[0].u_addr.ip6.addr[3] = PP_HTONL(1UL);
    lo->ip6_addr[0].u_addr.ip6.zone = IP6_NO_ZONE;
    lo->ip6_addr[0].type = IPADDR_KIND_V6;
    lo->ip6_addr_state[0] = ADDR6_STATE_VALID;
    // netif_add cleared the flags, so both states must be raised here. With the link already up,
    // the reports pass their test in netif_set_up.
    netif_set_link_up(lo);
    netif_set_up(lo);
#endif
}

// For interfaces that get their IPv4 address later, for example through netif_set_addr. The null
// pointers end up as 0.0.0.0.
struct netif *netif_add_noaddr(struct netif *netif, void *state, netif_init_fn init,
                               netif_input_fn input) {
    return netif_add(netif, nullptr, nullptr, nullptr, state, init, input);
}

// Resets the fields, applies the IPv4 settings, runs the driver's init, and only then settles the
// number and links the interface into the list. Unless init raises the flags itself, the interface
// starts down and without link, so netif_set_up and netif_set_link_up must follow. Returns null on
// bad arguments or when init fails.
struct netif *netif_add(struct netif *netif, const ip4_addr_t *ipaddr, const ip4_addr_t *netmask,
                        const ip4_addr_t *gw, void *state, netif_init_fn init,
                        netif_input_fn input) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("netif_add: invalid netif", netif != nullptr, return nullptr);
    ORYN_ERROR("netif_add: No init function given", init != nullptr, return nullptr);

    // The setters compare against the stored values and skip equal ones. Without this reset,
    // leftovers from an earlier use of the struct could make the new address look unchanged.
    ip_addr_set_zero_ip4(&netif->ip_addr);
    ip_addr_set_zero_ip4(&netif->netmask);
    ip_addr_set_zero_ip4(&netif->gw);
    for (int i = 0; i < ORYN_IPV6_NUM_ADDRESSES; i++) {
        ip_addr_set_zero_ip6(&netif->ip6_addr[i]);
        netif->ip6_addr_state[i] = ADDR6_STATE_INVALID;
        netif->ip6_valid_life[i] = 0;
        netif->ip6_pref_life[i] = 0;
    }
    netif->output = null_output_ip4;
    netif->output_ip6 = null_output_ip6;
    for (auto &slot : netif->client_data)
        slot = nullptr;
#if ORYN_NETIF_STATUS_CALLBACK
    netif->status_callback = nullptr;
    netif->link_callback = nullptr;
#endif
    netif->igmp_mac_filter = nullptr;
    netif->mld_mac_filter = nullptr;
    netif->hostname = nullptr;
    // With no flags set, the address change below sends no ARP or IGMP traffic. The driver's init
    // sets the capability flags afterwards.
    netif->flags = 0;
    netif->mtu = 0;
    netif->ip6_autoconfig_on = 1;
#if ORYN_HAVE_LOOPIF
    netif->loop_first = nullptr;
    netif->loop_last = nullptr;
    netif->loop_poll_pending = 0;
#endif
    nd6_restart_netif(netif);

    netif->state = state;
    // A provisional number, so that init already sees one. It can still change below if a
    // registered interface has it.
    netif->num = netif_state.netif_next_num;
    netif->input = input;

    // The status callback was just cleared and stays silent, but extended listeners do hear of
    // this address, before they get NETIF_REASON_ADDED.
    netif_set_addr(netif, ipaddr, netmask, gw);

    // On failure the interface is not in the list and netif_next_num has not moved.
    if (init(netif) != ERR_OK) return nullptr;

    // Only init knows the MTU, so the IPv6 value is copied after it has run. netif_set_link_down
    // returns to the same value.
    netif->mtu6 = netif->mtu;

    // Pick a number no registered interface has.
    if (netif->num == kNumLimit) netif->num = 0;
    int tried = 0;
    // After each clash the search restarts at the head, since the raised number may belong to an
    // entry already passed. With 2, 0 and 1 in the list and 0 wanted, the number goes 0, 1, 2 and
    // settles at 3.
    for (bool clash = true; clash;) {
        clash = false;
        struct netif *n;
        NETIF_FOREACH(n) {
            ORYN_ASSERT("netif already added", n != netif);
            if (n->num == netif->num) {
                ORYN_ASSERT("too many netifs, max. supported number is 255", ++tried < kNumLimit);
                netif->num = netif->num == kNumLimit - 1 ? 0 : static_cast<uint8_t>(netif->num + 1);
                clash = true;
                break;
            }
        }
    }
    // Counting on from the number just given means that a removed interface's number is not reused
    // at once. After 254 comes 0, which keeps 255 out.
    netif_state.netif_next_num =
        netif->num == kNumLimit - 1 ? 0 : static_cast<uint8_t>(netif->num + 1);

    // From here on the lookups can find the interface, and by now it is fully initialised and
    // numbered.
    netif->next = netif_list;
    netif_list = netif;

    // The flag comes from init, so IGMP cannot be started any earlier.
    if (netif_is_flag_set(netif, NETIF_FLAG_IGMP)) igmp_start(netif);

    ORYN_DEBUGF(NETIF_DEBUG, ("netif: added interface %c%c IP", netif->name[0], netif->name[1]));
    ORYN_DEBUGF(NETIF_DEBUG,
                (" addr %hu.%hu.%hu.%hu", ip4_addr1_16(netif_ip4_addr(netif)),
                 ip4_addr2_16(netif_ip4_addr(netif)), ip4_addr3_16(netif_ip4_addr(netif)),
                 ip4_addr4_16(netif_ip4_addr(netif))));
    ORYN_DEBUGF(NETIF_DEBUG,
                (" netmask %hu.%hu.%hu.%hu", ip4_addr1_16(netif_ip4_netmask(netif)),
                 ip4_addr2_16(netif_ip4_netmask(netif)), ip4_addr3_16(netif_ip4_netmask(netif)),
                 ip4_addr4_16(netif_ip4_netmask(netif))));
    ORYN_DEBUGF(NETIF_DEBUG, (" gw %hu.%hu.%hu.%hu\n", ip4_addr1_16(netif_ip4_gw(netif)),
                              ip4_addr2_16(netif_ip4_gw(netif)), ip4_addr3_16(netif_ip4_gw(netif)),
                              ip4_addr4_16(netif_ip4_gw(netif))));

#if ORYN_NETIF_EXT_STATUS_CALLBACK
    netif_notify_status_listeners(netif, NETIF_REASON_ADDED, nullptr);
#endif
    return netif;
}

// Undoes netif_add and takes the interface down if needed. Listeners are told first, while
// addresses and list entry are still intact. Unlinking comes last, so the callbacks raised by
// netif_set_down can still look the interface up. The struct is not freed. Null is ignored.
void netif_remove(struct netif *netif) {
    ORYN_ASSERT_CORE_LOCKED();
    if (netif == nullptr) return;
    if constexpr (!ORYN_SELFCHECK) oryn::txq::forget(netif);

#if ORYN_NETIF_EXT_STATUS_CALLBACK
    netif_notify_status_listeners(netif, NETIF_REASON_REMOVED, nullptr);
#endif

    if (!ip4_addr_isany_val(*netif_ip4_addr(netif)))
        tell_transports(netif_ip_addr4(netif), nullptr);
    if (netif_is_flag_set(netif, NETIF_FLAG_IGMP)) igmp_stop(netif);
    for (int i = 0; i < ORYN_IPV6_NUM_ADDRESSES; i++) {
        // Slots that are tentative or invalid are skipped: netif_ip6_addr_set_state already told
        // the transports when an address lost its validity.
        if ((netif->ip6_addr_state[i] & ADDR6_STATE_VALID) != 0) {
            tell_transports(netif_ip_addr6(netif, i), nullptr);
        }
    }
    mld6_stop(netif);

    // Raises the usual down notifications, so extended listeners see NETIF_REASON_STATUS after
    // NETIF_REASON_REMOVED.
    if (netif_is_up(netif)) netif_set_down(netif);
    // An interface that never went up still caches ARP senders and queues
    // packets for unresolved neighbours; nothing may point at it once gone.
    release_neighbour_state(netif);

#if ORYN_HAVE_LOOPIF
    // Looped packets waiting for this interface would otherwise leak.
    free_loop_queue(netif);
    netif->loop_poll_pending = 0;
#endif

    if (netif_default == netif) netif_set_default(nullptr);
    // Nor may multicast routing keep pointing at it.
    oryn::ip4_netif_removed(netif);
    // The buffers kept for this traffic go back to the heap.
    oryn::memp_release_cached();

    // The head has no predecessor, so the list pointer itself moves on. Any other entry is
    // unlinked through the entry before it.
    if (netif_list == netif) {
        netif_list = netif->next;
    } else {
        struct netif *n;
        // Leaving by break keeps n on the predecessor, while running off the end leaves it null,
        // which the test after the loop relies on.
        NETIF_FOREACH(n) {
            if (n->next == netif) {
                n->next = netif->next;
                break;
            }
        }
        if (n == nullptr) return; // not in the list
    }
    ORYN_DEBUGF(NETIF_DEBUG, ("netif_remove: removed netif\n"));
}

// Null clears the default. Only the pointer is stored, so the interface must remain registered
// while it is the default.
void netif_set_default(struct netif *netif) {
    ORYN_ASSERT_CORE_LOCKED();
    netif_default = netif;
    ORYN_DEBUGF(NETIF_DEBUG, ("netif: setting default interface %c%c\n", *name_or_blank(netif, 0),
                              *name_or_blank(netif, 1)));
}

// Applies all three IPv4 settings and sends the extended listeners one combined notification
// instead of three. Unlike the single setters it does not check netif, which must not be null.
void netif_set_addr(struct netif *netif, const ip4_addr_t *ipaddr, const ip4_addr_t *netmask,
                    const ip4_addr_t *gw) {
    ORYN_ASSERT_CORE_LOCKED();
    ip_addr_t old_addr;
    ip_addr_t old_nm;
    ip_addr_t old_gw;
    uint16_t reason = 0;
    const bool remove = ip4_addr_isany(ipaddr);
    // A removed address goes first, while the old netmask still stands; a
    // new one last, once its netmask and gateway are in place.
    if (remove && do_set_ipaddr(netif, ipaddr, &old_addr)) reason |= kChangedAddr;
    if (do_set_netmask(netif, netmask, &old_nm)) reason |= kChangedNetmask;
    if (do_set_gw(netif, gw, &old_gw)) reason |= kChangedGw;
    if (!remove && do_set_ipaddr(netif, ipaddr, &old_addr)) reason |= kChangedAddr;

#if ORYN_NETIF_EXT_STATUS_CALLBACK
    // A change of the gateway alone gives kChangedGw plus NETIF_REASON_IP4_SETTINGS, and the next
    // line adds NETIF_REASON_IP4_VALID if there is an address.
    if (reason != 0) reason |= NETIF_REASON_IP4_SETTINGS;
    // Set even when nothing changed, so applying the same address again still reaches the
    // listeners, with all three old pointers null.
    if (!remove) reason |= NETIF_REASON_IP4_VALID;
    if (reason != 0) {
        netif_ext_callback_args_t args;
        // The old values live on this stack frame, so a listener that needs them later has to copy
        // them. Null marks a setting that did not change.
        args.ipv4_changed.old_address = (reason & kChangedAddr) ? &old_addr : nullptr;
        args.ipv4_changed.old_netmask = (reason & kChangedNetmask) ? &old_nm : nullptr;
        args.ipv4_changed.old_gw = (reason & kChangedGw) ? &old_gw : nullptr;
        netif_notify_status_listeners(netif, reason, &args);
    }
#else
    ORYN_UNUSED_ARG(reason);
#endif
}

// Changes the address and leaves netmask and gateway alone. Listeners get NETIF_REASON_IP4_ADDR by
// itself, without the settings and valid bits that netif_set_addr adds.
void netif_set_ipaddr(struct netif *netif, const ip4_addr_t *ipaddr) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("netif_set_ipaddr: invalid netif", netif != nullptr, return );
    ip_addr_t old_addr;
    if (do_set_ipaddr(netif, ipaddr, &old_addr)) {
#if ORYN_NETIF_EXT_STATUS_CALLBACK
        netif_ext_callback_args_t args{};
        args.ipv4_changed.old_address = &old_addr;
        netif_notify_status_listeners(netif, NETIF_REASON_IP4_ADDR, &args);
#endif
    }
}

// A new netmask reaches only the extended listeners; the plain status callback does not fire.
void netif_set_netmask(struct netif *netif, const ip4_addr_t *netmask) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("netif_set_netmask: invalid netif", netif != nullptr, return );
    ip_addr_t old_nm;
    if (do_set_netmask(netif, netmask, &old_nm)) {
#if ORYN_NETIF_EXT_STATUS_CALLBACK
        netif_ext_callback_args_t args{};
        args.ipv4_changed.old_netmask = &old_nm;
        netif_notify_status_listeners(netif, NETIF_REASON_IP4_NETMASK, &args);
#endif
    }
}

// As with the netmask, only the extended listeners are told.
void netif_set_gw(struct netif *netif, const ip4_addr_t *gw) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("netif_set_gw: invalid netif", netif != nullptr, return );
    ip_addr_t old_gw;
    if (do_set_gw(netif, gw, &old_gw)) {
#if ORYN_NETIF_EXT_STATUS_CALLBACK
        netif_ext_callback_args_t args{};
        args.ipv4_changed.old_gw = &old_gw;
        netif_notify_status_listeners(netif, NETIF_REASON_IP4_GW, &args);
#endif
    }
}

// Raises the administrative state; a second call returns early, so callbacks fire once per
// transition. The flag is set first because the report functions test it. If the link is still
// down they send nothing, and netif_set_link_up does it later.
void netif_set_up(struct netif *netif) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("netif_set_up: invalid netif", netif != nullptr, return );
    if (netif_is_up(netif)) return;
    netif_set_flags(netif, NETIF_FLAG_UP);
    netif->last_change = mib2_now();
    call_status_callback(netif);
#if ORYN_NETIF_EXT_STATUS_CALLBACK
    netif_ext_callback_args_t args{};
    args.status_changed.state = 1;
    netif_notify_status_listeners(netif, NETIF_REASON_STATUS, &args);
#endif
    issue_ip4_reports(netif);
    issue_ip6_reports(netif);
    nd6_restart_netif(netif);
}

// The two kinds of observers see different moments: extended listeners run while the interface
// still counts as up, the plain status callback after the flag is cleared.
void netif_set_down(struct netif *netif) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("netif_set_down: invalid netif", netif != nullptr, return );
    if (!netif_is_up(netif)) return;
#if ORYN_NETIF_EXT_STATUS_CALLBACK
    netif_ext_callback_args_t args{};
    args.status_changed.state = 0;
    netif_notify_status_listeners(netif, NETIF_REASON_STATUS, &args);
#endif
    netif_clear_flags(netif, NETIF_FLAG_UP);
    netif->last_change = mib2_now();
    // Cached neighbours and packets waiting for them are dropped, so resolution starts afresh when
    // the interface comes up again.
    release_neighbour_state(netif);
    call_status_callback(netif);
}

// The counterpart of netif_set_up for the physical link, independent of the administrative state.
// On an interface that is still down the reports are held back until netif_set_up.
void netif_set_link_up(struct netif *netif) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("netif_set_link_up: invalid netif", netif != nullptr, return );
    if (netif_is_flag_set(netif, NETIF_FLAG_LINK_UP)) return;
    netif_set_flags(netif, NETIF_FLAG_LINK_UP);
    dhcp_network_changed_link_up(netif);
    issue_ip4_reports(netif);
    issue_ip6_reports(netif);
    nd6_restart_netif(netif);
    call_link_callback(netif);
#if ORYN_NETIF_EXT_STATUS_CALLBACK
    netif_ext_callback_args_t args{};
    args.link_changed.state = 1;
    netif_notify_status_listeners(netif, NETIF_REASON_LINK, &args);
#endif
}

// Unlike netif_set_down, this keeps the ARP and neighbour-discovery state.
void netif_set_link_down(struct netif *netif) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("netif_set_link_down: invalid netif", netif != nullptr, return );
    if (!netif_is_flag_set(netif, NETIF_FLAG_LINK_UP)) return;
    netif_clear_flags(netif, NETIF_FLAG_LINK_UP);
    if constexpr (ORYN_ACD) acd_link_down(netif);
    // An IPv6 MTU that applied to the old link need not hold on the next one, so the driver's
    // value returns.
    netif->mtu6 = netif->mtu;
    call_link_callback(netif);
#if ORYN_NETIF_EXT_STATUS_CALLBACK
    netif_ext_callback_args_t args{};
    args.link_changed.state = 0;
    netif_notify_status_listeners(netif, NETIF_REASON_LINK, &args);
#endif
}

#if ORYN_NETIF_STATUS_CALLBACK
// There is one callback per interface: a new one replaces the old and null turns it off. netif_add
// clears it, so it must be set during the driver's init or later.
void netif_set_status_callback(struct netif *netif, netif_status_callback_fn status_callback) {
    ORYN_ASSERT_CORE_LOCKED();
    if (netif != nullptr) netif->status_callback = status_callback;
}

// Cleared by netif_add too, so the same timing applies.
void netif_set_link_callback(struct netif *netif, netif_status_callback_fn link_callback) {
    ORYN_ASSERT_CORE_LOCKED();
    if (netif != nullptr) netif->link_callback = link_callback;
}
#endif

// Devices with Ethernet framing go through ethernet_input, which deals with the link header;
// others are expected to deliver bare IP packets. The result is passed back because on an error
// the packet still belongs to the caller.
err_t netif_input(struct pbuf *p, struct netif *inp) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ASSERT("netif_input: invalid pbuf", p != nullptr);
    ORYN_ASSERT("netif_input: invalid netif", inp != nullptr);
    if (netif_is_flag_set(inp, NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET)) {
        return ethernet_input(p, inp);
    }
    return ip_input(p, inp);
}

struct netif *netif_find(const char *name) {
    ORYN_ASSERT_CORE_LOCKED();
    // Two name characters must be there before the number is looked at.
    if (name == nullptr || name[0] == '\0' || name[1] == '\0') return nullptr;
    const uint8_t num = read_num(&name[2]);
    // Zero may mean that there were no digits. "en" and "enx" are rejected while "en0" passes.
    // "en256" also wraps to 0 and is rejected, because its first digit is not 0.
    if (num == 0 && name[2] != '0') return nullptr;
    struct netif *netif;
    NETIF_FOREACH(netif) {
        if (num == netif->num && name[0] == netif->name[0] && name[1] == netif->name[1]) {
            ORYN_DEBUGF(NETIF_DEBUG, ("netif_find: found %c%c\n", name[0], name[1]));
            return netif;
        }
    }
    ORYN_DEBUGF(NETIF_DEBUG, ("netif_find: didn't find %c%c\n", name[0], name[1]));
    return nullptr;
}

// Both an unknown and a malformed name give NETIF_NO_INDEX.
uint8_t netif_name_to_index(const char *name) {
    struct netif *netif = netif_find(name);
    return netif != nullptr ? netif_get_index(netif) : NETIF_NO_INDEX;
}

// Writes the form netif_find reads, such as "en12" for number 12. The buffer needs room for
// NETIF_NAMESIZE characters and is left untouched when the index is unknown.
char *netif_index_to_name(uint8_t idx, char *name) {
    struct netif *netif = netif_get_by_index(idx);
    if (netif == nullptr) return nullptr;
    name[0] = netif->name[0];
    name[1] = netif->name[1];
    oryn_itoa(&name[2], NETIF_NAMESIZE - 2, netif->num);
    return name;
}

// Walks the list, so only registered interfaces are found. NETIF_NO_INDEX matches none and returns
// at once.
struct netif *netif_get_by_index(uint8_t idx) {
    ORYN_ASSERT_CORE_LOCKED();
    if (idx == NETIF_NO_INDEX) return nullptr;
    struct netif *netif;
    NETIF_FOREACH(netif) {
        if (idx == netif_get_index(netif)) return netif;
    }
    return nullptr;
}

// Only the four address words are passed on. The zone of addr6 is ignored and worked out again
// from the address.
void netif_ip6_addr_set(struct netif *netif, int8_t addr_idx, const ip6_addr_t *addr6) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ASSERT("netif_ip6_addr_set: invalid addr6", addr6 != nullptr);
    netif_ip6_addr_set_parts(netif, addr_idx, addr6->addr[0], addr6->addr[1], addr6->addr[2],
                             addr6->addr[3]);
}

// Replaces the address in a slot but not its state. Who gets told depends on that state:
// transports and the status callback only for a valid slot, extended listeners in every case.
void netif_ip6_addr_set_parts(struct netif *netif, int8_t addr_idx, uint32_t i0, uint32_t i1,
                              uint32_t i2, uint32_t i3) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("netif_ip6_addr_set: invalid netif", netif != nullptr, return );
    ORYN_ASSERT("invalid index", addr_idx >= 0 && addr_idx < ORYN_IPV6_NUM_ADDRESSES);
    ip_addr_t &slot = netif->ip6_addr[addr_idx];
    const uint32_t *cur = slot.u_addr.ip6.addr;
    if (cur[0] == i0 && cur[1] == i1 && cur[2] == i2 && cur[3] == i3) return;

    ORYN_DEBUGF(NETIF_DEBUG | ORYN_DBG_STATE,
                ("netif_ip6_addr_set: netif address being changed\n"));
    ip_addr_t new_addr;
    ip_addr_set_zero_ip6(&new_addr);
    new_addr.u_addr.ip6.addr[0] = i0;
    new_addr.u_addr.ip6.addr[1] = i1;
    new_addr.u_addr.ip6.addr[2] = i2;
    new_addr.u_addr.ip6.addr[3] = i3;
    // A link-local address is unique only on its own link, so it carries the interface index as
    // zone. Other addresses carry none.
    new_addr.u_addr.ip6.zone = ip6_addr_islinklocal(&new_addr.u_addr.ip6)
                                   ? netif_get_index(netif)
                                   : static_cast<uint8_t>(IP6_NO_ZONE);

    const ip_addr_t old_addr = slot;
    // The transports deal only with valid addresses, so a tentative slot can change without
    // telling them.
    const bool valid = (netif_ip6_addr_state(netif, addr_idx) & ADDR6_STATE_VALID) != 0;
    if (valid) tell_transports(&old_addr, &new_addr);
    slot = new_addr;
    if (valid) {
        issue_ip6_reports(netif);
        call_status_callback(netif);
    }
#if ORYN_NETIF_EXT_STATUS_CALLBACK
    netif_ext_callback_args_t args{};
    args.ipv6_set.addr_index = addr_idx;
    // Points to the local copy, as the slot already holds the new address. It is good only for the
    // duration of the call.
    args.ipv6_set.old_address = &old_addr;
    netif_notify_status_listeners(netif, NETIF_REASON_IP6_SET, &args);
#endif
    trace_ip6_slot(netif, addr_idx);
}

// Moves a slot between states without touching its address. Side effects hang on the valid bit:
// losing it informs the transports before the store, and gaining it triggers the multicast reports
// after the store. An unchanged state does nothing.
void netif_ip6_addr_set_state(struct netif *netif, int8_t addr_idx, uint8_t state) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("netif_ip6_addr_set: invalid netif", netif != nullptr, return );
    ORYN_ASSERT("invalid index", addr_idx >= 0 && addr_idx < ORYN_IPV6_NUM_ADDRESSES);
    const uint8_t old_state = netif->ip6_addr_state[addr_idx];
    if (old_state == state) return;

    ORYN_DEBUGF(NETIF_DEBUG | ORYN_DBG_STATE,
                ("netif_ip6_addr_set_state: netif address state being changed\n"));
    // Called while the slot still holds the old state; the new one is passed as an argument.
    if (netif_is_flag_set(netif, NETIF_FLAG_MLD6)) {
        nd6_adjust_mld_membership(netif, addr_idx, state);
    }
    const bool was_valid = (old_state & ADDR6_STATE_VALID) != 0;
    const bool now_valid = (state & ADDR6_STATE_VALID) != 0;
    if (was_valid && !now_valid) tell_transports(netif_ip_addr6(netif, addr_idx), nullptr);
    netif->ip6_addr_state[addr_idx] = state;
    if (!was_valid && now_valid) issue_ip6_reports(netif);
    // Probe-counter steps of duplicate address detection are not news.
    if ((old_state & ~ADDR6_STATE_TENTATIVE_COUNT_MASK & 0xff) !=
        (state & ~ADDR6_STATE_TENTATIVE_COUNT_MASK & 0xff)) {
        // Going from one tentative probe count to the next leaves both masked values equal, so the
        // status callback stays silent. The extended listeners below still hear each step.
        call_status_callback(netif);
    }
#if ORYN_NETIF_EXT_STATUS_CALLBACK
    netif_ext_callback_args_t args{};
    args.ipv6_addr_state_changed.addr_index = addr_idx;
    args.ipv6_addr_state_changed.old_state = old_state;
    args.ipv6_addr_state_changed.address = netif_ip_addr6(netif, addr_idx);
    netif_notify_status_listeners(netif, NETIF_REASON_IP6_STATE, &args);
#endif
    trace_ip6_slot(netif, addr_idx);
}

// Returns the slot number or -1. Tentative slots match too, so a hit means the address is present,
// not that it is ready for use.
int8_t netif_get_ip6_addr_match(struct netif *netif, const ip6_addr_t *ip6addr) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("netif_get_ip6_addr_match: invalid netif", netif != nullptr, return -1);
    ORYN_ASSERT("netif_get_ip6_addr_match: invalid ip6addr", ip6addr != nullptr);
    // A zone ties the address to one interface, so a foreign zone cannot match. Without a zone the
    // four words alone decide.
    if (ip6addr->zone != IP6_NO_ZONE && ip6addr->zone != netif_get_index(netif)) return -1;
    for (int8_t i = 0; i < ORYN_IPV6_NUM_ADDRESSES; i++) {
        const uint32_t *a = netif_ip6_addr(netif, i)->addr;
        if (netif_ip6_addr_state(netif, i) != ADDR6_STATE_INVALID && a[0] == ip6addr->addr[0] &&
            a[1] == ip6addr->addr[1] && a[2] == ip6addr->addr[2] && a[3] == ip6addr->addr[3]) {
            return i;
        }
    }
    return -1;
}

// Builds the address in slot 0 from the fe80 prefix and the hardware address, which the driver
// must have filled in beforehand. The flag selects between the 48-bit MAC expansion and a plain
// copy of the bytes.
void netif_create_ip6_linklocal_address(struct netif *netif, uint8_t from_mac_48bit) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("netif_create_ip6_linklocal_address: invalid netif", netif != nullptr, return );
    ip6_addr_t &a = netif->ip6_addr[0].u_addr.ip6;
    a.addr[0] = PP_HTONL(0xfe800000UL);
    a.addr[1] = 0;
    const uint8_t *hw = netif->hwaddr;
    if (from_mac_48bit) {
        // Modified EUI-64: flip the universal/local bit, insert ff:fe.
        a.addr[2] = oryn_htonl((static_cast<uint32_t>(hw[0] ^ 0x02) << 24) |
                               (static_cast<uint32_t>(hw[1]) << 16) |
                               (static_cast<uint32_t>(hw[2]) << 8) | 0xffUL);
        // Hardware bytes 00 1a 2b 3c 4d 5e give the words 021a2bff and fe3c4d5e.
        a.addr[3] = oryn_htonl((0xfeUL << 24) | (static_cast<uint32_t>(hw[3]) << 16) |
                               (static_cast<uint32_t>(hw[4]) << 8) | hw[5]);
    } else {
        // The last bytes of the hardware address, right-aligned.
        uint8_t id[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        // The stored length is capped at the size of the array, so the copy cannot read past
        // hwaddr.
        const size_t hwlen =
            netif->hwaddr_len < NETIF_MAX_HWADDR_LEN ? netif->hwaddr_len : NETIF_MAX_HWADDR_LEN;
        const size_t n = hwlen < sizeof id ? hwlen : sizeof id;
        // Six bytes land in id[2] to id[7] after two zero bytes. Of an address longer than eight
        // bytes only the last eight are used. The universal/local bit is not flipped here.
        std::memcpy(id + sizeof id - n, hw + hwlen - n, n);
        // The bytes are already in transmission order, so they are copied without a byte swap.
        std::memcpy(&a.addr[2], id, 4);
        std::memcpy(&a.addr[3], id + 4, 4);
    }
    a.zone = netif_get_index(netif);
    netif->ip6_addr[0].type = IPADDR_KIND_V6;
    // The address must first pass duplicate address detection, hence tentative and not valid.
    // Going through the setter also updates multicast membership and informs the listeners.
    netif_ip6_addr_set_state(netif, 0, ADDR6_STATE_TENTATIVE);
}

// Adding an address that is already present succeeds and reports its existing slot. When no slot
// is free the result is ERR_VAL and the index -1. chosen_idx may be null.
err_t netif_add_ip6_address(struct netif *netif, const ip6_addr_t *ip6addr, int8_t *chosen_idx) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("netif_add_ip6_address: invalid netif", netif != nullptr, return ERR_ARG);
    ORYN_ASSERT("netif_add_ip6_address: invalid ip6addr", ip6addr != nullptr);

    const int8_t found = netif_get_ip6_addr_match(netif, ip6addr);
    if (found >= 0) {
        if (chosen_idx != nullptr) *chosen_idx = found;
        return ERR_OK;
    }
    // Slot 0 is kept for the link-local address.
    const bool linklocal = ip6_addr_islinklocal(ip6addr);
    // With three slots, other addresses can use only 1 and 2, even if 0 is empty. A link-local
    // address takes 0 if it is free and otherwise a later slot.
    for (int8_t i = linklocal ? 0 : 1; i < ORYN_IPV6_NUM_ADDRESSES; i++) {
        if (netif->ip6_addr_state[i] != ADDR6_STATE_INVALID) continue;
        ip6_addr_t &a = netif->ip6_addr[i].u_addr.ip6;
        for (int w = 0; w < 4; w++)
            a.addr[w] = ip6addr->addr[w];
        a.zone = linklocal ? netif_get_index(netif) : static_cast<uint8_t>(IP6_NO_ZONE);
        netif->ip6_addr[i].type = IPADDR_KIND_V6;
        // The address goes in before the state changes, because the setter announces whatever the
        // slot holds at that moment.
        netif_ip6_addr_set_state(netif, i, ADDR6_STATE_TENTATIVE);
        if (chosen_idx != nullptr) *chosen_idx = i;
        return ERR_OK;
    }
    if (chosen_idx != nullptr) *chosen_idx = -1;
    return ERR_VAL;
}

#if ORYN_HAVE_LOOPIF
// Runs as the driver init inside netif_add and replaces both placeholder output functions. The MTU
// stays at the 0 that netif_add stored.
err_t netif_loopif_init(struct netif *netif) {
    netif->name[0] = 'l';
    netif->name[1] = 'o';
    netif->if_type = NETIF_IFTYPE_SOFTWARE_LOOPBACK;
    netif->if_speed = 0;
    netif->last_change = 0;
    std::memset(&netif->mib2_counts, 0, sizeof netif->mib2_counts);
    netif->output = loop_output_ip4;
    netif->output_ip6 = loop_output_ip6;
    return ERR_OK;
}

// Queues a copy of the packet and leaves its delivery to a posted poll, so sending never runs the
// input path inside the output call. The copy is needed because p stays with the caller. Any
// interface may loop packets this way, each with its own queue.
err_t netif_loop_output(struct netif *netif, struct pbuf *p) {
    ORYN_ASSERT_CORE_LOCKED();
    // Everything looped is counted on the loopback interface.
    struct netif *stats_if = &netif_state.loop_netif;

    struct pbuf *r = pbuf_alloc(PBUF_LAYER_LINK, p->tot_len, PBUF_HEAP);
    if (r == nullptr) {
        STATS_INC(link.memerr);
        STATS_INC(link.drop);
        stats_if->mib2_counts.ifoutdiscards++;
        return ERR_NOMEM;
    }
    if (pbuf_copy(r, p) != ERR_OK) {
        pbuf_free(r);
        STATS_INC(link.memerr);
        STATS_INC(link.drop);
        stats_if->mib2_counts.ifoutdiscards++;
        return ERR_NOMEM;
    }

    // A poll must be posted when the queue was empty or when the last attempt to post one failed.
    // Otherwise one is still to come, and it drains the whole queue.
    bool schedule = netif->loop_poll_pending != 0;
    if (netif->loop_first != nullptr) {
        ORYN_ASSERT("if first != NULL, last must also be != NULL", netif->loop_last != nullptr);
        netif->loop_last->next = r;
    } else {
        netif->loop_first = r;
        schedule = true;
    }
    netif->loop_last = r;

    STATS_INC(link.xmit);
    stats_if->mib2_counts.ifoutoctets += p->tot_len;
    stats_if->mib2_counts.ifoutucastpkts++;

    if (schedule) {
        void *ctx = reinterpret_cast<void *>(static_cast<uintptr_t>(netif_get_index(netif)));
        // A failed post is remembered and not reported, as the packet is already queued. If the
        // first packet's post fails, the second packet retries, and that single poll then delivers
        // both.
        netif->loop_poll_pending = tcpip_try_callback(netif_poll_by_index, ctx) != ERR_OK ? 1 : 0;
    }
    return ERR_OK;
}

// Delivers until the queue is empty, including packets that ip_input causes to be looped back
// meanwhile. A further poll posted for those simply finds nothing left.
void netif_poll(struct netif *netif) {
    ORYN_ASSERT_CORE_LOCKED();
    struct netif *stats_if = &netif_state.loop_netif;
    while (netif->loop_first != nullptr) {
        struct pbuf *in = netif->loop_first;
        // One whole chain: it ends at the pbuf whose len equals its tot_len.
        struct pbuf *in_end = in;
        // tot_len covers a pbuf and the rest of its packet. For pieces of 100 and 50 bytes the
        // first has len 100 and tot_len 150, the second 50 and 50, so the second is the end.
        while (in_end->len != in_end->tot_len) {
            ORYN_ASSERT("bogus pbuf: len != tot_len but next == NULL!", in_end->next != nullptr);
            in_end = in_end->next;
        }
        if (in_end == netif->loop_last) {
            netif->loop_first = nullptr;
            netif->loop_last = nullptr;
        } else {
            netif->loop_first = in_end->next;
        }
        // The packet is cut loose after the queue heads are updated. Otherwise ip_input would be
        // handed the following packets as part of this one, and a packet looped from inside it
        // would meet a stale queue.
        in_end->next = nullptr;

        // The packet is marked as received on the loopback interface, although ip_input gets the
        // interface that looped it.
        in->if_index = netif_get_index(stats_if);
        STATS_INC(link.recv);
        stats_if->mib2_counts.ifinoctets += in->tot_len;
        stats_if->mib2_counts.ifinucastpkts++;
        // ip_input takes over the packet only when it succeeds; on an error it must be freed here.
        if (ip_input(in, netif) != ERR_OK) pbuf_free(in);
    }
}
#endif

#if ORYN_NETIF_EXT_STATUS_CALLBACK
// Links the caller's node in at the head, so the newest listener is called first. The node must
// not be registered already: adding the head again would make it its own successor, and the
// notification loop would not end.
void netif_add_status_listener(netif_status_listener_t *callback, netif_status_listener_fn fn) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ASSERT("callback must be != NULL", callback != nullptr);
    ORYN_ASSERT("fn must be != NULL", fn != nullptr);
    callback->callback_fn = fn;
    callback->next = netif_state.listeners;
    netif_state.listeners = callback;
}

// Walks the links themselves instead of the nodes, so removing the first listener needs no special
// case. A node that is not registered is left alone.
void netif_remove_status_listener(netif_status_listener_t *callback) {
    ORYN_ASSERT_CORE_LOCKED();
    if (callback == nullptr) return;
    for (netif_status_listener_t **link = &netif_state.listeners; *link != nullptr;
         link = &(*link)->next) {
        if (*link == callback) {
            *link = callback->next;
            callback->next = nullptr;
            return;
        }
    }
}

// args is null for added and removed interfaces. Otherwise it and the old addresses it points to
// may be gone once the call returns.
void netif_notify_status_listeners(struct netif *netif, netif_nsc_reason_t reason,
                                   const netif_ext_callback_args_t *args) {
    ORYN_ASSERT("netif must be != NULL", netif != nullptr);
    netif_status_listener_t *entry = netif_state.listeners;
    while (entry != nullptr) {
        // The successor is read first: a callback may remove itself.
        netif_status_listener_t *next = entry->next;
        // A callback may remove its own node, but the saved successor must stay registered. A
        // listener added from here goes to the head and is first called at the next notification.
        entry->callback_fn(netif, reason, args);
        entry = next;
    }
}

// Returns the index into client_data that follows the built-in users. There is just one, so a
// second reservation trips the assertion. netif_add resets the slot to null for each interface.
uint8_t netif_reserve_client_slot(void) {
    ORYN_ASSERT("Increase ORYN_NUM_NETIF_CLIENT_DATA in orynopts.h",
                netif_state.client_slots_reserved == 0);
    netif_state.client_slots_reserved = 1;
    return NETIF_CLIENT_MLD6 + 1;
}
#endif

} // extern "C"
