// The DHCP client (RFC 2131, options of RFC 2132): one record per
// interface, one UDP control block on port 68 shared by all of them.
// Read dhcp_recv first (the checks every reply passes, then the options
// parser), then bind and the two timers. Replies are read through the
// chain-aware reader below, so a message may arrive split anywhere.
#include "oryn/dhcp.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/heap_aligned.hpp"
#include "core/module_hooks.hpp"
#include "core/wire.hpp"
#include "oryn/debug.h"
#include "oryn/ip.h"
#include "oryn/ip4.h"
#include "oryn/ip4_addr.h"
#include "oryn/mem.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/sys.h"
#include "oryn/udp.h"
#if ORYN_ACD
#include "oryn/acd.h"
#endif

#if ORYN_DHCP

namespace {

using oryn::load_be;
using oryn::store_be;

// Fixed part of a message (RFC 2131 section 2).
constexpr std::uint16_t kOp = 0;
// Byte offsets from the start of the message. Multi-byte values at them are in network order, so
// numbers go through load_be and store_be, while addresses are copied as they are stored.
constexpr std::uint16_t kHtype = 1;
constexpr std::uint16_t kHlen = 2;
constexpr std::uint16_t kXid = 4;
constexpr std::uint16_t kCiaddr = 12;
constexpr std::uint16_t kYiaddr = 16;
// The hardware address field runs up to kSname, 44 - 28 = 16 bytes, which is why each use of
// hwaddr_len below is capped at 16.
constexpr std::uint16_t kChaddr = 28;
constexpr std::uint16_t kSname = 44;
constexpr std::uint16_t kSnameLen = 64;
constexpr std::uint16_t kFile = 108;
constexpr std::uint16_t kFileLen = 128;
// The fixed fields end where the cookie starts: 108 + 128 = 236, which the static_assert below
// ties to DHCP_MSG_LEN.
constexpr std::uint16_t kCookie = DHCP_MSG_LEN;
constexpr std::uint16_t kOptions = DHCP_OPTIONS_OFS;
constexpr std::uint16_t kMsgLen = DHCP_OPTIONS_OFS + DHCP_OPTIONS_LEN; // what the client builds
static_assert(kFile + kFileLen == kCookie && kSname + kSnameLen == kFile);

constexpr std::uint8_t kBootRequest = 1;
constexpr std::uint8_t kBootReply = 2;
constexpr std::uint8_t kHtypeEthernet = 1;

// Stated in a rebooting request, where renewing and rebinding requests state the interface MTU
// instead.
constexpr std::uint16_t kRebootMaxMsgSize = 576;
// Option 55: subnet mask, router, broadcast address, DNS servers.
constexpr std::array<std::uint8_t, 4> kParameterList = {
    DHCP_OPTION_SUBNET_MASK, DHCP_OPTION_ROUTER, DHCP_OPTION_BROADCAST, DHCP_OPTION_DNS_SERVER};

// A conflict sends the client back to discovery after this many fine ticks.
constexpr std::uint16_t kConflictBackoffTicks = 20;
// The longest pause between rounds against a server that NAKs everything.
constexpr std::uint32_t kNakBackoffMaxMs = 60000;

// State shared by the clients of all interfaces. Each dhcp record keeps its own state and timers
// and borrows the control block from here.
struct Globals {
    udp_pcb *pcb = nullptr;
    // Counts the records whose pcb_held is set, plus a dhcp_inform call in progress. The block
    // exists exactly while this is above 0.
    std::uint8_t users = 0;
    // The transaction number drawn last, kept so that a retry can go out under the same number as
    // the first try.
    std::uint32_t last_xid = 0;
    // Copied into a record by dhcp_start, so a change does not reach a client that is already
    // running.
    std::uint8_t addr_check = 1;
    dhcp_stats stats{};
};
Globals g;

void dhcp_recv(void *arg, udp_pcb *pcb, pbuf *p, const ip_addr_t *addr, std::uint16_t port);

// The record holds pointers: aligned even in the self-check heap.
dhcp *record_alloc() {
    // The aligned pointer need not be the start of the heap block, so a record obtained here has
    // to go back through record_free and never straight to mem_free.
    return oryn::heap_alloc_aligned<dhcp>(sizeof(dhcp));
}

void record_free(dhcp *d) {
    mem_free(oryn::heap_block_of(d));
}

// Null while the interface has no client record. The interface itself must not be null.
dhcp *client_of(const netif *nif) {
    return static_cast<dhcp *>(nif->client_data[NETIF_CLIENT_DHCP]);
}

// ---- the shared UDP block -----------------------------------------------------

err_t pcb_ref() {
    // The first user creates and sets up the block and later users only raise the count. If
    // udp_new fails the count stays 0, so the next caller tries again from the start.
    if (g.users == 0) {
        ORYN_ASSERT("dhcp_inc_pcb_refcount(): memory leak", g.pcb == nullptr);
        g.pcb = udp_new();
        if (g.pcb == nullptr) return ERR_NOMEM;
        ip_set_option(g.pcb, PCB_OPT_BROADCAST);
        udp_bind(g.pcb, IP4_ADDR_ANY, DHCP_CLIENT_PORT);
        // Connected to port 67 of any address: only server replies arrive.
        udp_connect(g.pcb, IP4_ADDR_ANY, DHCP_SERVER_PORT);
        udp_recv(g.pcb, dhcp_recv, nullptr);
    }
    g.users++;
    return ERR_OK;
}

// Counterpart of pcb_ref. The last user removes the block, and clearing the pointer keeps the
// assertion in pcb_ref true for the next first user.
void pcb_unref() {
    ORYN_ASSERT("dhcp_pcb_refcount(): refcount error", g.users > 0);
    if (--g.users == 0) {
        udp_remove(g.pcb);
        g.pcb = nullptr;
    }
}

// Safe to call twice, because pcb_held records whether this client still counts as a user. Without
// the flag, a stop followed by dhcp_cleanup would lower the count twice and remove a block that
// another interface uses.
void give_back_pcb(dhcp *d) {
    if (d->pcb_held) {
        d->pcb_held = 0;
        pcb_unref();
    }
}

void set_state(dhcp *d, std::uint8_t state) {
    // Re-entering the same state keeps tries and the running timeout. Repeated DISCOVERs in
    // SELECTING therefore back off further each time, and callers that want a fresh count in the
    // same state must clear tries themselves.
    if (d->state == state) return;
    d->state = state;
    d->tries = 0;
    // Zero means no timer is running, so a caller that needs a timeout has to set it after the
    // state change, not before.
    d->request_timeout = 0;
}

// True while the leased address is in use on the interface. REBOOTING is not included: the old
// address has yet to be confirmed, so dhcp_supplied_address returns 0 and dhcp_renew refuses until
// bind runs again.
bool supplies_address(const dhcp *d) {
    return d->state == DHCP_STATE_BOUND || d->state == DHCP_STATE_RENEWING ||
           d->state == DHCP_STATE_REBINDING;
}

void count_try(dhcp *d) {
    // Stops at 255 instead of wrapping. A wrap to 0 would look like a first try, shorten the waits
    // again and draw a new transaction number.
    if (d->tries < 255) d->tries++;
}

void set_timeout_ms(dhcp *d, std::uint32_t ms) {
    // Rounds up, so a wait above 0 ms never becomes 0 ticks, which would mean no timer. One
    // millisecond more than a whole tick gives two ticks.
    d->request_timeout =
        static_cast<std::uint16_t>((ms + DHCP_FINE_TIMER_MSECS - 1) / DHCP_FINE_TIMER_MSECS);
}

void halt_conflict_check(dhcp *d) {
#if ORYN_ACD
    // Stops the check but leaves the detection record attached, so the next lease can use it
    // again. dhcp_cleanup is where it gets detached.
    acd_halt(&d->acd);
#else
    ORYN_UNUSED_ARG(d);
#endif
}

// ---- addresses a server may hand out --------------------------------------------

// One host that can be reached (RFC 1122 3.2.1.3): not 0/8, 127/8, a
// multicast address or 240/4 (255.255.255.255 included).
bool is_unicast_host(std::uint32_t net_order) {
    const std::uint32_t a = oryn_ntohl(net_order);
    const std::uint32_t first = a >> 24;
    // The bound 224 excludes multicast (224 to 239) and everything from 240 up in a single
    // comparison.
    return first != 0 && first != 127 && first < 224;
}

bool is_usable_mask(std::uint32_t net_order) {
    // A zero mask has to be refused: with it, the subnet test in take_ack_values would accept a
    // router at any address.
    return net_order != 0 && ip4_addr_netmask_valid(net_order);
}

// An address for this host: one unicast host that is neither the network
// nor the broadcast address of its subnet (when the subnet has either: /31
// and /32 have neither, RFC 3021).
bool is_assignable(std::uint32_t addr, std::uint32_t mask) {
    if (!is_unicast_host(addr)) return false;
    const std::uint32_t host = oryn_ntohl(addr) & ~oryn_ntohl(mask);
    const std::uint32_t host_bits = ~oryn_ntohl(mask);
    // host_bits is 3 for a /30, the smallest subnet with a network and a broadcast address. A /31
    // gives 1 and a /32 gives 0, so both skip the test.
    if (host_bits >= 3 && (host == 0 || host == host_bits)) return false;
    return true;
}

// The mask an address implies when the server gives none.
std::uint32_t class_mask(std::uint32_t addr) {
    const std::uint32_t first = oryn_ntohl(addr) >> 24;
    if (first < 128) return PP_HTONL(0xFF000000UL);
    if (first < 192) return PP_HTONL(0xFFFF0000UL);
    return PP_HTONL(0xFFFFFF00UL);
}

// ---- building messages ----------------------------------------------------------

class Message {
  public:
    // A message of `type` for the interface; nothing on allocation failure.
    Message(netif *nif, dhcp *d, std::uint8_t type) : nif_(nif) {
        // Every early return leaves p_ null, so the object tests false and callers skip adding and
        // sending.
        ORYN_ERROR("dhcp_create_msg: netif != NULL", nif != nullptr, return );
        ORYN_ERROR("dhcp_create_msg: dhcp != NULL", d != nullptr, return );
        p_ = pbuf_alloc(PBUF_LAYER_TRANSPORT, kMsgLen, PBUF_HEAP);
        if (p_ == nullptr) {
            ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_SERIOUS,
                        ("dhcp_create_msg(): could not allocate pbuf\n"));
            return;
        }
        ORYN_ASSERT("dhcp_create_msg: check that first pbuf can hold struct dhcp_msg",
                    p_->len == kMsgLen);
        // A REQUEST that answers an offer must carry the number of that exchange, so it keeps
        // d->xid, as renewing and rebinding do. Other types, and a rebooting REQUEST, start an
        // exchange: they draw a number on the first try and reuse the last one on retries. This
        // reads d->state and d->tries, so both must be right before a Message is built.
        if (type != DHCP_REQUEST || d->state == DHCP_STATE_REBOOTING) {
            if (d->tries == 0) g.last_xid = oryn_port_rand();
            d->xid = g.last_xid;
        }
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE,
                    ("transaction id xid(%x)\n", static_cast<unsigned>(d->xid)));
        std::uint8_t *m = bytes();
        // The buffer arrives with undefined contents. Zeroing covers the fields not set below,
        // among them the broadcast flag, sname and file.
        std::memset(m, 0, kMsgLen);
        m[kOp] = kBootRequest;
        m[kHtype] = kHtypeEthernet;
        m[kHlen] = nif->hwaddr_len;
        store_be<std::uint32_t>(m, kXid, d->xid);
        const bool with_ciaddr = type == DHCP_INFORM || type == DHCP_RELEASE ||
                                 (type == DHCP_REQUEST && (d->state == DHCP_STATE_RENEWING ||
                                                           d->state == DHCP_STATE_REBINDING));
        // The client may name its address as its own only while it really uses it. The value is
        // read from the interface, so a RELEASE has to be built before the address is removed.
        if (with_ciaddr) std::memcpy(m + kCiaddr, &netif_ip4_addr(nif)->addr, 4);
        std::memcpy(m + kChaddr, nif->hwaddr, std::min<std::size_t>(nif->hwaddr_len, 16));
        store_be<std::uint32_t>(m, kCookie, DHCP_MAGIC_COOKIE);
        add_byte(DHCP_OPTION_MESSAGE_TYPE, type);
    }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    ~Message() {
        // Sending does not take over the buffer, so the message frees it when it goes out of
        // scope. Callers must not free what finish() returned or keep it beyond the Message.
        if (p_ != nullptr) pbuf_free(p_);
    }

    explicit operator bool() const { return p_ != nullptr; }

    // Writes code, length and value behind the options already present. The room check is an
    // assertion, not an error path, so a new option or a longer list has to fit DHCP_OPTIONS_LEN
    // by design.
    void add(std::uint8_t code, const void *value, std::uint8_t len) {
        ORYN_ASSERT("dhcp_option: options_out_len + 2 + option_len <= DHCP_OPTIONS_LEN",
                    len_ + 2U + len <= DHCP_OPTIONS_LEN);
        std::uint8_t *o = bytes() + kOptions + len_;
        o[0] = code;
        o[1] = len;
        std::memcpy(o + 2, value, len);
        len_ = static_cast<std::uint16_t>(len_ + 2 + len);
    }
    void add_byte(std::uint8_t code, std::uint8_t v) { add(code, &v, 1); }
    void add_u16(std::uint8_t code, std::uint16_t v) {
        std::uint8_t b[2];
        store_be<std::uint16_t>(b, 0, v);
        add(code, b, 2);
    }
    // Addresses are held in network order in memory, so their four bytes go out unchanged. Passing
    // a host-order number here would send it reversed on a little-endian machine.
    void add_addr(std::uint8_t code, std::uint32_t net_order) { add(code, &net_order, 4); }
    void add_parameter_list() {
        add(DHCP_OPTION_PARAMETER_REQUEST_LIST, kParameterList.data(), kParameterList.size());
    }
    void add_hostname() {
        const char *name = nif_->hostname;
        if (name == nullptr || name[0] == '\0') return;
        // The 3 bytes set aside are the code and length of this option and the END byte that
        // finish() adds. A name of exactly `room` bytes leaves one byte free, and END takes it.
        const std::size_t room = DHCP_OPTIONS_LEN - len_ - 3U;
        const std::size_t n = std::strlen(name);
        // A name that does not fit is left out rather than cut.
        ORYN_ERROR_NOTE("DHCP: hostname is too long!", n <= room, return );
        add(DHCP_OPTION_HOSTNAME, name, static_cast<std::uint8_t>(n));
    }

    // Ends the options and trims the message; the caller sends `packet()`.
    pbuf *finish() {
        // One byte must be left for END, and add() does not reserve it.
        ORYN_ASSERT("dhcp_option_byte: options_out_len < DHCP_OPTIONS_LEN",
                    len_ < DHCP_OPTIONS_LEN);
        bytes()[kOptions + len_] = DHCP_OPTION_END;
        len_++;
        // Cuts off the unused tail of the options field, so only kOptions + len_ bytes are sent.
        // Nothing may be added after this, since it would land behind END and outside the trimmed
        // buffer.
        pbuf_realloc(p_, static_cast<std::uint16_t>(kOptions + len_));
        return p_;
    }

  private:
    std::uint8_t *bytes() { return static_cast<std::uint8_t *>(p_->payload); }

    netif *nif_;
    pbuf *p_ = nullptr;
    // Bytes of options written so far, counted from kOptions, so the cookie is not included.
    std::uint16_t len_ = 0;
};

