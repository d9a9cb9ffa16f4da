// Bad input at the socket edge, as a table: bad and closed descriptors, NULL
// buffers with lengths, option lengths too short, addresses of the wrong
// family, length or alignment, flags and counts out of range. Each row gets
// -1 and its errno (the argument checks print their line and return here;
// a NULL buffer with a length is EFAULT in both configurations), and
// nothing is left allocated afterwards.
#include <cerrno>
#include <cstring>
#include <functional>

#include "api/sockets_priv.hpp"
#include "oryn/netif.h"
#include "oryn/sockets.h"
#include "oryn/sys.h"
#include "oryn/tcpip.h"
#include "oryn_check.h"
#include "packet_kit.hpp"
#include "test_registry.h"

namespace {

// Opened anew for each row. closed keeps the number of a descriptor already closed, so it lies
// inside the table but names a free entry, as long as no later call opens a socket there.
struct Sockets {
    int tcp;
    int udp;
    int closed;
};

// One row of the table: the label for the failure message, the call to make on the fresh sockets
// and the errno it has to leave.
struct BadCall {
    const char *what;
    // ptrdiff_t takes both the int results and the wider byte counts of the calls, and -1 stays -1
    // in either case.
    std::function<ptrdiff_t(const Sockets &)> call;
    int expected_errno;
};

// A complete and well-formed loopback address. Rows start from it and spoil one thing, so the
// errno can be put down to that one fault.
oryn_sockaddr_in v4_addr() {
    oryn_sockaddr_in sin{};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_port = oryn_htons(9);
    sin.sin_addr.s_addr = PP_HTONL(INADDR_LOOPBACK);
    return sin;
}

// The address itself stays all zero, which is the unspecified address. The wrong-family rows use
// it as it is, and dual_stack_sockets_map_ipv4 uses it to bind to any address.
oryn_sockaddr_in6 v6_addr() {
    oryn_sockaddr_in6 sin6{};
    sin6.sin6_len = sizeof sin6;
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = oryn_htons(9);
    return sin6;
}

// Taking a void pointer lets the IPv4 and IPv6 structures and the shifted raw buffer all pass
// without a cast at the call.
const oryn_sockaddr *as_sa(const void *p) {
    return static_cast<const oryn_sockaddr *>(p);
}

// bad_input_gets_its_errno runs once for each row with sockets of its own, so rows do not depend
// on one another or on their order. The loop's end is computed from the array size, so a new row
// needs no other change.
const BadCall kBadCalls[] = {
    // descriptors
    {"close(-1)", [](const Sockets &) { return oryn_close(-1); }, EBADF},
    {"close past the table",
     [](const Sockets &) { return oryn_close(ORYN_SOCKET_OFFSET + ORYN_NUM_SOCKETS); }, EBADF},
    {"recv on a closed socket",
     [](const Sockets &s) {
         char b[4];
         return oryn_recv(s.closed, b, sizeof b, 0);
     },
     EBADF},
    {"send on a closed socket", [](const Sockets &s) { return oryn_send(s.closed, "x", 1, 0); },
     EBADF},
    {"setsockopt on a closed socket",
     [](const Sockets &s) {
         int v = 1;
         return oryn_setsockopt(s.closed, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v);
     },
     EBADF},
    {"select beyond the table",
     [](const Sockets &) {
         // The set is empty and the pointer valid, so the refusal can only come from the count,
         // which is one above ORYN_FD_SETSIZE.
         oryn_fd_set rd{};
         return oryn_select(ORYN_FD_SETSIZE + 1, &rd, nullptr, nullptr, nullptr);
     },
     EINVAL},
    {"ioctl on a closed socket",
     [](const Sockets &s) {
         int n;
         return oryn_ioctl(s.closed, FIONREAD, &n);
     },
     EBADF},
    // NULL buffers and pointers
    {"recv NULL, 10", [](const Sockets &s) { return oryn_recv(s.tcp, nullptr, 10, 0); }, EFAULT},
    {"recvfrom UDP NULL, 10",
     [](const Sockets &s) { return oryn_recvfrom(s.udp, nullptr, 10, 0, nullptr, nullptr); },
     EFAULT},
    {"send NULL, 10", [](const Sockets &s) { return oryn_send(s.tcp, nullptr, 10, 0); }, EFAULT},
    {"sendto UDP NULL, 10",
     [](const Sockets &s) {
         // The destination is valid, which leaves the NULL buffer as the one thing to refuse.
         const oryn_sockaddr_in a = v4_addr();
         return oryn_sendto(s.udp, nullptr, 10, 0, as_sa(&a), sizeof a);
     },
     EFAULT},
    {"sendmsg UDP NULL base with a length",
     [](const Sockets &s) {
         const oryn_sockaddr_in a = v4_addr();
         // The first entry is good and only the second is wrong, so a check that stops at the
         // first entry would miss it.
         oryn_iovec v[2] = {{const_cast<char *>("x"), 1}, {nullptr, 5}};
         oryn_msghdr m{};
         m.msg_name = const_cast<oryn_sockaddr_in *>(&a);
         m.msg_namelen = sizeof a;
         m.msg_iov = v;
         m.msg_iovlen = 2;
         return oryn_sendmsg(s.udp, &m, 0);
     },
     EFAULT},
    {"writev TCP NULL base with a length",
     [](const Sockets &s) {
         oryn_iovec v{nullptr, 5};
         return oryn_writev(s.tcp, &v, 1);
     },
     EFAULT},
    {"readv UDP NULL base with a length",
     [](const Sockets &s) {
         oryn_iovec v{nullptr, 5};
         return oryn_readv(s.udp, &v, 1);
     },
     EFAULT},
    {"recvmsg NULL message", [](const Sockets &s) { return oryn_recvmsg(s.udp, nullptr, 0); }, EIO},
    {"sendmsg NULL message", [](const Sockets &s) { return oryn_sendmsg(s.udp, nullptr, 0); }, EIO},
    {"sendmsg NULL iovecs",
     [](const Sockets &s) {
         // msg_iov stays null from the initialiser while the count says 1.
         oryn_msghdr m{};
         m.msg_iovlen = 1;
         return oryn_sendmsg(s.udp, &m, 0);
     },
     EIO},
    {"recvfrom UDP NULL iovecs",
     [](const Sockets &s) {
         oryn_msghdr m{};
         // Nothing is left wrong but the empty vector, and the answer is EMSGSIZE where a NULL
         // message gives EIO. MSG_DONTWAIT keeps the call from waiting on an empty socket should
         // the check not stop it.
         m.msg_iovlen = 0;
         return oryn_recvmsg(s.udp, &m, MSG_DONTWAIT);
     },
     EMSGSIZE},
    {"getsockopt NULL value",
     [](const Sockets &s) {
         // The length is right for an int, so the NULL value pointer is what gets refused.
         oryn_socklen_t len = 4;
         return oryn_getsockopt(s.tcp, SOL_SOCKET, SO_TYPE, nullptr, &len);
     },
     EFAULT},
    {"getsockopt NULL length",
     [](const Sockets &s) {
         int v;
         return oryn_getsockopt(s.tcp, SOL_SOCKET, SO_TYPE, &v, nullptr);
     },
     EFAULT},
    {"setsockopt NULL value",
     [](const Sockets &s) { return oryn_setsockopt(s.tcp, SOL_SOCKET, SO_KEEPALIVE, nullptr, 4); },
     EFAULT},
    {"ioctl FIONREAD NULL", [](const Sockets &s) { return oryn_ioctl(s.udp, FIONREAD, nullptr); },
     EINVAL},
    {"poll NULL array, count 2", [](const Sockets &) { return oryn_poll(nullptr, 2, 0); }, EINVAL},
    // option lengths
    {"SO_REUSEADDR, 2 bytes",
     [](const Sockets &s) {
         // The variable is a whole int and only the stated length is too short.
         int v = 1;
         return oryn_setsockopt(s.tcp, SOL_SOCKET, SO_REUSEADDR, &v, 2);
     },
     EINVAL},
    {"SO_RCVTIMEO get, 4 bytes",
     [](const Sockets &s) {
         // The buffer has its full size although the length says 4, so the row could not write out
         // of bounds even if the call went through.
         oryn_timeval tv;
         oryn_socklen_t len = 4;
         return oryn_getsockopt(s.tcp, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
     },
     EINVAL},
    {"IP_ADD_MEMBERSHIP, 4 bytes",
     [](const Sockets &s) {
         oryn_ip_mreq m{};
         return oryn_setsockopt(s.udp, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, 4);
     },
     EINVAL},
    {"SO_BINDTODEVICE, 3 bytes",
     [](const Sockets &s) {
         oryn_ifreq r{};
         return oryn_setsockopt(s.udp, SOL_SOCKET, SO_BINDTODEVICE, &r, 3);
     },
     EINVAL},
    {"SO_BINDTODEVICE, no such interface",
     [](const Sockets &s) {
         oryn_ifreq r{};
         // Copies three letters without a terminator; the zero-initialised structure supplies it.
         std::memcpy(r.ifr_name, "zz9", 3);
         return oryn_setsockopt(s.udp, SOL_SOCKET, SO_BINDTODEVICE, &r, sizeof r);
     },
     ENODEV},
    {"unknown level",
     [](const Sockets &s) {
         // The value and its length are fine, so the unknown level alone decides the result.
         int v = 1;
         return oryn_setsockopt(s.tcp, 0x77, 1, &v, sizeof v);
     },
     ENOPROTOOPT},
    {"SO_BROADCAST on TCP",
     [](const Sockets &s) {
         // The option exists but belongs to another kind of socket, which counts as ENOPROTOOPT
         // and not as EINVAL.
         int v = 1;
         return oryn_setsockopt(s.tcp, SOL_SOCKET, SO_BROADCAST, &v, sizeof v);
     },
     ENOPROTOOPT},
    {"UDPLITE_SEND_CSCOV on plain UDP",
     [](const Sockets &s) {
         int v = 5;
         return oryn_setsockopt(s.udp, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, &v, sizeof v);
     },
     ENOPROTOOPT},
    {"SO_RCVTIMEO negative",
     [](const Sockets &s) {
         // The length is right; the value is refused because a wait of -1 seconds makes no sense.
         oryn_timeval tv{-1, 0};
         return oryn_setsockopt(s.tcp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
     },
     EINVAL},
    // addresses
    {"bind IPv4 socket to AF_INET6",
     [](const Sockets &s) {
         // The length matches the address's own family, so the mismatch with the IPv4 socket is
         // reported as EAFNOSUPPORT and not as a length error.
         const oryn_sockaddr_in6 a = v6_addr();
         return oryn_bind(s.tcp, as_sa(&a), sizeof a);
     },
     EAFNOSUPPORT},
    {"bind length 15",
     [](const Sockets &s) {
         const oryn_sockaddr_in a = v4_addr();
         return oryn_bind(s.tcp, as_sa(&a), 15);
     },
     EIO},
    {"bind NULL", [](const Sockets &s) { return oryn_bind(s.tcp, nullptr, 16); }, EIO},
    {"bind family 99",
     [](const Sockets &s) {
         oryn_sockaddr_in a = v4_addr();
         // The length and the other fields stay valid, so only the family number is unknown.
         a.sin_family = 99;
         return oryn_bind(s.udp, as_sa(&a), sizeof a);
     },
     EAFNOSUPPORT},
    {"bind misaligned",
     [](const Sockets &s) {
         // The array is aligned to 4, so raw + 1 is certain to be misaligned, and the extra byte
         // leaves room for the shifted copy. The bytes are a valid address; only where they lie is
         // wrong.
         alignas(4) uint8_t raw[sizeof(oryn_sockaddr_in) + 1];
         const oryn_sockaddr_in a = v4_addr();
         std::memcpy(raw + 1, &a, sizeof a);
         return oryn_bind(s.udp, as_sa(raw + 1), sizeof a);
     },
     EIO},
    {"connect TCP to AF_UNSPEC",
     [](const Sockets &s) {
         oryn_sockaddr a{};
         // On a datagram socket this family undoes an earlier connect; a TCP socket has to refuse
         // it.
         a.sa_family = AF_UNSPEC;
         return oryn_connect(s.tcp, &a, sizeof a);
     },
     EINVAL},
    // A longer length than the family's own (a sockaddr_storage) is fine;
    // a shorter one is not.
    {"connect length 12 for AF_INET",
     [](const Sockets &s) {
         const oryn_sockaddr_in a = v4_addr();
         return oryn_connect(s.udp, as_sa(&a), 12);
     },
     EIO},
    {"connect IPv4 socket to AF_INET6",
     [](const Sockets &s) {
         const oryn_sockaddr_in6 a = v6_addr();
         return oryn_connect(s.udp, as_sa(&a), sizeof a);
     },
     EAFNOSUPPORT},
    {"sendto length 8",
     [](const Sockets &s) {
         const oryn_sockaddr_in a = v4_addr();
         return oryn_sendto(s.udp, "x", 1, 0, as_sa(&a), 8);
     },
     EIO},
    {"sendto address without length",
     [](const Sockets &s) {
         // The address is good and its pointer is not null, so a length of 0 must count as too
         // short and not as "no address given".
         const oryn_sockaddr_in a = v4_addr();
         return oryn_sendto(s.udp, "x", 1, 0, as_sa(&a), 0);
     },
     EIO},
    {"sendto 65536 bytes",
     [](const Sockets &s) {
         // One byte more than a 16-bit length can express (65535). It is static to keep 64 KiB off
         // the stack.
         static uint8_t big[65536];
         const oryn_sockaddr_in a = v4_addr();
         return oryn_sendto(s.udp, big, sizeof big, 0, as_sa(&a), sizeof a);
     },
     EMSGSIZE},
    {"sendmsg bad name length",
     [](const Sockets &s) {
         oryn_sockaddr_in a = v4_addr();
         oryn_iovec v{const_cast<char *>("x"), 1};
         oryn_msghdr m{};
         m.msg_name = &a;
         m.msg_namelen = 12;
         m.msg_iov = &v;
         m.msg_iovlen = 1;
         return oryn_sendmsg(s.udp, &m, 0);
     },
     EIO},
    // flags, counts, kinds
    {"sendmsg MSG_PEEK",
     [](const Sockets &s) {
         // The vector itself is valid; MSG_PEEK is a receive flag and is refused on sending.
         oryn_iovec v{const_cast<char *>("x"), 1};
         oryn_msghdr m{};
         m.msg_iov = &v;
         m.msg_iovlen = 1;
         return oryn_sendmsg(s.udp, &m, MSG_PEEK);
     },
     EOPNOTSUPP},
    {"sendmsg 65536 iovecs",
     [](const Sockets &s) {
         oryn_iovec v{const_cast<char *>("x"), 1};
         oryn_msghdr m{};
         m.msg_iov = &v;
         // Only one entry really exists, so the count has to be refused before the array is
         // walked.
         m.msg_iovlen = 65536;
         return oryn_sendmsg(s.udp, &m, 0);
     },
     EMSGSIZE},
    {"recvmsg MSG_MORE",
     [](const Sockets &s) {
         // The mirror of the MSG_PEEK row: MSG_MORE is a send flag and is refused on receiving.
         char b;
         oryn_iovec v{&b, 1};
         oryn_msghdr m{};
         m.msg_iov = &v;
         m.msg_iovlen = 1;
         return oryn_recvmsg(s.udp, &m, MSG_MORE);
     },
     EOPNOTSUPP},
    {"recvmsg TCP zero-length iovec",
     [](const Sockets &s) {
         char b;
         // The pointer is valid and only the length is 0, so there is no room for a single byte of
         // the stream.
         oryn_iovec v{&b, 0};
         oryn_msghdr m{};
         m.msg_iov = &v;
         m.msg_iovlen = 1;
         return oryn_recvmsg(s.tcp, &m, 0);
     },
     EINVAL},
    {"listen on UDP", [](const Sockets &s) { return oryn_listen(s.udp, 1); }, EOPNOTSUPP},
    {"accept on UDP", [](const Sockets &s) { return oryn_accept(s.udp, nullptr, nullptr); },
     EOPNOTSUPP},
    {"shutdown UDP", [](const Sockets &s) { return oryn_shutdown(s.udp, SHUT_RDWR); }, EOPNOTSUPP},
    {"shutdown how 3", [](const Sockets &s) { return oryn_shutdown(s.tcp, 3); }, EINVAL},
    {"accept on a socket not listening",
     [](const Sockets &s) { return oryn_accept(s.tcp, nullptr, nullptr); }, EINVAL},
    {"fcntl F_SETFL 8", [](const Sockets &s) { return oryn_fcntl(s.tcp, F_SETFL, 8); }, ENOSYS},
    {"fcntl unknown command", [](const Sockets &s) { return oryn_fcntl(s.tcp, 99, 0); }, ENOSYS},
    {"socket of an unknown type", [](const Sockets &) { return oryn_socket(AF_INET, 9, 0); },
     EINVAL},
    {"recv without waiting on TCP not connected",
     [](const Sockets &s) {
         // The arguments are valid here. The socket merely has nothing to read, and MSG_DONTWAIT
         // turns the wait into an errno.
         char b[4];
         return oryn_recv(s.tcp, b, sizeof b, MSG_DONTWAIT);
     },
     EWOULDBLOCK},
};

// Handles queued messages until none is left. The tests call it so that datagrams in transit are
// delivered before a read that does not wait, and so that work left by a close is finished before
// the leak check counts.
void drain_core() {
    while (tcpip_poll_message()) {
    }
}

START_TEST(bad_input_gets_its_errno) {
    // _i is the loop index Check supplies; tcase_add_loop_test in make_suite runs it over the
    // table.
    const BadCall &row = kBadCalls[_i];
    Sockets s{};
    s.tcp = oryn_socket(AF_INET, SOCK_STREAM, 0);
    s.udp = oryn_socket(AF_INET, SOCK_DGRAM, 0);
    s.closed = oryn_socket(AF_INET, SOCK_DGRAM, 0);
    // Had this socket not opened, closed would be -1, and the closed-socket rows would get EBADF
    // for a bad number instead of for a freed entry.
    ck_assert_int_ge(s.closed, 0);
    ck_assert_int_eq(oryn_close(s.closed), 0);
    errno = 0;
    const ptrdiff_t r = row.call(s);
    // Saved at once, since the assertion and the closes that follow may change errno. The zero set
    // before the call ensures that the value read here was put there by it.
    const int e = errno;
    ck_assert_msg(r == -1 && e == row.expected_errno, "%s: result %td errno %d, expected -1 / %d",
                  row.what, r, e, row.expected_errno);
    // Closing has to succeed after the refused call, which shows that the call left both sockets
    // usable.
    ck_assert_int_eq(oryn_close(s.tcp), 0);
    ck_assert_int_eq(oryn_close(s.udp), 0);
    drain_core();
    verify_all_released(default_leak_skip_mask());
}
END_TEST

oryn_sock &entry(int fd) {
    // Gives direct access to the table entry behind a descriptor, so tests can read and set its
    // counters. Descriptors start at ORYN_SOCKET_OFFSET, and the index is not checked, so fd must
    // be a real one.
    return oryn::sockets_detail::socket_table()[fd - ORYN_SOCKET_OFFSET];
}

oryn_sockaddr_in loop_addr(uint16_t port) {
    oryn_sockaddr_in a = v4_addr();
    a.sin_port = oryn_htons(port);
    return a;
}

// 255 calls already wait on a socket: select and poll refuse with EBUSY and
// leave every socket's count as it was.
START_TEST(a_socket_waited_on_by_255_calls_refuses_more) {
    const int a = oryn_socket(AF_INET, SOCK_DGRAM, 0);
    const int b = oryn_socket(AF_INET, SOCK_DGRAM, 0);
    // The count is set by hand in place of 255 calls that really wait.
    entry(b).select_waiting = 255;
    // a stands before b, so a call that counts itself on the sockets in turn has to take a's count
    // back when b refuses. The checks for 0 and 255 below look for exactly that.
    oryn_pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    errno = 0;
    ck_assert_int_eq(oryn_poll(fds, 2, 10), -1);
    ck_assert_int_eq(errno, EBUSY);
    oryn_fd_set rd{};
    ORYN_FD_SET(a, &rd);
    ORYN_FD_SET(b, &rd);
    // 10 ms, like the poll above: if the refusal did not come, the call would run out of time and
    // fail the assertion instead of hanging.
    oryn_timeval tv{0, 10000};
    ck_assert_int_eq(oryn_select(b + 1, &rd, nullptr, nullptr, &tv), -1);
    ck_assert_int_eq(errno, EBUSY);
    ck_assert_uint_eq(entry(a).select_waiting, 0);
    ck_assert_uint_eq(entry(b).select_waiting, 255);
    // No waiting call exists that would lower the made-up count, so the test puts it back before
    // closing.
    entry(b).select_waiting = 0;
    ck_assert_int_eq(oryn_close(a), 0);
    ck_assert_int_eq(oryn_close(b), 0);
    drain_core();
    verify_all_released(default_leak_skip_mask());
}
END_TEST

// While a select sleeps, its socket is closed and the entry taken by a new
// socket: the select lets go of the entry it counted itself on, and the new
// socket is not disturbed.
int replaced_fd = -1;
// Installed as the port's waiter, it runs in the middle of the select, at the point where that
// would sleep. It acts once and returns at once whenever replaced_fd is not set.
int close_and_reopen(sys_sem_t *, sys_mbox_t *) {
    if (replaced_fd < 0) return 0;
    const int fd = replaced_fd;
    // Disarmed before the calls below, so that if one of them waits and enters this function
    // again, nothing happens.
    replaced_fd = -1;
    // The sleeping select has counted itself here once. Without that count the test would not show
    // that it is taken back.
    ck_assert_uint_eq(entry(fd).select_waiting, 1);
    ck_assert_int_eq(oryn_close(fd), 0);
    // The new socket must get the same number; otherwise the select would wake to an empty entry
    // and not to a replaced one.
    ck_assert_int_eq(oryn_socket(AF_INET, SOCK_DGRAM, 0), fd);
    return 0;
}

START_TEST(a_socket_closed_while_select_sleeps) {
    const int s = oryn_socket(AF_INET, SOCK_DGRAM, 0);
    const oryn_sockaddr_in at = loop_addr(7200);
    ck_assert_int_eq(oryn_bind(s, reinterpret_cast<const oryn_sockaddr *>(&at), sizeof at), 0);
    replaced_fd = s;
    // Installed after socket and bind, so a wait inside those two cannot set it off before the
    // select.
    sys_arch_set_waiter(close_and_reopen);
    oryn_fd_set rd{};
    ORYN_FD_SET(s, &rd);
    oryn_timeval tv{0, 10000};
    // Nothing is sent to either socket, so the select ends by its 10 ms running out and reports 0
    // ready descriptors.
    ck_assert_int_eq(oryn_select(s + 1, &rd, nullptr, nullptr, &tv), 0);
    sys_arch_set_waiter(nullptr);
    // Proves that the waiter ran; if it had not, the checks after it would pass without a
    // replacement having taken place.
    ck_assert_int_eq(replaced_fd, -1);
    // The entry now belongs to the new socket, so its count must not be left at 1, nor be lowered
    // below 0 on its behalf.
    ck_assert_uint_eq(entry(s).select_waiting, 0);
    ck_assert_int_eq(oryn_close(s), 0);
    drain_core();
    verify_all_released(default_leak_skip_mask());
}
END_TEST

// While a receive waits on its socket, the socket is closed: the entry is
// only marked, a new socket does not get it, and it is freed when the
// receive leaves. (The receive is a timed one: here the close empties and
// frees the mailbox at once, so what ends the wait is its time running out.)
int closed_fd = -1;
int other_fd = -1;
// Works like close_and_reopen, but with the opposite expectation: a receive still holds the entry,
// so the new socket must get a different number. other_fd keeps that number so the test can close
// it.
int close_under_recv(sys_sem_t *, sys_mbox_t *) {
    if (closed_fd < 0) return 0;
    const int fd = closed_fd;
    closed_fd = -1;
    ck_assert_int_eq(oryn_close(fd), 0);
    other_fd = oryn_socket(AF_INET, SOCK_DGRAM, 0);
    ck_assert_int_ge(other_fd, 0);
    ck_assert_int_ne(other_fd, fd);
    return 0;
}

START_TEST(a_socket_closed_while_recv_waits) {
    const int s = oryn_socket(AF_INET, SOCK_DGRAM, 0);
    const oryn_sockaddr_in at = loop_addr(7201);
    ck_assert_int_eq(oryn_bind(s, reinterpret_cast<const oryn_sockaddr *>(&at), sizeof at), 0);
    // One second. This limit is what ends the receive, which is why EWOULDBLOCK is expected and
    // not an error about the closed descriptor.
    const oryn_timeval tv{1, 0};
    ck_assert_int_eq(oryn_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    closed_fd = s;
    sys_arch_set_waiter(close_under_recv);
    char b[4];
    errno = 0;
    ck_assert_int_eq(oryn_recv(s, b, sizeof b, 0), -1);
    ck_assert_int_eq(errno, EWOULDBLOCK);
    sys_arch_set_waiter(nullptr);
    ck_assert_int_eq(closed_fd, -1);
    ck_assert_ptr_null(entry(s).conn); // freed as the receive left
    // Getting the same number again shows that the entry can be used once the receive has let go
    // of it.
    ck_assert_int_eq(oryn_socket(AF_INET, SOCK_DGRAM, 0), s);
    ck_assert_int_eq(oryn_close(s), 0);
    ck_assert_int_eq(oryn_close(other_fd), 0);
    drain_core();
    verify_all_released(default_leak_skip_mask());
}
END_TEST

// An IPv6 socket is dual-stack: its names are 28 bytes, and an IPv4 sender
// shows as ::ffff:a.b.c.d; an IPv4-mapped destination reaches IPv4.
START_TEST(dual_stack_sockets_map_ipv4) {
    const int v6 = oryn_socket(AF_INET6, SOCK_DGRAM, 0);
    const int v4 = oryn_socket(AF_INET, SOCK_DGRAM, 0);
    oryn_sockaddr_in6 any6 = v6_addr();
    any6.sin6_port = oryn_htons(7201);
    ck_assert_int_eq(oryn_bind(v6, reinterpret_cast<const oryn_sockaddr *>(&any6), sizeof any6), 0);
    oryn_sockaddr_in6 name{};
    // Goes in as the room available and comes back as the length of the name.
    oryn_socklen_t len = sizeof name;
    ck_assert_int_eq(oryn_getsockname(v6, reinterpret_cast<oryn_sockaddr *>(&name), &len), 0);
    ck_assert_uint_eq(len, 28);
    ck_assert_uint_eq(name.sin6_family, AF_INET6);
    ck_assert_uint_eq(oryn_ntohs(name.sin6_port), 7201);

    const oryn_sockaddr_in to = loop_addr(7201);
    ck_assert_int_eq(
        oryn_sendto(v4, "ab", 2, 0, reinterpret_cast<const oryn_sockaddr *>(&to), sizeof to), 2);
    // The datagram is delivered while the queue is worked off. Without this the receive below,
    // which does not wait, could find nothing.
    drain_core();
    char buf[4];
    oryn_sockaddr_in6 from{};
    len = sizeof from;
    ck_assert_int_eq(oryn_recvfrom(v6, buf, sizeof buf, MSG_DONTWAIT,
                                   reinterpret_cast<oryn_sockaddr *>(&from), &len),
                     2);
    ck_assert_uint_eq(len, 28);
    ck_assert_uint_eq(from.sin6_family, AF_INET6);
    // Ten zero bytes, two bytes of 0xff and then the IPv4 address: ::ffff:127.0.0.1.
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    ck_assert_int_eq(std::memcmp(from.sin6_addr.s6_addr, mapped, 16), 0);

    // Back to the IPv4 socket through the mapped address.
    oryn_sockaddr_in bound = loop_addr(7202);
    // The IPv4 socket has sent from a port it did not choose. Binding it to 7202 gives the reply a
    // known target, which is why the port in the copied sender address is replaced below.
    ck_assert_int_eq(oryn_bind(v4, reinterpret_cast<const oryn_sockaddr *>(&bound), sizeof bound),
                     0);
    oryn_sockaddr_in6 back = from;
    back.sin6_port = oryn_htons(7202);
    ck_assert_int_eq(
        oryn_sendto(v6, "cd", 2, 0, reinterpret_cast<const oryn_sockaddr *>(&back), sizeof back),
        2);
    drain_core();
    ck_assert_int_eq(oryn_recv(v4, buf, sizeof buf, MSG_DONTWAIT), 2);
    ck_assert_int_eq(std::memcmp(buf, "cd", 2), 0);
    ck_assert_int_eq(oryn_close(v6), 0);
    ck_assert_int_eq(oryn_close(v4), 0);
    drain_core();
    verify_all_released(default_leak_skip_mask());
}
END_TEST

// IP_PKTINFO: a datagram that arrives split across pbufs is read whole
// with its destination and receiving interface: cut at every byte of its
// headers (delivered when they lie in the first pbuf, else dropped) and
// inside its payload.
START_TEST(pktinfo_of_a_split_datagram) {
    using namespace kit;
    TestNetif tif;
    const ip4_addr_t ours = ip4(198, 18, 0, 1), peer = ip4(198, 18, 0, 2);
    ck_assert_ptr_nonnull(tif.add(ours, ip4(255, 255, 255, 0), ip4(198, 18, 0, 254)));
    const int s = oryn_socket(AF_INET, SOCK_DGRAM, 0);
    oryn_sockaddr_in at = loop_addr(7203);
    // Bound to any address, so the destination reported later must come from the datagram and
    // cannot simply be the bound address. The loopback address from loop_addr would also not match
    // the frame.
    at.sin_addr.s_addr = PP_HTONL(INADDR_ANY);
    ck_assert_int_eq(oryn_bind(s, as_sa(&at), sizeof at), 0);
    // Some cuts cause the frame to be dropped, and recvmsg is called without flags; on a blocking
    // socket those rounds would wait for data that never comes.
    ck_assert_int_eq(oryn_fcntl(s, F_SETFL, O_NONBLOCK), 0);
    const int on = 1;
    ck_assert_int_eq(oryn_setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);

    const Bytes payload{'s', 'p', 'l', 'i', 't', ' ', 'r', 'e', 'a', 'd'};
    const Bytes frame =
        eth_wrap(tif.mac(), mac_of(0x42), ip4_udp({peer, ours, 4000, 7203, payload}));
    // Feeds one chain into the interface and reads the socket once. cut only labels the messages;
    // delivered says whether the datagram must arrive. The chain is handed to input and not used
    // here afterwards.
    auto feed_and_read = [&](pbuf *p, std::size_t cut, bool delivered) {
        ck_assert_ptr_nonnull(p);
        tif.nif.input(p, &tif.nif);
        drain_core();
        uint8_t data[32] = {};
        oryn_iovec iov{data, sizeof data};
        // Aligned because the control header is read in place through a pointer into this buffer.
        alignas(8) uint8_t control[64];
        oryn_msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        errno = 0;
        const ptrdiff_t n = oryn_recvmsg(s, &msg, 0);
        // A dropped frame must leave the socket empty, so there is nothing further to compare for
        // this cut.
        if (!delivered) {
            ck_assert_msg(n == -1 && errno == EWOULDBLOCK, "cut at %zu: %td", cut, n);
            return;
        }
        ck_assert_msg(n == static_cast<ptrdiff_t>(payload.size()), "cut at %zu: %td", cut, n);
        ck_assert_int_eq(std::memcmp(data, payload.data(), payload.size()), 0);
        // Zero means that neither the data nor the control part was reported as cut short.
        ck_assert_int_eq(msg.msg_flags, 0);
        const oryn_cmsghdr *cmsg = ORYN_CMSG_FIRSTHDR(&msg);
        ck_assert_ptr_nonnull(cmsg);
        ck_assert_int_eq(cmsg->cmsg_type, IP_PKTINFO);
        oryn_in_pktinfo info;
        // Copied out instead of read through a cast pointer, so the place of the data within the
        // control buffer does not matter.
        std::memcpy(&info, ORYN_CMSG_DATA(cmsg), sizeof info);
        ck_assert_msg(
            info.ipi_addr.s_addr == ours.addr && info.ipi_ifindex == netif_get_index(&tif.nif),
            "cut at %zu: destination 0x%08x on interface %u", cut,
            static_cast<unsigned>(info.ipi_addr.s_addr), static_cast<unsigned>(info.ipi_ifindex));
    };
    // Supplies the chain, the cut and whether that cut still allows delivery, and calls the lambda
    // for each split.
    for_each_split(frame, Layer::ethernet, feed_and_read);
    const std::size_t headers = frame.size() - payload.size();
    // The 10 payload bytes are divided as 1 and 9, then as 3, 1, 5 and 1. The headers stay whole
    // in the first pbuf, so both chains must be delivered.
    for (const std::vector<std::size_t> &cuts :
         {std::vector<std::size_t>{headers + 1}, {headers + 3, headers + 4, headers + 9}}) {
        Chains chains;
        feed_and_read(chains.split_at(frame, cuts), cuts[0], true);
    }
    ck_assert_int_eq(oryn_close(s), 0);
    netif_remove(&tif.nif);
    drain_core();
    verify_all_released(default_leak_skip_mask());
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("sockets_edge");
    TCase *tc = tcase_create("sockets_edge");
    // The end index is exclusive, so _i runs from 0 to the last row. Rows are separate runs of the
    // test, so one that fails does not hide those after it.
    tcase_add_loop_test(tc, bad_input_gets_its_errno, 0,
                        static_cast<int>(sizeof kBadCalls / sizeof kBadCalls[0]));
    tcase_add_test(tc, a_socket_waited_on_by_255_calls_refuses_more);
    tcase_add_test(tc, a_socket_closed_while_select_sleeps);
    tcase_add_test(tc, a_socket_closed_while_recv_waits);
    tcase_add_test(tc, dual_stack_sockets_map_ipv4);
    tcase_add_test(tc, pktinfo_of_a_split_datagram);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
