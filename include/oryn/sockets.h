/** @file
 * BSD-style sockets over the connection API (oryn/api.h): a fixed table of
 * sockets, each holding one netconn, with select and poll. Errors are -1
 * with the host C runtime's errno. Call from application threads only.
 *
 * The records carry an oryn_ prefix on their tags (struct oryn_sockaddr_in,
 * oryn_fd_set, struct oryn_timeval ...): the host's C library declares its
 * own records under the plain names, with other layouts, in headers that
 * ordinary programs pull in without asking (struct timeval and fd_set come
 * with <stdlib.h> on glibc). The field names and the constants are the BSD
 * ones; do not include the host's socket headers in the same unit. */
#ifndef ORYN_SOCKETS_H
#define ORYN_SOCKETS_H

#include <string.h>

#include "oryn/arch.h"
#include "oryn/ip_addr.h"

/* Declares a descriptor-based socket interface together with the address records, option numbers
   and descriptor-set macros its callers pass in. A descriptor is a table index plus
   ORYN_SOCKET_OFFSET; the set macros subtract that offset again before they pick a bit. Addresses
   travel as pointers to the generic oryn_sockaddr, whose leading length and family bytes sit at
   the same offsets in the IPv4 and IPv6 records, so the family can be read before the pointer is
   cast. The control-message part exists in the self-check configuration alone. */
ORYN_EXTERN_C_BEGIN

/** The length of a socket address or option value. */
typedef uint32_t oryn_socklen_t;
/** An address family (AF_INET, AF_INET6). */
typedef uint8_t oryn_sa_family_t;
/** A port number, in network order. */
typedef uint16_t oryn_in_port_t;

/** An IPv4 address. */
struct oryn_in_addr {
    uint32_t s_addr; /**< the address, in network order */
};
/** An IPv6 address. */
struct oryn_in6_addr {
    uint8_t s6_addr[16]; /**< the address bytes, in network order */
};

/** The generic socket address that the calls take; cast from
 * oryn_sockaddr_in or oryn_sockaddr_in6. */
struct oryn_sockaddr {
    uint8_t sa_len; /**< the record's length (not checked; the length argument counts) */
    oryn_sa_family_t sa_family; /**< AF_INET or AF_INET6 */
    char sa_data[14];           /**< the family's address */
};
/** An IPv4 socket address (16 bytes). */
struct oryn_sockaddr_in {
    uint8_t sin_len;              /**< 16 */
    oryn_sa_family_t sin_family;  /**< AF_INET */
    oryn_in_port_t sin_port;      /**< the port, in network order */
    struct oryn_in_addr sin_addr; /**< the address */
    char sin_zero[8];             /**< unused, zero */
};
/** An IPv6 socket address (28 bytes). */
struct oryn_sockaddr_in6 {
    uint8_t sin6_len;               /**< 28 */
    oryn_sa_family_t sin6_family;   /**< AF_INET6 */
    oryn_in_port_t sin6_port;       /**< the port, in network order */
    uint32_t sin6_flowinfo;         /**< not used */
    struct oryn_in6_addr sin6_addr; /**< the address; an IPv4-mapped address (\::ffff:a.b.c.d) on a
                                       dual-stack socket means that IPv4 peer */
    uint32_t sin6_scope_id;         /**< the interface number of a link-local address (0: none) */
};
/** Room for either socket address, for callers that do not know the family in
 * advance. */
struct oryn_sockaddr_storage {
    uint8_t s2_len;             /**< as sa_len */
    oryn_sa_family_t ss_family; /**< AF_INET or AF_INET6 */
    char s2_data1[2];           /**< the address (opaque) */
    uint32_t s2_data2[3];       /**< the address (opaque) */
    uint32_t s2_data3[3];       /**< the address (opaque) */
};

/** One buffer of a vectored call (oryn_readv, oryn_writev, the message calls). */
struct oryn_iovec {
    void *iov_base; /**< the bytes (NULL only with iov_len 0: EFAULT otherwise) */
    size_t iov_len; /**< their count */
};
/** The message of oryn_recvmsg and oryn_sendmsg. */
struct oryn_msghdr {
    void *msg_name;             /**< the peer's address (receive: filled in when not NULL; send: the
                                   destination, NULL for a connected socket) */
    oryn_socklen_t msg_namelen; /**< its length; receive: set to the length written */
    struct oryn_iovec *msg_iov; /**< the buffers */
    int32_t msg_iovlen;         /**< their count, 1..65535 (EMSGSIZE otherwise) */
    void *msg_control; /**< receive: room for control messages (IP_PKTINFO in the self-check build),
                          or NULL */
    oryn_socklen_t msg_controllen; /**< its size; receive: set to the bytes used */
    int32_t msg_flags; /**< receive: MSG_TRUNC and MSG_CTRUNC as they happened; send: ignored */
};

