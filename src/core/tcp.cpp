// TCP control blocks: the four lists, allocation with eviction when the
// pool is exhausted, binding (address reuse, ephemeral ports), listening,
// the active open, closing and aborting, the receive window, refused data,
// initial sequence numbers and the timer entry tcp_tmr. Read tcp_alloc,
// then tcp_connect and tcp_close_common. Segment building and sending is
// tcp_out.cpp; input tcp_in.cpp; the timer halves tcp_timers.cpp.
#include "oryn/tcp.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "core/memp_pool.hpp"
#include "core/module_hooks.hpp"
#include "core/siphash.hpp"
#include "core/tcp_cc.hpp"
#include "core/tcp_priv.hpp"
#include "core/tcp_active_index.hpp"
#include "core/tcp_tw_index.hpp"
#include "oryn/debug.h"
#include "oryn/icmp.h"
#include "oryn/ip.h"
#include "oryn/ip4.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/sys.h"
#include "oryn/timeouts.h"

extern "C" {
// Moves TCP control blocks between four linked lists, from the pool they are taken from until they
// return to it. A block starts CLOSED on no list, joins the bound list when tcp_bind gives it a
// port, and then either joins the active list on connecting or is traded for a listening block.
// Closing normally queues a FIN and keeps the block, while aborting frees it at once and reports
// through err_fn. The lists and the globals record have no lock of their own, so callers hold the
// core lock. Callbacks may free blocks, which decides the order of many steps.
union tcp_listen_pcbs_t tcp_listen_pcbs;
struct tcp_pcb *tcp_bound_pcbs;
struct tcp_pcb *tcp_active_pcbs;
struct tcp_pcb *tcp_tw_pcbs;
// The order matters. Walks that start at index 1 skip the listeners, which match tcp_pcb only in
// the shared head, and tcp_bind leaves out TIME_WAIT by using a shorter count, so that list has to
// stay last.
struct tcp_pcb **const tcp_pcb_lists[NUM_TCP_PCB_LISTS] = {&tcp_listen_pcbs.pcbs, &tcp_bound_pcbs,
                                                           &tcp_active_pcbs, &tcp_tw_pcbs};
uint32_t tcp_ticks;
// tcp_rmv raises this whenever it is asked to take a block off the active list, so a walk that
// calls out can tell that a saved pointer may be stale.
uint8_t tcp_active_pcbs_changed;
// tcp_close_common compares with this before it frees a block, because input still uses the block
// after the application's callback returns.
struct tcp_pcb *tcp_input_pcb;
}