err_t send_broadcast(netif *nif, pbuf *p, bool from_any) {
    if (from_any) {
        return udp_sendto_if_src(g.pcb, p, IP_ADDR_BROADCAST, DHCP_SERVER_PORT, nif, IP4_ADDR_ANY);
    }
    return udp_sendto_if(g.pcb, p, IP_ADDR_BROADCAST, DHCP_SERVER_PORT, nif);
}

// ---- the exchanges ----------------------------------------------------------------

std::uint32_t select_timeout_ms(std::uint8_t tries) {
    // Callers count the try first, so the waits run 2, 4, 8, 16 and 32 seconds for tries 1 to 5
    // and stay at 60 seconds from the sixth.
    return tries < 6 ? 1000U << tries : 60000U;
}

// Starts or repeats the search for a server. It is reached from dhcp_start, from a link that came
// up, from an expired timer and from the first NAK.
void discover(netif *nif, dhcp *d) {
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("dhcp_discover()\n"));
    ip4_addr_set_zero(&d->offered_ip);
    // Has to come before the message is built: entering SELECTING from another state clears tries,
    // and tries at 0 makes the message draw a new transaction number.
    set_state(d, DHCP_STATE_SELECTING);
    Message msg(nif, d, DHCP_DISCOVER);
    if (msg) {
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("dhcp_discover: making request\n"));
        msg.add_u16(DHCP_OPTION_MAX_MSG_SIZE, nif->mtu);
        msg.add_parameter_list();
        send_broadcast(nif, msg.finish(), true);
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE,
                    ("dhcp_discover: sendto(DISCOVER, IP_ADDR_BROADCAST, "
                     "ORYN_IANA_PORT_DHCP_SERVER)\n"));
    } else {
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_SERIOUS,
                    ("dhcp_discover: could not allocate DHCP request\n"));
    }
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE, ("dhcp_discover: SELECTING\n"));
    // Counted after building the message, since the constructor must still see 0 on a first try.
    // Count and timeout are set even when no buffer was available, so the timer repeats the
    // attempt.
    count_try(d);
    set_timeout_ms(d, select_timeout_ms(d->tries));
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
                ("dhcp_discover(): set request timeout %hu msecs\n",
                 static_cast<std::uint16_t>(select_timeout_ms(d->tries))));
}