/** A time span for oryn_select, SO_RCVTIMEO and SO_SNDTIMEO. */
struct oryn_timeval {
    int32_t tv_sec;  /**< seconds */
    int32_t tv_usec; /**< microseconds */
};
/** One descriptor of oryn_poll. */
struct oryn_pollfd {
    int32_t fd;      /**< the descriptor; a negative one is skipped */
    int16_t events;  /**< POLLIN and/or POLLOUT */
    int16_t revents; /**< set by oryn_poll: POLLIN, POLLOUT, POLLERR, POLLHUP or POLLNVAL */
};
/** IP_ADD_MEMBERSHIP and IP_DROP_MEMBERSHIP: an IPv4 group on an interface. */
struct oryn_ip_mreq {
    struct oryn_in_addr imr_multiaddr; /**< the group */
    struct oryn_in_addr imr_interface; /**< the interface's address (INADDR_ANY: every interface) */
};
/** IPV6_JOIN_GROUP and IPV6_LEAVE_GROUP: an IPv6 group on an interface. */
struct oryn_ipv6_mreq {
    struct oryn_in6_addr ipv6mr_multiaddr; /**< the group */
    uint32_t ipv6mr_interface; /**< the interface number (netif_get_index), 0..255 (EADDRNOTAVAIL
                                  otherwise) */
};
/** SO_LINGER: on with 0 s, close resets the connection; on with n s, close
 * waits up to n s for the data and the FIN to be acknowledged. */
struct oryn_linger {
    int32_t l_onoff;  /**< nonzero: linger on */
    int32_t l_linger; /**< the seconds, 0 or more (EINVAL when negative with l_onoff set); at most
                         32767 is kept */
};
/** SO_BINDTODEVICE: an interface name such as "en0" (empty: no binding). */
struct oryn_ifreq {
    char ifr_name[6]; /**< the name; need not end in a NUL when all 6 bytes are used */
};

#if ORYN_SELFCHECK
/** IP_PKTINFO control message (self-check build): the receiving interface and
 * the datagram's destination address. */
struct oryn_in_pktinfo {
    uint32_t ipi_ifindex;         /**< the interface number of the destination address */
    struct oryn_in_addr ipi_addr; /**< the datagram's destination address */
};
/** The header of one control message in msg_control. */
struct oryn_cmsghdr {
    oryn_socklen_t cmsg_len; /**< header and data, ORYN_CMSG_LEN of the data's size */
    int cmsg_level;          /**< IPPROTO_IP */
    int cmsg_type;           /**< IP_PKTINFO */
};
/** `len` rounded up to the alignment of control messages (a pointer's size). */
#define ORYN_CMSG_ALIGN(len) (((len) + sizeof(void *) - 1) & ~(sizeof(void *) - 1))
/** The room one control message with `len` data bytes takes in msg_control. */
#define ORYN_CMSG_SPACE(len) (ORYN_CMSG_ALIGN(sizeof(struct oryn_cmsghdr)) + ORYN_CMSG_ALIGN(len))
/** The cmsg_len of a control message with `len` data bytes. */
#define ORYN_CMSG_LEN(len) (ORYN_CMSG_ALIGN(sizeof(struct oryn_cmsghdr)) + (len))
/** The data of control message `cmsg`. */
#define ORYN_CMSG_DATA(cmsg)                                                                       \
    ((void *)((uint8_t *)(cmsg) + ORYN_CMSG_ALIGN(sizeof(struct oryn_cmsghdr))))
/** The first control message of message `mhdr`, NULL when msg_controllen is
 * too short for one. */
#define ORYN_CMSG_FIRSTHDR(mhdr)                                                                   \
    ((mhdr)->msg_controllen >= sizeof(struct oryn_cmsghdr)                                         \
         ? (struct oryn_cmsghdr *)(mhdr)->msg_control                                              \
         : (struct oryn_cmsghdr *)NULL)
#endif

/** One more than the highest descriptor: descriptors run from
 * ORYN_SOCKET_OFFSET to ORYN_SOCKET_OFFSET + ORYN_NUM_SOCKETS - 1. */