// A listener stands on lists walked by code that reads the shared head
// through tcp_pcb: the two layouts must agree up to lport.
#define ORYN_SAME_OFFSET(field)                                                                    \
    static_assert(offsetof(tcp_pcb, field) == offsetof(tcp_listen_pcb, field),                     \
                  "tcp_pcb and tcp_listen_pcb share " #field)
// Each line stops the build if a field moves in one struct and not in the other. Otherwise
// tcp_rmv, called with the listen list, could follow a wrong next pointer.
ORYN_SAME_OFFSET(local_ip);
ORYN_SAME_OFFSET(remote_ip);
ORYN_SAME_OFFSET(bound_netif);
ORYN_SAME_OFFSET(sock_opts);
ORYN_SAME_OFFSET(tos);
ORYN_SAME_OFFSET(ttl);
ORYN_SAME_OFFSET(next);
ORYN_SAME_OFFSET(cb_arg);
ORYN_SAME_OFFSET(state);
ORYN_SAME_OFFSET(prio);
ORYN_SAME_OFFSET(lport);
#undef ORYN_SAME_OFFSET

// Memory has to go back to the pool it came from: tcp_free returns to TCP_PCB, tcp_free_listen to
// TCP_PCB_LISTEN and tcp_seg_free to TCP_SEG.
ORYN_MEMPOOL_DEFINE(TCP_PCB, sizeof(struct tcp_pcb))
ORYN_MEMPOOL_DEFINE(TCP_PCB_LISTEN, sizeof(struct tcp_listen_pcb))
ORYN_MEMPOOL_DEFINE(TCP_SEG, sizeof(struct tcp_seg))

// The module seam's questions to TCP.
bool oryn::tcp_lists_busy() {
    // Blocks that are merely bound or listening do not count as busy.
    return tcp_active_pcbs != nullptr || tcp_tw_pcbs != nullptr;
}

// A pool shortage frees the out-of-order queue of the first active block
// that holds one: one call, one block; the next shortage posts the next.
void oryn::tcp_free_first_ooseq() {
    for (tcp_pcb *pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (pcb->ooseq != nullptr) {
            ORYN_DEBUGF(PBUF_DEBUG | ORYN_DBG_TRACE,
                        ("pbuf_free_ooseq: freeing out-of-sequence pbufs\n"));
            tcp_free_ooseq(pcb);
            return;
        }
    }
}

namespace {

// RFC 1191 7: the plateaus of a path MTU search when the router does not
// say the next hop's MTU, largest first.
constexpr std::uint16_t kMtuPlateaus[] = {32000, 17914, 8166, 4352, 2002, 1492, 1006, 508, 296, 68};
// No path MTU below this is believed (RFC 5927 7.2 leaves the floor to the
// host; Linux's default floor): a forged error cannot shrink segments to a
// few bytes.
constexpr std::uint16_t kMinPathMtu = 552;
constexpr std::uint16_t kIp4TcpHeaders = 40;

// The MTU a fragmentation-needed claims: the next hop's when given, else
// the plateau below the length of the datagram it quotes. 0: none smaller.
std::uint16_t claimed_mtu(std::uint16_t next_hop_mtu, std::uint16_t quoted_len) {
    if (next_hop_mtu == 0) {
        for (std::uint16_t plateau : kMtuPlateaus)
            if (plateau < quoted_len) return plateau;
        return 0;
    }
    return next_hop_mtu < quoted_len ? next_hop_mtu : std::uint16_t{0};
}

// RFC 1191 6.4 with RFC 5927 7: the send MSS follows a smaller path MTU,
// and what is in flight goes again at once in segments of the new size
// (a loss of size, not of congestion: the windows stay as they are).
void lower_path_mtu(tcp_pcb *pcb, std::uint16_t mtu) {
    mtu = std::max(mtu, kMinPathMtu);
    const auto mss = static_cast<std::uint16_t>(mtu - kIp4TcpHeaders);
    if (mss >= pcb->mss) return;
    ORYN_DEBUGF(TCP_DEBUG, ("tcp_icmp: path MTU %hu, mss %hu -> %hu\n", mtu, pcb->mss, mss));
    pcb->mss = mss;
    if (tcp_rexmit_rto_prepare(pcb) == ERR_OK) (void)tcp_output(pcb);
}

tcp_pcb *find_quoted(const ip4_addr_t &src, const ip4_addr_t &dst, std::uint16_t sport,
                     std::uint16_t dport) {
    for (tcp_pcb *pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (pcb->lport != sport || pcb->rport != dport || !IP_IS_V4_VAL(pcb->remote_ip)) continue;
        if (ip4_addr_cmp(ip_2_ip4(&pcb->local_ip), &src) &&
            ip4_addr_cmp(ip_2_ip4(&pcb->remote_ip), &dst))
            return pcb;
    }
    return nullptr;
}

} // namespace

// RFC 5927 4.1 and 5: an error is believed only when the segment it
// quotes belongs to a connection and lies in what was sent and not yet
// acknowledged (SND.UNA =< SEG.SEQ < SND.NXT); anything else is ignored.
// A fragmentation-needed lowers the send MSS (RFC 1191); every other
// unreachable is a soft error (RFC 1122 4.2.3.9), reported only if the
// connection then fails.
void oryn::tcp_icmp_unreach(std::uint8_t code, std::uint16_t next_hop_mtu,
                            std::span<const std::uint8_t> quote) {
    constexpr std::size_t kIpLenOff = 2, kIpSrcOff = 12, kIpDstOff = 16, kTcpPart = 8;
    if (quote.size() < IP_HLEN || (quote[0] >> 4) != 4) return;
    const std::size_t ihl = static_cast<std::size_t>(quote[0] & 0x0F) * 4;
    if (ihl < IP_HLEN || quote.size() < ihl + kTcpPart) return;
    ip4_addr_t src, dst;
    std::memcpy(&src.addr, quote.data() + kIpSrcOff, sizeof src.addr);
    std::memcpy(&dst.addr, quote.data() + kIpDstOff, sizeof dst.addr);
    const auto tcp = quote.subspan(ihl);
    tcp_pcb *pcb = find_quoted(src, dst, load_be<std::uint16_t>(tcp.data(), tcpw::kSrcPort),
                               load_be<std::uint16_t>(tcp.data(), tcpw::kDestPort));
    if (pcb == nullptr) return;
    const auto seq = load_be<std::uint32_t>(tcp.data(), tcpw::kSeqno);
    if (!seq_geq(seq, pcb->lastack) || !seq_lt(seq, pcb->snd_nxt)) {
        ORYN_DEBUGF(TCP_DEBUG, ("tcp_icmp: quoted seqno %u outside %u..%u, ignored\n", seq,
                                pcb->lastack, pcb->snd_nxt));
        return;
    }
    if (code == ICMP_DUR_FRAG) {
        const std::uint16_t mtu =
            claimed_mtu(next_hop_mtu, load_be<std::uint16_t>(quote.data(), kIpLenOff));
        if (mtu != 0) lower_path_mtu(pcb, mtu);
        return;
    }
    pcb->soft_err = code == ICMP_DUR_PROTO || code == ICMP_DUR_PORT ? ERR_RESET : ERR_ROUTE;
}

namespace oryn::tcp {

// tcp_init seeds the port cursor and, with keyed numbers, the secret key in this record, so it has
// to run before the first bind or connect.
TcpState globals;

namespace {

constexpr const char *kStateNames[] = {"CLOSED",      "LISTEN",     "SYN_SENT",   "SYN_RCVD",
                                       "ESTABLISHED", "FIN_WAIT_1", "FIN_WAIT_2", "CLOSE_WAIT",
                                       "CLOSING",     "LAST_ACK",   "TIME_WAIT"};
// tcp_debug_state_str indexes the table by state number. The assertion checks only the count, so
// the names must be kept in enum order by hand.
static_assert(std::size(kStateNames) == TIME_WAIT + 1, "one name per state");

std::uint32_t idle_ticks(const tcp_pcb *pcb) {
    // Unsigned subtraction stays right when tcp_ticks wraps: with tmr 0xFFFFFFFE and tcp_ticks 3
    // the result is 5.
    return tcp_ticks - pcb->tmr;
}

// Calls fn(block) for every block of a list, reading the successor first,
// so fn may unlink or free the block.
template <typename Pcb, typename Fn> void for_each_pcb(Pcb *head, Fn fn) {
    for (Pcb *pcb = head; pcb != nullptr;) {
        // tcp_rmv sets next to null on the block it removes, so reading it after fn would end the
        // walk early. Only the current block may go; the saved successor has to survive fn.
        Pcb *next = pcb->next;
        fn(pcb);
        pcb = next;
    }
}

bool port_on_list(const tcp_pcb *list, std::uint16_t port) {
    for (const tcp_pcb *p = list; p != nullptr; p = p->next)
        if (p->lport == port) return true;
    return false;
}

// True when any block on any of the four lists uses `port` locally. The
// TIME_WAIT blocks, the many, are counted per ephemeral port where indexed.
bool port_in_use(std::uint16_t port) {
    for (const tcp_listen_pcb *l = tcp_listen_pcbs.listen_pcbs; l != nullptr; l = l->next)
        if (l->lport == port) return true;
    if (port_on_list(tcp_bound_pcbs, port) || port_on_list(tcp_active_pcbs, port)) return true;
    if (kTwIndex && port >= kTwFirstPort) return tw_port_used(port);
    return port_on_list(tcp_tw_pcbs, port);
}

// A block on the active or TIME_WAIT list with this 4-tuple.
bool four_tuple_in_use(const tcp_pcb *pcb, const ip_addr_t *remote, std::uint16_t rport) {
    const auto same = [&](const tcp_pcb *c) {
        return c->lport == pcb->lport && c->rport == rport &&
               ip_addr_cmp(&c->local_ip, &pcb->local_ip) && ip_addr_cmp(&c->remote_ip, remote);
    };
    for (const tcp_pcb *c = tcp_active_pcbs; c != nullptr; c = c->next)
        if (same(c)) return true;
    if (tw_index_built())
        return tw_index_find(tw_tuple_hash(&pcb->local_ip, pcb->lport, remote, rport), same) !=
               nullptr;
    for (const tcp_pcb *c = tcp_tw_pcbs; c != nullptr; c = c->next)
        if (same(c)) return true;
    return false;
}

// tcp_bind's conflict rule between a block on a list and a new binding.
template <typename Pcb>
bool bind_conflicts(const Pcb *other, const tcp_pcb *pcb, const ip_addr_t *addr,
                    std::uint16_t port) {
    if (other->lport != port) return false;
    // Reuse needs the option on both blocks; a single one without it is enough to keep the port
    // from being shared on an overlapping address.
    if (ip_get_option(pcb, PCB_OPT_REUSEADDR) && ip_get_option(other, PCB_OPT_REUSEADDR))
        return false;
    if (IP_IS_V6_VAL(other->local_ip) != IP_IS_V6_VAL(*addr)) return false;
    // The any-address overlaps every address of its family. A block on the any-address at port 80
    // conflicts with a bind to one specific address at port 80, while two different specific
    // addresses can both hold the port.
    return ip_addr_isany(&other->local_ip) || ip_addr_isany(addr) ||
           ip_addr_cmp(&other->local_ip, addr);
}

// The block of `list` in `state` (any state for nullptr filter) with the
// largest idle time; a later block wins a tie.
template <typename Pred> tcp_pcb *longest_idle(tcp_pcb *list, Pred pred) {
    tcp_pcb *best = nullptr;
    std::uint32_t best_idle = 0;
    for (tcp_pcb *pcb = list; pcb != nullptr; pcb = pcb->next) {
        if (!pred(pcb)) continue;
        // The test is >= and not >, so a block with an idle time of zero can be chosen too and
        // null means that no block matched.
        if (idle_ticks(pcb) >= best_idle) {
            best = pcb;
            best_idle = idle_ticks(pcb);
        }
    }
    return best;
}

tcp_pcb *pool_take() {
    return static_cast<tcp_pcb *>(memp_malloc(MEMP_TCP_PCB));
}

void init_pcb(tcp_pcb *pcb, std::uint8_t prio) {
    std::memset(pcb, 0, sizeof *pcb);
    pcb->prio = prio;
    pcb->snd_buf = kSndBuf;
    pcb->rcv_wnd = kWnd;
    pcb->rcv_ann_wnd = kWnd;
    pcb->ttl = TCP_TTL;
    pcb->mss = kDefaultMss;
    pcb->rto = kInitialRto;
    pcb->rttvar_x4 = kInitialRto;
    pcb->rtime = -1;
    cc::on_open(pcb);
    pcb->tmr = tcp_ticks;
    pcb->timer_mark = globals.timer_round;
    pcb->recv_fn = tcp_recv_null;
    pcb->keep_idle_ms = TCP_KEEPIDLE_DEFAULT;
}

// RFC 6528: ISN = M + F(localip, localport, remoteip, remoteport, secretkey)
// with M a clock of 4 microsecond ticks and F a keyed hash, so an off-path
// sender cannot predict the numbers of another connection.
std::uint32_t keyed_isn(const tcp_pcb *pcb) {
    // There is room for two IPv6 addresses and two ports, 36 bytes. IPv4 fills only 12 of them,
    // and since just 2 * alen + 4 bytes are hashed, the unset rest does not affect the result.
    std::uint8_t tuple[2 * 16 + 4];
    const bool v6 = IP_IS_V6_VAL(pcb->remote_ip);
    const std::size_t alen = v6 ? 16 : 4;
    std::memcpy(tuple,
                v6 ? static_cast<const void *>(pcb->local_ip.u_addr.ip6.addr)
                   : static_cast<const void *>(&pcb->local_ip.u_addr.ip4.addr),
                alen);
    std::memcpy(tuple + alen,
                v6 ? static_cast<const void *>(pcb->remote_ip.u_addr.ip6.addr)
                   : static_cast<const void *>(&pcb->remote_ip.u_addr.ip4.addr),
                alen);
    store_be<std::uint16_t>(tuple, 2 * alen, pcb->lport);
    store_be<std::uint16_t>(tuple, 2 * alen + 2, pcb->rport);
    const auto f = static_cast<std::uint32_t>(siphash24(globals.isn_key, tuple, 2 * alen + 4));
    // Each millisecond is 250 ticks of 4 microseconds, so one second adds 250000. The product
    // wraps modulo 2^32 after about 4.8 hours, which suits sequence numbers because they wrap the
    // same way.
    const std::uint32_t m = sys_now() * 250U;
    return m + f;
}

} // namespace

// ---- lists --------------------------------------------------------------------------
void tcp_reg(tcp_pcb **list, tcp_pcb *pcb) {
    // The newest block goes to the head. The block must not be on another list at this point,
    // because next is its only link and is overwritten.
    pcb->next = *list;
    *list = pcb;
}

void tcp_reg_active(tcp_pcb *pcb) {
    tcp_reg(&tcp_active_pcbs, pcb);
    active_index_add(pcb);
    tcp_timer_needed();
}

void tcp_reg_tw(tcp_pcb *pcb) {
    // At the cap the oldest block makes room, as when the pool runs dry: a
    // peer opening and closing connections cannot grow the list unbounded.
    if (kTwMax != 0 && tw_index.blocks >= kTwMax) {
        tw_index.recycled++;
        ORYN_DEBUGF(TCP_DEBUG,
                    ("tcp_reg_tw: %u TIME-WAIT blocks, the oldest recycled (%u so far)\n",
                     static_cast<unsigned>(tw_index.blocks),
                     static_cast<unsigned>(tw_index.recycled)));
        tcp_kill_timewait();
    }
    tw_link(pcb);
    tcp_timer_needed();
}

void tcp_rmv(tcp_pcb **list, tcp_pcb *pcb) {
    if (list == &tcp_tw_pcbs) {
        tw_unlink(pcb);
        return;
    }
    for (tcp_pcb **link = list; *link != nullptr; link = &(*link)->next) {
        if (*link == pcb) {
            if (list == &tcp_active_pcbs) active_index_remove(pcb);
            *link = pcb->next;
            break;
        }
    }
    pcb->next = nullptr;
    if (list == &tcp_active_pcbs) tcp_active_pcbs_changed = 1;
}

void tcp_rmv_active(tcp_pcb *pcb) {
    tcp_rmv(&tcp_active_pcbs, pcb);
}

// ---- ports and routes -------------------------------------------------------------
std::uint16_t tcp_alloc_port() {
    std::uint32_t collisions = 0;
    for (;;) {
        // The cursor is kept between calls, so ports are given out in rotation and one that was
        // just released is not the next to be offered.
        globals.port_cursor = static_cast<std::uint16_t>(globals.port_cursor + 1);
        // The test for zero catches the 16-bit wrap when the range ends at 65535, where no value
        // can be greater than kEphemeralLast.
        if (globals.port_cursor == 0 || globals.port_cursor > kEphemeralLast)
            globals.port_cursor = kEphemeralFirst;
        if (!port_in_use(globals.port_cursor)) return globals.port_cursor;
        // The limit is one more than the number of ports in the range, so every port has been
        // tried before giving up. A range of four ports stops at the fifth collision. Zero tells
        // the caller that no port is free.
        if (++collisions >= kEphemeralLast - kEphemeralFirst + 2U) return 0;
    }
}

netif *tcp_route(const tcp_pcb *pcb, const ip_addr_t *src, const ip_addr_t *dest) {
    (void)src;
    // A block tied to an interface by tcp_bind_netif skips the routing table, even for an IPv6
    // destination. Index 0 means it is not tied.
    if (pcb != nullptr && pcb->bound_netif != 0) return netif_get_by_index(pcb->bound_netif);
    // IPv6 routing is not built yet: an IPv6 destination has no route.
    if (IP_IS_V6(dest)) return nullptr;
    return ip4_route(ip_2_ip4(dest));
}

const ip_addr_t *tcp_netif_source(netif *nif, const ip_addr_t *dest) {
    if (IP_IS_V6(dest)) return nullptr; // source selection comes with IPv6
    return netif_ip_addr4(nif);
}

// ---- allocation and eviction -------------------------------------------------------
void tcp_handle_closepend() {
    for_each_pcb(tcp_active_pcbs, [](tcp_pcb *pcb) {
        if (!tcp_is_flag_set(pcb, TF_CLOSE_DEFERRED)) return;
        // The flag is cleared before the retry because tcp_close_send_fin sets it again when
        // memory is still short; clearing it afterwards would lose that request.
        tcp_clear_flags(pcb, TF_CLOSE_DEFERRED);
        ORYN_DEBUGF(TCP_DEBUG, ("tcp_handle_closepend: pending FIN\n"));
        tcp_close_send_fin(pcb);
    });
}

void tcp_kill_timewait() {
    tcp_pcb *victim = tw_oldest();
    if (victim == nullptr) victim = longest_idle(tcp_tw_pcbs, [](const tcp_pcb *) { return true; });
    if (victim == nullptr) return;
    ORYN_DEBUGF(TCP_DEBUG, ("tcp_kill_timewait: killing oldest TIME-WAIT PCB %p (%d)\n",
                            static_cast<void *>(victim), static_cast<int>(idle_ticks(victim))));
    tcp_abort(victim);
}

void tcp_kill_state(tcp_state st) {
    tcp_pcb *victim =
        longest_idle(tcp_active_pcbs, [st](const tcp_pcb *pcb) { return pcb->state == st; });
    if (victim == nullptr) return;
    ORYN_DEBUGF(TCP_DEBUG,
                ("tcp_kill_closing: killing oldest %s PCB %p (%d)\n", tcp_debug_state_str(st),
                 static_cast<void *>(victim), static_cast<int>(idle_ticks(victim))));
    // With reset 0 the peer gets no RST, but the application still hears of the loss through
    // err_fn.
    tcp_abandon(victim, 0);
}

// Evicts the longest-idle block of the lowest priority below `prio`; a
// block is never evicted for a new one of equal priority.
void tcp_kill_prio(std::uint8_t prio) {
    // m is the highest priority that may still be evicted. For prio 10 it starts at 9; a block of
    // priority 3 then lowers it to 3, and a later block must be below 3, or equal to 3 and idle
    // for at least as long. A prio of 0 can evict nothing, and returning before the decrement
    // keeps m from wrapping to 255.
    std::uint8_t m = prio > TCP_PRIO_MAX ? TCP_PRIO_MAX : prio;
    if (m == 0) return;
    m--;
    tcp_pcb *victim = nullptr;
    std::uint32_t best_idle = 0;
    for (tcp_pcb *pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (pcb->prio < m || (pcb->prio == m && idle_ticks(pcb) >= best_idle)) {
            victim = pcb;
            m = pcb->prio;
            // The idle time is replaced along with the priority, since idle times are compared
            // only between blocks of the same priority.
            best_idle = idle_ticks(pcb);
        }
    }
    if (victim == nullptr) return;
    ORYN_DEBUGF(TCP_DEBUG, ("tcp_kill_prio: killing oldest PCB %p (%d)\n",
                            static_cast<void *>(victim), static_cast<int>(best_idle)));
    tcp_abort(victim);
}

void tcp_free_listen(tcp_listen_pcb *lpcb) {
    memp_free(MEMP_TCP_PCB_LISTEN, lpcb);
}

// ---- states ---------------------------------------------------------------------------
namespace {
constexpr std::uint16_t bit(tcp_state s) {
    return static_cast<std::uint16_t>(1U << s);
}
// The states each state may move to, besides CLOSED. SYN_SENT to SYN_RCVD
// is the simultaneous open (RFC 1122 4.2.2.10).
constexpr std::array<std::uint16_t, TIME_WAIT + 1> kNextStates = [] {
    std::array<std::uint16_t, TIME_WAIT + 1> t{};
    t[CLOSED] = bit(LISTEN) | bit(SYN_SENT) | bit(SYN_RCVD);
    t[SYN_SENT] = bit(SYN_RCVD) | bit(ESTABLISHED);
    t[SYN_RCVD] = bit(ESTABLISHED) | bit(FIN_WAIT_1);
    t[ESTABLISHED] = bit(FIN_WAIT_1) | bit(CLOSE_WAIT);
    t[FIN_WAIT_1] = bit(FIN_WAIT_2) | bit(CLOSING) | bit(TIME_WAIT);
    t[FIN_WAIT_2] = bit(TIME_WAIT);
    t[CLOSE_WAIT] = bit(LAST_ACK);
    t[CLOSING] = bit(TIME_WAIT);
    return t;
}();
} // namespace

bool tcp_state_change_allowed(tcp_state from, tcp_state to) {
    if (from > TIME_WAIT || to > TIME_WAIT) return false;
    return to == CLOSED || to == from || (kNextStates[from] & bit(to)) != 0;
}

void tcp_set_state(tcp_pcb *pcb, tcp_state to) {
    ORYN_ASSERT("tcp_set_state: transition not allowed", tcp_state_change_allowed(pcb->state, to));
    if (pcb->state == to) return;
    pcb->state = to;
    // The limit on waiting for the last ACK counts from the close, not from
    // the peer's last segment (which may be long ago).
    if (to == LAST_ACK) pcb->tmr = tcp_ticks;
}

// ---- closing ------------------------------------------------------------------------
err_t tcp_close_send_fin(tcp_pcb *pcb) {
    err_t err = ERR_OK;
    switch (pcb->state) {
    case SYN_RCVD:
        err = tcp_send_fin(pcb);
        if (err == ERR_OK) {
            tcp_backlog_accepted(pcb);
            MIB2_STATS_INC(tcpattemptfails);
            tcp_set_state(pcb, FIN_WAIT_1);
        }
        break;
    case ESTABLISHED:
        err = tcp_send_fin(pcb);
        if (err == ERR_OK) {
            MIB2_STATS_INC(tcpestabresets);
            tcp_set_state(pcb, FIN_WAIT_1);
        }
        break;
    case CLOSE_WAIT:
        err = tcp_send_fin(pcb);
        if (err == ERR_OK) {
            MIB2_STATS_INC(tcpestabresets);
            tcp_set_state(pcb, LAST_ACK);
        }
        break;
    default:
        return ERR_OK;
    }
    if (err == ERR_OK) {
        (void)tcp_output(pcb);
    } else if (err == ERR_NOMEM) {
        // The fast timer and tcp_alloc retry the FIN.
        tcp_set_flags(pcb, TF_CLOSE_DEFERRED);
        err = ERR_OK;
    }
    return err;
}

// The flag is false only when tcp_shutdown closes the sending side alone, where unread data may
// still be wanted. A rcv_wnd below TCP_WND_MAX shows that bytes were received and not yet handed
// back through tcp_recved.
err_t tcp_close_common(tcp_pcb *pcb, bool rst_on_unacked_data) {
    // RFC 9293 3.10.4 (and RFC 1122 4.2.2.13): closing with received data
    // the application has not read resets the connection.
    if (rst_on_unacked_data && (pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT) &&
        (pcb->refused_data != nullptr || pcb->rcv_wnd != TCP_WND_MAX(pcb))) {
        // The RST is built first, from numbers and ports still in the block. Unlike tcp_abandon,
        // this path does not call err_fn, since the application itself asked for the close.
        tcp_rst(pcb, pcb->snd_nxt, pcb->rcv_nxt, &pcb->local_ip, &pcb->remote_ip, pcb->lport,
                pcb->rport);
        tcp_pcb_purge(pcb);
        tcp_rmv_active(pcb);
        if (pcb == tcp_input_pcb) {
            tcp_trigger_input_pcb_close(); // input frees it after its callbacks
        } else {
            tcp_free(pcb);
        }
        return ERR_OK;
    }

    switch (pcb->state) {
    case CLOSED:
        // A nonzero lport is the sign that a CLOSED block is on the bound list.
        if (pcb->lport != 0) tcp_rmv(&tcp_bound_pcbs, pcb);
        tcp_free(pcb);
        return ERR_OK;
    case LISTEN: {
        auto *lpcb = reinterpret_cast<tcp_listen_pcb *>(pcb);
        // Connections keep a pointer to the listener they came from. It is cleared before the
        // listener is freed, or a later tcp_backlog_accepted would count down in freed memory.
        for (std::size_t i = 1; i < NUM_TCP_PCB_LISTS; i++)
            for (tcp_pcb *p = *tcp_pcb_lists[i]; p != nullptr; p = p->next)
                if (p->listener == lpcb) p->listener = nullptr;
        tcp_rmv(&tcp_listen_pcbs.pcbs, pcb);
        tcp_free_listen(lpcb);
        return ERR_OK;
    }
    case SYN_SENT:
        // No connection exists yet, so there is no FIN to send. The block goes at once and
        // connected_fn is not called.
        tcp_pcb_remove(&tcp_active_pcbs, pcb);
        tcp_free(pcb);
        MIB2_STATS_INC(tcpattemptfails);
        return ERR_OK;
    default:
        return tcp_close_send_fin(pcb);
    }
}

} // namespace oryn::tcp

using namespace oryn::tcp;
using oryn::seq_diff;
using oryn::seq_geq;
using oryn::seq_gt;

extern "C" {

void tcp_init(void) {
    // Setting the two top bits puts the random start between 49152 and 65535: 0x1234 becomes
    // 0xD234.
    globals.port_cursor = static_cast<std::uint16_t>((oryn_port_rand() & 0xFFFFU) | 0xC000U);
    if constexpr (kKeyedIsn) {
        // Each 64-bit half of the key is made from two 32-bit draws. The key then has to stay the
        // same, because the numbers for one address and port pair would otherwise jump instead of
        // following the clock.
        globals.isn_key[0] = (std::uint64_t{oryn_port_rand()} << 32) | oryn_port_rand();
        globals.isn_key[1] = (std::uint64_t{oryn_port_rand()} << 32) | oryn_port_rand();
    }
}

void tcp_tmr(void) {
    tcp_fasttmr();
    globals.tmr_calls = static_cast<std::uint8_t>(globals.tmr_calls + 1);
    // The slow half runs on calls 1, 3, 5 and so on. The 8-bit counter may wrap, since 255 is odd
    // and the 0 that follows is even.
    if (globals.tmr_calls & 1U) tcp_slowtmr(); // every second call is a slow tick
}

// When the pool is empty this can abort other connections and run their err_fn before it returns.
// A caller should not count on pointers to other blocks staying valid across the call.
struct tcp_pcb *tcp_alloc(uint8_t prio) {
    tcp_pcb *pcb = pool_take();
    if (pcb == nullptr) {
        // Free one block and retry: deferred FINs and the oldest TIME_WAIT
        // block first, then LAST_ACK, CLOSING, and last a lower priority.
        std::uint16_t failed = 1;
        // Makes room, tries the pool again and keeps the error statistic honest: on success the
        // failures that led here are taken back. If the first take and the TIME_WAIT retry both
        // fail, failed is 2, and success after the LAST_ACK step subtracts 2. If every step fails,
        // the errors stay counted.
        auto retry = [&failed](auto make_room) {
            make_room();
            tcp_pcb *p = pool_take();
            if (p != nullptr) {
                oryn_stats.memp[MEMP_TCP_PCB]->err =
                    static_cast<std::uint16_t>(oryn_stats.memp[MEMP_TCP_PCB]->err - failed);
            } else {
                failed++;
            }
            return p;
        };
        pcb = retry([] {
            tcp_handle_closepend();
            ORYN_DEBUGF(TCP_DEBUG, ("tcp_alloc: killing off oldest TIME-WAIT connection\n"));
            tcp_kill_timewait();
        });
        if (pcb == nullptr)
            pcb = retry([] {
                ORYN_DEBUGF(TCP_DEBUG, ("tcp_alloc: killing off oldest LAST-ACK connection\n"));
                tcp_kill_state(LAST_ACK);
            });
        if (pcb == nullptr)
            pcb = retry([] {
                ORYN_DEBUGF(TCP_DEBUG, ("tcp_alloc: killing off oldest CLOSING connection\n"));
                tcp_kill_state(CLOSING);
            });
        if (pcb == nullptr)
            pcb = retry([prio] {
                ORYN_DEBUGF(
                    TCP_DEBUG,
                    ("tcp_alloc: killing oldest connection with prio lower than %d\n", prio));
                // This is the only step that can end a connection still in use, which is why it
                // comes last and depends on the caller's priority.
                tcp_kill_prio(prio);
            });
        if (pcb == nullptr) return nullptr;
    }
    init_pcb(pcb, prio);
    return pcb;
}

struct tcp_pcb *tcp_new(void) {
    return tcp_alloc(TCP_PRIO_NORMAL);
}

struct tcp_pcb *tcp_new_ip_type(uint8_t type) {
    tcp_pcb *pcb = tcp_alloc(TCP_PRIO_NORMAL);
    if (pcb != nullptr) {
        // Both addresses get the type, because later steps read the family from either one:
        // tcp_bind looks at local_ip and keyed_isn at remote_ip.
        IP_SET_TYPE_VAL(pcb->local_ip, type);
        IP_SET_TYPE_VAL(pcb->remote_ip, type);
    }
    return pcb;
}

// ---- callbacks ----------------------------------------------------------------------
void tcp_arg(struct tcp_pcb *pcb, void *arg) {
    // cb_arg is in the head shared with listeners, so unlike the callbacks below it can be set in
    // LISTEN as well.
    if (pcb != nullptr) pcb->cb_arg = arg;
}

void tcp_recv(struct tcp_pcb *pcb, tcp_recv_fn recv) {
    if (pcb == nullptr) return;
    // Only the fields up to lport are known to match a listener, so writing recv_fn through a
    // listening block could overwrite something else.
    ORYN_ERROR("invalid socket state for recv callback", pcb->state != LISTEN, return );
    pcb->recv_fn = recv;
}

void tcp_sent(struct tcp_pcb *pcb, tcp_sent_fn sent) {
    if (pcb == nullptr) return;
    ORYN_ERROR("invalid socket state for sent callback", pcb->state != LISTEN, return );
    pcb->sent_fn = sent;
}

void tcp_err(struct tcp_pcb *pcb, tcp_err_fn err) {
    if (pcb == nullptr) return;
    ORYN_ERROR("invalid socket state for err callback", pcb->state != LISTEN, return );
    pcb->err_fn = err;
}

void tcp_accept(struct tcp_pcb *pcb, tcp_accept_fn accept) {
    // accept exists only in the listening block, so a call made before
    // tcp_listen_with_backlog_and_err has no effect. It has to be made on the pointer which that
    // function returns.
    if (pcb != nullptr && pcb->state == LISTEN)
        reinterpret_cast<tcp_listen_pcb *>(pcb)->accept = accept;
}

void tcp_poll(struct tcp_pcb *pcb, tcp_poll_fn poll, uint8_t interval) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("tcp_poll: invalid pcb", pcb != nullptr, return );
    ORYN_ERROR("invalid socket state for poll", pcb->state != LISTEN, return );
    pcb->poll_fn = poll;
    pcb->poll_period = interval;
}

void tcp_setprio(struct tcp_pcb *pcb, uint8_t prio) {
    ORYN_ERROR("tcp_setprio: invalid pcb", pcb != nullptr, return );
    pcb->prio = prio;
}

// ---- binding and listening ------------------------------------------------------------
err_t tcp_bind(struct tcp_pcb *pcb, const ip_addr_t *ipaddr, uint16_t port) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("tcp_bind: invalid pcb", pcb != nullptr, return ERR_VAL);
    ORYN_ERROR("tcp_bind: can only bind in state CLOSED", pcb->state == CLOSED, return ERR_VAL);
    // A block binds once: pushing it on the bound list again would make
    // the list a cycle.
    for (const tcp_pcb *p = tcp_bound_pcbs; p != nullptr; p = p->next)
        if (p == pcb) return ERR_VAL;
    if (ipaddr == nullptr) ipaddr = IP4_ADDR_ANY;
    // (A link-local IPv6 address takes the zone of its route once IPv6
    // routing is built.)

    if (port == 0) {
        port = tcp_alloc_port();
        if (port == 0) return ERR_BUFFER;
    } else {
        // With address reuse a TIME_WAIT block does not hold the port.
        for (const tcp_listen_pcb *l = tcp_listen_pcbs.listen_pcbs; l != nullptr; l = l->next)
            if (bind_conflicts(l, pcb, ipaddr, port)) return ERR_USE;
        const std::size_t lists = ip_get_option(pcb, PCB_OPT_REUSEADDR)
                                      ? NUM_TCP_PCB_LISTS_NO_TIME_WAIT
                                      : NUM_TCP_PCB_LISTS;
        for (std::size_t i = 1; i < lists; i++)
            for (const tcp_pcb *p = *tcp_pcb_lists[i]; p != nullptr; p = p->next)
                if (bind_conflicts(p, pcb, ipaddr, port)) return ERR_USE;
    }

    if (!ip_addr_isany(ipaddr) || IP_GET_TYPE(ipaddr) != IP_GET_TYPE(&pcb->local_ip))
        ip_addr_copy(pcb->local_ip, *ipaddr);
    pcb->lport = port;
    tcp_reg(&tcp_bound_pcbs, pcb);
    ORYN_DEBUGF(TCP_DEBUG, ("tcp_bind: bind to port %hu\n", port));
    return ERR_OK;
}