// Asks for the address in offered_ip from the server in server_ip, both stored by handle_offer.
// on_timeout calls it again for retries, when the state does not change and tries goes on growing.
void select(netif *nif, dhcp *d) {
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE,
                ("dhcp_select(netif=%p) %c%c%hu\n", static_cast<void *>(nif), nif->name[0],
                 nif->name[1], static_cast<std::uint16_t>(nif->num)));
    set_state(d, DHCP_STATE_REQUESTING);
    Message msg(nif, d, DHCP_REQUEST);
    if (msg) {
        msg.add_u16(DHCP_OPTION_MAX_MSG_SIZE, nif->mtu);
        msg.add_addr(DHCP_OPTION_REQUESTED_IP, d->offered_ip.addr);
        // Naming the server tells the others that heard the broadcast that their offers were not
        // taken.
        msg.add_addr(DHCP_OPTION_SERVER_ID, ip_2_ip4(&d->server_ip)->addr);
        msg.add_parameter_list();
        msg.add_hostname();
        send_broadcast(nif, msg.finish(), true);
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE, ("dhcp_select: REQUESTING\n"));
    } else {
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_WARNING,
                    ("dhcp_select: could not allocate DHCP request\n"));
    }
    count_try(d);
    set_timeout_ms(d, select_timeout_ms(d->tries));
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
                ("dhcp_select(): set request timeout %hu msecs\n",
                 static_cast<std::uint16_t>(select_timeout_ms(d->tries))));
}

// REQUEST for the address in use (renewing, rebinding) or the one held
// before the link went down (rebooting).
err_t request_again(netif *nif, dhcp *d, std::uint8_t state) {
    // The constructor decides from this state whether to fill in the client address and whether to
    // draw a transaction number, so the state changes first.
    set_state(d, state);
    // Stays the result when no buffer could be had. dhcp_renew hands it to its caller.
    err_t result = ERR_NOMEM;
    Message msg(nif, d, DHCP_REQUEST);
    if (msg) {
        if (state == DHCP_STATE_REBOOTING) {
            msg.add_u16(DHCP_OPTION_MAX_MSG_SIZE, kRebootMaxMsgSize);
            // A rebooting client may not yet claim the address as its own, so it goes in this
            // option. In the other two states the constructor has put it in the client address
            // field.
            msg.add_addr(DHCP_OPTION_REQUESTED_IP, d->offered_ip.addr);
        } else {
            msg.add_u16(DHCP_OPTION_MAX_MSG_SIZE, nif->mtu);
        }
        msg.add_parameter_list();
        msg.add_hostname();
        pbuf *p = msg.finish();
        if (state == DHCP_STATE_RENEWING) {
            // Renewing asks the server that granted the lease directly. Rebinding and rebooting
            // broadcast, so that any server can answer.
            result = udp_sendto_if(g.pcb, p, &d->server_ip, DHCP_SERVER_PORT, nif);
        } else {
            result = send_broadcast(nif, p, false);
        }
    }
    count_try(d);
    std::uint32_t ms;
    if (state == DHCP_STATE_RENEWING) {
        ORYN_DEBUGF(
            DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
            (msg ? "dhcp_renew: RENEWING\n" : "dhcp_renew: could not allocate DHCP request\n"));
        // Gives 2 seconds after the first try, 18 after the ninth and 20 from the tenth. The two
        // cases below use half of these times.
        ms = d->tries < 10 ? d->tries * 2000U : 20000U;
    } else if (state == DHCP_STATE_REBINDING) {
        ORYN_DEBUGF(
            DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
            (msg ? "dhcp_rebind: REBINDING\n" : "dhcp_rebind: could not allocate DHCP request\n"));
        ms = d->tries < 10 ? d->tries * 1000U : 10000U;
    } else {
        ORYN_DEBUGF(
            DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
            (msg ? "dhcp_reboot: REBOOTING\n" : "dhcp_reboot: could not allocate DHCP request\n"));
        ms = d->tries < 10 ? d->tries * 1000U : 10000U;
    }
    set_timeout_ms(d, ms);
    return result;
}

void rebind(netif *nif, dhcp *d) {
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("dhcp_rebind()\n"));
    request_again(nif, d, DHCP_STATE_REBINDING);
}

void reboot(netif *nif, dhcp *d) {
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("dhcp_reboot()\n"));
    request_again(nif, d, DHCP_STATE_REBOOTING);
}

#if ORYN_ACD
void decline(netif *nif, dhcp *d) {
    Message msg(nif, d, DHCP_DECLINE);
    if (!msg) return;
    msg.add_addr(DHCP_OPTION_REQUESTED_IP, d->offered_ip.addr);
    // RFC 2131 table 5: a DECLINE names the server, which may ignore one
    // that does not (dnsmasq does).
    msg.add_addr(DHCP_OPTION_SERVER_ID, ip_2_ip4(&d->server_ip)->addr);
    send_broadcast(nif, msg.finish(), true);
}
#endif

// ---- lease times ----------------------------------------------------------------