#define ORYN_FD_SETSIZE (ORYN_SOCKET_OFFSET + ORYN_NUM_SOCKETS)
/** A set of descriptors for oryn_select, one bit each. */
typedef struct oryn_fd_set {
    uint8_t fd_bits[(ORYN_NUM_SOCKETS + 7) /
                    8]; /**< bit n - ORYN_SOCKET_OFFSET stands for descriptor n */
} oryn_fd_set;
/** Evaluates `code` only when `n` is a descriptor of the table, else gives 0. */
#define ORYN_FDSETSAFE(n, code)                                                                    \
    (((n)-ORYN_SOCKET_OFFSET < ORYN_NUM_SOCKETS) && ((int)(n)-ORYN_SOCKET_OFFSET >= 0) ? (code) : 0)
/** Adds descriptor `n` to set `p` (out-of-range descriptors are ignored). */
#define ORYN_FD_SET(n, p)                                                                          \
    ORYN_FDSETSAFE(n, (p)->fd_bits[((n)-ORYN_SOCKET_OFFSET) / 8] |=                                \
                      (uint8_t)(1u << (((n)-ORYN_SOCKET_OFFSET) & 7)))
/** Removes descriptor `n` from set `p`. */
#define ORYN_FD_CLR(n, p)                                                                          \
    ORYN_FDSETSAFE(n, (p)->fd_bits[((n)-ORYN_SOCKET_OFFSET) / 8] &=                                \
                      (uint8_t) ~(1u << (((n)-ORYN_SOCKET_OFFSET) & 7)))
/** Nonzero when descriptor `n` is in set `p`. */
#define ORYN_FD_ISSET(n, p)                                                                        \
    ORYN_FDSETSAFE(n, (p)->fd_bits[((n)-ORYN_SOCKET_OFFSET) / 8] &                                 \
                          (1u << (((n)-ORYN_SOCKET_OFFSET) & 7)))
/** Empties set `p`. */
#define ORYN_FD_ZERO(p) memset((void *)(p), 0, sizeof(*(p)))

/** No family; oryn_connect with it dissolves a UDP socket's association. */
#define AF_UNSPEC 0
/** IPv4. */
#define AF_INET 2
/** IPv6. */
#define AF_INET6 10
/** Same as AF_UNSPEC. */
#define PF_UNSPEC AF_UNSPEC
/** Same as AF_INET. */
#define PF_INET AF_INET
/** Same as AF_INET6. */
#define PF_INET6 AF_INET6
/** A TCP socket. */
#define SOCK_STREAM 1
/** A UDP socket (UDP-Lite with IPPROTO_UDPLITE). */
#define SOCK_DGRAM 2
/** A raw IP socket of one protocol. */
#define SOCK_RAW 3
/** Option level of the socket itself. */
#define SOL_SOCKET 0xfff
/** IPv4 option level; protocol 0. */
#define IPPROTO_IP 0
/** ICMP. */
#define IPPROTO_ICMP 1
/** TCP, and its option level. */
#define IPPROTO_TCP 6
/** UDP. */
#define IPPROTO_UDP 17
/** IPv6 option level. */
#define IPPROTO_IPV6 41
/** ICMPv6. */
#define IPPROTO_ICMPV6 58
/** UDP-Lite, and its option level. */
#define IPPROTO_UDPLITE 136
/** Raw IP. */
#define IPPROTO_RAW 255
/** The any address 0.0.0.0 (host order; equal in both). */
#define INADDR_ANY ((uint32_t)0x00000000UL)
/** 255.255.255.255, the result of a failed conversion. */
#define INADDR_NONE ((uint32_t)0xffffffffUL)
/** 127.0.0.1, in host order. */
#define INADDR_LOOPBACK ((uint32_t)0x7f000001UL)
/** The limited broadcast 255.255.255.255. */
#define INADDR_BROADCAST ((uint32_t)0xffffffffUL)
/** Room for an IPv4 address in text, with its NUL. */
#define INET_ADDRSTRLEN 16
/** Room for an IPv6 address in text, with its NUL. */
#define INET6_ADDRSTRLEN 46

/** Receive flag: return the data but leave it queued. */
#define MSG_PEEK 0x01
/** recvmsg result flag: the datagram was longer than the buffers (the rest
 * is lost). */
