/* BSD-style sockets over the connection API (oryn/api.h): a fixed table of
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

ORYN_EXTERN_C_BEGIN

typedef uint32_t oryn_socklen_t;
typedef uint8_t oryn_sa_family_t;
typedef uint16_t oryn_in_port_t;

struct oryn_in_addr {
    uint32_t s_addr; /* network order */
};
struct oryn_in6_addr {
    uint8_t s6_addr[16];
};

struct oryn_sockaddr {
    uint8_t sa_len;
    oryn_sa_family_t sa_family;
    char sa_data[14];
};
struct oryn_sockaddr_in {
    uint8_t sin_len; /* 16 */
    oryn_sa_family_t sin_family;
    oryn_in_port_t sin_port; /* network order */
    struct oryn_in_addr sin_addr;
    char sin_zero[8];
};
struct oryn_sockaddr_in6 {
    uint8_t sin6_len; /* 28 */
    oryn_sa_family_t sin6_family;
    oryn_in_port_t sin6_port; /* network order */
    uint32_t sin6_flowinfo;
    struct oryn_in6_addr sin6_addr;
    uint32_t sin6_scope_id;
};
/* Room for either address. */
struct oryn_sockaddr_storage {
    uint8_t s2_len;
    oryn_sa_family_t ss_family;
    char s2_data1[2];
    uint32_t s2_data2[3];
    uint32_t s2_data3[3];
};

struct oryn_iovec {
    void *iov_base;
    size_t iov_len;
};
struct oryn_msghdr {
    void *msg_name;
    oryn_socklen_t msg_namelen;
    struct oryn_iovec *msg_iov;
    int32_t msg_iovlen;
    void *msg_control;
    oryn_socklen_t msg_controllen;
    int32_t msg_flags;
};

struct oryn_timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};
struct oryn_pollfd {
    int32_t fd;
    int16_t events;
    int16_t revents;
};
struct oryn_ip_mreq {
    struct oryn_in_addr imr_multiaddr;
    struct oryn_in_addr imr_interface;
};
struct oryn_ipv6_mreq {
    struct oryn_in6_addr ipv6mr_multiaddr;
    uint32_t ipv6mr_interface;
};
/* SO_LINGER: on with 0 s, close resets the connection; on with n s, close
 * waits up to n s for the data and the FIN to be acknowledged. */
struct oryn_linger {
    int32_t l_onoff;
    int32_t l_linger;
};
/* SO_BINDTODEVICE: an interface name such as "en0" (empty: no binding). */
struct oryn_ifreq {
    char ifr_name[6];
};

#if ORYN_SELFCHECK
/* IP_PKTINFO control message: the receiving interface and the datagram's
 * destination address. */
struct oryn_in_pktinfo {
    uint32_t ipi_ifindex;
    struct oryn_in_addr ipi_addr;
};
struct oryn_cmsghdr {
    oryn_socklen_t cmsg_len;
    int cmsg_level;
    int cmsg_type;
};
#define ORYN_CMSG_ALIGN(len) (((len) + sizeof(void *) - 1) & ~(sizeof(void *) - 1))
#define ORYN_CMSG_SPACE(len) (ORYN_CMSG_ALIGN(sizeof(struct oryn_cmsghdr)) + ORYN_CMSG_ALIGN(len))
#define ORYN_CMSG_LEN(len) (ORYN_CMSG_ALIGN(sizeof(struct oryn_cmsghdr)) + (len))
#define ORYN_CMSG_DATA(cmsg)                                                                       \
    ((void *)((uint8_t *)(cmsg) + ORYN_CMSG_ALIGN(sizeof(struct oryn_cmsghdr))))
#define ORYN_CMSG_FIRSTHDR(mhdr)                                                                   \
    ((mhdr)->msg_controllen >= sizeof(struct oryn_cmsghdr)                                         \
         ? (struct oryn_cmsghdr *)(mhdr)->msg_control                                              \
         : (struct oryn_cmsghdr *)NULL)