// Coarse ticks of a time in seconds, rounded, at least 1, at most 65535;
// in 64 bits so that no time near 2^32 wraps.
std::uint16_t coarse_ticks(std::uint32_t secs) {
    const std::uint64_t t =
        (std::uint64_t{secs} + DHCP_COARSE_TIMER_SECS / 2) / DHCP_COARSE_TIMER_SECS;
    // The lower bound matters because bind uses 0 ticks to mean that a time never comes. A lease
    // of 0 seconds becomes 1 tick, not an endless lease.
    return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(t, 1, 0xFFFF));
}

// The times of the last ACK in seconds, ordered T1 < T2 < lease (RFC 2131
// 4.4.5 defaults when a given time breaks the order); an infinite lease
// keeps infinite times, so it is never renewed or rebound.
void order_times(dhcp *d, bool have_t1, bool have_t2) {
    const std::uint32_t lease = d->offered_lease;
    if (lease == DHCP_INFINITE_LEASE) {
        d->offered_t1 = d->offered_t2 = DHCP_INFINITE_LEASE;
        return;
    }
    const std::uint64_t l = lease;
    std::uint64_t t2 = have_t2 ? d->offered_t2 : l * 7 / 8;
    // A lease of 3600 s with a given T2 of 4000 s falls back to 3150 s. The product is formed in
    // 64 bits because lease * 7 would overflow 32 bits for long leases.
    if (t2 >= l && l > 0) t2 = l * 7 / 8;
    std::uint64_t t1 = have_t1 ? d->offered_t1 : l / 2;
    // Taking the smaller half keeps T1 below a very early T2. With a lease of 3600 s, T2 at 3150 s
    // and a given T1 of 3400 s, T1 becomes min(1800, 1575) = 1575 s.
    if (t1 >= t2 && t2 > 0) t1 = std::min<std::uint64_t>(l / 2, t2 / 2);
    d->offered_t2 = static_cast<std::uint32_t>(std::min(t2, l));
    d->offered_t1 = static_cast<std::uint32_t>(std::min(t1, l));
}

// ---- bind --------------------------------------------------------------------------

void bind(netif *nif, dhcp *d) {
    ORYN_ERROR("dhcp_bind: netif != NULL", nif != nullptr, return );
    ORYN_ERROR("dhcp_bind: dhcp != NULL", d != nullptr, return );
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE,
                ("dhcp_bind(netif=%p) %c%c%hu\n", static_cast<void *>(nif), nif->name[0],
                 nif->name[1], static_cast<std::uint16_t>(nif->num)));
    d->lease_used = 0;
    // Ticks left at 0 mean that the event never happens. An infinite lease passes all three tests
    // below and keeps these zeros.
    d->t0_ticks = d->t1_ticks = d->t2_ticks = 0;
    d->t1_left = d->t2_left = 0;
    if (d->offered_lease != DHCP_INFINITE_LEASE) {
        ORYN_DEBUGF(
            DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
            ("dhcp_bind(): t0 renewal timer %u secs\n", static_cast<unsigned>(d->offered_lease)));
        d->t0_ticks = coarse_ticks(d->offered_lease);
    }
    if (d->offered_t1 != DHCP_INFINITE_LEASE) {
        ORYN_DEBUGF(
            DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
            ("dhcp_bind(): t1 renewal timer %u secs\n", static_cast<unsigned>(d->offered_t1)));
        d->t1_ticks = d->t1_left = coarse_ticks(d->offered_t1);
    }
    if (d->offered_t2 != DHCP_INFINITE_LEASE) {
        ORYN_DEBUGF(
            DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
            ("dhcp_bind(): t2 rebind timer %u secs\n", static_cast<unsigned>(d->offered_t2)));
        d->t2_ticks = d->t2_left = coarse_ticks(d->offered_t2);
    }
    // Keep T1 < T2 < lease after rounding and clamping where the ticks
    // leave room; renewing no earlier than rebinding would only delay the
    // rebind.
    if (d->t0_ticks > 1 && d->t2_ticks >= d->t0_ticks) {
        d->t2_ticks = d->t2_left = static_cast<std::uint16_t>(d->t0_ticks - 1);
    }
    if (d->t2_ticks > 1 && d->t1_ticks >= d->t2_ticks) {
        d->t1_ticks = d->t1_left = static_cast<std::uint16_t>(d->t2_ticks - 1);
    }
    // Reached when there is no tick left for T1. If lease, T2 and T1 come to 2, 2 and 1 ticks, T2
    // is lowered to 1, renewing is dropped, and the client rebinds at tick 1 and expires at tick
    // 2.
    if (d->t1_ticks >= d->t2_ticks && d->t2_ticks > 0) {
        d->t1_ticks = 0;
        d->t1_left = 0;
    }
    ip4_addr_t mask = d->offered_mask;
    if (!(d->flags & DHCP_FL_MASK_GIVEN)) mask.addr = class_mask(d->offered_ip.addr);
    ip4_addr_t gw = d->offered_gw;
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_STATE,
                ("dhcp_bind(): IP: 0x%08x SN: 0x%08x GW: 0x%08x\n",
                 static_cast<unsigned>(d->offered_ip.addr), static_cast<unsigned>(mask.addr),
                 static_cast<unsigned>(gw.addr)));
    // A lease in use ends the run of NAKs, so the next NAK again leads straight to a new DISCOVER.
    d->naks = 0;
    d->binds++;
    // The state changes before the address is set, so that a callback run by netif_set_addr
    // already finds the address reported as supplied by DHCP.
    set_state(d, DHCP_STATE_BOUND);
    netif_set_addr(nif, &d->offered_ip, &mask, &gw);
}

#if ORYN_ACD
void conflict_callback(netif *nif, acd_callback_enum_t outcome) {
    dhcp *d = client_of(nif);
    // The detection record stays attached after a stop, so a late result is refused here instead
    // of binding a lease that has been cleared.
    ORYN_ERROR("DHCP should be enabled at this point, but it is not!",
               d != nullptr && d->state != DHCP_STATE_OFF, return );
    switch (outcome) {
    case ACD_ADDR_OK:
        bind(nif, d);
        break;
    case ACD_ADDR_RESTART:
        set_state(d, DHCP_STATE_NAK_BACKOFF);
        // Set after set_state, which clears the timeout on a change of state. When it runs out,
        // on_timeout starts a new discovery.
        d->request_timeout = kConflictBackoffTicks;
        break;
    case ACD_ADDR_DECLINE:
        set_state(d, DHCP_STATE_NAK_BACKOFF);
        // The address leaves the interface before the DECLINE is sent. offered_ip still holds it
        // and supplies the value for the message.
        netif_set_addr(nif, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4);
        decline(nif, d);
        break;
    }
}

bool checks_conflicts(const netif *nif, const dhcp *d) {
    // Detection works through ARP, so it is used only when the client has it enabled and the
    // interface does ARP.
    return d->acd_check && (nif->flags & NETIF_FLAG_ETHARP) != 0;
}
#endif

// Takes an ACKed lease into use: at once, or after conflict detection.
void accept_lease(netif *nif, dhcp *d, bool check_first) {
#if ORYN_ACD
    if (check_first && checks_conflicts(nif, d)) {
        // Entering this state also stops the request timer, so the REQUEST is not repeated during
        // the check. A second ACK arriving now is ignored, and bind follows from
        // conflict_callback.
        set_state(d, DHCP_STATE_ADDR_CHECK);
        acd_begin(nif, &d->acd, &d->offered_ip);
        return;
    }
    // Compares the address being defended with the new one before bind applies the lease. A
    // renewal of the same address needs no new announcement.
    const bool announce = d->acd.state != ACD_OFF && !ip4_addr_cmp(&d->acd.addr, &d->offered_ip);
    bind(nif, d);
    // A renewal that moved the lease: the new address is the one to defend.
    if (announce) acd_announce(nif, &d->acd, &d->offered_ip);
#else
    ORYN_UNUSED_ARG(check_first);
    bind(nif, d);
#endif
}