#define MSG_TRUNC 0x04
/** Receive and send flag: do not block this call (EWOULDBLOCK instead). */
#define MSG_DONTWAIT 0x08
/** Send flag (TCP): more data follows, so the push flag is held back. */
#define MSG_MORE 0x10
#if ORYN_SELFCHECK
/** recvmsg result flag (self-check build): a control message did not fit. */
#define MSG_CTRUNC 0x20
#endif
/** TCP receive flag: wait until the whole buffer is filled, the stream ended
 * or failed (ignored with MSG_PEEK or MSG_DONTWAIT). */
#define MSG_WAITALL 0x40 /* TCP receive: wait until the whole buffer is filled */

/** oryn_shutdown: the receive side. */
#define SHUT_RD 0
/** oryn_shutdown: the send side (a FIN goes out after the queued data). */
#define SHUT_WR 1
/** oryn_shutdown: both sides. */
#define SHUT_RDWR 2

/** Get only, TCP, int: 1 when listening. */
#define SO_ACCEPTCONN 0x0002
/** int: bind to an address and port still held by another control block
 * (e.g. in TIME_WAIT). */
#define SO_REUSEADDR 0x0004
/** int: send TCP keep-alive probes on an idle connection. */
#define SO_KEEPALIVE 0x0008
/** UDP, int: the broadcast permission; kept and reported, but sending to
 * broadcast addresses works either way (ENOPROTOOPT on other sockets). */
#define SO_BROADCAST 0x0020
/** TCP, struct oryn_linger: what oryn_close does with unsent data (see
 * oryn_linger). */
#define SO_LINGER 0x0080 /* struct oryn_linger */
/** UDP and raw, int: bytes queued for receiving at most; more is dropped. */
#define SO_RCVBUF 0x1002
/** struct oryn_timeval: a blocking send waits at most this long for room,
 * then returns what it sent or fails with EWOULDBLOCK; 0 waits for ever. */
#define SO_SNDTIMEO 0x1005 /* struct oryn_timeval; 0 waits for ever */
/** struct oryn_timeval: a blocking receive or accept waits at most this long,
 * then fails with EWOULDBLOCK; 0 waits for ever. */
#define SO_RCVTIMEO 0x1006
/** Get only, int: the pending error, cleared by reading it (ECONNREFUSED for
 * a connect the peer refused, else the errno of the error the core reported,
 * such as ECONNRESET or ECONNABORTED; 0 when none). */
#define SO_ERROR 0x1007
/** Get only, int: SOCK_STREAM, SOCK_DGRAM or SOCK_RAW. */
#define SO_TYPE 0x1008
/** UDP over IPv4, int: send without a checksum (ENOPROTOOPT for UDP-Lite). */
#define SO_NO_CHECK 0x100a
/** Set only, struct oryn_ifreq: send and receive through that interface only
 * (ENODEV for an unknown name; TCP and UDP). */
#define SO_BINDTODEVICE 0x100b
/** int: the type-of-service byte of sent datagrams. */
#define IP_TOS 1
/** int: the time to live of sent datagrams. */
#define IP_TTL 2
/** UDP, set only, struct oryn_ip_mreq: join an IPv4 group (EADDRNOTAVAIL when
 * refused; left again at oryn_close). */
#define IP_ADD_MEMBERSHIP 3
/** UDP, set only, struct oryn_ip_mreq: leave an IPv4 group. */
#define IP_DROP_MEMBERSHIP 4
/** UDP, 1 byte: the time to live of sent multicast datagrams. */
#define IP_MULTICAST_TTL 5
/** UDP, 4 bytes (an IPv4 address, network order): the interface multicast
 * goes out of. */
#define IP_MULTICAST_IF 6
/** UDP, 1 byte: deliver own multicast datagrams locally too. */
#define IP_MULTICAST_LOOP 7
#if ORYN_SELFCHECK
/** UDP, int (self-check build): received datagrams carry an oryn_in_pktinfo
 * control message. */
#define IP_PKTINFO 8
#endif
/** TCP, int: send small segments at once (no Nagle algorithm). */
#define TCP_NODELAY 1
/** TCP, int: idle time in ms before the first keep-alive probe. */
#define TCP_KEEPALIVE 2
/** IPv6 raw option number, not implemented (ENOPROTOOPT). */
#define IPV6_CHECKSUM 7
/** UDP, set only, struct oryn_ipv6_mreq: join an IPv6 group. */
#define IPV6_JOIN_GROUP 12
/** UDP, set only, struct oryn_ipv6_mreq: leave an IPv6 group. */
#define IPV6_LEAVE_GROUP 13
/** IPv6 sockets, int: an any-address bind takes IPv6 only; set before bind. */
#define IPV6_V6ONLY 27
/** UDP-Lite, int: bytes covered by the sent checksum (0: all; 1-7 become 8,
 * RFC 3828). */