void tcp_bind_netif(struct tcp_pcb *pcb, const struct netif *netif) {
    ORYN_ASSERT_CORE_LOCKED();
    if (pcb == nullptr) return;
    pcb->bound_netif = netif != nullptr ? netif_get_index(netif) : 0;
}

// Trades the block for a listening one. On success pcb has been freed and only the returned
// pointer may be used; on failure null is returned and pcb is unchanged and still the caller's.
struct tcp_pcb *tcp_listen_with_backlog_and_err(struct tcp_pcb *pcb, uint8_t backlog, err_t *err) {
    ORYN_ASSERT_CORE_LOCKED();
    const auto fail = [err](err_t e) -> tcp_pcb * {
        if (err != nullptr) *err = e;
        return nullptr;
    };
    ORYN_ERROR("tcp_listen_with_backlog_and_err: invalid pcb", pcb != nullptr,
               return fail(ERR_VAL));
    ORYN_ERROR("tcp_listen_with_backlog_and_err: pcb already connected", pcb->state == CLOSED,
               return fail(ERR_VAL));
    if (ip_get_option(pcb, PCB_OPT_REUSEADDR)) {
        // tcp_bind lets blocks with PCB_OPT_REUSEADDR share an address and port, but only one of
        // them may listen there, so the second is turned away here.
        for (const tcp_listen_pcb *l = tcp_listen_pcbs.listen_pcbs; l != nullptr; l = l->next)
            if (l->lport == pcb->lport && ip_addr_cmp(&l->local_ip, &pcb->local_ip))
                return fail(ERR_USE);
    }
    auto *lpcb = static_cast<tcp_listen_pcb *>(memp_malloc(MEMP_TCP_PCB_LISTEN));
    if (lpcb == nullptr) return fail(ERR_NOMEM);
    std::memset(lpcb, 0, sizeof *lpcb);
    lpcb->cb_arg = pcb->cb_arg;
    lpcb->lport = pcb->lport;
    lpcb->prio = pcb->prio;
    lpcb->sock_opts = pcb->sock_opts;
    lpcb->bound_netif = pcb->bound_netif;
    lpcb->ttl = pcb->ttl;
    lpcb->tos = pcb->tos;
    ip_addr_copy(lpcb->local_ip, pcb->local_ip);
    ip_addr_set_zero_type(&lpcb->remote_ip, IP_GET_TYPE(&pcb->local_ip));
    lpcb->state = LISTEN;
    if (pcb->lport != 0) tcp_rmv(&tcp_bound_pcbs, pcb);
    tcp_free(pcb);
    lpcb->accept = tcp_accept_null;
    lpcb->accepts_pending = 0;
    // Zero becomes 1, so a listener has room for at least one pending connection.
    lpcb->backlog = backlog != 0 ? backlog : 1;
    // The push goes through the listen_pcbs member of the union; tcp_rmv later walks the same head
    // through pcbs.
    lpcb->next = tcp_listen_pcbs.listen_pcbs;
    tcp_listen_pcbs.listen_pcbs = lpcb;
    if (err != nullptr) *err = ERR_OK;
    return reinterpret_cast<tcp_pcb *>(lpcb);
}