#endif

/* Descriptors: ORYN_SOCKET_OFFSET .. ORYN_SOCKET_OFFSET + ORYN_NUM_SOCKETS - 1. */
#define ORYN_FD_SETSIZE (ORYN_SOCKET_OFFSET + ORYN_NUM_SOCKETS)
typedef struct oryn_fd_set {
    uint8_t fd_bits[(ORYN_NUM_SOCKETS + 7) / 8];
} oryn_fd_set;
#define ORYN_FDSETSAFE(n, code)                                                                    \
    (((n)-ORYN_SOCKET_OFFSET < ORYN_NUM_SOCKETS) && ((int)(n)-ORYN_SOCKET_OFFSET >= 0) ? (code) : 0)
#define ORYN_FD_SET(n, p)                                                                          \
    ORYN_FDSETSAFE(n, (p)->fd_bits[((n)-ORYN_SOCKET_OFFSET) / 8] |=                                \
                      (uint8_t)(1u << (((n)-ORYN_SOCKET_OFFSET) & 7)))
#define ORYN_FD_CLR(n, p)                                                                          \
    ORYN_FDSETSAFE(n, (p)->fd_bits[((n)-ORYN_SOCKET_OFFSET) / 8] &=                                \
                      (uint8_t) ~(1u << (((n)-ORYN_SOCKET_OFFSET) & 7)))
#define ORYN_FD_ISSET(n, p)                                                                        \
    ORYN_FDSETSAFE(n, (p)->fd_bits[((n)-ORYN_SOCKET_OFFSET) / 8] &                                 \
                          (1u << (((n)-ORYN_SOCKET_OFFSET) & 7)))
#define ORYN_FD_ZERO(p) memset((void *)(p), 0, sizeof(*(p)))

/* Address families, socket types, levels */
#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 10
#define PF_UNSPEC AF_UNSPEC
#define PF_INET AF_INET
#define PF_INET6 AF_INET6
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOL_SOCKET 0xfff
#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_IPV6 41
#define IPPROTO_ICMPV6 58
#define IPPROTO_UDPLITE 136
#define IPPROTO_RAW 255
#define INADDR_ANY ((uint32_t)0x00000000UL)
#define INADDR_NONE ((uint32_t)0xffffffffUL)
#define INADDR_LOOPBACK ((uint32_t)0x7f000001UL)
#define INADDR_BROADCAST ((uint32_t)0xffffffffUL)
#define INET_ADDRSTRLEN 16
#define INET6_ADDRSTRLEN 46

/* Message flags */
#define MSG_PEEK 0x01
#define MSG_TRUNC 0x04
#define MSG_DONTWAIT 0x08
#define MSG_MORE 0x10
#if ORYN_SELFCHECK
#define MSG_CTRUNC 0x20
#endif
#define MSG_WAITALL 0x40 /* TCP receive: wait until the whole buffer is filled */

#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

/* Options */
#define SO_ACCEPTCONN 0x0002
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_BROADCAST 0x0020
#define SO_LINGER 0x0080 /* struct oryn_linger */
#define SO_RCVBUF 0x1002
#define SO_SNDTIMEO 0x1005 /* struct oryn_timeval; 0 waits for ever */
#define SO_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define SO_NO_CHECK 0x100a
#define SO_BINDTODEVICE 0x100b
#define IP_TOS 1
#define IP_TTL 2
#define IP_ADD_MEMBERSHIP 3
#define IP_DROP_MEMBERSHIP 4
#define IP_MULTICAST_TTL 5
#define IP_MULTICAST_IF 6
#define IP_MULTICAST_LOOP 7
#if ORYN_SELFCHECK
#define IP_PKTINFO 8
#endif
#define TCP_NODELAY 1
#define TCP_KEEPALIVE 2
#define IPV6_CHECKSUM 7
#define IPV6_JOIN_GROUP 12
#define IPV6_LEAVE_GROUP 13
#define IPV6_V6ONLY 27
#define UDPLITE_SEND_CSCOV 1
#define UDPLITE_RECV_CSCOV 2

