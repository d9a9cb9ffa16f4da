// BSD-style sockets over the connection API. A socket is an entry of a
// fixed table holding one netconn; every call holds its entry while it runs
// (SocketUse), so a close frees the entry only after the last call left.
// The netconn's event callback counts what select and poll need per entry
// and wakes the waiters it concerns. Read the table (`sockets`, SocketUse,
// alloc_socket) and event_callback first, then the receive paths.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "api/api_msg.hpp"
#include "api/sockets_priv.hpp"
#include "api/tcpip_priv.hpp"
#include "core/guards.hpp"
#include "core/ipv6/ip6_addr.hpp"
#include "core/module_hooks.hpp"
#include "oryn/api.h"
#include "oryn/debug.h"
#include "oryn/ip4_addr.h"
#include "oryn/ip6_addr.h"
#include "oryn/netbuf.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/sockets.h"
#include "oryn/sys.h"
#include "oryn/tcp.h"
#include "oryn/tcpip.h"
#include "oryn/udp.h"

namespace {

using oryn::CoreLockGuard;
using oryn::ProtectGuard;

constexpr int kNumSockets = ORYN_NUM_SOCKETS;
constexpr int kOffset = ORYN_SOCKET_OFFSET;
constexpr size_t kMaxRecv = INT32_MAX;
// Datagram and pbuf lengths are 16 bits wide, so a larger send is refused before the casts to
// uint16_t.
constexpr size_t kMaxDatagram = 0xffff;
constexpr int kMaxIov = 0xffff;
static_assert(sizeof(oryn_fd_set) * 8 >= kNumSockets, "every descriptor has its bit");
static_assert(sizeof(oryn_sockaddr_in) == 16 && sizeof(oryn_sockaddr_in6) == 28,
              "address records of the ABI");
static_assert(sizeof(oryn_timeval) == 8 && sizeof(oryn_pollfd) == 8 && sizeof(oryn_ifreq) == 6,
              "records of the ABI");

// The table is static, so a pointer to an entry stays valid and what changes is the netconn in it.
// An entry is free when conn is NULL, and fd_used counts the calls inside. Once a socket is set
// up, the fields the callback shares with calling threads, such as state and rx_events, change
// under ProtectGuard. Where both locks are needed, the core lock is taken first and the protection
// inside it.
oryn_sock sockets[kNumSockets];

// A sleeping select or poll call, on its caller's stack.
struct select_cb {
    select_cb *next;
    select_cb **prev; // the previous record's `next`, NULL for the head
    // The caller's own sets or pollfd array, not copies. event_callback reads them while the call
    // sleeps, so they must stay unchanged until the record is unlinked. A pfds that is not NULL
    // marks the record as one of poll.
    oryn_fd_set *read_set;
    oryn_fd_set *write_set;
    oryn_fd_set *except_set;
    oryn_pollfd *pfds;
    uint32_t pfd_count;
    // Set together with the first signal, so later events pass this record by and the semaphore is
    // raised at most once.
    uint32_t signalled;
    sys_sem_t sem;
};
select_cb *waiter_list_head; // changed under the core lock

// One group joined through a socket, kept so that close can leave it. A record with sock NULL is a
// free slot. The sockets share the table, so one socket with several groups takes several of its
// kNumSockets slots.
struct ip4_membership {
    oryn_sock *sock;
    ip4_addr_t iface;
    ip4_addr_t group;
};
// As for IPv4, but the interface is kept as its 8-bit index, since that is what the leave call at
// close takes.
struct ip6_membership {
    oryn_sock *sock;
    uint8_t ifindex;
    ip6_addr_t group;
};
ip4_membership ip4_memberships[kNumSockets];
ip6_membership ip6_memberships[kNumSockets];

void set_errno(int e) {
    if (e != 0) errno = e;
}

int fail(int e) {
    set_errno(e);
    return -1;
}

int fail_err(err_t err) {
    set_errno(err_to_errno(err));
    return -1;
}

bool is_tcp(const netconn *conn) {
    return NETCONN_GROUP(conn->type) == NETCONN_KIND_TCP;
}

// The callback changes the same field from the core, so the read, the OR and the write have to be
// one protected step, or a bit set in between would be lost.
void set_state(oryn_sock *sock, uint8_t bits) {
    ProtectGuard guard;
    sock->state = static_cast<uint8_t>(sock->state | bits);
}
bool has_state(const oryn_sock *sock, uint8_t bits) {
    ProtectGuard guard;
    return (sock->state & bits) != 0;
}
bool is_udp(const netconn *conn) {
    return NETCONN_GROUP(conn->type) == NETCONN_KIND_UDP;
}

// Maps a descriptor to its slot without asking whether the slot is in use. With an offset of 3,
// descriptor 5 is slot 2 and descriptor 2 is out of range. A caller that needs a live socket
// checks entry_open under the protection or goes through SocketUse.
oryn_sock *entry_of(int fd) {
    const int i = fd - kOffset;
    if (i < 0 || i >= kNumSockets) return nullptr;
    return &sockets[i];
}

// The entry has a socket that is not closed; read inside the protection.
bool entry_open(const oryn_sock *sock) {
    return sock->conn != nullptr && sock->fd_free_pending == 0;
}

// What select and poll look at: a descriptor whose close has begun is
// already gone for them, so a waiter woken by the close's own events
// reports EBADF or POLLNVAL, never the state of the connection going away.
bool entry_open_for_polling(const oryn_sock *sock) {
    return entry_open(sock) && (sock->state & SOCK_CLOSING) == 0;
}

// lastdata is a union whose live member depends on the socket: a pbuf chain for TCP, a netbuf for
// the others. The flag has to match the netconn, since the two are given back by different calls.
void free_lastdata(bool tcp, void *lastdata) {
    if (lastdata == nullptr) return;
    if (tcp) {
        pbuf_free(static_cast<pbuf *>(lastdata));
    } else {
        netbuf_delete(static_cast<netbuf *>(lastdata));
    }
}

// A call's hold on the entry of its descriptor. While calls hold it, a
// close only marks the entry (fd_free_pending) and the last call to leave
// frees it, so no call finds its netconn or its lastdata freed under it,
// and the entry is not given to a new socket meanwhile. An entry that
// has no netconn, or is closed already, is not found (EBADF).
class SocketUse {
  public:
    explicit SocketUse(int fd) : sock_(hold(fd)) {}
    // The hold alloc_socket took for its caller.
    struct Adopt {};
    // Takes no further count: alloc_socket has set fd_used to 1 already, and the destructor gives
    // that one back.
    SocketUse(int fd, Adopt) : sock_(entry_of(fd)) {}
    ~SocketUse() {
        if (sock_ != nullptr) let_go(sock_);
    }
    SocketUse(const SocketUse &) = delete;
    SocketUse &operator=(const SocketUse &) = delete;

    operator oryn_sock *() const { return sock_; }
    oryn_sock *operator->() const { return sock_; }

    // The socket is closed (its netconn prepared for deletion): no call
    // finds it any more, and the entry goes when the last holder leaves.
    void close() const {
        ProtectGuard guard;
        sock_->fd_free_pending = 1;
    }

  private:
    static oryn_sock *hold(int fd) {
        oryn_sock *sock = entry_of(fd);
        if (sock == nullptr) {
            ORYN_DEBUGF(SOCKETS_DEBUG, ("tryget_socket_unconn(%d): invalid\n", fd));
            ORYN_DEBUGF(SOCKETS_DEBUG, ("get_socket(%d): invalid\n", fd));
            set_errno(EBADF);
            return nullptr;
        }
        {
            // The open test and the count go in one protected step. Apart, a close could free the
            // entry between them and the call would hold an empty or reused slot.
            ProtectGuard guard;
            if (entry_open(sock)) {
                ORYN_ASSERT("too many calls on one socket", sock->fd_used != UINT16_MAX);
                sock->fd_used++;
                return sock;
            }
        }
        set_errno(EBADF);
        return nullptr;
    }

    // The last holder frees, and only if a close marked the entry. Example: a receive sleeps in
    // the entry (fd_used 1) and a close comes in (2). The close marks the entry and leaves (1);
    // the woken receive leaves (0) and does the freeing.
    static void let_go(oryn_sock *sock) {
        netconn *conn = nullptr;
        void *lastdata = nullptr;
        {
            ProtectGuard guard;
            sock->fd_used--;
            if (sock->fd_used != 0 || sock->fd_free_pending == 0) return;
            // Moved to locals and cleared inside the protection, so the slot is free from the
            // moment conn is NULL. The freeing itself follows outside, where it does not lengthen
            // the protected section.
            conn = sock->conn;
            lastdata = sock->lastdata.any;
            sock->lastdata.any = nullptr;
            sock->fd_free_pending = 0;
            sock->conn = nullptr;
        }
        // lastdata goes first, because is_tcp reads the type out of the netconn that the next line
        // frees.
        free_lastdata(is_tcp(conn), lastdata);
        netconn_free(conn);
    }