struct tcp_pcb *tcp_listen_with_backlog(struct tcp_pcb *pcb, uint8_t backlog) {
    return tcp_listen_with_backlog_and_err(pcb, backlog, nullptr);
}

// ---- active open ------------------------------------------------------------------------
err_t tcp_connect(struct tcp_pcb *pcb, const ip_addr_t *ipaddr, uint16_t port,
                  tcp_connected_fn connected) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("tcp_connect: invalid pcb", pcb != nullptr, return ERR_VAL);
    ORYN_ERROR("tcp_connect: invalid ipaddr", ipaddr != nullptr, return ERR_VAL);
    // Connecting an established connection again is ordinary application
    // behaviour: report it, never stop for it.
    ORYN_ERROR_NOTE("tcp_connect: can only connect from state CLOSED", pcb->state == CLOSED,
                    return ERR_CONNECTED);
    ORYN_DEBUGF(TCP_DEBUG, ("tcp_connect to port %hu\n", port));

    ip_addr_copy(pcb->remote_ip, *ipaddr);
    pcb->rport = port;

    netif *nif = tcp_route(pcb, &pcb->local_ip, &pcb->remote_ip);
    if (nif == nullptr) return ERR_ROUTE;
    if (ip_addr_isany(&pcb->local_ip)) {
        const ip_addr_t *src = tcp_netif_source(nif, &pcb->remote_ip);
        if (src == nullptr) return ERR_ROUTE;
        ip_addr_copy(pcb->local_ip, *src);
    }

    const std::uint16_t old_local_port = pcb->lport;
    if (pcb->lport == 0) {
        pcb->lport = tcp_alloc_port();
        if (pcb->lport == 0) return ERR_BUFFER;
    } else if (ip_get_option(pcb, PCB_OPT_REUSEADDR)) {
        // A shared local port must not make a second identical 4-tuple.
        if (four_tuple_in_use(pcb, ipaddr, port)) return ERR_USE;
    }

    const std::uint32_t iss = tcp_next_iss(pcb);
    pcb->rcv_nxt = 0;
    pcb->snd_nxt = iss;
    pcb->lastack = iss - 1;
    pcb->wl2 = iss - 1;
    pcb->snd_queue_end = iss - 1;
    pcb->rcv_wnd = pcb->rcv_ann_wnd = TCP_WND_MAX(pcb);
    pcb->rcv_ann_edge = pcb->rcv_nxt;
    pcb->snd_wnd = TCP_WND;
    pcb->mss = tcp_eff_send_mss_netif(kDefaultMss, nif, &pcb->remote_ip);
    cc::on_open(pcb);
    pcb->connected_fn = connected;

    // The SYN takes sequence number iss - 1, so the peer acknowledges iss.
    const err_t ret = tcp_enqueue_flags(pcb, TCP_SYN);
    if (ret != ERR_OK) return ret;
    tcp_set_state(pcb, SYN_SENT);
    if (old_local_port != 0) tcp_rmv(&tcp_bound_pcbs, pcb);
    tcp_reg_active(pcb);
    MIB2_STATS_INC(tcpactiveopens);
    (void)tcp_output(pcb);
    return ERR_OK;
}