/* ioctl and fcntl */
#define FIONREAD 0x4004667fL
#define FIONBIO ((long)0x8004667eUL)
#define F_GETFL 3
#define F_SETFL 4
#define O_NONBLOCK 1
#define O_RDONLY 2
#define O_WRONLY 4
#define O_RDWR (O_RDONLY | O_WRONLY)

/* poll */
#define POLLIN 0x1
#define POLLOUT 0x2
#define POLLERR 0x4
#define POLLNVAL 0x8
#define POLLHUP 0x10 /* TCP: both directions are closed, or the connection failed */

ORYN_API int oryn_socket(int domain, int type, int protocol);
ORYN_API int oryn_bind(int s, const struct oryn_sockaddr *name, oryn_socklen_t namelen);
ORYN_API int oryn_connect(int s, const struct oryn_sockaddr *name, oryn_socklen_t namelen);
ORYN_API int oryn_listen(int s, int backlog);
ORYN_API int oryn_accept(int s, struct oryn_sockaddr *addr, oryn_socklen_t *addrlen);
ORYN_API int oryn_shutdown(int s, int how);
ORYN_API int oryn_close(int s);
ORYN_API int oryn_getpeername(int s, struct oryn_sockaddr *name, oryn_socklen_t *namelen);
ORYN_API int oryn_getsockname(int s, struct oryn_sockaddr *name, oryn_socklen_t *namelen);
ORYN_API int oryn_getsockopt(int s, int level, int optname, void *optval, oryn_socklen_t *optlen);
ORYN_API int oryn_setsockopt(int s, int level, int optname, const void *optval,
                             oryn_socklen_t optlen);

ORYN_API ptrdiff_t oryn_recv(int s, void *mem, size_t len, int flags);
ORYN_API ptrdiff_t oryn_read(int s, void *mem, size_t len);
ORYN_API ptrdiff_t oryn_readv(int s, const struct oryn_iovec *iov, int iovcnt);
ORYN_API ptrdiff_t oryn_recvfrom(int s, void *mem, size_t len, int flags,
                                 struct oryn_sockaddr *from, oryn_socklen_t *fromlen);
ORYN_API ptrdiff_t oryn_recvmsg(int s, struct oryn_msghdr *message, int flags);
ORYN_API ptrdiff_t oryn_send(int s, const void *dataptr, size_t size, int flags);
ORYN_API ptrdiff_t oryn_sendmsg(int s, const struct oryn_msghdr *message, int flags);
ORYN_API ptrdiff_t oryn_sendto(int s, const void *dataptr, size_t size, int flags,
                               const struct oryn_sockaddr *to, oryn_socklen_t tolen);
ORYN_API ptrdiff_t oryn_write(int s, const void *dataptr, size_t size);
ORYN_API ptrdiff_t oryn_writev(int s, const struct oryn_iovec *iov, int iovcnt);

ORYN_API int oryn_select(int maxfdp1, oryn_fd_set *readset, oryn_fd_set *writeset,
                         oryn_fd_set *exceptset, struct oryn_timeval *timeout);
ORYN_API int oryn_poll(struct oryn_pollfd *fds, unsigned int nfds, int timeout);
ORYN_API int oryn_ioctl(int s, long cmd, void *argp);
ORYN_API int oryn_fcntl(int s, int cmd, int val);

ORYN_API const char *oryn_inet_ntop(int af, const void *src, char *dst, oryn_socklen_t size);
ORYN_API int oryn_inet_pton(int af, const char *src, void *dst);

ORYN_API void oryn_socket_thread_init(void);
ORYN_API void oryn_socket_thread_cleanup(void);

/* The table entry of a descriptor (used or not), NULL out of range. */
struct oryn_sock;
ORYN_API struct oryn_sock *oryn_socket_dbg_get_socket(int fd);

ORYN_EXTERN_C_END

#endif