    oryn_sock *sock_;
};

// Takes the first free entry for `conn`; the descriptor or -1. The
// caller holds the entry (SocketUse with Adopt) until the socket is set up.
int alloc_socket(netconn *conn, bool accepted) {
    // Lowest free slot first. Setting conn inside the protection claims the slot, so two threads
    // cannot take the same one. fd_used starts at 1, which keeps a close from freeing the entry
    // while the caller finishes the set-up.
    for (int i = 0; i < kNumSockets; i++) {
        oryn_sock *sock = &sockets[i];
        {
            ProtectGuard guard;
            if (sock->conn != nullptr) continue;
            sock->conn = conn;
            sock->fd_used = 1;
        }
        sock->lastdata.any = nullptr;
        // select_waiting may be non-zero: a call that began waiting on the
        // entry's previous socket still counts itself there until it wakes.
        sock->rx_events = 0;
        sock->err_flag = 0;
        sock->state = accepted ? SOCK_WAS_UP : 0;
        sock->linger_s = -1;
        // A fresh TCP socket becomes writable when it connects.
        sock->tx_ready = (is_tcp(conn) && !accepted) ? 0 : 1;
        return i + kOffset;
    }
    return -1;
}

// ---- addresses ----

bool ip6_is_v4_mapped(const ip_addr_t &addr) {
    return IP_IS_V6_VAL(addr) && ip6_addr_isipv4mappedipv6(ip_2_ip6(&addr));
}

// An IPv4-mapped IPv6 address becomes the IPv4 address it carries.
void unmap_ip4(ip_addr_t &addr) {
    if (!ip6_is_v4_mapped(addr)) return;
    const uint32_t v4 = addr.u_addr.ip6.addr[3];
    ip_addr_set_zero_ip4(&addr);
    ip4_addr_set_u32(ip_2_ip4(&addr), v4);
}

// A length of at least the family's own size (a sockaddr_storage is the
// usual one), a known family, 4-byte aligned: the error checks of bind,
// connect, sendto and sendmsg.
bool sockaddr_valid(const oryn_sockaddr *name, oryn_socklen_t namelen) {
    if (name == nullptr) return false;
    // Length and family have to agree: AF_INET needs at least 16 bytes and AF_INET6 at least 28.
    // An AF_INET6 name given with 16 is refused, as sockaddr_to_ipaddr would read past its end.
    const bool v4 = namelen >= sizeof(oryn_sockaddr_in) && name->sa_family == AF_INET;
    const bool v6 = namelen >= sizeof(oryn_sockaddr_in6) && name->sa_family == AF_INET6;
    return (v4 || v6) && (reinterpret_cast<uintptr_t>(name) % 4) == 0;
}

// An address of another family than the socket's is an ordinary error.
bool family_fits(const oryn_sockaddr *name, const netconn *conn) {
    return name->sa_family == (NETCONN_ISIPV6(conn->type) ? AF_INET6 : AF_INET);
}

void sockaddr_to_ipaddr(const oryn_sockaddr *name, ip_addr_t &addr, uint16_t &port) {
    if (name->sa_family == AF_INET6) {
        // The full size of the family is copied, so the name has to have passed sockaddr_valid.
        // The copy also avoids reading the fields through a pointer to a different struct.
        oryn_sockaddr_in6 sin6;
        std::memcpy(&sin6, name, sizeof sin6);
        ip_addr_set_zero_ip6(&addr);
        std::memcpy(addr.u_addr.ip6.addr, sin6.sin6_addr.s6_addr, 16);
        // The scope id counts only for addresses that have a scope, such as link-local ones, and
        // is ignored on a global address. It is cut to the 8 bits of zone.
        if (ip6_addr_has_scope(ip_2_ip6(&addr), IP6_UNKNOWN)) {
            addr.u_addr.ip6.zone = static_cast<uint8_t>(sin6.sin6_scope_id);
        }
        port = oryn_ntohs(sin6.sin6_port);
    } else {
        oryn_sockaddr_in sin;
        std::memcpy(&sin, name, sizeof sin);
        ip_addr_set_zero_ip4(&addr);
        ip4_addr_set_u32(ip_2_ip4(&addr), sin.sin_addr.s_addr);
        port = oryn_ntohs(sin.sin_port);
    }
}

// Writes `addr` and `port` into the caller's buffer, at most *len bytes;
// *len is lowered to the address size when it was larger.
void ipaddr_to_sockaddr(bool v6_socket, const ip_addr_t &addr, uint16_t port, oryn_sockaddr *out,
                        oryn_socklen_t *len) {
    // Built whole in a local and then cut to the caller's length. For an IPv4 address a buffer of
    // 128 bytes receives 16 and *len becomes 16; a buffer of 8 receives the first 8 bytes and *len
    // stays 8.
    oryn_sockaddr_storage storage{};
    oryn_socklen_t size = 0;
    if (IP_IS_V4_VAL(addr) && !v6_socket) {
        oryn_sockaddr_in sin{};
        sin.sin_len = sizeof sin;
        sin.sin_family = AF_INET;
        sin.sin_port = oryn_htons(port);
        sin.sin_addr.s_addr = ip4_addr_get_u32(ip_2_ip4(&addr));
        std::memcpy(&storage, &sin, sizeof sin);
        size = sizeof sin;
    } else {
        oryn_sockaddr_in6 sin6{};
        sin6.sin6_len = sizeof sin6;
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = oryn_htons(port);
        if (IP_IS_V4_VAL(addr)) {
            // An IPv4 peer of an IPv6 socket: ::ffff:a.b.c.d.
            const uint32_t words[4] = {0, 0, PP_HTONL(0x0000ffffUL),
                                       ip4_addr_get_u32(ip_2_ip4(&addr))};
            std::memcpy(sin6.sin6_addr.s6_addr, words, 16);
        } else {
            std::memcpy(sin6.sin6_addr.s6_addr, addr.u_addr.ip6.addr, 16);
            sin6.sin6_scope_id = addr.u_addr.ip6.zone;
        }
        std::memcpy(&storage, &sin6, sizeof sin6);
        size = sizeof sin6;
    }
    if (*len > size) *len = size;
    std::memcpy(out, &storage, *len);
}

// ---- event counting and waking ----

bool poll_wants(const select_cb &w, int fd, bool readable, bool writable, bool failed) {
    // The same descriptor may stand in several entries with different events, so the search goes
    // on past an entry that does not match. A failure wakes whatever the events say, as poll_scan
    // reports POLLERR unasked.
    for (uint32_t i = 0; i < w.pfd_count; i++) {
        const oryn_pollfd &p = w.pfds[i];
        if (p.fd != fd) continue;
        if ((readable && (p.events & POLLIN) != 0) || (writable && (p.events & POLLOUT) != 0) ||
            failed) {
            return true;
        }
    }
    return false;
}

// Unlike in poll, a failure by itself wakes only a call that has the descriptor in its except set.
bool select_wants(const select_cb &w, int fd, bool readable, bool writable, bool failed) {
    return (readable && w.read_set != nullptr && ORYN_FD_ISSET(fd, w.read_set)) ||
           (writable && w.write_set != nullptr && ORYN_FD_ISSET(fd, w.write_set)) ||
           (failed && w.except_set != nullptr && ORYN_FD_ISSET(fd, w.except_set));
}

// Installed on every socket's netconn. Runs in the core (core lock held),
// except EV_RECV_MINUS, which comes from the receiving thread.
void event_callback(netconn *conn, netconn_evt evt, uint16_t len) {
    (void)len;
    if (conn == nullptr) return;
    // A quick look without protection. A negative value is read again under it, because accept may
    // store the real descriptor in between. Counting starts at -1 and each receive event takes one
    // off, so -4 means three events to replay.
    int fd = conn->sock_index;
    if (fd < 0) {
        // An accepted connection whose socket does not exist yet: its
        // receive events are counted in sock_index and replayed by accept.
        ProtectGuard guard;
        if (conn->sock_index < 0) {
            if (evt == EV_RECV_PLUS) conn->sock_index--;
            return;
        }
        fd = conn->sock_index;
    }
    oryn_sock *sock = entry_of(fd);
    if (sock == nullptr) return;

    bool readable = false;
    bool writable = false;
    bool failed = false;
    {
        // The counters change inside this block and the new readiness is sampled at its end, so
        // the waiters below are matched against one consistent state.
        ProtectGuard guard;
        const bool tcp = is_tcp(conn);
        switch (evt) {
        case EV_RECV_PLUS:
            // TCP data always has a length: an empty event on a connection
            // is its end of stream (or its failure, or a receive shutdown).
            if (tcp && len == 0 && conn->state != NETCONN_LISTENING) sock->state |= SOCK_RX_HUP;
            sock->rx_events++;
            if (sock->rx_events > 1) return; // the waiters were told already
            break;
        case EV_RECV_MINUS:
            sock->rx_events--;
            return;
        case EV_SEND_PLUS:
            // The first send space of a connecting socket: it is connected.
            if ((sock->state & SOCK_CONNECTING) != 0 && sock->err_flag == 0) {
                sock->state = static_cast<uint8_t>((sock->state & ~SOCK_CONNECTING) | SOCK_WAS_UP);
            }
            // Waiters are woken on the change to writable; further send space on a socket that is
            // writable already ends here.
            if (sock->tx_ready) return;
            sock->tx_ready = 1;
            break;
        case EV_SEND_MINUS:
            sock->tx_ready = 0;
            return;
        case EV_ERROR:
            // A connection that ended in order (its last ACK came after
            // both FINs) is hung up, not failed.
            if (!(tcp && conn->async_err == ERR_CLOSED)) sock->err_flag = 1;
            if (tcp) {
                // Has to be set before SOCK_CONNECTING is cleared by the next statement. SO_ERROR
                // uses the bit to report ECONNREFUSED for a connect that did not block.
                if ((sock->state & SOCK_CONNECTING) != 0) sock->state |= SOCK_REFUSED;
                sock->state = static_cast<uint8_t>((sock->state & ~SOCK_CONNECTING) | SOCK_RX_HUP |
                                                   SOCK_TX_SHUT);
            }
            break;
        default:
            ORYN_ASSERT("unknown event", 0);
            return;
        }
        // A cheap way out when no select or poll counts itself on this entry. It relies on
        // WaiterMarks::add running before the waiter's last scan: an event before the count is
        // seen by that scan, and one after it finds the count and goes on to the list.
        if (sock->select_waiting == 0) return;
        readable = sock->rx_events > 0;
        writable = sock->tx_ready != 0;
        failed = sock->err_flag != 0;
    }
    // Outside the protection (signalling may wake a thread), inside the core
    // lock, so no waiter unlinks its record meanwhile.
    for (select_cb *w = waiter_list_head; w != nullptr; w = w->next) {
        if (w->signalled) continue;
        const bool wake = w->pfds != nullptr ? poll_wants(*w, fd, readable, writable, failed)
                                             : select_wants(*w, fd, readable, writable, failed);
        if (wake) {
            w->signalled = 1;
            sys_sem_signal(&w->sem);
        }
    }
}

struct sock_state {
    bool readable;
    bool writable;
    bool failed;
    bool hung_up; // TCP: closed both ways, or failed
};

// One protected snapshot, so a caller does not mix values from before and after an event. A
// leftover in lastdata counts as readable too: it has left the netconn already, and no new event
// would announce it.
sock_state read_state(oryn_sock *sock) {
    ProtectGuard guard;
    // A receive after the end of the stream returns at once: readable.
    const bool rx_over = (sock->state & (SOCK_RX_HUP | SOCK_RX_DONE)) != 0;
    // Both directions have to be over. A peer that merely sent its FIN sets SOCK_RX_HUP and leaves
    // SOCK_TX_SHUT clear, so poll shows POLLIN without POLLHUP while this side can still send.
    const bool both_shut =
        (sock->state & (SOCK_RX_HUP | SOCK_RX_DONE)) != 0 && (sock->state & SOCK_TX_SHUT) != 0;
    return {sock->lastdata.any != nullptr || sock->rx_events > 0 || rx_over, sock->tx_ready != 0,
            sock->err_flag != 0, both_shut};
}

// Wakes every select and poll call that waits on `fd`, whatever it waits
// for: the descriptor was closed, and the call reports that.
void wake_waiters_of(int fd) {
    // The core lock keeps records from being unlinked during the walk. With the three conditions
    // passed as true the ordinary match functions serve here as well, and the woken call finds out
    // by its next scan that the descriptor is gone.
    CoreLockGuard lock;
    for (select_cb *w = waiter_list_head; w != nullptr; w = w->next) {
        if (w->signalled) continue;
        const bool wants = w->pfds != nullptr ? poll_wants(*w, fd, true, true, true)
                                              : select_wants(*w, fd, true, true, true);
        if (wants) {
            w->signalled = 1;
            sys_sem_signal(&w->sem);
        }
    }
}

// ---- select ----

// -1 when a descriptor of the sets is not open (never was, or was closed
// while the call waited): EBADF, as POSIX has it.
int select_scan(int maxfdp1, const oryn_fd_set *rd, const oryn_fd_set *wr, const oryn_fd_set *ex,
                oryn_fd_set *rd_out, oryn_fd_set *wr_out, oryn_fd_set *ex_out) {
    // Counts set bits, not descriptors: one that is both readable and writable adds 2. The results
    // go to separate sets because the input sets are scanned again after a wait.
    int nready = 0;
    *rd_out = oryn_fd_set{};
    *wr_out = oryn_fd_set{};
    *ex_out = oryn_fd_set{};
    for (int fd = kOffset; fd < maxfdp1; fd++) {
        const bool in_rd = rd != nullptr && ORYN_FD_ISSET(fd, rd);
        const bool in_wr = wr != nullptr && ORYN_FD_ISSET(fd, wr);
        const bool in_ex = ex != nullptr && ORYN_FD_ISSET(fd, ex);
        if (!in_rd && !in_wr && !in_ex) continue;
        oryn_sock *sock = entry_of(fd);
        // A bit past the end of the table is skipped; the -1 is for a slot inside the table that
        // has no open socket.
        if (sock == nullptr) continue;
        bool open = false;
        {
            ProtectGuard guard;
            open = entry_open_for_polling(sock);
        }
        if (!open) return -1;
        const sock_state st = read_state(sock);
        if (in_rd && st.readable) {
            ORYN_FD_SET(fd, rd_out);
            ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_selscan: fd=%d ready for reading\n", fd));
            nready++;
        }
        if (in_wr && st.writable) {
            ORYN_FD_SET(fd, wr_out);
            ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_selscan: fd=%d ready for writing\n", fd));
            nready++;
        }
        if (in_ex && st.failed) {
            ORYN_FD_SET(fd, ex_out);
            ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_selscan: fd=%d ready for exception\n", fd));
            nready++;
        }
    }
    return nready;
}

// Pushes at the head. prev holds the address of the predecessor's next field, so the old head gets
// &w.next and unlink_waiter can patch the list without knowing the predecessor.
void link_waiter(select_cb &w) {
    CoreLockGuard lock;
    w.next = waiter_list_head;
    w.prev = nullptr;
    if (waiter_list_head != nullptr) waiter_list_head->prev = &w.next;
    waiter_list_head = &w;
}

// Has to run before the record goes out of scope: it lives on the caller's stack, and a pointer
// left in the list would dangle. With first, second and third linked, removing second points
// third's prev at first's next field and then stores third in that field.
void unlink_waiter(select_cb &w) {
    CoreLockGuard lock;
    if (w.next != nullptr) w.next->prev = w.prev;
    if (waiter_list_head == &w) {
        ORYN_ASSERT("select_cb->prev == NULL", w.prev == nullptr);
        waiter_list_head = w.next;
    } else {
        ORYN_ASSERT("select_cb->prev != NULL", w.prev != nullptr);
        *w.prev = w.next;
    }
}

// The sockets one select or poll call counts itself on while it sleeps:
// each entry once, whatever happens to the socket meanwhile, so that the
// same entries are let go again.
class WaiterMarks {
  public:
    // One more waiter on the entry of `fd` if it is in use; false (and
    // nothing changed) when 255 calls wait on it already.
    bool add(int fd) {
        oryn_sock *sock = entry_of(fd);
        if (sock == nullptr) return true;
        const int i = fd - kOffset;
        // One bit per slot: slot 10 is bit 2 of byte 1. A descriptor named twice by the same call
        // is counted once, which keeps release from taking off a different number than add put on.
        if ((marks_[i / 8] & (1u << (i % 8))) != 0) return true;
        ProtectGuard guard;
        if (!entry_open(sock)) return true; // never ready: nothing to wait for
        // The counter has 8 bits. One more would wrap it to 0, and event_callback would stop
        // waking the calls that wait here.
        if (sock->select_waiting == UINT8_MAX) return false;
        sock->select_waiting++;
        marks_[i / 8] = static_cast<uint8_t>(marks_[i / 8] | (1u << (i % 8)));
        return true;
    }
    // Does not look whether a socket is open: a slot emptied or reused during the wait still
    // carries this call's count. Clearing the marks at the end makes a second release do nothing.
    void release() {
        for (int i = 0; i < kNumSockets; i++) {
            if ((marks_[i / 8] & (1u << (i % 8))) == 0) continue;
            ProtectGuard guard;
            ORYN_ASSERT("sock->select_waiting > 0", sockets[i].select_waiting > 0);
            if (sockets[i].select_waiting > 0) sockets[i].select_waiting--;
        }
        *this = WaiterMarks{};
    }