uint32_t tcp_next_iss(struct tcp_pcb *pcb) {
    if constexpr (kKeyedIsn) {
        return keyed_isn(pcb);
    } else {
        (void)pcb;
        globals.iss_counter += tcp_ticks;
        return globals.iss_counter;
    }
}

uint16_t tcp_eff_send_mss_netif(uint16_t sendmss, struct netif *outif, const ip_addr_t *dest) {
    // An unknown interface, or an MTU of zero below, leaves the caller's limit as it is.
    if (outif == nullptr) return sendmss;
    const bool v6 = IP_IS_V6(dest);
    // The IPv6 path MTU comes from neighbour discovery once it is built;
    // until then the interface's IPv6 MTU stands for it.
    const std::uint16_t mtu = v6 ? outif->mtu6 : outif->mtu;
    if (mtu == 0) return sendmss;
    const std::uint16_t offset = v6 ? 60 : 40; // IP and TCP headers
    // An MTU of 1500 gives 1460 for IPv4 and 1440 for IPv6. An MTU no larger than the headers
    // gives 0 where a subtraction would wrap, and the result never exceeds sendmss.
    const std::uint16_t mss_s = mtu > offset ? static_cast<std::uint16_t>(mtu - offset) : 0;
    return mss_s < sendmss ? mss_s : sendmss;
}