// ---- receiving ---------------------------------------------------------------------

// What the options of a reply say; each slot filled once (the first value
// counts).
struct Options {
    // The seen flags tell an absent option from one whose value is 0, and they make later copies
    // of an option lose to the first.
    bool overload_seen = false, type_seen = false, server_seen = false, lease_seen = false;
    bool t1_seen = false, t2_seen = false, mask_seen = false, router_seen = false;
    bool dns_seen = false;
    std::uint8_t overload = 0, type = 0;
    std::uint32_t server = 0, lease = 0, t1 = 0, t2 = 0, mask = 0,
                  router = 0; // addresses as stored
    std::array<std::uint32_t, DHCP_MAX_DNS_SERVERS> dns{};
    std::uint8_t dns_count = 0;
};

// Tells parse_area where it is reading. An overload option is accepted only in the main field, so
// one overloaded field cannot refer to another.
enum class Area { main, file, sname };

// One option area [from, end) of the packet, across buffers. False when an
// option is malformed: it runs past its area, has a wrong length for its
// kind, or is an overload inside an overloaded field.
bool parse_area(const pbuf *p, std::uint16_t from, std::uint16_t end, Area area, Options &o) {
    // Wider than 16 bits, so that adding a header and a 255-byte value near the end of a
    // 65535-byte packet cannot wrap and slip past the bounds tests.
    std::uint32_t at = from;
    while (at < end) {
        const std::uint8_t code = pbuf_get_at(p, static_cast<std::uint16_t>(at));
        if (code == DHCP_OPTION_PAD) {
            at++;
            continue;
        }
        // END is not required: an area that is simply used up also counts as well formed.
        if (code == DHCP_OPTION_END) break;
        // A code in the last byte of the area has no room for its length.
        if (at + 1 >= end) return false;
        const std::uint8_t len = pbuf_get_at(p, static_cast<std::uint16_t>(at + 1));
        // With end at 300 and an option at 296, a length of 2 ends exactly at 300 and is accepted,
        // while 3 would reach 301 and fails the whole message.
        if (at + 2 + len > end) return false;
        // Sized for the largest length one byte can state. Only the first len bytes are filled, so
        // each case has to check len before it reads the value.
        std::array<std::uint8_t, 255> v;
        pbuf_copy_partial(p, v.data(), len, static_cast<std::uint16_t>(at + 2));
        const auto word = [&](std::size_t i) { return oryn::load_raw<std::uint32_t>(v.data(), i); };
        // Shared by the options that are exactly one 32-bit value. A repeated option must still
        // have the right length, but its value is not used.
        auto take4 = [&](bool &seen, std::uint32_t &slot) {
            if (len != 4) return false;
            if (!seen) slot = word(0);
            seen = true;
            return true;
        };
        bool ok = true;
        switch (code) {
        case DHCP_OPTION_OVERLOAD:
            ok = len == 1 && area == Area::main;
            if (ok && !o.overload_seen) o.overload = v[0];
            o.overload_seen = true;
            break;
        case DHCP_OPTION_MESSAGE_TYPE:
            ok = len == 1;
            if (ok && !o.type_seen) o.type = v[0];
            o.type_seen = true;
            break;
        case DHCP_OPTION_SERVER_ID:
            ok = take4(o.server_seen, o.server);
            break;
        case DHCP_OPTION_LEASE_TIME:
            ok = take4(o.lease_seen, o.lease);
            break;
        case DHCP_OPTION_T1:
            ok = take4(o.t1_seen, o.t1);
            break;
        case DHCP_OPTION_T2:
            ok = take4(o.t2_seen, o.t2);
            break;
        case DHCP_OPTION_SUBNET_MASK:
            ok = take4(o.mask_seen, o.mask);
            break;
        case DHCP_OPTION_ROUTER:
            // A list of routers is allowed, and only the first address is kept.
            ok = len >= 4;
            if (ok && !o.router_seen) o.router = word(0);
            o.router_seen = true;
            break;
        case DHCP_OPTION_DNS_SERVER:
            // An empty list is as malformed as a ragged one.
            ok = len >= 4 && len % 4 == 0;
            if (ok && !o.dns_seen) {
                // Servers beyond the size of the array are left out, and that does not make the
                // reply malformed.
                o.dns_count =
                    static_cast<std::uint8_t>(std::min<std::size_t>(len / 4, o.dns.size()));
                for (std::size_t i = 0; i < o.dns_count; i++)
                    o.dns[i] = word(4 * i);
            }
            o.dns_seen = true;
            break;
        default:
            ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE,
                        ("skipping option %hu in options\n", static_cast<std::uint16_t>(code)));
            break;
        }
        if (!ok) return false;
        // Steps over code, length and value. Unknown options get past this way too, on the
        // strength of their length alone.
        at += 2U + len;
    }
    return true;
}

// Options of the whole reply: the options field, then the fields that
// option 52 says are overloaded.
bool parse_options(const pbuf *p, Options &o) {
    // The options field is read first. Since the first value counts, it wins over file, and file
    // wins over sname.
    if (!parse_area(p, kOptions, p->tot_len, Area::main, o)) return false;
    if (!o.overload_seen) return true;
    switch (o.overload) {
    case 1:
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("overloaded file field\n"));
        return parse_area(p, kFile, kFile + kFileLen, Area::file, o);
    case 2:
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("overloaded sname field\n"));
        return parse_area(p, kSname, kSname + kSnameLen, Area::sname, o);
    case 3:
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("overloaded sname and file field\n"));
        return parse_area(p, kFile, kFile + kFileLen, Area::file, o) &&
               parse_area(p, kSname, kSname + kSnameLen, Area::sname, o);
    default:
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE,
                    ("invalid overload option: %d\n", static_cast<int>(o.overload)));
        // An overload value outside 1 to 3 adds no further area, and what the options field said
        // is kept.
        return true;
    }
}

void handle_offer(netif *nif, dhcp *d, std::uint32_t yiaddr, const Options &o) {
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE,
                ("dhcp_handle_offer(netif=%p) %c%c%hu\n", static_cast<void *>(nif), nif->name[0],
                 nif->name[1], static_cast<std::uint16_t>(nif->num)));
    // Without a server identifier the REQUEST could not say whose offer it takes. The client stays
    // in SELECTING with its timer running and can still accept another offer.
    if (!o.server_seen) {
        ORYN_DEBUGF(
            DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_SERIOUS,
            ("dhcp_handle_offer(netif=%p) did not get server ID!\n", static_cast<void *>(nif)));
        g.stats.ignored++;
        return;
    }
    d->request_timeout = 0;
    ip_addr_set_ip4_u32(&d->server_ip, o.server);
    d->offered_ip.addr = yiaddr;
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_STATE,
                ("dhcp_handle_offer(): server 0x%08x\n", static_cast<unsigned>(o.server)));
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_STATE,
                ("dhcp_handle_offer(): offer for 0x%08x\n", static_cast<unsigned>(yiaddr)));
    select(nif, d);
}