  private:
    uint8_t marks_[(kNumSockets + 7) / 8] = {};
};

// scanned covers both a scan that found something and a wake by an event. nready may therefore
// still be 0 with it, and the caller scans again.
enum class WaitEnd { scanned, timed_out, busy };

// The wait of select and poll: `w` (its semaphore made) joins the waiter
// list and counts on every socket `mark_all` adds to the marks (false: one
// has 255 waiters already, so every count is undone and the call refused);
// then one more `scan` into `nready` and, with nothing ready, a wait of up
// to `ms` (0: for ever) for an event to signal `w`. `w` leaves the list and
// its semaphore is freed before this returns.
template <typename MarkAll, typename Scan>
WaitEnd wait_signalled(select_cb &w, uint32_t ms, MarkAll mark_all, Scan scan, int &nready) {
    // This order closes the gap between looking and sleeping. Once the record is linked and
    // counted, an event after the scan raises the semaphore and the wait returns at once, while an
    // event before the scan is seen by it. Scanning first would let an event fall in between, and
    // the call would sleep on.
    link_waiter(w);
    WaiterMarks marks;
    const bool busy = !mark_all(marks);
    bool timed_out = false;
    if (!busy) {
        nready = scan();
        // A negative count, for a descriptor that is not open, skips the wait as well.
        if (nready == 0) timed_out = sys_arch_sem_wait(&w.sem, ms) == SYS_ARCH_TIMEOUT;
    }
    // The semaphore can be freed only after unlink_waiter. Signals go to records in the list under
    // the core lock, and unlinking takes that lock, so no signal is under way or can follow.
    marks.release();
    unlink_waiter(w);
    sys_sem_free(&w.sem);
    return busy ? WaitEnd::busy : timed_out ? WaitEnd::timed_out : WaitEnd::scanned;
}

// A NULL base with a length: EFAULT, like a NULL buffer.
bool iov_bases_valid(const oryn_iovec *iov, int32_t count) {
    for (int32_t i = 0; i < count; i++)
        if (iov[i].iov_base == nullptr && iov[i].iov_len != 0) return false;
    return true;
}

bool in_any_set(int fd, const oryn_fd_set *rd, const oryn_fd_set *wr, const oryn_fd_set *ex) {
    return (rd != nullptr && ORYN_FD_ISSET(fd, rd)) || (wr != nullptr && ORYN_FD_ISSET(fd, wr)) ||
           (ex != nullptr && ORYN_FD_ISSET(fd, ex));
}

// ---- poll ----

// Sets revents of every entry; -1 when an entry names no descriptor. A
// descriptor that is not open (never was, or was closed while the call
// waited) gets POLLNVAL and counts, as POSIX has it.
int poll_scan(oryn_pollfd *fds, unsigned nfds) {
    int nready = 0;
    for (unsigned i = 0; i < nfds; i++) {
        oryn_pollfd &p = fds[i];
        // A negative descriptor marks an entry to be ignored; its revents stay 0.
        if (p.fd < 0 || (p.revents & POLLNVAL) != 0) continue;
        oryn_sock *sock = entry_of(p.fd);
        if (sock == nullptr) {
            p.revents = static_cast<int16_t>(p.revents | POLLNVAL);
            return -1;
        }
        bool open = false;
        {
            ProtectGuard guard;
            open = entry_open_for_polling(sock);
        }
        if (!open) {
            p.revents = static_cast<int16_t>(p.revents | POLLNVAL);
            nready++;
            continue;
        }
        const sock_state st = read_state(sock);
        // POLLIN and POLLOUT have to be asked for, POLLERR and POLLHUP do not. A reset connection
        // polled for POLLIN reports POLLIN, POLLERR and POLLHUP together, since its receive side
        // is over, err_flag is set and both directions are shut.
        int16_t rev = 0;
        if ((p.events & POLLIN) != 0 && st.readable) {
            rev |= POLLIN;
            ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_pollscan: fd=%d ready for reading\n", p.fd));
        }
        if ((p.events & POLLOUT) != 0 && st.writable) {
            rev |= POLLOUT;
            ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_pollscan: fd=%d ready for writing\n", p.fd));
        }
        if (st.failed) {
            rev |= POLLERR;
            ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_pollscan: fd=%d ready for exception\n", p.fd));
        }
        if (st.hung_up) rev |= POLLHUP;
        p.revents = static_cast<int16_t>(p.revents | rev);
        // Counts entries that have something to report, not single events as select_scan does.
        if (p.revents != 0) nready++;
    }
    return nready;
}

// ---- receiving ----

// What a TCP receive that got `err` and no data returns: 0 at the end of
// the stream and every time after it (errno ENOTCONN), and after a failure
// once it was reported; -1 with the errno otherwise, a reset or abort
// reported once.
ptrdiff_t recv_tcp_failed(oryn_sock *sock, err_t err) {
    // The copy from before this call decides, as the bits are changed first and tested afterwards.
    // A reset returns -1 with its errno the first time, when SOCK_FAIL_TOLD was clear, and 0 the
    // second time. A timeout or a call that would block matches none of the tests and returns -1
    // without marking the stream as over.
    uint8_t before = 0;
    {
        ProtectGuard guard;
        before = sock->state;
        if (err == ERR_CLOSED || err == ERR_RESET || err == ERR_ABRT ||
            (err == ERR_NOTCONN && (before & SOCK_RX_HUP) != 0)) {
            sock->state |= SOCK_RX_DONE | SOCK_RX_HUP;
        }
        if (err == ERR_RESET || err == ERR_ABRT) sock->state |= SOCK_FAIL_TOLD | SOCK_TX_SHUT;
    }
    const bool failure = err == ERR_RESET || err == ERR_ABRT;
    if (failure && (before & SOCK_FAIL_TOLD) == 0) return fail_err(err);
    if (failure || err == ERR_CLOSED || (err == ERR_NOTCONN && (before & SOCK_RX_HUP) != 0)) {
        set_errno(ENOTCONN);
        return 0;
    }
    return fail_err(err);
}

// TCP: up to `len` bytes into `mem`; the count, 0 at the end of the stream.
// MSG_WAITALL waits until `len` bytes came, the stream ended or failed.
ptrdiff_t recv_tcp(oryn_sock *sock, void *mem, size_t len, int flags) {
    netconn *conn = sock->conn;
    size_t recv_left = len < kMaxRecv ? len : kMaxRecv;
    // Data left in lastdata is still handed out after the stream ended, and the end is reported
    // when that is used up. Without this test the netconn would be asked again about a stream that
    // is over.
    if (sock->lastdata.pbuf == nullptr && has_state(sock, SOCK_RX_DONE)) {
        set_errno(ENOTCONN);
        return 0;
    }
    // MSG_WAITALL has no effect together with MSG_DONTWAIT or MSG_PEEK: the first forbids waiting,
    // and a peek returns after one chain.
    const bool wait_all = (flags & (MSG_WAITALL | MSG_DONTWAIT | MSG_PEEK)) == MSG_WAITALL;
    // Leaves the receive window to this function. netconn_tcp_recvd opens it at the end by the
    // bytes the caller took, so bytes parked in lastdata still count against the peer.
    uint8_t apiflags = NC_APIF_MANUAL_RCVD;
    if ((flags & MSG_DONTWAIT) != 0) apiflags |= NC_APIF_NOWAIT;
    size_t copied = 0;
    auto *out = static_cast<uint8_t *>(mem);
    do {
        ORYN_DEBUGF(SOCKETS_DEBUG,
                    ("oryn_recv_tcp: top while sock->lastdata=%p\n", sock->lastdata.any));
        pbuf *p = sock->lastdata.pbuf;
        if (p == nullptr) {
            const err_t err = netconn_recv_tcp_pbuf_flags(conn, &p, apiflags);
            ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_recv_tcp: netconn_recv err=%d, pbuf=%p\n",
                                        static_cast<int>(err), static_cast<void *>(p)));
            if (err != ERR_OK) {
                // Bytes already copied win over the error: the call returns their count and does
                // not report the failure.
                if (copied > 0) break;
                ORYN_DEBUGF(SOCKETS_DEBUG,
                            ("oryn_recv_tcp: p == NULL, error is \"%s\"!\n", oryn_strerr(err)));
                return recv_tcp_failed(sock, err);
            }
            // Parked before it is copied, so a peek that returns below leaves the chain here for
            // the next receive.
            sock->lastdata.pbuf = p;
        }
        const size_t avail = p->tot_len;
        // tot_len is 16 bits wide, so n fits the casts. With a chain of 1000 bytes and len 300, n
        // is 300 and the other 700 go to lastdata; the next call takes them before it asks the
        // netconn.
        const size_t n = avail < recv_left ? avail : recv_left;
        ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_recv_tcp: buflen=%hu recv_left=%d off=%d\n",
                                    static_cast<unsigned short>(avail), static_cast<int>(recv_left),
                                    static_cast<int>(copied)));
        if (n > 0) pbuf_copy_partial(p, out + copied, static_cast<uint16_t>(n), 0);
        copied += n;
        recv_left -= n;
        // Returns before lastdata and the receive window change, so the next receive gets the same
        // bytes.
        if ((flags & MSG_PEEK) != 0) return static_cast<ptrdiff_t>(copied);
        if (avail > n) {
            sock->lastdata.pbuf = pbuf_free_header(p, static_cast<uint16_t>(n));
            ORYN_DEBUGF(SOCKETS_DEBUG,
                        ("oryn_recv_tcp: lastdata now pbuf=%p\n", sock->lastdata.any));
        } else {
            sock->lastdata.pbuf = nullptr;
            ORYN_DEBUGF(SOCKETS_DEBUG,
                        ("oryn_recv_tcp: deleting pbuf=%p\n", static_cast<void *>(p)));
            pbuf_free(p);
        }
        // Further chains only if already queued (unless all is wanted); an
        // end of stream waits for the next call.
        apiflags |= wait_all ? NC_APIF_NOFIN : NC_APIF_NOWAIT | NC_APIF_NOFIN;
    } while (recv_left > 0);
    // One window update for the whole call rather than one per chain.
    if (copied > 0) netconn_tcp_recvd(conn, copied);
    return static_cast<ptrdiff_t>(copied);
}

#if ORYN_SELFCHECK
bool pktinfo_wanted(const netconn *conn) {
    return (conn->conn_flags & NCF_PKTINFO) != 0;
}

// The index of the interface that owns `addr`; 0 for broadcast, multicast
// or an address no interface has.
uint32_t interface_of(const ip_addr_t &addr) {
    CoreLockGuard lock;
    for (const netif *nif = netif_list; nif != nullptr; nif = nif->next)
        if (ip4_addr_get_u32(netif_ip4_addr(nif)) == ip4_addr_get_u32(ip_2_ip4(&addr)))
            return netif_get_index(nif);
    return 0;
}
#endif

// UDP and raw: one datagram into the iovecs of `msg`; its full length in
// *datagram_len. An err_t.
err_t recvfrom_udp_raw(oryn_sock *sock, int flags, oryn_msghdr *msg, uint16_t *datagram_len,
                       int fd) {
    ORYN_ERROR("oryn_recvfrom_udp_raw: invalid arguments",
               msg->msg_iov != nullptr || msg->msg_iovlen <= 0, return ERR_ARG);
    // A datagram that an earlier peek left here is taken before a new one is asked for.
    netbuf *buf = sock->lastdata.netbuf;
    if (buf == nullptr) {
        const uint8_t apiflags = (flags & MSG_DONTWAIT) != 0 ? NC_APIF_NOWAIT : 0;
        const err_t err = netconn_recv_udp_raw_netbuf_flags(sock->conn, &buf, apiflags);
        if (err != ERR_OK) return err;
        sock->lastdata.netbuf = buf;
    }
    const uint16_t buflen = buf->p->tot_len;
    uint16_t copied = 0;
    // Spreads the datagram over the parts in order. 100 bytes into parts of 60 and 20 copy 60 from
    // offset 0 and 20 from offset 60. The last 20 go away with the netbuf, and the full length of
    // 100 lets the caller notice.
    for (int32_t i = 0; i < msg->msg_iovlen && copied < buflen; i++) {
        const size_t left = buflen - copied;
        const size_t n = msg->msg_iov[i].iov_len < left ? msg->msg_iov[i].iov_len : left;
        if (n == 0) continue;
        pbuf_copy_partial(buf->p, msg->msg_iov[i].iov_base, static_cast<uint16_t>(n), copied);
        copied = static_cast<uint16_t>(copied + n);
    }
    if (msg->msg_name != nullptr && msg->msg_namelen > 0) {
        ipaddr_to_sockaddr(NETCONN_ISIPV6(sock->conn->type), buf->addr, buf->port,
                           static_cast<oryn_sockaddr *>(msg->msg_name), &msg->msg_namelen);
    }
    msg->msg_flags = 0;
    if (msg->msg_control != nullptr) {
        // Stays 0 when no control data is written, which tells the caller that its control buffer
        // holds none.
        oryn_socklen_t used = 0;
#if ORYN_SELFCHECK
        if (pktinfo_wanted(sock->conn) && IP_IS_V4_VAL(buf->toaddr)) {
            const size_t need = ORYN_CMSG_SPACE(sizeof(oryn_in_pktinfo));
            // Too little room writes nothing and raises MSG_CTRUNC, rather than leaving a partial
            // record.
            if (msg->msg_controllen >= need) {
                oryn_cmsghdr cmsg{
                    static_cast<oryn_socklen_t>(ORYN_CMSG_LEN(sizeof(oryn_in_pktinfo))), IPPROTO_IP,
                    IP_PKTINFO};
                oryn_in_pktinfo info{};
                info.ipi_ifindex = interface_of(buf->toaddr);
                info.ipi_addr.s_addr = ip4_addr_get_u32(ip_2_ip4(&buf->toaddr));
                auto *base = static_cast<uint8_t *>(msg->msg_control);
                std::memcpy(base, &cmsg, sizeof cmsg);
                // The data starts at the aligned end of the header, where a reader using the CMSG
                // macros looks for it. memcpy is used because the caller's buffer may be less
                // aligned than the structs.
                std::memcpy(base + ORYN_CMSG_ALIGN(sizeof(oryn_cmsghdr)), &info, sizeof info);
                used = static_cast<oryn_socklen_t>(need);
            } else {
                msg->msg_flags |= MSG_CTRUNC;
            }
        }
#endif
        msg->msg_controllen = used;
    }
    // A peek keeps the netbuf in lastdata. Otherwise the pointer is cleared before the netbuf is
    // deleted, so the entry does not refer to freed memory.
    if ((flags & MSG_PEEK) == 0) {
        sock->lastdata.netbuf = nullptr;
        netbuf_delete(buf);
    }
    *datagram_len = buflen;
    (void)fd;
    return ERR_OK;
}

// ---- sending ----