// ---- closing and aborting ----------------------------------------------------------------
err_t tcp_close(struct tcp_pcb *pcb) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("tcp_close: invalid pcb", pcb != nullptr, return ERR_VAL);
    ORYN_DEBUGF(TCP_DEBUG, ("tcp_close: closing in "));
    tcp_debug_print_state(pcb->state);
    // A listener has no flags field in the shared head, so the flag may be set only on a full
    // block.
    if (pcb->state != LISTEN) tcp_set_flags(pcb, TF_RXCLOSED);
    return tcp_close_common(pcb, true);
}

err_t tcp_shutdown(struct tcp_pcb *pcb, int shut_rx, int shut_tx) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("tcp_shutdown: invalid pcb", pcb != nullptr, return ERR_VAL);
    if (pcb->state == LISTEN) return ERR_NOTCONN;
    // Shutting both sides is the same as a close, including the reset for unread data. Shutting
    // only the receiving side keeps the connection and drops data the application refused earlier,
    // as it will not be offered again.
    if (shut_rx) {
        tcp_set_flags(pcb, TF_RXCLOSED);
        if (shut_tx) return tcp_close_common(pcb, true);
        if (pcb->refused_data != nullptr) {
            pbuf_free(pcb->refused_data);
            pcb->refused_data = nullptr;
        }
        return ERR_OK;
    }
    if (shut_tx) {
        switch (pcb->state) {
        case SYN_RCVD:
        case ESTABLISHED:
        case CLOSE_WAIT:
            return tcp_close_common(pcb, false);
        default:
            return ERR_NOTCONN;
        }
    }
    return ERR_OK;
}

void tcp_abort(struct tcp_pcb *pcb) {
    tcp_abandon(pcb, 1);
}

void tcp_abandon(struct tcp_pcb *pcb, int reset) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("tcp_abandon: invalid pcb", pcb != nullptr, return );
    ORYN_ERROR("don't call tcp_abort/tcp_abandon for listen-pcbs", pcb->state != LISTEN, return );
    // A TIME_WAIT connection is already over, so it goes without an RST and without a call to
    // err_fn.
    if (pcb->state == TIME_WAIT) {
        tcp_pcb_remove(&tcp_tw_pcbs, pcb);
        tcp_free(pcb);
        return;
    }
    // What is needed later is copied first: tcp_pcb_remove sets lport to zero, and err_fn runs
    // after the block has been freed.
    const std::uint32_t seqno = pcb->snd_nxt;
    const std::uint32_t ackno = pcb->rcv_nxt;
    const tcp_err_fn errf = pcb->err_fn;
    void *errf_arg = pcb->cb_arg;
    bool send_rst = false;
    std::uint16_t local_port = 0;
    if (pcb->state == CLOSED) {
        if (pcb->lport != 0) tcp_rmv(&tcp_bound_pcbs, pcb);
    } else {
        send_rst = reset != 0;
        local_port = pcb->lport;
        tcp_pcb_remove(&tcp_active_pcbs, pcb);
    }
    // For a connected block tcp_pcb_remove has already emptied these queues. A CLOSED block did
    // not pass through it, so anything it holds is released here.
    tcp_segs_free(pcb->unacked);
    tcp_segs_free(pcb->unsent);
    tcp_segs_free(pcb->ooseq);
    pcb->unacked = pcb->unsent = pcb->ooseq = nullptr;
    tcp_backlog_accepted(pcb);
    if (send_rst) {
        ORYN_DEBUGF(TCP_RST_DEBUG, ("tcp_abandon: sending RST\n"));
        tcp_rst(pcb, seqno, ackno, &pcb->local_ip, &pcb->remote_ip, local_port, pcb->rport);
    }
    tcp_free(pcb);
    // The callback comes last because it may allocate or free blocks itself. It receives only its
    // argument, since the block no longer exists.
    if (errf != nullptr) errf(errf_arg, ERR_ABRT);
}

void tcp_pcb_remove(struct tcp_pcb **pcblist, struct tcp_pcb *pcb) {
    tcp_rmv(pcblist, pcb);
    tcp_pcb_purge(pcb);
    // An owed delayed ACK still leaves (RFC 1122 4.2.3.2).
    if (pcb->state != TIME_WAIT && pcb->state != LISTEN && tcp_is_flag_set(pcb, TF_ACK_PENDING)) {
        tcp_set_flags(pcb, TF_ACK_FORCE);
        (void)tcp_output(pcb);
    }
    if (pcb->state != LISTEN) {
        ORYN_ASSERT("unsent segments leaking", pcb->unsent == nullptr);
        ORYN_ASSERT("unacked segments leaking", pcb->unacked == nullptr);
        ORYN_ASSERT("ooseq segments leaking", pcb->ooseq == nullptr);
    }
    tcp_set_state(pcb, CLOSED);
    pcb->lport = 0;
}

void tcp_pcb_purge(struct tcp_pcb *pcb) {
    ORYN_ERROR("tcp_pcb_purge: invalid pcb", pcb != nullptr, return );
    // A listener does not have the fields used below, and CLOSED and TIME_WAIT blocks are left as
    // they are.
    if (pcb->state == CLOSED || pcb->state == LISTEN || pcb->state == TIME_WAIT) return;
    tcp_backlog_accepted(pcb);
    if (pcb->refused_data != nullptr) {
        ORYN_DEBUGF(TCP_DEBUG, ("tcp_pcb_purge: data left on ->refused_data\n"));
        pbuf_free(pcb->refused_data);
        pcb->refused_data = nullptr;
    }
    tcp_free_ooseq(pcb);
    pcb->rtime = -1;
    tcp_segs_free(pcb->unsent);
    tcp_segs_free(pcb->unacked);
    pcb->unacked = pcb->unsent = nullptr;
    pcb->unsent_oversize = 0;
}