#define UDPLITE_SEND_CSCOV 1
/** UDP-Lite, int: the least coverage accepted on receive (0: all). */
#define UDPLITE_RECV_CSCOV 2

/** oryn_ioctl: the bytes queued for receiving, into an int. */
#define FIONREAD 0x4004667fL
/** oryn_ioctl: non-blocking on (int nonzero) or off. */
#define FIONBIO ((long)0x8004667eUL)
/** oryn_fcntl: the flags (O_NONBLOCK; TCP: O_RDONLY/O_WRONLY while that side
 * is open). */
#define F_GETFL 3
/** oryn_fcntl: set O_NONBLOCK (O_RDONLY and O_WRONLY are accepted and ignored). */
#define F_SETFL 4
/** fcntl flag: non-blocking calls. */
#define O_NONBLOCK 1
/** fcntl flag: the receive side is open. */
#define O_RDONLY 2
/** fcntl flag: the send side is open. */
#define O_WRONLY 4
/** fcntl flags: both sides are open. */
#define O_RDWR (O_RDONLY | O_WRONLY)

/** poll: something to receive or accept, or the end of the stream. */
#define POLLIN 0x1
/** poll: room to send. */
#define POLLOUT 0x2
/** poll (always reported): the socket has a pending error. */
#define POLLERR 0x4
/** poll (always reported): the descriptor is not an open socket (or was closed
 * while the call waited). */
#define POLLNVAL 0x8
/** poll (always reported), TCP: both directions are closed, or the connection
 * failed. */
#define POLLHUP 0x10 /* TCP: both directions are closed, or the connection failed */

/** Creates a socket. Every call below fails with errno EBADF for a descriptor
 * that is not an open socket.
 * @param domain AF_INET or AF_INET6 (else EAFNOSUPPORT).
 * @param type SOCK_STREAM, SOCK_DGRAM or SOCK_RAW (else EINVAL).
 * @param protocol SOCK_DGRAM: IPPROTO_UDPLITE for UDP-Lite, else UDP;
 *        SOCK_RAW: the IP protocol; SOCK_STREAM: ignored.
 * @return the descriptor, or -1: ENETDOWN before oryn_stack_start/tcpip_init
 *         or after the stop, ENOBUFS when no netconn could be made, ENFILE when
 *         the socket table is full. */
ORYN_API int oryn_socket(int domain, int type, int protocol);
/** Binds the socket to a local address and port (port 0: an ephemeral one).
 * @param s the socket; @param name an oryn_sockaddr_in or _in6 of the
 *        socket's family; @param namelen its length.
 * @return 0, or -1: EAFNOSUPPORT (other family), EINVAL (a TCP socket already
 *         bound, listening or connected, or a connected UDP socket),
 *         EADDRINUSE, or the errno of the core's error. A NULL, short or
 *         misaligned address is a misuse: a message, and the process stops
 *         (EIO in the self-check build). */
ORYN_API int oryn_bind(int s, const struct oryn_sockaddr *name, oryn_socklen_t namelen);
/** TCP: connects (blocking: until established or failed; non-blocking: -1
 * with EINPROGRESS, then poll for POLLOUT and read SO_ERROR). UDP and raw:
 * sets the default peer; AF_UNSPEC dissolves it.
 * @param s the socket; @param name the peer; @param namelen its length.
 * @return 0, or -1: ECONNREFUSED (the peer reset the first connect),
 *         ECONNABORTED (closed from another thread meanwhile), EALREADY (a
 *         connect is under way), EISCONN, EAFNOSUPPORT, EINVAL (AF_UNSPEC on
 *         TCP), EHOSTUNREACH (no route), EADDRINUSE, ENOMEM. An invalid address
 *         is a misuse as in oryn_bind. */
ORYN_API int oryn_connect(int s, const struct oryn_sockaddr *name, oryn_socklen_t namelen);
/** TCP: makes the socket listen.
 * @param s the socket; @param backlog connections waiting for accept at most
 *        (clamped to 0..255; 0 takes 1).
 * @return 0, or -1: EOPNOTSUPP (not TCP), EINVAL, EADDRINUSE, ENOMEM. */