// The errno of a failed TCP send: a reset or abort is reported once as
// itself, and a send on a connection that was up and is closed or failed
// (or shut for sending) is EPIPE.
int tcp_send_errno(oryn_sock *sock, err_t err) {
    // Decides by the state from before this error. The first reset gives its own errno and sets
    // SOCK_FAIL_TOLD; the next send gives EPIPE. recv_tcp_failed sets and reads the same bit, so a
    // failure told by a receive is not told again by a send.
    ProtectGuard guard;
    const uint8_t before = sock->state;
    if (err == ERR_RESET || err == ERR_ABRT) {
        sock->state |= SOCK_FAIL_TOLD | SOCK_TX_SHUT | SOCK_RX_HUP;
        if ((before & SOCK_FAIL_TOLD) == 0) return err_to_errno(err);
        return EPIPE;
    }
    // Tells a connection that is gone from one that was not made yet. A send on a fresh socket
    // keeps the errno of ERR_NOTCONN, and one after a shutdown for sending gets EPIPE.
    const bool was_up = (before & (SOCK_WAS_UP | SOCK_TX_SHUT | SOCK_FAIL_TOLD)) != 0;
    if (was_up && (err == ERR_NOTCONN || err == ERR_CLOSED)) return EPIPE;
    return err_to_errno(err);
}

uint8_t write_flags(int flags) {
    // The netconn copies the data, so the caller may reuse its buffer as soon as the send returns.
    uint8_t apiflags = NC_APIF_COPY;
    if ((flags & MSG_MORE) != 0) apiflags |= NC_APIF_MORE;
    if ((flags & MSG_DONTWAIT) != 0) apiflags |= NC_APIF_NOWAIT;
    return apiflags;
}

// Sends the chain `p` (the caller keeps it) to `to` or the connected peer.
err_t send_chain(oryn_sock *sock, pbuf *p, const oryn_sockaddr *to) {
    // A netbuf on the stack, used as an envelope for the address and port. It must not go to
    // netbuf_delete, which would free the caller's chain and hand a stack address to the pool.
    netbuf buf{};
    buf.p = p;
    buf.ptr = p;
    if (to != nullptr) {
        sockaddr_to_ipaddr(to, buf.addr, buf.port);
        unmap_ip4(buf.addr);
    } else if (NETCONN_ISIPV6(sock->conn->type)) {
        // Without a destination the envelope carries a zero address of the socket's own family and
        // port 0, which leaves the choice to the peer set by connect.
        ip_addr_set_zero_ip6(&buf.addr);
    } else {
        ip_addr_set_zero_ip4(&buf.addr);
    }
    return netconn_send(sock->conn, &buf);
}

// ---- options ----

enum class OptNeeds { absent, value, pcb, tcp_pcb, udp_pcb };

// An option this build does not have at a level it knows.
int unimplemented(const char *call, int s, const char *level, int optname) {
    ORYN_DEBUGF(SOCKETS_DEBUG, ("%s(%d, %s, UNIMPL: optname=0x%x, ..)\n", call, s, level,
                                static_cast<unsigned>(optname)));
    return ENOPROTOOPT;
}

// 0 when an option access may go on: the caller's length holds `size` and
// the control block it needs exists and is of the right kind; else the errno.
int opt_check(const netconn *conn, oryn_socklen_t optlen, size_t size, OptNeeds needs) {
    // The length is judged first, so a short buffer gives EINVAL even on a socket of the wrong
    // kind. The NULL test comes before the kind tests; a handler whose rule asks for a control
    // block can therefore use conn->pcb without a test of its own.
    if (optlen < size) return EINVAL;
    if (needs == OptNeeds::value) return 0;
    if (conn->pcb.ip == nullptr) return EINVAL;
    if (needs == OptNeeds::tcp_pcb && !is_tcp(conn)) return ENOPROTOOPT;
    if (needs == OptNeeds::udp_pcb && !is_udp(conn)) return ENOPROTOOPT;
    return 0;
}

int opt_int(const void *optval) {
    int v = 0;
    std::memcpy(&v, optval, sizeof v);
    return v;
}

void put_int(void *optval, int v) {
    std::memcpy(optval, &v, sizeof v);
}

// One option access, under the core lock: `out` for a get, `in` for a set.
struct OptAccess {
    oryn_sock *sock;
    netconn *conn;
    int s;
    int optname;
    void *out;
    const void *in;

    // Serves for fields the kinds of control block have in common, such as tos and ttl. It does
    // not turn a UDP block into a TCP one, so TCP's own fields are reached through pcb.tcp after a
    // tcp_pcb check.
    tcp_pcb *ip_pcb() const { return static_cast<tcp_pcb *>(conn->pcb.ip); } // the shared head
    int value() const { return opt_int(in); }
    uint8_t byte() const { return *static_cast<const uint8_t *>(in); }
};
using OptHandler = int (*)(const OptAccess &);

int timeval_to_ms(const void *in, uint32_t &ms) {
    oryn_timeval tv;
    std::memcpy(&tv, in, sizeof tv);
    // In 64 bits, because 2147483647 s in milliseconds does not fit 32; such a value is clamped to
    // UINT32_MAX below. {2, 500000} gives 2500. A negative total is refused and ms keeps its old
    // value.
    const int64_t t = int64_t{tv.tv_sec} * 1000 + tv.tv_usec / 1000;
    if (t < 0) return EINVAL;
    ms = t > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(t);
    return 0;
}

void ms_to_timeval(uint32_t ms, void *out) {
    const oryn_timeval tv{static_cast<int32_t>(ms / 1000),
                          static_cast<int32_t>((ms % 1000) * 1000)};
    std::memcpy(out, &tv, sizeof tv);
}

// The SOL_SOCKET bits of the control block's option byte (SO_REUSEADDR,
// SO_KEEPALIVE, SO_BROADCAST): the option's value is its bit.
int get_pcb_bit(const OptAccess &a) {
    put_int(a.out, ip_get_option(a.ip_pcb(), a.optname));
    return 0;
}
int set_pcb_bit(const OptAccess &a) {
    if (a.value() != 0) {
        ip_set_option(a.ip_pcb(), a.optname);
    } else {
        ip_reset_option(a.ip_pcb(), a.optname);
    }
    return 0;
}

bool same_membership(const ip4_membership &a, const ip4_membership &b) {
    return a.sock == b.sock && a.iface.addr == b.iface.addr && a.group.addr == b.group.addr;
}

bool same_membership(const ip6_membership &a, const ip6_membership &b) {
    return a.sock == b.sock && a.ifindex == b.ifindex &&
           std::memcmp(a.group.addr, b.group.addr, sizeof a.group.addr) == 0;
}

// Records or removes a group of a socket; false when the table is full.
template <typename Membership, size_t N>
bool remember_group(Membership (&table)[N], const Membership &entry, bool join) {
    // A join takes the first free slot, a leave clears the first equal record. A group joined
    // twice has two records and a leave takes one away. Leaving a group without a record returns
    // true, as false is kept for a full table.
    for (Membership &m : table) {
        if (join && m.sock == nullptr) {
            m = entry;
            return true;
        }
        if (!join && same_membership(m, entry)) {
            m.sock = nullptr;
            return true;
        }
    }
    return !join;
}

int set_ip4_membership(const OptAccess &a) {
    oryn_ip_mreq req;
    std::memcpy(&req, a.in, sizeof req);
    const ip4_addr_t iface{req.imr_interface.s_addr};
    const ip4_addr_t group{req.imr_multiaddr.s_addr};
    // Recorded first and joined second, so a full table refuses the join with ENOMEM before
    // anything changed on the network side. A join without a record could not be undone by close.
    if (a.optname == IP_ADD_MEMBERSHIP) {
        // A failed join keeps its record; close leaves it again.
        if (!remember_group(ip4_memberships, {a.sock, iface, group}, true)) return ENOMEM;
        return igmp_joingroup(&iface, &group) == ERR_OK ? 0 : EADDRNOTAVAIL;
    }
    const err_t err = igmp_leavegroup(&iface, &group);
    // The record goes even if the leave failed, and the error is still returned.
    remember_group(ip4_memberships, {a.sock, iface, group}, false);
    return err == ERR_OK ? 0 : EADDRNOTAVAIL;
}

int set_ip6_membership(const OptAccess &a) {
    oryn_ipv6_mreq req;
    std::memcpy(&req, a.in, sizeof req);
    // Tested before the cast to 8 bits, where 257 would name interface 1.
    if (req.ipv6mr_interface > UINT8_MAX) return EADDRNOTAVAIL;
    const auto ifindex = static_cast<uint8_t>(req.ipv6mr_interface);
    netif *nif = netif_get_by_index(ifindex);
    if (nif == nullptr) return EADDRNOTAVAIL;
    ip6_addr_t group{};
    std::memcpy(group.addr, req.ipv6mr_multiaddr.s6_addr, 16);
    if (a.optname == IPV6_JOIN_GROUP) {
        if (!remember_group(ip6_memberships, {a.sock, ifindex, group}, true)) return ENOMEM;
        return mld6_joingroup_netif(nif, &group) == ERR_OK ? 0 : EADDRNOTAVAIL;
    }
    const err_t err = mld6_leavegroup_netif(nif, &group);
    remember_group(ip6_memberships, {a.sock, ifindex, group}, false);
    return err == ERR_OK ? 0 : EADDRNOTAVAIL;
}

int set_bindtodevice(const OptAccess &a) {
    oryn_ifreq req;
    std::memcpy(&req, a.in, sizeof req);
    // The name field need not end in a zero byte when it is full. The extra byte, zeroed here,
    // ends it for netif_find.
    char name[sizeof req.ifr_name + 1] = {};
    std::memcpy(name, req.ifr_name, sizeof req.ifr_name);
    // Stays NULL for an empty name, and the bind calls then receive no interface.
    netif *nif = nullptr;
    if (name[0] != '\0') {
        nif = netif_find(name);
        if (nif == nullptr) return ENODEV;
    }
    if (is_tcp(a.conn)) {
        tcp_bind_netif(a.conn->pcb.tcp, nif);
    } else if (is_udp(a.conn)) {
        udp_bind_netif(a.conn->pcb.udp, nif);
    } else {
        return ENOPROTOOPT;
    }
    return 0;
}

#if ORYN_UDPLITE
// RFC 3828 3.1: a coverage of 1-7 is illegal; 0 covers the whole datagram.
uint16_t cscov(int v) {
    // So 5, -1 and 70000 become 8, while 0 and 20 stay as they are.
    return static_cast<uint16_t>((v >= 1 && v < 8) || v > 0xffff || v < 0 ? 8 : v);
}
#endif

// Every option: its level and name, the smallest value it takes, what it
// needs to be read (get) or written (set), and its own handler for each
// direction (`absent` and no handler where a direction does not have it).
struct OptRule {
    int level;
    int optname;
    size_t size;
    OptNeeds get_needs;
    OptNeeds set_needs;
    OptHandler get;
    OptHandler set;
};