void take_ack_values(dhcp *d, std::uint32_t yiaddr, const Options &o) {
    // Cleared first so that a mask or router from an earlier lease does not outlive an ACK that
    // omits it.
    d->offered_mask.addr = 0;
    d->offered_gw.addr = 0;
    // An ACK without a lease time leaves the previous value in place, and T1 and T2 are then
    // derived from that.
    if (o.lease_seen) d->offered_lease = oryn_ntohl(o.lease);
    d->offered_t1 = o.t1_seen ? oryn_ntohl(o.t1) : d->offered_lease / 2;
    d->offered_t2 = o.t2_seen ? oryn_ntohl(o.t2)
                              : static_cast<std::uint32_t>(std::uint64_t{d->offered_lease} * 7 / 8);
    order_times(d, o.t1_seen, o.t2_seen);
    d->offered_ip.addr = yiaddr;
    if (o.mask_seen) {
        d->offered_mask.addr = o.mask;
        d->flags |= DHCP_FL_MASK_GIVEN;
    } else {
        d->flags &= static_cast<std::uint8_t>(~DHCP_FL_MASK_GIVEN);
    }
    // The same mask that bind will apply, so the router is judged against the subnet the interface
    // will really have.
    const std::uint32_t mask = o.mask_seen ? o.mask : class_mask(yiaddr);
    // A router must be another host of the leased subnet; one that is not
    // is left out (the lease still works on the link).
    if (o.router_seen && is_unicast_host(o.router) && o.router != yiaddr &&
        ((o.router ^ yiaddr) & mask) == 0) {
        d->offered_gw.addr = o.router;
    }
    std::memset(d->offered_dns, 0, sizeof d->offered_dns);
    if (o.dns_seen) {
        // Counts the accepted servers separately from i, so that a refused entry leaves no gap: if
        // the first of two is unusable, the second goes into slot 0.
        std::uint8_t n = 0;
        for (std::uint8_t i = 0; i < o.dns_count; i++) {
            if (!is_unicast_host(o.dns[i])) continue;
            d->offered_dns[n] = ip4_addr_t{o.dns[i]};
            ip_addr_t server;
            ip_addr_set_ip4_u32(&server, o.dns[i]);
            dns_setserver(n, &server);
            n++;
        }
    }
}

// Gives the address up and starts over. The first NAK since the last bind leads to a DISCOVER at
// once, later ones to a growing pause.
void handle_nak(netif *nif, dhcp *d) {
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE,
                ("dhcp_handle_nak(netif=%p) %c%c%hu\n", static_cast<void *>(nif), nif->name[0],
                 nif->name[1], static_cast<std::uint16_t>(nif->num)));
    halt_conflict_check(d);
    // Before the address goes, so that a status callback sees none supplied.
    set_state(d, DHCP_STATE_NAK_BACKOFF);
    netif_set_addr(nif, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4);
    if (d->naks < 255) d->naks++;
    if (d->naks == 1) {
        discover(nif, d);
        return;
    }
    // A server that NAKs every request: wait 2, 4, 8 ... 60 s between rounds
    // instead of looping at the speed of the exchange.
    const unsigned shift = std::min<unsigned>(d->naks - 1U, 6U);
    set_timeout_ms(d, std::min<std::uint32_t>(1000U << shift, kNakBackoffMaxMs));
}

// Counts a refused reply under its reason and in the total. Well-formed replies that merely do not
// fit the current state go to `ignored` instead and are not part of the total.
void drop(std::uint32_t &reason) {
    reason++;
    g.stats.drop++;
}

// Receives for every interface, since they share one control block, and finds the client through
// the interface the packet came in on. It owns p and frees it on every path.
void dhcp_recv(void *, udp_pcb *, pbuf *p, const ip_addr_t *addr, std::uint16_t port) {
    netif *nif = ip_current_input_netif();
    dhcp *d = nif != nullptr ? client_of(nif) : nullptr;
    // Packets for an interface without a running client are not meant for DHCP here, so they leave
    // the counters alone.
    if (d == nullptr || !d->pcb_held || !IP_IS_V4(addr)) {
        pbuf_free(p);
        return;
    }
    g.stats.recv++;
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE,
                ("dhcp_recv(pbuf = %p) from DHCP server %hu.%hu.%hu.%hu port %hu\n",
                 static_cast<void *>(p), ip4_addr1_16(ip_2_ip4(addr)), ip4_addr2_16(ip_2_ip4(addr)),
                 ip4_addr3_16(ip_2_ip4(addr)), ip4_addr4_16(ip_2_ip4(addr)), port));
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("pbuf->len = %hu\n", p->len));
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("pbuf->tot_len = %hu\n", p->tot_len));

    // The fixed part and the cookie, wherever the buffers end.
    std::array<std::uint8_t, kOptions> hdr;
    // After this, kOptions bytes are known to be present. The later reads of the fixed fields, and
    // of file and sname when overloaded, depend on it.
    if (p->tot_len < kOptions || pbuf_copy_partial(p, hdr.data(), kOptions, 0) != kOptions) {
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_WARNING,
                    ("DHCP reply message or pbuf too short\n"));
        drop(g.stats.lenerr);
        pbuf_free(p);
        return;
    }
    // Replies may be broadcast and reach every client on the link, so the hardware address and the
    // transaction number must both match what this client sent.
    bool ours =
        hdr[kOp] == kBootReply && hdr[kHtype] == kHtypeEthernet && hdr[kHlen] == nif->hwaddr_len &&
        std::memcmp(&hdr[kChaddr], nif->hwaddr, std::min<std::size_t>(nif->hwaddr_len, 16)) == 0 &&
        load_be<std::uint32_t>(hdr.data(), kXid) == d->xid &&
        load_be<std::uint32_t>(hdr.data(), kCookie) == DHCP_MAGIC_COOKIE;
    if (!ours) {
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_WARNING,
                    ("transaction id mismatch reply_msg->xid(%x)!=dhcp->xid(%x)\n",
                     static_cast<unsigned>(load_be<std::uint32_t>(hdr.data(), kXid)),
                     static_cast<unsigned>(d->xid)));
        drop(g.stats.proterr);
        pbuf_free(p);
        return;
    }
    Options o;
    if (!parse_options(p, o)) {
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_SERIOUS,
                    ("problem unfolding DHCP message - too short on memory?\n"));
        drop(g.stats.opterr);
        pbuf_free(p);
        return;
    }
    // The buffer can go here because the fixed part is in hdr and the option values are in o.
    // Nothing below may read p.
    pbuf_free(p);
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("searching DHCP_OPTION_MESSAGE_TYPE\n"));
    if (!o.type_seen) {
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_WARNING,
                    ("DHCP_OPTION_MESSAGE_TYPE option not found\n"));
        drop(g.stats.opterr);
        return;
    }
    const std::uint32_t yiaddr = oryn::load_raw<std::uint32_t>(hdr.data(), kYiaddr);
    // Taken before any handler runs, because the call to accept_lease below needs the state in
    // which the ACK arrived.
    const std::uint8_t st = d->state;
    const bool awaiting_ack = st == DHCP_STATE_REQUESTING || st == DHCP_STATE_REBOOTING ||
                              st == DHCP_STATE_REBINDING || st == DHCP_STATE_RENEWING;
    // While requesting, only the chosen server answers (RFC 2131 4.4.1: the
    // others see the REQUEST as a decline of their offers).
    const bool from_chosen = !(st == DHCP_STATE_REQUESTING) ||
                             (o.server_seen && o.server == ip_2_ip4(&d->server_ip)->addr);

    if (o.type == DHCP_ACK && awaiting_ack) {
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE, ("DHCP_ACK received\n"));
        if (!from_chosen) {
            g.stats.ignored++;
            return;
        }
        const std::uint32_t mask = o.mask_seen ? o.mask : class_mask(yiaddr);
        if ((o.mask_seen && !is_usable_mask(o.mask)) || !is_assignable(yiaddr, mask) ||
            (o.server_seen && !is_unicast_host(o.server))) {
            drop(g.stats.valerr);
            return;
        }
        // Rebinding: whichever server answers holds the lease from now on.
        if (o.server_seen) ip_addr_set_ip4_u32(&d->server_ip, o.server);
        take_ack_values(d, yiaddr, o);
        // A newly granted or reconfirmed address is checked for conflicts first. One being renewed
        // or rebound is already in use and is bound at once.
        accept_lease(nif, d, st == DHCP_STATE_REQUESTING || st == DHCP_STATE_REBOOTING);
    } else if (o.type == DHCP_NAK && awaiting_ack) {
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE, ("DHCP_NAK received\n"));
        if (!from_chosen) {
            g.stats.ignored++;
            return;
        }
        handle_nak(nif, d);
    } else if (o.type == DHCP_OFFER && st == DHCP_STATE_SELECTING) {
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
                    ("DHCP_OFFER received in DHCP_STATE_SELECTING state\n"));
        const std::uint32_t mask = o.mask_seen ? o.mask : class_mask(yiaddr);
        // The same tests as for an ACK, made before the client commits itself to a REQUEST. They
        // run again on the ACK, whose values may differ from the offer.
        if ((o.mask_seen && !is_usable_mask(o.mask)) || !is_assignable(yiaddr, mask) ||
            (o.server_seen && !is_unicast_host(o.server))) {
            drop(g.stats.valerr);
            return;
        }
        handle_offer(nif, d, yiaddr, o);
    } else {
        g.stats.ignored++;
    }
}