ORYN_API int oryn_listen(int s, int backlog);
/** Takes the next connection of a listening socket (blocking: waits,
 * SO_RCVTIMEO bounds it).
 * @param s the listening socket.
 * @param addr receives the peer's address (an IPv4 peer of an IPv6 listener
 *        as AF_INET), may be NULL; @param addrlen its room, set to the length.
 * @return the new descriptor, or -1: EWOULDBLOCK (non-blocking and none, or
 *         the time-out), EINVAL (not listening), EOPNOTSUPP (not TCP),
 *         ECONNABORTED, ENFILE (table full: the connection is closed). */
ORYN_API int oryn_accept(int s, struct oryn_sockaddr *addr, oryn_socklen_t *addrlen);
/** TCP: closes one or both directions; SHUT_WR sends a FIN after the queued
 * data.
 * @param s the socket; @param how SHUT_RD, SHUT_WR or SHUT_RDWR (else EINVAL).
 * @return 0, or -1: ENOTCONN, EOPNOTSUPP (not TCP), or the core's error. */
ORYN_API int oryn_shutdown(int s, int how);
/** Closes the socket: leaves its multicast groups, applies SO_LINGER, closes
 * the connection (its FIN goes after queued data) and frees the descriptor.
 * select and poll calls waiting on it wake with EBADF or POLLNVAL.
 * @param s the socket.
 * @return 0, or -1: EBADF (not open, or a close of it already under way), or
 *         the core's error (the socket stays open then). */
ORYN_API int oryn_close(int s);
/** The peer's address of a connected socket.
 * @param s the socket; @param name receives it; @param namelen its room, set
 *        to the length.
 * @return 0, or -1: EINVAL (NULL arguments), ENOTCONN. */
ORYN_API int oryn_getpeername(int s, struct oryn_sockaddr *name, oryn_socklen_t *namelen);
/** The local address and port of the socket.
 * @param s the socket; @param name receives it; @param namelen its room, set
 *        to the length.
 * @return 0, or -1: EINVAL (NULL arguments), or the core's error. */
ORYN_API int oryn_getsockname(int s, struct oryn_sockaddr *name, oryn_socklen_t *namelen);
/** Reads an option (the SO_, IP_, TCP_, IPV6_ and UDPLITE_ constants say
 * which kinds and value types).
 * @param s the socket; @param level SOL_SOCKET, IPPROTO_IP, IPPROTO_TCP,
 *        IPPROTO_IPV6 or IPPROTO_UDPLITE; @param optname the option.
 * @param optval receives the value; @param optlen its room (set to the size
 *        written).
 * @return 0, or -1: EFAULT (NULL optval or optlen), EINVAL (room too small,
 *         or the connection is gone), ENOPROTOOPT (unknown option or not for
 *         this kind of socket), EAFNOSUPPORT (an IPv4 option on an IPv6 socket
 *         or the reverse). */
ORYN_API int oryn_getsockopt(int s, int level, int optname, void *optval, oryn_socklen_t *optlen);
/** Writes an option (see oryn_getsockopt).
 * @param s the socket; @param level the level; @param optname the option.
 * @param optval the value; @param optlen its size.
 * @return 0, or -1: EFAULT (NULL optval), EINVAL (too short, a bad value, or
 *         the connection is gone), ENOPROTOOPT, EAFNOSUPPORT, ENODEV
 *         (SO_BINDTODEVICE: no such interface), EADDRNOTAVAIL or ENOMEM (group
 *         membership refused, or the membership table full). */
ORYN_API int oryn_setsockopt(int s, int level, int optname, const void *optval,
                             oryn_socklen_t optlen);

/** oryn_recvfrom without the address.
 * @param s the socket; @param mem the buffer; @param len its size;
 * @param flags MSG_PEEK, MSG_DONTWAIT, MSG_WAITALL.
 * @return as oryn_recvfrom. */
ORYN_API ptrdiff_t oryn_recv(int s, void *mem, size_t len, int flags);
/** oryn_recv with no flags.
 * @param s the socket; @param mem the buffer; @param len its size.
 * @return as oryn_recvfrom. */
ORYN_API ptrdiff_t oryn_read(int s, void *mem, size_t len);
/** oryn_recvmsg into `iovcnt` buffers, without address or flags.
 * @param s the socket; @param iov the buffers; @param iovcnt their count.
 * @return as oryn_recvmsg. */