// opt_admit finds the row by level and name and checks what the row asks for, and the locked
// functions then call the handler. A handler may therefore rely on the length and on the control
// block its row names. A new option needs a row here and, if it suits certain sockets only, a case
// in opt_fits_socket.
constexpr OptRule kOptRules[] = {
    {SOL_SOCKET, SO_ACCEPTCONN, sizeof(int), OptNeeds::tcp_pcb, OptNeeds::absent,
     [](const OptAccess &a) {
         put_int(a.out, a.conn->pcb.tcp->state == LISTEN ? 1 : 0);
         return 0;
     },
     nullptr},
    {SOL_SOCKET, SO_REUSEADDR, sizeof(int), OptNeeds::pcb, OptNeeds::pcb, get_pcb_bit, set_pcb_bit},
    {SOL_SOCKET, SO_KEEPALIVE, sizeof(int), OptNeeds::pcb, OptNeeds::pcb, get_pcb_bit, set_pcb_bit},
    {SOL_SOCKET, SO_BROADCAST, sizeof(int), OptNeeds::pcb, OptNeeds::pcb, get_pcb_bit, set_pcb_bit},
    {SOL_SOCKET, SO_LINGER, sizeof(oryn_linger), OptNeeds::value, OptNeeds::value,
     [](const OptAccess &a) {
         const oryn_linger l{a.sock->linger_s >= 0 ? 1 : 0,
                             a.sock->linger_s >= 0 ? a.sock->linger_s : 0};
         std::memcpy(a.out, &l, sizeof l);
         return 0;
     },
     [](const OptAccess &a) {
         oryn_linger l;
         std::memcpy(&l, a.in, sizeof l);
         if (l.l_onoff != 0 && l.l_linger < 0) return EINVAL;
         // Kept in 16 bits with -1 for off, so 40000 s is cut to 32767. oryn_close later takes 0
         // as a reset and a positive value as the seconds to wait.
         a.sock->linger_s =
             l.l_onoff == 0 ? int16_t{-1}
                            : static_cast<int16_t>(l.l_linger > INT16_MAX ? INT16_MAX : l.l_linger);
         return 0;
     }},
    {SOL_SOCKET, SO_RCVBUF, sizeof(int), OptNeeds::value, OptNeeds::value,
     [](const OptAccess &a) {
         put_int(a.out, a.conn->rx_buf_limit);
         return 0;
     },
     [](const OptAccess &a) {
         a.conn->rx_buf_limit = a.value();
         return 0;
     }},
    {SOL_SOCKET, SO_SNDTIMEO, sizeof(oryn_timeval), OptNeeds::value, OptNeeds::value,
     [](const OptAccess &a) {
         ms_to_timeval(a.conn->tx_timeout_ms, a.out);
         return 0;
     },
     [](const OptAccess &a) { return timeval_to_ms(a.in, a.conn->tx_timeout_ms); }},
    {SOL_SOCKET, SO_RCVTIMEO, sizeof(oryn_timeval), OptNeeds::value, OptNeeds::value,
     [](const OptAccess &a) {
         ms_to_timeval(a.conn->rx_timeout_ms, a.out);
         return 0;
     },
     [](const OptAccess &a) { return timeval_to_ms(a.in, a.conn->rx_timeout_ms); }},
    {SOL_SOCKET, SO_ERROR, sizeof(int), OptNeeds::value, OptNeeds::absent,
     [](const OptAccess &a) {
         const err_t err = netconn_err(a.conn);
         // A connection refused while it was being made.
         const bool refused = err == ERR_RESET && has_state(a.sock, SOCK_REFUSED);
         // A reset that came while the connection was being made is told as a refusal.
         // event_callback left SOCK_REFUSED for this, so the caller of a non-blocking connect can
         // learn of it here.
         put_int(a.out, refused ? ECONNREFUSED : err_to_errno(err));
         return 0;
     },
     nullptr},
    {SOL_SOCKET, SO_TYPE, sizeof(int), OptNeeds::value, OptNeeds::absent,
     [](const OptAccess &a) {
         put_int(a.out, is_tcp(a.conn) ? SOCK_STREAM : is_udp(a.conn) ? SOCK_DGRAM : SOCK_RAW);
         return 0;
     },
     nullptr},
    {SOL_SOCKET, SO_NO_CHECK, sizeof(int), OptNeeds::udp_pcb, OptNeeds::udp_pcb,
     [](const OptAccess &a) {
         put_int(a.out, udp_is_flag_set(a.conn->pcb.udp, UDP_FL_NOCHKSUM) ? 1 : 0);
         return 0;
     },
     [](const OptAccess &a) {
         if (a.value() != 0) {
             udp_set_flags(a.conn->pcb.udp, UDP_FL_NOCHKSUM);
         } else {
             udp_clear_flags(a.conn->pcb.udp, UDP_FL_NOCHKSUM);
         }
         return 0;
     }},
    {SOL_SOCKET, SO_BINDTODEVICE, sizeof(oryn_ifreq), OptNeeds::absent, OptNeeds::pcb, nullptr,
     set_bindtodevice},
    {IPPROTO_IP, IP_TOS, sizeof(int), OptNeeds::pcb, OptNeeds::pcb,
     [](const OptAccess &a) {
         put_int(a.out, a.ip_pcb()->tos);
         return 0;
     },
     [](const OptAccess &a) {
         a.ip_pcb()->tos = static_cast<uint8_t>(a.value());
         return 0;
     }},
    {IPPROTO_IP, IP_TTL, sizeof(int), OptNeeds::pcb, OptNeeds::pcb,
     [](const OptAccess &a) {
         put_int(a.out, a.ip_pcb()->ttl);
         ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_getsockopt(%d, IPPROTO_IP, IP_TTL) = %d\n", a.s,
                                     static_cast<int>(a.ip_pcb()->ttl)));
         return 0;
     },
     [](const OptAccess &a) {
         a.ip_pcb()->ttl = static_cast<uint8_t>(a.value());
         return 0;
     }},
    {IPPROTO_IP, IP_MULTICAST_TTL, 1, OptNeeds::udp_pcb, OptNeeds::udp_pcb,
     [](const OptAccess &a) {
         *static_cast<uint8_t *>(a.out) = udp_get_multicast_ttl(a.conn->pcb.udp);
         return 0;
     },
     [](const OptAccess &a) {
         // This option and IP_MULTICAST_LOOP are one byte wide and not an int, so a single byte is
         // read from the caller.
         udp_set_multicast_ttl(a.conn->pcb.udp, a.byte());
         return 0;
     }},
    {IPPROTO_IP, IP_MULTICAST_IF, sizeof(uint32_t), OptNeeds::udp_pcb, OptNeeds::udp_pcb,
     [](const OptAccess &a) {
         std::memcpy(a.out, &a.conn->pcb.udp->mcast_ip4.addr, sizeof(uint32_t));
         return 0;
     },
     [](const OptAccess &a) {
         ip4_addr_t addr;
         std::memcpy(&addr.addr, a.in, sizeof addr.addr);
         udp_set_multicast_netif_addr(a.conn->pcb.udp, &addr);
         return 0;
     }},
    {IPPROTO_IP, IP_MULTICAST_LOOP, 1, OptNeeds::udp_pcb, OptNeeds::udp_pcb,
     [](const OptAccess &a) {
         *static_cast<uint8_t *>(a.out) =
             udp_is_flag_set(a.conn->pcb.udp, UDP_FL_MCAST_LOOP) ? 1 : 0;
         return 0;
     },
     [](const OptAccess &a) {
         if (a.byte() != 0) {
             udp_set_flags(a.conn->pcb.udp, UDP_FL_MCAST_LOOP);
         } else {
             udp_clear_flags(a.conn->pcb.udp, UDP_FL_MCAST_LOOP);
         }
         return 0;
     }},
    {IPPROTO_IP, IP_ADD_MEMBERSHIP, sizeof(oryn_ip_mreq), OptNeeds::absent, OptNeeds::udp_pcb,
     nullptr, set_ip4_membership},
    {IPPROTO_IP, IP_DROP_MEMBERSHIP, sizeof(oryn_ip_mreq), OptNeeds::absent, OptNeeds::udp_pcb,
     nullptr, set_ip4_membership},
#if ORYN_SELFCHECK
    {IPPROTO_IP, IP_PKTINFO, sizeof(int), OptNeeds::value, OptNeeds::value,
     [](const OptAccess &a) {
         put_int(a.out, pktinfo_wanted(a.conn) ? 1 : 0);
         return 0;
     },
     [](const OptAccess &a) {
         oryn::netconn_detail::set_conn_flag(a.conn, NCF_PKTINFO, a.value() != 0);
         return 0;
     }},
#endif
    {IPPROTO_TCP, TCP_NODELAY, sizeof(int), OptNeeds::tcp_pcb, OptNeeds::tcp_pcb,
     [](const OptAccess &a) {
         put_int(a.out, tcp_nagle_disabled(a.conn->pcb.tcp) ? 1 : 0);
         return 0;
     },
     [](const OptAccess &a) {
         if (a.value() != 0) {
             tcp_nagle_disable(a.conn->pcb.tcp);
         } else {
             tcp_nagle_enable(a.conn->pcb.tcp);
         }
         ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_setsockopt(%d, IPPROTO_TCP, TCP_NODELAY) -> %s\n", a.s,
                                     a.value() != 0 ? "on" : "off"));
         return 0;
     }},
    {IPPROTO_TCP, TCP_KEEPALIVE, sizeof(int), OptNeeds::tcp_pcb, OptNeeds::tcp_pcb,
     [](const OptAccess &a) {
         put_int(a.out, static_cast<int>(a.conn->pcb.tcp->keep_idle_ms));
         return 0;
     },
     [](const OptAccess &a) {
         a.conn->pcb.tcp->keep_idle_ms = static_cast<uint32_t>(a.value());
         return 0;
     }},
    {IPPROTO_IPV6, IPV6_V6ONLY, sizeof(int), OptNeeds::value, OptNeeds::pcb,
     [](const OptAccess &a) {
         put_int(a.out, (a.conn->conn_flags & NCF_V6ONLY) != 0 ? 1 : 0);
         return 0;
     },
     [](const OptAccess &a) {
         oryn::netconn_detail::set_conn_flag(a.conn, NCF_V6ONLY, a.value() != 0);
         return 0;
     }},
    {IPPROTO_IPV6, IPV6_JOIN_GROUP, sizeof(oryn_ipv6_mreq), OptNeeds::absent, OptNeeds::udp_pcb,
     nullptr, set_ip6_membership},
    {IPPROTO_IPV6, IPV6_LEAVE_GROUP, sizeof(oryn_ipv6_mreq), OptNeeds::absent, OptNeeds::udp_pcb,
     nullptr, set_ip6_membership},
#if ORYN_UDPLITE
    {IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, sizeof(int), OptNeeds::pcb, OptNeeds::pcb,
     [](const OptAccess &a) {
         put_int(a.out, a.conn->pcb.udp->chksum_len_tx);
         return 0;
     },
     [](const OptAccess &a) {
         a.conn->pcb.udp->chksum_len_tx = cscov(a.value());
         return 0;
     }},
    {IPPROTO_UDPLITE, UDPLITE_RECV_CSCOV, sizeof(int), OptNeeds::pcb, OptNeeds::pcb,
     [](const OptAccess &a) {
         put_int(a.out, a.conn->pcb.udp->chksum_len_rx);
         return 0;
     },
     [](const OptAccess &a) {
         a.conn->pcb.udp->chksum_len_rx = cscov(a.value());
         return 0;
     }},
#endif
};

// Each option once, with a handler wherever its direction is there.
constexpr bool rules_consistent() {
    // Runs at compile time through the static_assert below. Pairs are compared because opt_admit
    // stops at the first row with the level and name, so a second one would not be reached.
    for (size_t i = 0; i < std::size(kOptRules); i++) {
        const OptRule &r = kOptRules[i];
        if ((r.get_needs == OptNeeds::absent) != (r.get == nullptr)) return false;
        if ((r.set_needs == OptNeeds::absent) != (r.set == nullptr)) return false;
        for (size_t j = i + 1; j < std::size(kOptRules); j++)
            if (kOptRules[j].level == r.level && kOptRules[j].optname == r.optname) return false;
    }
    return true;
}
static_assert(rules_consistent(), "one rule per option, a handler per direction it has");

// The names serve the debug lines, and NULL marks a level this API does not know. opt_admit turns
// that into ENOPROTOOPT before it looks at the table.
const char *opt_level_name(int level) {
    switch (level) {
    case SOL_SOCKET:
        return "SOL_SOCKET";
    case IPPROTO_IP:
        return "IPPROTO_IP";
    case IPPROTO_TCP:
        return "IPPROTO_TCP";
    case IPPROTO_IPV6:
        return "IPPROTO_IPV6";
    case IPPROTO_UDPLITE:
        return "IPPROTO_UDPLITE";
    case IPPROTO_RAW:
        return "IPPROTO_RAW";
    default:
        return nullptr;
    }
}

// 0 when the socket is of the kind or in the state an option wants, read or
// written alike; else the errno. Runs after opt_check has passed.
int opt_fits_socket(const netconn *conn, int level, int optname) {
    switch (level) {
    case SOL_SOCKET:
        // The row for SO_BROADCAST asks for a control block of whatever kind, so the kind is
        // tested here. For SO_NO_CHECK the row has already made sure of a UDP block, and pcb.udp
        // can be read.
        if (optname == SO_BROADCAST && !is_udp(conn)) return ENOPROTOOPT;
        if (optname == SO_NO_CHECK && udp_is_flag_set(conn->pcb.udp, UDP_FL_LITE)) {
            return EAFNOSUPPORT;
        }
        return 0;
#if ORYN_SELFCHECK
    case IPPROTO_IP:
        return optname == IP_PKTINFO && !is_udp(conn) ? ENOPROTOOPT : 0;
#endif
    case IPPROTO_TCP:
        // The rows of this level ask for tcp_pcb, so the block exists and is a TCP one. On a
        // listener the options of this level are refused in both directions.
        return conn->pcb.tcp->state == LISTEN ? EINVAL : 0;
#if ORYN_UDPLITE
    case IPPROTO_UDPLITE:
        // The kind is tested before the flag: the rows ask only for a control block, so a TCP
        // socket gets this far and has no UDP flags to read.
        return !is_udp(conn) || !udp_is_flag_set(conn->pcb.udp, UDP_FL_LITE) ? ENOPROTOOPT : 0;
#endif
    default:
        return 0;
    }
}

// The handler `call` (oryn_getsockopt or oryn_setsockopt) runs for the
// option, or NULL with the errno in `e`: the level has no such option in
// that direction (ENOPROTOOPT), or opt_check or opt_fits_socket refused.
OptHandler opt_admit(const netconn *conn, const char *call, int s, int level, int optname,
                     oryn_socklen_t optlen, bool set, int &e) {
    const char *level_name = opt_level_name(level);
    e = ENOPROTOOPT;
    if (level_name == nullptr) {
        ORYN_DEBUGF(SOCKETS_DEBUG, ("%s(%d, level=0x%x, UNIMPL: optname=0x%x, ..)\n", call, s,
                                    static_cast<unsigned>(level), static_cast<unsigned>(optname)));
        return nullptr;
    }
    if (level == IPPROTO_RAW) {
        // Raw sockets are not built: no socket has a checksum offset.
        if (const int bad = opt_check(conn, optlen, sizeof(int), OptNeeds::value)) e = bad;
        return nullptr;
    }
    for (const OptRule &r : kOptRules) {
        if (r.level != level || r.optname != optname) continue;
        const OptNeeds needs = set ? r.set_needs : r.get_needs;
        // The option exists but not in this direction, and it ends like an unknown one.
        if (needs == OptNeeds::absent) break;
        e = opt_check(conn, optlen, r.size, needs);
        // Comes second because it reads the control block whose presence opt_check has just
        // confirmed.
        if (e == 0) e = opt_fits_socket(conn, level, optname);
        return e == 0 ? (set ? r.set : r.get) : nullptr;
    }
    e = unimplemented(call, s, level_name, optname);
    return nullptr;
}

// Under the core lock. 0 or an errno.
int getsockopt_locked(oryn_sock *sock, int s, int level, int optname, void *optval,
                      oryn_socklen_t optlen) {
    // With a NULL handler, e holds the reason; a handler returns 0 or its own errno. Both end in
    // the one return.
    int e = 0;
    const OptHandler get =
        opt_admit(sock->conn, "oryn_getsockopt", s, level, optname, optlen, false, e);
    return get != nullptr ? get({sock, sock->conn, s, optname, optval, nullptr}) : e;
}