void tcp_free(struct tcp_pcb *pcb) {
    // Listeners come from a different pool and have to be released with tcp_free_listen.
    ORYN_ERROR("tcp_free: LISTEN", pcb->state != LISTEN, return );
    memp_free(MEMP_TCP_PCB, pcb);
}

void tcp_backlog_delayed(struct tcp_pcb *pcb) {
    ORYN_ERROR("tcp_backlog_delayed: invalid pcb", pcb != nullptr, return );
    // TF_BACKLOG_HELD records that this connection is already counted, so repeated calls raise
    // accepts_pending only once.
    if (!tcp_is_flag_set(pcb, TF_BACKLOG_HELD) && pcb->listener != nullptr) {
        pcb->listener->accepts_pending++;
        // Checked after the increment, this catches the counter wrapping round to zero.
        ORYN_ASSERT("accepts_pending != 0", pcb->listener->accepts_pending != 0);
        tcp_set_flags(pcb, TF_BACKLOG_HELD);
    }
}

void tcp_backlog_accepted(struct tcp_pcb *pcb) {
    ORYN_ERROR("tcp_backlog_accepted: invalid pcb", pcb != nullptr, return );
    // Close, purge and abort may each call this for the same block. The flag lets only the first
    // one lower the count, and listener is null once the listener has been closed.
    if (tcp_is_flag_set(pcb, TF_BACKLOG_HELD) && pcb->listener != nullptr) {
        ORYN_ASSERT("accepts_pending != 0", pcb->listener->accepts_pending != 0);
        pcb->listener->accepts_pending--;
        tcp_clear_flags(pcb, TF_BACKLOG_HELD);
    }
}

// ---- segments --------------------------------------------------------------------------
void tcp_seg_free(struct tcp_seg *seg) {
    if (seg == nullptr) return;
    if (seg->p != nullptr) pbuf_free(seg->p);
    memp_free(MEMP_TCP_SEG, seg);
}

void tcp_segs_free(struct tcp_seg *seg) {
    while (seg != nullptr) {
        // The successor is read first because tcp_seg_free gives the segment back to the pool.
        tcp_seg *next = seg->next;
        tcp_seg_free(seg);
        seg = next;
    }
}

struct tcp_seg *tcp_seg_copy(struct tcp_seg *seg) {
    auto *cseg = static_cast<tcp_seg *>(memp_malloc(MEMP_TCP_SEG));
    if (cseg == nullptr) return nullptr;
    std::memcpy(cseg, seg, sizeof *cseg);
    // Both segments now point at the same pbuf, so the copy takes a reference of its own and each
    // tcp_seg_free drops one. The copied next still points into the original chain, so the caller
    // has to set it before freeing the copy as a list.
    pbuf_ref(cseg->p);
    return cseg;
}

void tcp_free_ooseq(struct tcp_pcb *pcb) {
    if (pcb->ooseq != nullptr) {
        tcp_segs_free(pcb->ooseq);
        pcb->ooseq = nullptr;
    }
    // The SACK blocks describe the out-of-order data just freed, so they are cleared with it;
    // otherwise the block would go on recording ranges it no longer holds.
    std::memset(pcb->sack_blocks, 0, sizeof pcb->sack_blocks);
}

// ---- receive window and refused data ---------------------------------------------------
uint32_t tcp_update_rcv_ann_wnd(struct tcp_pcb *pcb) {
    const std::uint32_t new_right_edge = pcb->rcv_nxt + pcb->rcv_wnd;
    const std::uint32_t min_step = ORYN_MIN(TCP_WND / 2U, static_cast<std::uint32_t>(pcb->mss));
    // RFC 9293 3.8.6.2.2 (receiver's silly window avoidance): move the
    // announced right edge only by a useful amount.
    if (seq_geq(new_right_edge, pcb->rcv_ann_edge + min_step)) {
        pcb->rcv_ann_wnd = pcb->rcv_wnd;
        return seq_diff(new_right_edge, pcb->rcv_ann_edge);
    }
    if (seq_gt(pcb->rcv_nxt, pcb->rcv_ann_edge)) {
        pcb->rcv_ann_wnd = 0; // can happen with zero-window probes
    } else {
        // Never shrink the window (RFC 9293 3.8.6.2.1).
        pcb->rcv_ann_wnd = seq_diff(pcb->rcv_ann_edge, pcb->rcv_nxt);
    }
    return 0;
}

void tcp_recved(struct tcp_pcb *pcb, uint16_t len) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_ERROR("tcp_recved: invalid pcb", pcb != nullptr, return );
    ORYN_ERROR("don't call tcp_recved for listen-pcbs", pcb->state != LISTEN, return );
    const tcpwnd_size_t rcv_wnd = pcb->rcv_wnd + len;
    // A sum smaller than the old window means that the type has wrapped. Either case is held at
    // the maximum, so handing back too many bytes cannot widen the window beyond it.
    if (rcv_wnd > TCP_WND_MAX(pcb) || rcv_wnd < pcb->rcv_wnd) {
        ORYN_DEBUGF(TCP_DEBUG, ("tcp_recved: window got too big or tcpwnd_size_t overflow\n"));
        pcb->rcv_wnd = TCP_WND_MAX(pcb);
    } else {
        pcb->rcv_wnd = rcv_wnd;
    }
    const std::uint32_t wnd_inflation = tcp_update_rcv_ann_wnd(pcb);
    // A large enough opening is announced at once, because the peer may be waiting for it. A
    // smaller one is left for a later segment to carry.
    if (wnd_inflation >= kWndUpdateThreshold) {
        tcp_set_flags(pcb, TF_ACK_FORCE);
        (void)tcp_output(pcb);
    }
    ORYN_DEBUGF(TCP_DEBUG, ("tcp_recved: received %hu bytes, wnd %u (%u).\n", len,
                            static_cast<unsigned>(pcb->rcv_wnd),
                            static_cast<unsigned>(TCP_WND_MAX(pcb) - pcb->rcv_wnd)));
}

err_t tcp_process_refused_data(struct tcp_pcb *pcb) {
    ORYN_ERROR("tcp_process_refused_data: invalid pcb", pcb != nullptr, return ERR_ARG);
    while (pcb->refused_data != nullptr) {
        pbuf *rest = nullptr;
        pbuf *refused = pcb->refused_data;
        // The flag is read before the callback, which takes over the pbuf when it returns ERR_OK
        // and may have freed it.
        const bool fin = (refused->flags & PBUF_FL_TCP_FIN) != 0;
        pbuf_split_64k(refused, &rest);
        pcb->refused_data = rest;
        ORYN_DEBUGF(TCP_INPUT_DEBUG, ("tcp_input: notify kept packet\n"));
        err_t err;
        if (pcb->recv_fn != nullptr) {
            err = pcb->recv_fn(pcb->cb_arg, pcb, refused, ERR_OK);
        } else {
            err = tcp_recv_null(nullptr, pcb, refused, ERR_OK);
        }
        if (err == ERR_OK) {
            if (fin && rest == nullptr) {
                // The application will not call tcp_recved for the FIN.
                if (pcb->rcv_wnd != TCP_WND_MAX(pcb)) pcb->rcv_wnd++;
                // A null pbuf tells the application that the peer has finished sending. It is
                // passed only after the last piece of data has been accepted.
                if (pcb->recv_fn != nullptr &&
                    pcb->recv_fn(pcb->cb_arg, pcb, nullptr, ERR_OK) == ERR_ABRT)
                    return ERR_ABRT;
            }
            continue;
        }
        if (err == ERR_ABRT) {
            ORYN_DEBUGF(TCP_INPUT_DEBUG,
                        ("tcp_input: drop incoming packets, because pcb is \"full\"\n"));
            if (rest != nullptr) pbuf_free(rest); // the block is gone
            return ERR_ABRT;
        }
        if (rest != nullptr) pbuf_cat(refused, rest);
        // The data goes back as one chain in its old order, so the next attempt offers the same
        // bytes again. ERR_PROGRESS says that the application is still not ready.
        pcb->refused_data = refused;
        return ERR_PROGRESS;
    }
    return ERR_OK;
}

err_t tcp_recv_null(void *arg, struct tcp_pcb *pcb, struct pbuf *p, err_t err) {
    (void)arg;
    ORYN_ERROR("tcp_recv_null: invalid pcb", pcb != nullptr, return ERR_ARG);
    if (p != nullptr) {
        // The window is opened as if the application had read the data; without this the peer
        // would run out of window. The length has to be taken before the pbuf is freed.
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
    } else if (err == ERR_OK) {
        // A null pbuf without an error is the peer's end of data, and with no application to
        // answer it the connection is closed from this side too.
        return tcp_close(pcb);
    }
    return ERR_OK;
}