ORYN_API ptrdiff_t oryn_readv(int s, const struct oryn_iovec *iov, int iovcnt);
/** Receives. TCP: up to `len` bytes of the stream (blocking: waits for some,
 * SO_RCVTIMEO bounds it); the window reopens as bytes are taken. UDP and raw:
 * one datagram, cut to `len` (the rest is lost).
 * @param s the socket; @param mem the buffer (NULL only with len 0, else
 *        EFAULT); @param len its size.
 * @param flags MSG_PEEK, MSG_DONTWAIT, MSG_WAITALL (TCP).
 * @param from receives the sender's address, may be NULL; @param fromlen its
 *        room, set to the length.
 * @return the byte count; TCP: 0 at the end of the stream and on every call
 *         after it (errno ENOTCONN), and after a reset once that was
 *         reported. -1: EWOULDBLOCK (nothing yet when non-blocking, or the
 *         time-out), ECONNRESET or ECONNABORTED (the connection failed;
 *         reported once), ENOTCONN (not connected), ENOMEM. */
ORYN_API ptrdiff_t oryn_recvfrom(int s, void *mem, size_t len, int flags,
                                 struct oryn_sockaddr *from, oryn_socklen_t *fromlen);
/** Receives into several buffers. TCP: fills them in turn (without
 * MSG_WAITALL only from data already queued after the first). UDP and raw:
 * one datagram across them, with its address in msg_name and, in the
 * self-check build, IP_PKTINFO in msg_control.
 * @param s the socket; @param message the buffers and room for the address.
 * @param flags MSG_PEEK, MSG_DONTWAIT, MSG_WAITALL (else EOPNOTSUPP).
 * @return the byte count (UDP: the datagram's full length, with MSG_TRUNC in
 *         msg_flags when it did not fit); -1 with the errors of oryn_recvfrom,
 *         EMSGSIZE (msg_iovlen not 1..65535), EINVAL (TCP: an empty or NULL
 *         buffer, or more than 2^31-1 bytes), EFAULT (a NULL buffer with a
 *         length). */
ORYN_API ptrdiff_t oryn_recvmsg(int s, struct oryn_msghdr *message, int flags);
/** Sends. TCP: queues the bytes (blocking: waits for room, SO_SNDTIMEO bounds
 * the wait; non-blocking: what fits). UDP and raw: one datagram to the
 * connected peer (oryn_sendto without address).
 * @param s the socket; @param dataptr the bytes (NULL only with size 0);
 * @param size their count; @param flags MSG_DONTWAIT, MSG_MORE.
 * @return the count queued or sent, or -1: EWOULDBLOCK (no room, or the
 *         time-out with nothing queued), EPIPE (the connection was up and is
 *         closed, shut for sending or reset, after the reset was reported),
 *         ECONNRESET/ECONNABORTED (a failure, reported once), ENOTCONN (never
 *         connected), EFAULT, ENOMEM, and for UDP those of oryn_sendto. */
ORYN_API ptrdiff_t oryn_send(int s, const void *dataptr, size_t size, int flags);
/** Sends from several buffers: TCP as one stream write, UDP and raw as one
 * datagram to msg_name (or the connected peer).
 * @param s the socket; @param message the buffers and the destination.
 * @param flags MSG_DONTWAIT, MSG_MORE (else EOPNOTSUPP).
 * @return the byte count, or -1: as oryn_send and oryn_sendto, EMSGSIZE
 *         (msg_iovlen not 1..65535, or a datagram over 65535 bytes), EFAULT. */
ORYN_API ptrdiff_t oryn_sendmsg(int s, const struct oryn_msghdr *message, int flags);
/** Sends one datagram (UDP, raw) to `to`, or to the connected peer when `to`
 * is NULL; on TCP the same as oryn_send (the address is ignored).
 * @param s the socket; @param dataptr the bytes; @param size their count
 *        (at most 65535, else EMSGSIZE); @param flags ignored for datagrams.
 * @param to the destination of the socket's family (else EAFNOSUPPORT);
 * @param tolen its length.
 * @return `size`, or -1: EHOSTUNREACH (no route), ENOTCONN (no address and
 *         not connected), ENOMEM, ENOBUFS, EINVAL, EFAULT. An invalid address
 *         is a misuse as in oryn_bind. */
ORYN_API ptrdiff_t oryn_sendto(int s, const void *dataptr, size_t size, int flags,
                               const struct oryn_sockaddr *to, oryn_socklen_t tolen);
/** oryn_send with no flags.
 * @param s the socket; @param dataptr the bytes; @param size their count.
 * @return as oryn_send. */