int setsockopt_locked(oryn_sock *sock, int s, int level, int optname, const void *optval,
                      oryn_socklen_t optlen) {
    int e = 0;
    const OptHandler set =
        opt_admit(sock->conn, "oryn_setsockopt", s, level, optname, optlen, true, e);
    return set != nullptr ? set({sock, sock->conn, s, optname, nullptr, optval}) : e;
}

// SO_LINGER before a close. 0 s: the connection is reset (RFC 9293 3.10.4
// ABORT), and whoever waits in it wakes with ECONNABORTED. n s: the FIN
// goes now, and the close waits until it and all data before it are
// acknowledged, or n s passed; the connection then closes as usual.
void linger(netconn *conn, int seconds) {
    if (seconds == 0) {
        CoreLockGuard lock;
        // The block is NULL when the connection has ended already. A listener or a CLOSED block
        // has no connection to reset, so those are left to the ordinary close.
        tcp_pcb *pcb = conn->pcb.tcp;
        // The error callback detaches the netconn and ends what waits.
        if (pcb != nullptr && pcb->state != LISTEN && pcb->state != CLOSED) tcp_abort(pcb);
        return;
    }
    // Sends the FIN and leaves the receive side open. If that fails there is nothing to wait for,
    // and the close goes on.
    if (oryn::netconn_detail::netconn_shutdown_overtaking(conn, 0, 1) != ERR_OK) return;
    const uint32_t start = sys_now();
    for (;;) {
        {
            // The core lock is let go between looks. Held through the sleep, it would keep the
            // core from processing the acknowledgements this loop waits for.
            CoreLockGuard lock;
            const tcp_pcb *pcb = conn->pcb.tcp;
            // Both queues empty means that the data and the FIN behind it were acknowledged.
            if (pcb == nullptr || (pcb->unsent == nullptr && pcb->unacked == nullptr)) return;
        }
        // Unsigned subtraction, so the test still holds when sys_now wraps. With 2 s the loop
        // looks about every 10 ms and gives up at 2000.
        if (sys_now() - start >= static_cast<uint32_t>(seconds) * 1000) return;
        sys_msleep(10);
    }
}

// A TCP socket that is bound, listening or connected, or a connected UDP
// socket, cannot be bound again (EINVAL, as on Linux).
bool already_bound(const netconn *conn) {
    CoreLockGuard lock;
    if (conn->pcb.ip == nullptr) return false;
    // For TCP a local port alone counts as bound, since a socket that is bound and nothing more
    // still has the state CLOSED. A UDP socket that is bound but not connected passes and may be
    // bound again.
    if (is_tcp(conn)) return conn->pcb.tcp->state != CLOSED || conn->pcb.tcp->lport != 0;
    return is_udp(conn) && udp_is_flag_set(conn->pcb.udp, UDP_FL_CONNECTED);
}

} // namespace

extern "C" {

int oryn_socket(int domain, int type, int protocol) {
    if (!oryn::tcpip_core_running()) return fail(ENETDOWN); // not started, or stopped
    if (domain != AF_INET && domain != AF_INET6) return fail(EAFNOSUPPORT);
    const bool v6 = domain != AF_INET;
    netconn *conn = nullptr;
    const char *dom = domain == PF_INET ? "PF_INET" : "UNKNOWN";
    switch (type) {
    case SOCK_RAW:
        conn = netconn_new_with_proto_and_callback(v6 ? NETCONN_KIND_RAW6 : NETCONN_KIND_RAW,
                                                   static_cast<uint8_t>(protocol), event_callback);
        ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_socket(%s, SOCK_RAW, %d) = ", dom, protocol));
        break;
    case SOCK_DGRAM: {
        int kind = protocol == IPPROTO_UDPLITE ? NETCONN_KIND_UDPLITE : NETCONN_KIND_UDP;
        if (v6) kind |= NETCONN_KIND_V6;
        conn = netconn_new_with_callback(static_cast<netconn_type>(kind), event_callback);
        ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_socket(%s, SOCK_DGRAM, %d) = ", dom, protocol));
        break;
    }
    case SOCK_STREAM:
        conn = netconn_new_with_callback(v6 ? NETCONN_KIND_TCP6 : NETCONN_KIND_TCP, event_callback);
        ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_socket(%s, SOCK_STREAM, %d) = ", dom, protocol));
        break;
    default:
        ORYN_DEBUGF(SOCKETS_DEBUG,
                    ("oryn_socket(%d, %d/UNKNOWN, %d) = -1\n", domain, type, protocol));
        return fail(EINVAL);
    }
    if (conn == nullptr) {
        ORYN_DEBUGF(SOCKETS_DEBUG, ("-1 / ENOBUFS (could not create netconn)\n"));
        return fail(ENOBUFS);
    }
    // From here the entry owns conn. When the table is full no entry does, so it is deleted by
    // hand.
    const int fd = alloc_socket(conn, false);
    if (fd < 0) {
        netconn_delete(conn);
        return fail(ENFILE);
    }
    const SocketUse held(fd, SocketUse::Adopt{});
    // Stored after the entry is set up, so events reach a finished entry. While the index is
    // negative, event_callback does no more than count receive events.
    conn->sock_index = fd;
    ORYN_DEBUGF(SOCKETS_DEBUG, ("%d\n", fd));
    return fd;
}

int oryn_bind(int s, const struct oryn_sockaddr *name, oryn_socklen_t namelen) {
    const SocketUse sock(s);
    if (sock == nullptr) return -1;
    // Comes before the validity test, so a well-formed address of the other family gives
    // EAFNOSUPPORT and not EIO.
    if (name != nullptr && !family_fits(name, sock->conn)) return fail(EAFNOSUPPORT);
    ORYN_ERROR("oryn_bind: invalid address", sockaddr_valid(name, namelen), return fail(EIO));
    if (already_bound(sock->conn)) return fail(EINVAL);
    ip_addr_t addr;
    uint16_t port = 0;
    sockaddr_to_ipaddr(name, addr, port);
    unmap_ip4(addr);
    ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_bind(%d, addr=", s));
    ORYN_DEBUGF(SOCKETS_DEBUG, ("%s port=%hu)\n", ipaddr_ntoa(&addr), port));
    const err_t err = netconn_bind(sock->conn, &addr, port);
    if (err != ERR_OK) {
        ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_bind(%d) failed, err=%d\n", s, static_cast<int>(err)));
        return fail_err(err);
    }
    ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_bind(%d) succeeded\n", s));
    return 0;
}

int oryn_connect(int s, const struct oryn_sockaddr *name, oryn_socklen_t namelen) {
    const SocketUse sock(s);
    if (sock == nullptr) return -1;
    netconn *conn = sock->conn;
    ORYN_ERROR("oryn_connect: invalid address", name != nullptr, return fail(EIO));
    err_t err = ERR_OK;
    // Handled before the family test, which AF_UNSPEC would fail. It drops the peer of a datagram
    // socket; a TCP socket refuses it.
    if (name->sa_family == AF_UNSPEC) {
        ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_connect(%d, AF_UNSPEC)\n", s));
        if (is_tcp(conn)) return fail(EINVAL);
        err = netconn_disconnect(conn);
    } else {
        if (!family_fits(name, conn)) return fail(EAFNOSUPPORT);
        ORYN_ERROR("oryn_connect: invalid address", sockaddr_valid(name, namelen),
                   return fail(EIO));
        ip_addr_t addr;
        uint16_t port = 0;
        sockaddr_to_ipaddr(name, addr, port);
        unmap_ip4(addr);
        ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_connect(%d, addr=", s));
        ORYN_DEBUGF(SOCKETS_DEBUG, ("%s port=%hu)\n", ipaddr_ntoa(&addr), port));
        // A connect of a fresh TCP socket: its failure is a refusal.
        const bool tcp_first = is_tcp(conn) && !has_state(sock, SOCK_WAS_UP);
        // Set before the call, since the core may report send space or an error before
        // netconn_connect returns, and event_callback decides by this bit.
        if (tcp_first) set_state(sock, SOCK_CONNECTING);
        err = netconn_connect(conn, &addr, port);
        if (tcp_first) {
            ProtectGuard guard;
            if (err == ERR_OK) sock->state |= SOCK_WAS_UP;
            // A connect still under way keeps the bit. For a non-blocking socket event_callback
            // clears it when the first send space or the error comes.
            if (err != ERR_PROGRESS && err != ERR_CONNECTING) {
                sock->state = static_cast<uint8_t>(sock->state & ~SOCK_CONNECTING);
            }
            // The refusal is told by this call's return, so later receives give 0 and later sends
            // EPIPE instead of repeating it.
            if (err == ERR_RESET) sock->state |= SOCK_FAIL_TOLD | SOCK_RX_DONE | SOCK_RX_HUP;
        }
        if (tcp_first && err == ERR_RESET) return fail(ECONNREFUSED);
        // Ended by a close or shutdown from another thread.
        if (tcp_first && err == ERR_CLOSED) return fail(ECONNABORTED);
    }
    if (err != ERR_OK) {
        ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_connect(%d) failed, err=%d\n", s, static_cast<int>(err)));
        return fail_err(err);
    }
    ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_connect(%d) succeeded\n", s));
    return 0;
}

int oryn_listen(int s, int backlog) {
    const SocketUse sock(s);
    if (sock == nullptr) return -1;
    if (!is_tcp(sock->conn)) return fail(EOPNOTSUPP);
    // The netconn takes 8 bits: -1 becomes 0 and 300 becomes 255.
    const int clamped = backlog < 0 ? 0 : backlog > 0xff ? 0xff : backlog;
    const err_t err = netconn_listen_with_backlog(sock->conn, static_cast<uint8_t>(clamped));
    return err == ERR_OK ? 0 : fail_err(err);
}

int oryn_accept(int s, struct oryn_sockaddr *addr, oryn_socklen_t *addrlen) {
    const SocketUse sock(s);
    if (sock == nullptr) return -1;
    netconn *newconn = nullptr;
    const err_t err = netconn_accept(sock->conn, &newconn);
    if (err != ERR_OK) {
        // Whatever error the netconn gave, a socket that is not TCP reports EOPNOTSUPP.
        if (!is_tcp(sock->conn)) return fail(EOPNOTSUPP);
        return err == ERR_CLOSED ? fail(EINVAL) : fail_err(err);
    }
    const int fd = alloc_socket(newconn, true);
    if (fd < 0) {
        netconn_delete(newconn);
        return fail(ENFILE);
    }
    const SocketUse nsock(fd, SocketUse::Adopt{});
    int recvevent = 0;
    {
        // Reading the count and storing the descriptor is one step against event_callback: an
        // event before it is counted, one after it goes straight to the entry. An index of -4
        // gives -1 + 4 = 3 events to replay.
        ProtectGuard guard;
        recvevent = -1 - newconn->sock_index;
        newconn->sock_index = fd;
    }
    if (newconn->event_cb != nullptr && recvevent > 0) {
        // Held as for a real event, because event_callback walks the waiter list.
        CoreLockGuard lock;
        // The lengths were not kept: 1 stands for "something", never the
        // end of the stream that an empty event means.
        while (recvevent-- > 0)
            newconn->event_cb(newconn, EV_RECV_PLUS, 1);
    }
    if (addr != nullptr && addrlen != nullptr) {
        ip_addr_t naddr;
        uint16_t port = 0;
        const err_t aerr = netconn_peer(newconn, &naddr, &port);
        if (aerr != ERR_OK) {
            // nsock still holds the entry, so the mark set by close() takes effect when nsock
            // leaves scope, and the entry and the netconn are freed there.
            netconn_prepare_delete(newconn);
            nsock.close();
            return fail_err(aerr);
        }
        // An IPv4 peer of an IPv6 listener is reported as what it is.
        ipaddr_to_sockaddr(false, naddr, port, addr, addrlen);
    }
    return fd;
}

int oryn_shutdown(int s, int how) {
    const SocketUse sock(s);
    if (sock == nullptr) return -1;
    ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_shutdown(%d, how=%d)\n", s, how));
    if (sock->conn == nullptr) return fail(ENOTCONN);
    if (!is_tcp(sock->conn)) return fail(EOPNOTSUPP);
    if (how < SHUT_RD || how > SHUT_RDWR) return fail(EINVAL);
    const uint8_t rx = how == SHUT_RD || how == SHUT_RDWR;
    const uint8_t tx = how == SHUT_WR || how == SHUT_RDWR;
    const err_t err = oryn::netconn_detail::netconn_shutdown_overtaking(sock->conn, rx, tx);
    if (err != ERR_OK) return fail_err(err);
    // Recorded after success only. SOCK_RX_DONE makes receives return 0 at once when lastdata is
    // empty, and SOCK_TX_SHUT turns a send on the closed side into EPIPE.
    set_state(sock, static_cast<uint8_t>((rx ? SOCK_RX_DONE | SOCK_RX_HUP : 0) |
                                         (tx ? SOCK_TX_SHUT : 0)));
    return 0;
}

int oryn_close(int s) {
    ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_close(%d)\n", s));
    const SocketUse sock(s);
    if (sock == nullptr) return -1;
    {
        // One close at a time: a second one meanwhile finds no descriptor.
        ProtectGuard guard;
        if ((sock->state & SOCK_CLOSING) != 0) return fail(EBADF);
        sock->state |= SOCK_CLOSING;
    }
    netconn *conn = sock->conn;
    // Done while the netconn is still whole, since the leave call works through it. Clearing sock
    // frees the slot and keeps the next socket in this entry from inheriting the group.
    for (ip4_membership &m : ip4_memberships) {
        if (m.sock != sock) continue;
        ip_addr_t group = IPADDR4_INIT(m.group.addr);
        ip_addr_t iface = IPADDR4_INIT(m.iface.addr);
        netconn_join_leave_group(conn, &group, &iface, GROUP_LEAVE);
        m.sock = nullptr;
    }
    for (ip6_membership &m : ip6_memberships) {
        if (m.sock != sock) continue;
        ip_addr_t group{};
        ip_addr_set_zero_ip6(&group);
        group.u_addr.ip6 = m.group;
        netconn_join_leave_group_netif(conn, &group, m.ifindex, GROUP_LEAVE);
        m.sock = nullptr;
    }
    int linger_s = -1;
    {
        CoreLockGuard lock; // setsockopt writes it under the core lock
        linger_s = sock->linger_s;
    }
    // Has to come before the delete below, which takes away the connection that linger resets or
    // watches.
    if (is_tcp(conn) && linger_s >= 0) linger(conn, linger_s);
    const err_t err = oryn::netconn_detail::netconn_prepare_delete_overtaking(conn);
    if (err != ERR_OK) {
        ProtectGuard guard;
        // The close did not happen, so the descriptor is visible to select and poll again and a
        // later close may try once more.
        sock->state = static_cast<uint8_t>(sock->state & ~SOCK_CLOSING);
        return fail_err(err);
    }
    sock.close(); // freed here, or by the last call still inside
    // Done while this call still holds the entry, so the descriptor cannot be given to a new
    // socket before the waiters have their signal.
    wake_waiters_of(s);
    return 0;
}

namespace {
// local picks the side: 1 for the socket's own address, 0 for the peer's. The lookup runs before
// the pointer test, so an unconnected socket reports its own errno even with a NULL name.
int getaddr(int s, struct oryn_sockaddr *name, oryn_socklen_t *namelen, uint8_t local) {
    const SocketUse sock(s);
    if (sock == nullptr) return -1;
    ip_addr_t addr;
    uint16_t port = 0;
    const err_t err = netconn_getaddr(sock->conn, &addr, &port, local);
    if (err != ERR_OK) return fail_err(err);
    if (name == nullptr || namelen == nullptr) return fail(EINVAL);
    ipaddr_to_sockaddr(NETCONN_ISIPV6(sock->conn->type), addr, port, name, namelen);
    return 0;
}
} // namespace

int oryn_getpeername(int s, struct oryn_sockaddr *name, oryn_socklen_t *namelen) {
    return getaddr(s, name, namelen, 0);
}

int oryn_getsockname(int s, struct oryn_sockaddr *name, oryn_socklen_t *namelen) {
    return getaddr(s, name, namelen, 1);
}

int oryn_getsockopt(int s, int level, int optname, void *optval, oryn_socklen_t *optlen) {
    const SocketUse sock(s);
    if (sock == nullptr) return -1;
    if (optval == nullptr || optlen == nullptr) return fail(EFAULT);
    int e = 0;
    {
        // The checks and the handler run under one hold of the lock, since they read control
        // blocks that the core may change or detach.
        CoreLockGuard lock;
        if (sock->conn == nullptr) return fail(EBADF);
        e = getsockopt_locked(sock, s, level, optname, optval, *optlen);
    }
    return e == 0 ? 0 : fail(e);
}

int oryn_setsockopt(int s, int level, int optname, const void *optval, oryn_socklen_t optlen) {
    const SocketUse sock(s);
    if (sock == nullptr) return -1;
    if (optval == nullptr) return fail(EFAULT);
    int e = 0;
    {
        CoreLockGuard lock;
        if (sock->conn == nullptr) return fail(EBADF);
        e = setsockopt_locked(sock, s, level, optname, optval, optlen);
    }
    return e == 0 ? 0 : fail(e);
}

ptrdiff_t oryn_recvfrom(int s, void *mem, size_t len, int flags, struct oryn_sockaddr *from,
                        oryn_socklen_t *fromlen) {
    const SocketUse sock(s);
    if (sock == nullptr) return -1;
    if (mem == nullptr && len != 0) return fail(EFAULT);
    if (is_tcp(sock->conn)) {
        const ptrdiff_t n = recv_tcp(sock, mem, len, flags);
        // The peer address is filled in only when bytes came. At the end of the stream from and
        // fromlen are left alone.
        if (n > 0 && from != nullptr && fromlen != nullptr) {
            ip_addr_t addr;
            uint16_t port = 0;
            if (netconn_peer(sock->conn, &addr, &port) == ERR_OK) {
                ipaddr_to_sockaddr(NETCONN_ISIPV6(sock->conn->type), addr, port, from, fromlen);
            }
        }
        return n;
    }
    oryn_iovec vec{mem, len};
    oryn_msghdr msg{};
    msg.msg_iov = &vec;
    msg.msg_iovlen = 1;
    // The address is received into a local of full size and cut at the end, so *fromlen becomes
    // the smaller of the caller's value and the address size.
    oryn_sockaddr_storage addr{};
    if (from != nullptr && fromlen != nullptr) {
        msg.msg_name = &addr;
        msg.msg_namelen = sizeof addr;
    }
    uint16_t datagram_len = 0;
    const err_t err = recvfrom_udp_raw(sock, flags, &msg, &datagram_len, s);
    if (err != ERR_OK) {
        ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_recvfrom[UDP/RAW](%d): buf == NULL, error is \"%s\"!\n",
                                    s, oryn_strerr(err)));
        return fail_err(err);
    }
    if (msg.msg_name != nullptr) {
        const oryn_socklen_t alen = msg.msg_namelen;
        if (*fromlen > alen) *fromlen = alen;
        std::memcpy(from, &addr, *fromlen);
    }
    // The return value shows what was copied: a datagram of 100 bytes into a buffer of 60 returns
    // 60, and the rest is dropped unless this was a peek. oryn_recvmsg returns the full 100
    // instead and sets MSG_TRUNC.
    return static_cast<ptrdiff_t>(datagram_len < len ? datagram_len : len);
}

ptrdiff_t oryn_recv(int s, void *mem, size_t len, int flags) {
    return oryn_recvfrom(s, mem, len, flags, nullptr, nullptr);
}

ptrdiff_t oryn_read(int s, void *mem, size_t len) {
    return oryn_recvfrom(s, mem, len, 0, nullptr, nullptr);
}

ptrdiff_t oryn_recvmsg(int s, struct oryn_msghdr *message, int flags) {
    const SocketUse sock(s);
    if (sock == nullptr) return -1;
    ORYN_ERROR("oryn_recvmsg: invalid message pointer", message != nullptr,
               return fail_err(ERR_ARG));
    ORYN_ERROR("oryn_recvmsg: unsupported flags",
               (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_WAITALL)) == 0, return fail(EOPNOTSUPP));
    if (message->msg_iovlen <= 0 || message->msg_iovlen > kMaxIov) return fail(EMSGSIZE);
    if (is_tcp(sock->conn)) {
        int64_t total = 0;
        // The parts are judged before a byte is received, so a bad one costs no data. The total
        // has to fit a 32-bit signed count.
        for (int32_t i = 0; i < message->msg_iovlen; i++) {
            const oryn_iovec &v = message->msg_iov[i];
            if (v.iov_base == nullptr || v.iov_len == 0 || v.iov_len > INT32_MAX) {
                return fail(EINVAL);
            }
            total += static_cast<int64_t>(v.iov_len);
            if (total > INT32_MAX) return fail(EINVAL);
        }
        message->msg_flags = 0;
        ptrdiff_t got = 0;
        int recv_flags = flags;
        for (int32_t i = 0; i < message->msg_iovlen; i++) {
            const ptrdiff_t n = recv_tcp(sock, message->msg_iov[i].iov_base,
                                         message->msg_iov[i].iov_len, recv_flags);
            // An error or the end of the stream after earlier parts were filled returns what came
            // so far.
            if (n <= 0) return got > 0 ? got : n;
            got += n;
            // A peek stops after one part, as another would return the same bytes again. Otherwise
            // a part that was not filled means that nothing more is to be had now.
            if ((flags & MSG_PEEK) != 0 || static_cast<size_t>(n) < message->msg_iov[i].iov_len) {
                break;
            }
            // Without MSG_WAITALL only the first part may wait. With 150 bytes queued and two
            // parts of 100, the first takes 100, the second gets the other 50 without waiting, and
            // the call returns 150.
            if ((flags & MSG_WAITALL) == 0) recv_flags |= MSG_DONTWAIT;
        }
        return got;
    }
    if (!iov_bases_valid(message->msg_iov, message->msg_iovlen)) return fail(EFAULT);
    size_t room = 0;
    for (int32_t i = 0; i < message->msg_iovlen; i++)
        room += message->msg_iov[i].iov_len;
    uint16_t datagram_len = 0;
    const err_t err = recvfrom_udp_raw(sock, flags, message, &datagram_len, s);
    if (err != ERR_OK) {
        ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_recvmsg[UDP/RAW](%d): buf == NULL, error is \"%s\"!\n", s,
                                    oryn_strerr(err)));
        return fail_err(err);
    }
    if (datagram_len > room) message->msg_flags |= MSG_TRUNC;
    return datagram_len;
}