// Back to OFF, the lease forgotten; RELEASE to the server when the address
// was in use.
void release_and_stop(netif *nif) {
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("dhcp_release_and_stop()\n"));
    dhcp *d = client_of(nif);
    if (d == nullptr || d->state == DHCP_STATE_OFF) return;
    halt_conflict_check(d);
    // Copied because the record is cleared next, while the RELEASE still needs the server's
    // address.
    const ip_addr_t server = d->server_ip;
    ip_addr_set_zero_ip4(&d->server_ip);
    ip4_addr_set_zero(&d->offered_ip);
    ip4_addr_set_zero(&d->offered_mask);
    ip4_addr_set_zero(&d->offered_gw);
    d->offered_lease = d->offered_t1 = d->offered_t2 = 0;
    std::memset(d->offered_dns, 0, sizeof d->offered_dns);
    d->t1_left = d->t2_left = d->lease_used = d->t0_ticks = 0;
    d->t1_ticks = d->t2_ticks = 0;
    if (supplies_address(d)) {
        // OFF is entered before the address is removed, so a callback does not find it reported as
        // supplied. It also clears tries, which gives the RELEASE a transaction number of its own.
        set_state(d, DHCP_STATE_OFF);
        if (g.pcb != nullptr) {
            Message msg(nif, d, DHCP_RELEASE);
            if (msg) {
                msg.add_addr(DHCP_OPTION_SERVER_ID, ip_2_ip4(&server)->addr);
                udp_sendto_if(g.pcb, msg.finish(), &server, DHCP_SERVER_PORT, nif);
                ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
                            ("dhcp_release: RELEASED, DHCP_STATE_OFF\n"));
            } else {
                ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_SERIOUS,
                            ("dhcp_release: could not allocate DHCP request\n"));
            }
        }
        // Comes after the RELEASE, which takes the client address from the interface.
        netif_set_addr(nif, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4);
    } else {
        set_state(d, DHCP_STATE_OFF);
    }
    // Last, because the RELEASE is sent through the shared block, and this call may remove it.
    give_back_pcb(d);
}

void on_timeout(netif *nif, dhcp *d) {
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("dhcp_timeout()\n"));
    switch (d->state) {
    case DHCP_STATE_SELECTING:
    case DHCP_STATE_NAK_BACKOFF:
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("dhcp_timeout(): restarting discovery\n"));
        discover(nif, d);
        break;
    case DHCP_STATE_REQUESTING:
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE,
                    ("dhcp_timeout(): REQUESTING, DHCP request timed out\n"));
        // The first REQUEST and five repeats wait 2, 4, 8, 16, 32 and 60 seconds, so the client
        // gives up on a silent server after about 122 seconds and starts from the beginning.
        if (d->tries <= 5) {
            select(nif, d);
        } else {
            ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE,
                        ("dhcp_timeout(): REQUESTING, releasing, restarting\n"));
            release_and_stop(nif);
            dhcp_start(nif);
        }
        break;
    case DHCP_STATE_REBOOTING:
        // The old address is asked for twice, with waits of 1 and 2 seconds, before the client
        // looks for a new one.
        if (d->tries <= 1) {
            reboot(nif, d);
        } else {
            discover(nif, d);
        }
        break;
    // Renewing and rebinding requests also set a timeout, but its expiry does nothing. They are
    // repeated by the coarse timer through t1_left and t2_left.
    default:
        break;
    }
}

void on_t2(netif *nif, dhcp *d) {
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("dhcp_t2_timeout()\n"));
    if (d->state == DHCP_STATE_REQUESTING || d->state == DHCP_STATE_REBINDING ||
        d->state == DHCP_STATE_RENEWING || d->state == DHCP_STATE_BOUND) {
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
                    ("dhcp_t2_timeout(): must rebind\n"));
        rebind(nif, d);
        // Half the rest of the lease (RFC 2131 4.4.5); never past its end.
        if (d->t0_ticks > d->lease_used + 1U) {
            // With a lease of 60 ticks and rebinding at 52, the repeats come at ticks 56, 58 and
            // 59. At 59 the condition fails, and the expiry at 60 takes over.
            d->t2_left = static_cast<std::uint16_t>((d->t0_ticks - d->lease_used) / 2);
        }
    }
}

void on_t1(netif *nif, dhcp *d) {
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("dhcp_t1_timeout()\n"));
    if (d->state == DHCP_STATE_REQUESTING || d->state == DHCP_STATE_BOUND ||
        d->state == DHCP_STATE_RENEWING) {
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
                    ("dhcp_t1_timeout(): must renew\n"));
        dhcp_renew(nif);
        if (d->t2_ticks > d->lease_used + 1U) {
            // Half the time left until T2. With T2 at 52 and the first renewal at 30, the next
            // ones come at ticks 41, 46, 49, 50 and 51.
            d->t1_left = static_cast<std::uint16_t>((d->t2_ticks - d->lease_used) / 2);
        }
    }
}

} // namespace

extern "C" {

err_t dhcp_start(struct netif *nif) {
    ORYN_ERROR("netif != NULL", nif != nullptr, return ERR_ARG);
    ORYN_ERROR("netif is not up, old style port?", netif_is_up(nif), return ERR_ARG);
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
                ("dhcp_start(netif=%p) %c%c%hu\n", static_cast<void *>(nif), nif->name[0],
                 nif->name[1], static_cast<std::uint16_t>(nif->num)));
    // Checked before anything is allocated or changed, so a client that is already running is left
    // as it was.
    if (nif->mtu < DHCP_MAX_MSG_LEN_MIN_REQUIRED) {
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE,
                    ("dhcp_start(): Cannot use this netif with DHCP: MTU is too small\n"));
        return ERR_NOMEM;
    }
    dhcp *d = client_of(nif);
    if (d == nullptr) {
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("dhcp_start(): mallocing new DHCP client\n"));
        d = record_alloc();
        if (d == nullptr) {
            ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("dhcp_start(): could not allocate dhcp\n"));
            return ERR_NOMEM;
        }
        std::memset(d, 0, sizeof *d);
        netif_set_client_data(nif, NETIF_CLIENT_DHCP, d);
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("dhcp_start(): allocated dhcp\n"));
    } else {
        ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("dhcp_start(): restarting DHCP configuration\n"));
        halt_conflict_check(d);
        // Must come before the clearing below. Once pcb_held is wiped, the old reference could no
        // longer be given back, and the block would never be removed.
        give_back_pcb(d);
    }
    // Clear everything but the detection record, which stays linked into
    // the interface's list for the life of the client record.
    const std::uint8_t kept = d->flags & (DHCP_FL_EXTERNAL | DHCP_FL_ACD_ATTACHED);
    // Relies on the layout of the record: fields declared before acd_check are reset by a restart,
    // those from acd_check on survive it. A new field has to be placed with this in mind.
    std::memset(d, 0, offsetof(dhcp, acd_check));
    // The two kept flags describe the record, not the lease: who owns its memory, and whether its
    // detection record is already in the interface's list.
    d->flags = kept;
    d->acd_check = g.addr_check;