ORYN_API ptrdiff_t oryn_write(int s, const void *dataptr, size_t size);
/** oryn_sendmsg from `iovcnt` buffers, without address or flags.
 * @param s the socket; @param iov the buffers; @param iovcnt their count.
 * @return as oryn_sendmsg. */
ORYN_API ptrdiff_t oryn_writev(int s, const struct oryn_iovec *iov, int iovcnt);

/** Waits until a socket of the sets can be read or written or has an error,
 * or the time-out passes. Readable covers queued data, a waiting connection,
 * the end of the stream and a failure.
 * @param maxfdp1 one more than the highest descriptor to look at (at most
 *        ORYN_FD_SETSIZE, else EINVAL).
 * @param readset, writeset, exceptset the sets (any may be NULL); on return
 *        only the ready descriptors are left in them.
 * @param timeout NULL waits for ever, {0, 0} only looks.
 * @return the number of ready descriptors (0: the time-out), or -1: EBADF (a
 *         descriptor in a set is not open, or was closed while the call
 *         waited), ENETDOWN (would wait while the stack is not running),
 *         ENOMEM, EBUSY (255 calls wait on one of the sockets already). */
ORYN_API int oryn_select(int maxfdp1, oryn_fd_set *readset, oryn_fd_set *writeset,
                         oryn_fd_set *exceptset, struct oryn_timeval *timeout);
/** Waits until a descriptor has one of its events, or `timeout` ms pass.
 * POLLERR, POLLHUP and POLLNVAL are reported whatever `events` asks.
 * @param fds the descriptors (NULL only with nfds 0, else a misuse as in
 *        oryn_bind); @param nfds their count.
 * @param timeout ms; 0 only looks, negative waits for ever.
 * @return the number of entries with revents set (0: the time-out), or -1:
 *         ENETDOWN (would wait while the stack is not running), EAGAIN (no
 *         semaphore), EBUSY (255 calls wait on one of the sockets already). */
ORYN_API int oryn_poll(struct oryn_pollfd *fds, unsigned int nfds, int timeout);
/** FIONBIO sets non-blocking mode from an int; FIONREAD gives the bytes
 * queued for receiving as an int.
 * @param s the socket; @param cmd FIONBIO or FIONREAD; @param argp the int.
 * @return 0, or -1: ENOSYS (another command), EINVAL (FIONREAD with NULL). */
ORYN_API int oryn_ioctl(int s, long cmd, void *argp);
/** F_GETFL: the flags; F_SETFL: sets or clears O_NONBLOCK.
 * @param s the socket; @param cmd F_GETFL or F_SETFL; @param val the flags
 *        (F_SETFL).
 * @return F_GETFL: the flags; F_SETFL: 0; -1 with ENOSYS for another command
 *         or other flags. */
ORYN_API int oryn_fcntl(int s, int cmd, int val);

/** Writes an address in text: a dotted quad, or IPv6 in the RFC 5952
 * canonical form.
 * @param af AF_INET or AF_INET6 (else EAFNOSUPPORT); @param src the address
 *        bytes (oryn_in_addr or oryn_in6_addr); @param dst the text's room;
 * @param size its size (INET_ADDRSTRLEN, INET6_ADDRSTRLEN suffice).
 * @return `dst`, or NULL with ENOSPC when it does not fit. Any thread. */
ORYN_API const char *oryn_inet_ntop(int af, const void *src, char *dst, oryn_socklen_t size);
/** Parses an address in text (IPv6 text without a "%zone").
 * @param af AF_INET or AF_INET6; @param src the text; @param dst receives the
 *        4 or 16 bytes, network order.
 * @return 1, 0 when the text is not an address, -1 with EAFNOSUPPORT for
 *         another family. Any thread. */
ORYN_API int oryn_inet_pton(int af, const char *src, void *dst);

/** Per-thread set-up of the socket layer: nothing is needed; kept for
 * programs that call it. */
ORYN_API void oryn_socket_thread_init(void);
/** Per-thread clean-up of the socket layer: nothing is needed. */
ORYN_API void oryn_socket_thread_cleanup(void);

/* The table entry of a descriptor (used or not), NULL out of range. */
struct oryn_sock;
/** For tests and debuggers: the table entry of descriptor `fd` (used or not).
 * @param fd the descriptor.
 * @return the entry, NULL out of range (the record is opaque here). */
ORYN_API struct oryn_sock *oryn_socket_dbg_get_socket(int fd);

ORYN_EXTERN_C_END

#endif