ptrdiff_t oryn_readv(int s, const struct oryn_iovec *iov, int iovcnt) {
    oryn_msghdr msg{};
    msg.msg_iov = const_cast<oryn_iovec *>(iov);
    msg.msg_iovlen = iovcnt;
    return oryn_recvmsg(s, &msg, 0);
}

ptrdiff_t oryn_send(int s, const void *data, size_t size, int flags) {
    const SocketUse sock(s);
    if (sock == nullptr) return -1;
    // The two send calls pass each other the sockets they do not handle: TCP stays here, the
    // others go to oryn_sendto. The inner call takes a second hold on the entry, which the count
    // allows.
    if (!is_tcp(sock->conn)) return oryn_sendto(s, data, size, flags, nullptr, 0);
    if (data == nullptr && size != 0) return fail(EFAULT);
    ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_send(%d, data=%p, size=%zu, flags=0x%x)\n", s, data, size,
                                static_cast<unsigned>(flags)));
    size_t written = 0;
    const err_t err = netconn_write_partly(sock->conn, data, size, write_flags(flags), &written);
    ORYN_DEBUGF(SOCKETS_DEBUG,
                ("oryn_send(%d) err=%d written=%zu\n", s, static_cast<int>(err), written));
    if (err != ERR_OK) return fail(tcp_send_errno(sock, err));
    return static_cast<ptrdiff_t>(written);
}

ptrdiff_t oryn_write(int s, const void *data, size_t size) {
    return oryn_send(s, data, size, 0);
}

ptrdiff_t oryn_sendto(int s, const void *data, size_t size, int flags,
                      const struct oryn_sockaddr *to, oryn_socklen_t tolen) {
    const SocketUse sock(s);
    if (sock == nullptr) return -1;
    if (is_tcp(sock->conn)) return oryn_send(s, data, size, flags);
    // Tested before the cast to 16 bits, where 65536 would become an empty datagram.
    if (size > kMaxDatagram) return fail(EMSGSIZE);
    if (to != nullptr && !family_fits(to, sock->conn)) return fail(EAFNOSUPPORT);
    ORYN_ERROR("oryn_sendto: invalid address",
               (to == nullptr && tolen == 0) || sockaddr_valid(to, tolen), return fail(EIO));
    if (data == nullptr && size != 0) return fail(EFAULT);
    netbuf buf{};
    // The pbuf refers to the caller's memory and copies nothing, so data has to stay valid until
    // netconn_send is back. The netbuf is on the stack; its pbuf is therefore freed directly and
    // not through netbuf_delete.
    if (netbuf_ref(&buf, data, static_cast<uint16_t>(size)) != ERR_OK) return fail(ENOMEM);
    const err_t err = send_chain(sock, buf.p, to);
    pbuf_free(buf.p);
    if (err != ERR_OK) return fail_err(err);
    return static_cast<ptrdiff_t>(size);
}

ptrdiff_t oryn_sendmsg(int s, const struct oryn_msghdr *msg, int flags) {
    const SocketUse sock(s);
    if (sock == nullptr) return -1;
    ORYN_ERROR("oryn_sendmsg: invalid msghdr", msg != nullptr, return fail_err(ERR_ARG));
    ORYN_ERROR("oryn_sendmsg: invalid msghdr iov", msg->msg_iov != nullptr,
               return fail_err(ERR_ARG));
    ORYN_ERROR("oryn_sendmsg: maximum iovs exceeded",
               msg->msg_iovlen > 0 && msg->msg_iovlen <= kMaxIov, return fail(EMSGSIZE));
    ORYN_ERROR("oryn_sendmsg: unsupported flags", (flags & ~(MSG_DONTWAIT | MSG_MORE)) == 0,
               return fail(EOPNOTSUPP));
    if (!iov_bases_valid(msg->msg_iov, msg->msg_iovlen)) return fail(EFAULT);
    if (is_tcp(sock->conn)) {
        // The iovec records have the netconn vector's layout.
        static_assert(sizeof(oryn_iovec) == sizeof(netconn_vec), "iovec is a netconn vector");
        size_t written = 0;
        const err_t err = netconn_write_vectors_partly(
            sock->conn, reinterpret_cast<netconn_vec *>(msg->msg_iov),
            static_cast<uint16_t>(msg->msg_iovlen), write_flags(flags), &written);
        if (err != ERR_OK) return fail(tcp_send_errno(sock, err));
        return static_cast<ptrdiff_t>(written);
    }
    if (msg->msg_name != nullptr &&
        !family_fits(static_cast<const oryn_sockaddr *>(msg->msg_name), sock->conn)) {
        return fail(EAFNOSUPPORT);
    }
    ORYN_ERROR(
        "oryn_sendmsg: invalid msghdr name",
        msg->msg_name == nullptr ||
            sockaddr_valid(static_cast<const oryn_sockaddr *>(msg->msg_name), msg->msg_namelen),
        return fail(EIO));
    pbuf *chain = nullptr;
    size_t total = 0;
    for (int32_t i = 0; i < msg->msg_iovlen; i++) {
        const oryn_iovec &v = msg->msg_iov[i];
        total += v.iov_len;
        // The part is tested on its own as well, because a huge length could wrap total back to a
        // small value. Parts of 40000 and 30000 make 70000 and are refused.
        if (v.iov_len > kMaxDatagram || total > kMaxDatagram) {
            if (chain != nullptr) pbuf_free(chain);
            return fail(EMSGSIZE);
        }
        if (v.iov_len == 0) continue;
        // One pbuf per part that is not empty, pointing at the caller's bytes without a copy.
        // pbuf_cat hands its reference over to the chain, so a single pbuf_free of the head frees
        // the lot, here and on the error paths.
        pbuf *p = pbuf_alloc(PBUF_LAYER_TRANSPORT, static_cast<uint16_t>(v.iov_len), PBUF_ROM);
        if (p == nullptr) {
            if (chain != nullptr) pbuf_free(chain);
            return fail(ENOMEM);
        }
        p->payload = v.iov_base;
        if (chain == nullptr) {
            chain = p;
        } else {
            pbuf_cat(chain, p);
        }
    }
    if (chain == nullptr) {
        // An empty datagram.
        chain = pbuf_alloc(PBUF_LAYER_TRANSPORT, 0, PBUF_HEAP);
        if (chain == nullptr) return fail(ENOMEM);
    }
    const auto *to = static_cast<const oryn_sockaddr *>(msg->msg_name);
    const err_t err = send_chain(sock, chain, to);
    pbuf_free(chain);
    if (err != ERR_OK) return fail_err(err);
    return static_cast<ptrdiff_t>(total);
}