#if ORYN_ACD
    if (!(d->flags & DHCP_FL_ACD_ATTACHED)) {
        acd_attach(nif, &d->acd, conflict_callback);
        d->flags |= DHCP_FL_ACD_ATTACHED;
    }
#endif
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
                ("dhcp_start(): starting DHCP configuration\n"));
    // On failure the record stays with the interface, and a later dhcp_start uses it again.
    if (pcb_ref() != ERR_OK) return ERR_NOMEM;
    d->pcb_held = 1;
    if (!netif_is_link_up(nif)) {
        // The client holds the block but sends nothing. dhcp_network_changed_link_up starts
        // discovery from this state.
        set_state(d, DHCP_STATE_WAIT_LINK);
        return ERR_OK;
    }
    discover(nif, d);
    return ERR_OK;
}

void dhcp_release_and_stop(struct netif *nif) {
    ORYN_ERROR("netif != NULL", nif != nullptr, return );
    release_and_stop(nif);
}

void dhcp_stop(struct netif *nif) {
    dhcp_release_and_stop(nif);
}

// Does the same as dhcp_release_and_stop. The result is always ERR_OK, even when no client was
// running or the RELEASE could not be sent.
err_t dhcp_release(struct netif *nif) {
    dhcp_release_and_stop(nif);
    return ERR_OK;
}

err_t dhcp_renew(struct netif *nif) {
    ORYN_ERROR("netif != NULL", nif != nullptr, return ERR_ARG);
    dhcp *d = client_of(nif);
    // Only a lease in use can be renewed: there is no server to ask else.
    if (d == nullptr || !supplies_address(d)) return ERR_VAL;
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("dhcp_renew()\n"));
    return request_again(nif, d, DHCP_STATE_RENEWING);
}

void dhcp_inform(struct netif *nif) {
    ORYN_ERROR("netif != NULL", nif != nullptr, return );
    if (pcb_ref() != ERR_OK) return;
    // A temporary record that is never attached to the interface. Its tries of 0 gives the INFORM
    // a new transaction number, and no client record stores that number, so a reply changes no
    // lease.
    dhcp temp{};
    temp.state = DHCP_STATE_INFORMING;
    {
        Message msg(nif, &temp, DHCP_INFORM);
        if (msg) {
            msg.add_u16(DHCP_OPTION_MAX_MSG_SIZE, nif->mtu);
            send_broadcast(nif, msg.finish(), false);
            ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("dhcp_inform: INFORMING\n"));
        } else {
            ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_LEVEL_SERIOUS,
                        ("dhcp_inform: could not allocate DHCP request\n"));
        }
    }
    // Balances the pcb_ref above. If no client is running, this removes the block again.
    pcb_unref();
}

// Lets the caller supply the memory for the record. It must be called before dhcp_start, which
// would otherwise allocate one, and the memory must stay valid until dhcp_cleanup.
void dhcp_set_struct(struct netif *nif, struct dhcp *d) {
    ORYN_ASSERT("netif != NULL", nif != nullptr);
    ORYN_ASSERT("dhcp != NULL", d != nullptr);
    ORYN_ASSERT("netif already has a struct dhcp set", client_of(nif) == nullptr);
    std::memset(d, 0, sizeof *d);
    d->flags = DHCP_FL_EXTERNAL;
    netif_set_client_data(nif, NETIF_CLIENT_DHCP, d);
}

// Detaches the client and frees its record. It sends no RELEASE and leaves the interface address
// alone, so a caller that wants either stops the client first.
void dhcp_cleanup(struct netif *nif) {
    ORYN_ASSERT("netif != NULL", nif != nullptr);
    dhcp *d = client_of(nif);
    if (d == nullptr) return;
        // Nothing may point into the record once it is gone: not the detection
        // list, not the UDP block's user count.
#if ORYN_ACD
    if (d->flags & DHCP_FL_ACD_ATTACHED) acd_remove(nif, &d->acd);
#endif
    give_back_pcb(d);
    netif_set_client_data(nif, NETIF_CLIENT_DHCP, nullptr);
    // Memory passed to dhcp_set_struct belongs to the caller and is not freed here.
    if (!(d->flags & DHCP_FL_EXTERNAL)) record_free(d);
}

uint8_t dhcp_supplied_address(const struct netif *nif) {
    if (nif == nullptr) return 0;
    const dhcp *d = client_of(nif);
    return d != nullptr && supplies_address(d) ? 1 : 0;
}

// The link may now lead to another network. A client that had a lease asks whether its address
// still holds, and any other running client starts discovery afresh.
void dhcp_network_changed_link_up(struct netif *nif) {
    dhcp *d = client_of(nif);
    if (d == nullptr) return;
    switch (d->state) {
    case DHCP_STATE_OFF:
        break;
    case DHCP_STATE_REBOOTING:
    case DHCP_STATE_REBINDING:
    case DHCP_STATE_RENEWING:
    case DHCP_STATE_BOUND:
        // Needed when the client is already in REBOOTING, where set_state would change nothing and
        // the old count would cut the new attempts short.
        d->tries = 0;
        reboot(nif, d);
        break;
    default:
        ORYN_ASSERT("invalid dhcp->state", d->state <= DHCP_STATE_NAK_BACKOFF);
        d->tries = 0;
        discover(nif, d);
        break;
    }
}

void dhcp_coarse_tmr(void) {
    ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("dhcp_coarse_tmr()\n"));
    netif *nif;
    NETIF_FOREACH(nif) {
        dhcp *d = client_of(nif);
        if (d == nullptr || d->state == DHCP_STATE_OFF) continue;
        // Stops at 65535, which is also the largest t0_ticks, so even the longest finite lease
        // still reaches its end.
        if (d->lease_used < 0xFFFF) d->lease_used++;
        // Expiry is tested first, then rebinding, then renewing, and at most one of them runs per
        // tick. A lease that has run out is dropped without another attempt to extend it.
        if (d->t0_ticks != 0 && d->lease_used >= d->t0_ticks) {
            ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
                        ("dhcp_coarse_tmr(): t0 timeout\n"));
            release_and_stop(nif);
            dhcp_start(nif);
        } else if (d->t2_left != 0 && d->t2_left-- == 1) {
            ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
                        ("dhcp_coarse_tmr(): t2 timeout\n"));
            on_t2(nif, d);
        } else if (d->t1_left != 0 && d->t1_left-- == 1) {
            ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE | ORYN_DBG_STATE,
                        ("dhcp_coarse_tmr(): t1 timeout\n"));
            on_t1(nif, d);
        }
    }
}

void dhcp_fine_tmr(void) {
    netif *nif;
    NETIF_FOREACH(nif) {
        dhcp *d = client_of(nif);
        if (d == nullptr) continue;
        if (d->request_timeout > 1) {
            d->request_timeout--;
        } else if (d->request_timeout == 1) {
            // Cleared before the handler runs, because the handler usually sets the next timeout.
            // A value of 4 fires on the fourth call.
            d->request_timeout = 0;
            ORYN_DEBUGF(DHCP_DEBUG | ORYN_DBG_TRACE, ("dhcp_fine_tmr(): request timeout\n"));
            on_timeout(nif, d);
        }
    }
}

void dhcp_set_addr_check(uint8_t on) {
    g.addr_check = on ? 1 : 0;
}

const struct dhcp_stats *dhcp_get_stats(void) {
    // Points to the live counters, which go on changing as replies arrive and are not reset when a
    // client restarts.
    return &g.stats;
}

} // extern "C"

#endif // ORYN_DHCP