err_t tcp_accept_null(void *arg, struct tcp_pcb *pcb, err_t err) {
    (void)arg;
    (void)err;
    ORYN_ERROR("tcp_accept_null: invalid pcb", pcb != nullptr, return ERR_ARG);
    tcp_abort(pcb);
    // ERR_ABRT tells the caller that the block has been freed and must not be touched again.
    return ERR_ABRT;
}

void tcp_txnow(void) {
    // Only blocks whose TF_MEM_ERROR flag is set are tried again; the others have no output held
    // up by a memory shortage.
    for (tcp_pcb *pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next)
        if (tcp_is_flag_set(pcb, TF_MEM_ERROR)) (void)tcp_output(pcb);
}

err_t tcp_tcp_get_tcp_addrinfo(struct tcp_pcb *pcb, int local, ip_addr_t *addr, uint16_t *port) {
    if (pcb == nullptr) return ERR_VAL;
    if (local) {
        // Either output pointer may be null when the caller wants only the address or only the
        // port.
        if (addr != nullptr) *addr = pcb->local_ip;
        if (port != nullptr) *port = pcb->lport;
    } else {
        if (addr != nullptr) *addr = pcb->remote_ip;
        if (port != nullptr) *port = pcb->rport;
    }
    return ERR_OK;
}

void tcp_netif_ip_addr_changed(const ip_addr_t *old_addr, const ip_addr_t *new_addr) {
    if (old_addr == nullptr || ip_addr_isany(old_addr)) return;
    // Each abort calls the application's err_fn, which may free other
    // blocks: the walk starts again from the head after every abort.
    for (tcp_pcb **list : {&tcp_active_pcbs, &tcp_bound_pcbs}) {
        for (tcp_pcb *pcb = *list; pcb != nullptr;) {
            if (!ip_addr_cmp(&pcb->local_ip, old_addr)) {
                pcb = pcb->next;
                continue;
            }
            ORYN_DEBUGF(NETIF_DEBUG,
                        ("netif_set_ipaddr: aborting TCP pcb %p\n", static_cast<void *>(pcb)));
            // tcp_abort takes the block off the list being walked, whether active or bound, so the
            // new start does not meet the same block again.
            tcp_abort(pcb);
            pcb = *list;
        }
    }
    if (new_addr == nullptr || ip_addr_isany(new_addr)) return;
    // Listeners follow the interface to its new address instead of being aborted. Those on the
    // any-address do not match old_addr and stay as they are.
    for (tcp_listen_pcb *l = tcp_listen_pcbs.listen_pcbs; l != nullptr; l = l->next)
        if (ip_addr_cmp(&l->local_ip, old_addr)) ip_addr_copy(l->local_ip, *new_addr);
}

// ---- diagnostics -------------------------------------------------------------------------
const char *tcp_debug_state_str(enum tcp_state s) {
    const auto i = static_cast<std::size_t>(s);
    // The range check covers a damaged or unknown state value, which prints as a question mark
    // instead of reading past the table.
    return i < std::size(kStateNames) ? kStateNames[i] : "?";
}

void tcp_debug_print(const struct tcp_hdr *tcphdr) {
    if (tcphdr == nullptr) return;
    // The view takes writable bytes, hence the cast, but only its getters are used here. The
    // caller has to supply a complete fixed header of kHeaderLen bytes.
    const auto h = *oryn::tcpw::TcpView::fixed(
        const_cast<std::uint8_t *>(reinterpret_cast<const std::uint8_t *>(tcphdr)),
        oryn::tcpw::kHeaderLen);
    const std::uint8_t f = h.flags();
    ORYN_DEBUGF(TCP_DEBUG, ("TCP header:\n"));
    ORYN_DEBUGF(TCP_DEBUG, ("+-------------------------------+\n"));
    ORYN_DEBUGF(TCP_DEBUG, ("|    %5hu      |    %5hu      | (src port, dest port)\n", h.src_port(),
                            h.dest_port()));
    ORYN_DEBUGF(TCP_DEBUG, ("+-------------------------------+\n"));
    ORYN_DEBUGF(TCP_DEBUG,
                ("|           %010u          | (seq no)\n", static_cast<unsigned>(h.seqno())));
    ORYN_DEBUGF(TCP_DEBUG, ("+-------------------------------+\n"));
    ORYN_DEBUGF(TCP_DEBUG,
                ("|           %010u          | (ack no)\n", static_cast<unsigned>(h.ackno())));
    ORYN_DEBUGF(TCP_DEBUG, ("+-------------------------------+\n"));
    ORYN_DEBUGF(
        TCP_DEBUG,
        ("| %2hu |   |%hu%hu%hu%hu%hu%hu|     %5hu     | (hdrlen, flags (",
         static_cast<unsigned short>(h.header_len() / 4), static_cast<unsigned short>((f >> 5) & 1),
         static_cast<unsigned short>((f >> 4) & 1), static_cast<unsigned short>((f >> 3) & 1),
         static_cast<unsigned short>((f >> 2) & 1), static_cast<unsigned short>((f >> 1) & 1),
         static_cast<unsigned short>(f & 1), h.window()));
    tcp_debug_print_flags(f);
    ORYN_DEBUGF(TCP_DEBUG, ("), win)\n"));
    ORYN_DEBUGF(TCP_DEBUG, ("+-------------------------------+\n"));
    ORYN_DEBUGF(TCP_DEBUG, ("|    0x%04hx     |     %5hu     | (chksum, urgp)\n",
                            oryn_ntohs(h.chksum_raw()), h.urgent()));
    ORYN_DEBUGF(TCP_DEBUG, ("+-------------------------------+\n"));
}

void tcp_debug_print_flags(uint8_t flags) {
    constexpr const char *kNames[] = {"FIN ", "SYN ", "RST ", "PSH ",
                                      "ACK ", "URG ", "ECE ", "CWR "};
    // Bit 0 is FIN and bit 7 is CWR, so the value 0x12 prints SYN and then ACK.
    for (unsigned i = 0; i < 8; i++)
        if (flags & (1U << i)) ORYN_DEBUGF(TCP_DEBUG, ("%s", kNames[i]));
}

void tcp_debug_print_state(enum tcp_state s) {
    ORYN_DEBUGF(TCP_DEBUG, ("State: %s\n", tcp_debug_state_str(s)));
    (void)s;
}

void tcp_debug_print_pcbs(void) {
    auto print_list = [](const char *title, const tcp_pcb *list) {
        ORYN_DEBUGF(TCP_DEBUG, ("%s", title));
        for (const tcp_pcb *p = list; p != nullptr; p = p->next) {
            ORYN_DEBUGF(TCP_DEBUG, ("Local port %hu, foreign port %hu snd_nxt %u rcv_nxt %u ",
                                    p->lport, p->rport, static_cast<unsigned>(p->snd_nxt),
                                    static_cast<unsigned>(p->rcv_nxt)));
            tcp_debug_print_state(p->state);
        }
    };
    print_list("Active PCB states:\n", tcp_active_pcbs);
    ORYN_DEBUGF(TCP_DEBUG, ("Listen PCB states:\n"));
    // Listeners need a loop of their own, since print_list reads rport and the sequence numbers,
    // which lie outside the shared head.
    for (const tcp_listen_pcb *l = tcp_listen_pcbs.listen_pcbs; l != nullptr; l = l->next) {
        ORYN_DEBUGF(TCP_DEBUG, ("Local port %hu ", l->lport));
        tcp_debug_print_state(l->state);
    }
    print_list("TIME-WAIT PCB states:\n", tcp_tw_pcbs);
}

int16_t tcp_pcbs_sane(void) {
    for (const tcp_pcb *p = tcp_active_pcbs; p != nullptr; p = p->next) {
        ORYN_ASSERT("tcp_pcbs_sane: active pcb->state != CLOSED", p->state != CLOSED);
        ORYN_ASSERT("tcp_pcbs_sane: active pcb->state != LISTEN", p->state != LISTEN);
        ORYN_ASSERT("tcp_pcbs_sane: active pcb->state != TIME-WAIT", p->state != TIME_WAIT);
    }
    for (const tcp_pcb *p = tcp_tw_pcbs; p != nullptr; p = p->next)
        ORYN_ASSERT("tcp_pcbs_sane: tw pcb->state == TIME-WAIT", p->state == TIME_WAIT);
    // The result is 1 in every case; the checking is done by the assertions above, so the return
    // value by itself says nothing about the lists.
    return 1;
}

} // extern "C"