ptrdiff_t oryn_writev(int s, const struct oryn_iovec *iov, int iovcnt) {
    oryn_msghdr msg{};
    msg.msg_iov = const_cast<oryn_iovec *>(iov);
    msg.msg_iovlen = iovcnt;
    return oryn_sendmsg(s, &msg, 0);
}

int oryn_select(int maxfdp1, oryn_fd_set *readset, oryn_fd_set *writeset, oryn_fd_set *exceptset,
                struct oryn_timeval *timeout) {
    ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_select(%d, %p, %p, %p, tvsec=%d tvusec=%d)\n", maxfdp1,
                                static_cast<void *>(readset), static_cast<void *>(writeset),
                                static_cast<void *>(exceptset),
                                timeout != nullptr ? static_cast<int>(timeout->tv_sec) : -1,
                                timeout != nullptr ? static_cast<int>(timeout->tv_usec) : -1));
    if (maxfdp1 > ORYN_FD_SETSIZE) return fail(EINVAL);
    // Results are collected here and not in the caller's sets, because event_callback and the
    // scans read those while the call waits. They are overwritten after the waiter is unlinked.
    oryn_fd_set rd{}, wr{}, ex{};
    int nready = select_scan(maxfdp1, readset, writeset, exceptset, &rd, &wr, &ex);
    if (nready < 0) return fail(EBADF);
    if (nready == 0) {
        // A timeout of exactly zero returns at once. A NULL timeout waits without limit and leaves
        // ms at 0 for that.
        if (timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_usec == 0) {
            ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_select: no timeout, returning 0\n"));
            if (readset != nullptr) *readset = oryn_fd_set{};
            if (writeset != nullptr) *writeset = oryn_fd_set{};
            if (exceptset != nullptr) *exceptset = oryn_fd_set{};
            return 0;
        }
        if (!oryn::tcpip_core_running()) return fail(ENETDOWN);
        select_cb w{};
        w.read_set = readset;
        w.write_set = writeset;
        w.except_set = exceptset;
        if (sys_sem_new(&w.sem, 0) != ERR_OK) return fail(ENOMEM);
        uint32_t ms = 0;
        if (timeout != nullptr) {
            // Rounded to the nearest millisecond and kept between 1 and UINT32_MAX - 1, because 0
            // would mean for ever. {0, 200} gives 0 and is raised to 1; {1, 500000} gives 1500.
            const int64_t t =
                int64_t{timeout->tv_sec} * 1000 + (int64_t{timeout->tv_usec} + 500) / 1000;
            ms = t < 1 ? 1 : t > UINT32_MAX - 1 ? UINT32_MAX - 1 : static_cast<uint32_t>(t);
        }
        const WaitEnd end = wait_signalled(
            w, ms,
            [&](WaiterMarks &marks) {
                for (int fd = kOffset; fd < maxfdp1; fd++)
                    if (in_any_set(fd, readset, writeset, exceptset) && !marks.add(fd))
                        return false;
                return true;
            },
            [&] { return select_scan(maxfdp1, readset, writeset, exceptset, &rd, &wr, &ex); },
            nready);
        if (end == WaitEnd::busy) return fail(EBUSY);
        if (end == WaitEnd::timed_out) {
            ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_select: timeout expired\n"));
            // The last scan of a wait that timed out was empty, and that result stands without a
            // new scan.
            rd = wr = ex = oryn_fd_set{};
            nready = 0;
        } else if (nready == 0) {
            // Woken by an event: the scan in wait_signalled came before it, so the state has to be
            // read again.
            nready = select_scan(maxfdp1, readset, writeset, exceptset, &rd, &wr, &ex);
        }
    }
    if (nready < 0) return fail(EBADF); // closed while the call waited
    if (readset != nullptr) *readset = rd;
    if (writeset != nullptr) *writeset = wr;
    if (exceptset != nullptr) *exceptset = ex;
    ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_select: nready=%d\n", nready));
    return nready;
}

int oryn_poll(struct oryn_pollfd *fds, unsigned int nfds, int timeout) {
    ORYN_ERROR("oryn_poll: invalid fds", (fds == nullptr) == (nfds == 0), return fail(EINVAL));
    ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_poll(%p, %d, %d)\n", static_cast<void *>(fds),
                                static_cast<int>(nfds), timeout));
    // Cleared once up front, since poll_scan adds bits to revents and passes over entries that
    // already show POLLNVAL.
    for (unsigned i = 0; i < nfds; i++)
        fds[i].revents = 0;
    int nready = poll_scan(fds, nfds);
    if (nready != 0) {
        ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_poll: nready=%d\n", nready));
        return nready;
    }
    if (timeout == 0) {
        ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_poll: no timeout, returning 0\n"));
        return 0;
    }
    if (!oryn::tcpip_core_running()) return fail(ENETDOWN);
    select_cb w{};
    w.pfds = fds;
    w.pfd_count = nfds;
    if (sys_sem_new(&w.sem, 0) != ERR_OK) return fail(EAGAIN);
    // A negative timeout waits without limit, which wait_signalled spells 0. A caller's own 0 has
    // returned above and cannot be mistaken for it.
    const WaitEnd end = wait_signalled(
        w, timeout < 0 ? 0 : static_cast<uint32_t>(timeout),
        [&](WaiterMarks &marks) {
            // Negative descriptors are passed over as in poll_scan. A false from add ends the call
            // with EBUSY after the counts made so far are undone.
            for (unsigned i = 0; i < nfds; i++)
                if (fds[i].fd >= 0 && !marks.add(fds[i].fd)) return false;
            return true;
        },
        [&] { return poll_scan(fds, nfds); }, nready);
    if (end == WaitEnd::busy) return fail(EBUSY);
    if (end == WaitEnd::timed_out) {
        ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_poll: timeout expired\n"));
        return 0;
    }
    if (nready == 0) nready = poll_scan(fds, nfds);
    ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_poll: nready=%d\n", nready));
    return nready;
}

int oryn_ioctl(int s, long cmd, void *argp) {
    const SocketUse sock(s);
    if (sock == nullptr) return -1;
    netconn *conn = sock->conn;
    // Compared as 32 bits on both sides, so a command with its top bit set matches whether or not
    // it was sign-extended on the way into a 64-bit long.
    switch (static_cast<uint32_t>(cmd)) {
    case static_cast<uint32_t>(FIONBIO): {
        int on = 0;
        // A NULL argument leaves on at 0 and so switches to blocking mode.
        if (argp != nullptr) std::memcpy(&on, argp, sizeof on);
        netconn_set_nonblocking(conn, on != 0);
        ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_ioctl(%d, FIONBIO, %d)\n", s, on != 0));
        return 0;
    }
    case static_cast<uint32_t>(FIONREAD): {
        if (argp == nullptr) return fail(EINVAL);
        int32_t queued = 0;
        {
            ProtectGuard guard;
            queued = conn->rx_queued;
        }
        if (queued < 0) queued = 0;
        // What an earlier receive left in lastdata is added to the netconn's own count: 500 bytes
        // queued and 700 left over give 1200. For a datagram socket the leftover is a peeked
        // netbuf.
        if (sock->lastdata.any != nullptr) {
            const pbuf *p = is_tcp(conn) ? sock->lastdata.pbuf : sock->lastdata.netbuf->p;
            queued += p->tot_len;
        }
        std::memcpy(argp, &queued, sizeof queued);
        ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_ioctl(%d, FIONREAD, %p) = %hu\n", s, argp,
                                    static_cast<unsigned short>(queued)));
        return 0;
    }
    default:
        ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_ioctl(%d, UNIMPL: 0x%lx, %p)\n", s,
                                    static_cast<unsigned long>(cmd), argp));
        return fail(ENOSYS);
    }
}

int oryn_fcntl(int s, int cmd, int val) {
    const SocketUse sock(s);
    if (sock == nullptr) return -1;
    netconn *conn = sock->conn;
    if (cmd == F_GETFL) {
        int flags = netconn_is_nonblocking(conn) ? O_NONBLOCK : 0;
        if (!is_tcp(conn)) return flags | O_RDWR;
        CoreLockGuard lock;
        const tcp_pcb *pcb = conn->pcb.tcp;
        // O_RDONLY and O_WRONLY are used as bits here. An open connection has both, one closed for
        // receiving lacks O_RDONLY, one whose FIN is queued lacks O_WRONLY, and one without a
        // control block has neither.
        if (pcb != nullptr) {
            // A listener has no flags: it is neither half closed.
            const bool listening = pcb->state == LISTEN;
            if (listening || (pcb->flags & TF_RXCLOSED) == 0) flags |= O_RDONLY;
            if (listening || (pcb->flags & TF_FIN_QUEUED) == 0) flags |= O_WRONLY;
        }
        return flags;
    }
    // The access bits are accepted but alter nothing, so a TCP socket's F_GETFL value can be
    // written back with O_NONBLOCK changed. A bit outside these three ends in ENOSYS.
    if (cmd == F_SETFL && (val & ~(O_NONBLOCK | O_RDONLY | O_WRONLY)) == 0) {
        netconn_set_nonblocking(conn, (val & O_NONBLOCK) != 0);
        return 0;
    }
    ORYN_DEBUGF(SOCKETS_DEBUG, ("oryn_fcntl(%d, UNIMPL: %d, %d)\n", s, cmd, val));
    return fail(ENOSYS);
}

const char *oryn_inet_ntop(int af, const void *src, char *dst, oryn_socklen_t size) {
    if (af != AF_INET && af != AF_INET6) {
        set_errno(EAFNOSUPPORT);
        return nullptr;
    }
    // The converters take the size as an int, so one above INT32_MAX would reach them as a
    // negative number.
    if (static_cast<int32_t>(size) < 0) {
        set_errno(ENOSPC);
        return nullptr;
    }
    const char *r = nullptr;
    if (af == AF_INET) {
        ip4_addr_t a;
        std::memcpy(&a.addr, src, sizeof a.addr);
        r = ip4addr_ntoa_r(&a, dst, static_cast<int>(size));
    } else {
        // RFC 5952 canonical text, as POSIX callers expect of inet_ntop.
        ip6_addr_t a{};
        std::memcpy(a.addr, src, sizeof a.addr);
        r = oryn::ip6addr_ntoa_canonical(&a, dst, static_cast<int>(size));
    }
    if (r == nullptr) set_errno(ENOSPC);
    return r;
}

int oryn_inet_pton(int af, const char *src, void *dst) {
    // The results are those of inet_pton: 1 for a parsed address, 0 with dst untouched for text
    // that is not one, and -1 for an unknown family.
    if (af == AF_INET) {
        ip4_addr_t a;
        if (!ip4addr_aton(src, &a)) return 0;
        std::memcpy(dst, &a.addr, sizeof a.addr);
        return 1;
    }
    if (af == AF_INET6) {
        // No "%zone": the caller would get the address without it.
        ip6_addr_t a{};
        if (!oryn::ip6addr_aton_nozone(src, &a)) return 0;
        std::memcpy(dst, a.addr, sizeof a.addr);
        return 1;
    }
    set_errno(EAFNOSUPPORT);
    return -1;
}

// Nothing to set up or clean: select and poll make their semaphore per call, so a thread needs no
// state of its own.
void oryn_socket_thread_init(void) {}
void oryn_socket_thread_cleanup(void) {}

// Gives the slot without a hold and without asking whether it is open. It may be empty, or go to
// another socket while the caller looks at it, so calls that work on a socket use SocketUse
// instead.
struct oryn_sock *oryn_socket_dbg_get_socket(int fd) {
    oryn_sock *sock = entry_of(fd);
    if (sock == nullptr) {
        ORYN_DEBUGF(SOCKETS_DEBUG, ("tryget_socket_unconn(%d): invalid\n", fd));
        ORYN_DEBUGF(SOCKETS_DEBUG, ("get_socket(%d): invalid\n", fd));
    }
    return sock;
}

} // extern "C"

namespace oryn::sockets_detail {
// Points to the first of kNumSockets slots, indexed from 0 and not by descriptor.
oryn_sock *socket_table() {
    return sockets;
}
} // namespace oryn::sockets_detail
