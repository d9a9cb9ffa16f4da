// SOCKETS suite: the socket table, the calls on TCP and UDP sockets over the
// loopback interface, the message calls, select and poll (also waking a
// waiting call), and what a reader sees after a reset. One thread: sockets
// are non-blocking, and the core's queued work runs between the steps.
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "api/sockets_priv.hpp"
#include "oryn/memp.h"
#include "oryn/sockets.h"
#include "oryn/stats.h"
#include "oryn/sys.h"
#include "oryn/tcp.h"
#include "oryn/tcpip.h"
#include "suites.h"

// The number of socket-table entries in use.
int test_sockets_get_used_count() {
    // Reads the raw table instead of the socket calls, so it needs no descriptor and can spot one
    // a test forgot. An entry counts as used for as long as its conn pointer is set.
    int used = 0;
    oryn_sock *table = oryn::sockets_detail::socket_table();
    for (int i = 0; i < ORYN_NUM_SOCKETS; i++)
        if (table[i].conn != nullptr) used++;
    return used;
}

namespace {

// Every test here shares this port, so each must close its sockets before the next one binds. It
// lies below 0xc000, where the automatic TCP and UDP ranges start, so a client's own port can't
// collide with it.
constexpr uint16_t kPort = 7100;

void run_core() {
    // A handler may post further messages, such as the answer to a loopback packet. Polling until
    // the mailbox reports empty handles those in the same call.
    while (tcpip_poll_message()) {
    }
}

// Runs what the loopback interface queued, then the TCP timers, so that
// delayed ACKs leave too; until nothing moves.
void settle() {
    // Four tcp_tmr calls stand for one second of TCP time (4 x 250 ms) without waiting for it: the
    // fast timer runs four times and the slow one twice.
    for (int i = 0; i < 4; i++) {
        run_core();
        tcp_tmr();
    }
    // The last tcp_tmr may have sent segments of its own; without this pass they would still sit
    // in the queue when the caller checks its results.
    run_core();
}

oryn_sockaddr_in loop_addr(uint16_t port) {
    oryn_sockaddr_in sin{};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_port = oryn_htons(port);
    sin.sin_addr.s_addr = PP_HTONL(INADDR_LOOPBACK);
    return sin;
}

const oryn_sockaddr *sa(const oryn_sockaddr_in &sin) {
    return reinterpret_cast<const oryn_sockaddr *>(&sin);
}

// Nothing but this thread runs the core, so a blocking call would wait for work that only its own
// caller can do.
void set_nonblocking(int s) {
    ck_assert_int_eq(oryn_fcntl(s, F_SETFL, O_NONBLOCK), 0);
}

// A value of -1 means not opened, and close_all skips it. The record is a plain copy of the
// descriptors and closes nothing by itself.
struct Pair {
    int listener = -1;
    int client = -1;
    int server = -1;
};

// A listener on kPort and a connected, accepted pair; all non-blocking.
Pair connected_pair() {
    Pair p;
    p.listener = oryn_socket(AF_INET, SOCK_STREAM, 0);
    ck_assert_int_ge(p.listener, 0);
    const oryn_sockaddr_in addr = loop_addr(kPort);
    ck_assert_int_eq(oryn_bind(p.listener, sa(addr), sizeof addr), 0);
    // 1000 does not fit the listener's 8-bit backlog field. Cutting it to 8 bits would leave 232
    // (1000 - 3 x 256), so the 255 that a later test reads shows a clamp and not a truncation.
    ck_assert_int_eq(oryn_listen(p.listener, 1000), 0);
    set_nonblocking(p.listener);
    // Clearing errno first keeps a value left by an earlier call from passing the check below. No
    // client exists yet, so accept has nothing to return.
    errno = 0;
    ck_assert_int_eq(oryn_accept(p.listener, nullptr, nullptr), -1);
    ck_assert_int_eq(errno, EWOULDBLOCK);

    p.client = oryn_socket(AF_INET, SOCK_STREAM, 0);
    ck_assert_int_ge(p.client, 0);
    set_nonblocking(p.client);
    // Both connect calls must come before settle. The core has not run, so the handshake is still
    // open and the second call finds the first in progress; after settle it would meet a connected
    // socket instead.
    ck_assert_int_eq(oryn_connect(p.client, sa(addr), sizeof addr), -1);
    ck_assert_int_eq(errno, EINPROGRESS);
    ck_assert_int_eq(oryn_connect(p.client, sa(addr), sizeof addr), -1);
    ck_assert_int_eq(errno, EALREADY);
    // Carries the handshake over the loopback interface in both directions; only after that does
    // the listener have a connection for accept to return.
    settle();
    oryn_sockaddr_in peer{};
    // In and out value: it enters as the room available in peer and comes back as the size of the
    // address written.
    oryn_socklen_t len = sizeof peer;
    p.server = oryn_accept(p.listener, reinterpret_cast<oryn_sockaddr *>(&peer), &len);
    ck_assert_int_ge(p.server, 0);
    ck_assert_uint_eq(len, sizeof(oryn_sockaddr_in));
    ck_assert_uint_eq(peer.sin_family, AF_INET);
    ck_assert_uint_eq(peer.sin_addr.s_addr, PP_HTONL(INADDR_LOOPBACK));
    set_nonblocking(p.server);
    return p;
}

void close_all(const Pair &p) {
    // All descriptors are closed before the core runs again, and settle then carries the closing
    // exchange. Blocks that end in TIME_WAIT stay on tcp_tw_pcbs until the teardown aborts them.
    for (int s : {p.client, p.server, p.listener})
        if (s >= 0) ck_assert_int_eq(oryn_close(s), 0);
    settle();
}

void sockets_setup() {
    verify_all_released(default_leak_skip_mask());
}

void sockets_teardown() {
    // Checked before any cleaning up: a test has to close its own sockets, and the teardown does
    // not do it for them.
    ck_assert_int_eq(test_sockets_get_used_count(), 0);
    // Draining the queue can move more connections into TIME_WAIT, so each pass drains first and
    // then looks at the list head afresh. The loop ends because tcp_abort takes the block off the
    // list; waiting for the timer to expire it would take far longer.
    for (;;) {
        run_core();
        if (tcp_tw_pcbs == nullptr) break;
        tcp_abort(tcp_tw_pcbs);
    }
    // Messages and packets still queued occupy pool elements, so the queue must be empty before
    // the release check that follows.
    run_core();
    verify_all_released(default_leak_skip_mask());
}

START_TEST(test_sockets_basics) {
    // The table fills from its first descriptor; a freed entry is taken again.
    int s[ORYN_NUM_SOCKETS];
    for (int i = 0; i < ORYN_NUM_SOCKETS; i++) {
        // Even indexes open TCP sockets and odd ones UDP, so both kinds share the table.
        s[i] = oryn_socket(AF_INET, i % 2 ? SOCK_DGRAM : SOCK_STREAM, 0);
        ck_assert_int_eq(s[i], ORYN_SOCKET_OFFSET + i);
    }
    ck_assert_int_eq(test_sockets_get_used_count(), ORYN_NUM_SOCKETS);
    // Here the netconn pool is as small as the table and runs out first.
    errno = 0;
    ck_assert_int_eq(oryn_socket(AF_INET, SOCK_STREAM, 0), -1);
    ck_assert(errno == ENFILE || errno == ENOBUFS);
    ck_assert_int_eq(oryn_close(s[2]), 0);
    // s[2] held a TCP socket (2 is even) and is now taken by a UDP one, so the entry must not
    // depend on its earlier type. The number is unchanged, which lets the loop below close all of
    // s.
    ck_assert_int_eq(oryn_socket(AF_INET, SOCK_DGRAM, 0), s[2]);
    for (int fd : s)
        ck_assert_int_eq(oryn_close(fd), 0);
    ck_assert_int_eq(test_sockets_get_used_count(), 0);

    // Closed and out-of-range descriptors.
    errno = 0;
    ck_assert_int_eq(oryn_close(s[0]), -1);
    ck_assert_int_eq(errno, EBADF);
    ck_assert_int_eq(oryn_listen(ORYN_SOCKET_OFFSET + ORYN_NUM_SOCKETS, 1), -1);
    ck_assert_int_eq(errno, EBADF);
    ck_assert_int_eq(oryn_socket(AF_INET, 99, 0), -1);
    ck_assert_int_eq(errno, EINVAL);
    // The lookup checks only the range, not whether the entry is in use: every socket is closed by
    // now, yet the first descriptor still yields its entry.
    ck_assert_ptr_null(oryn_socket_dbg_get_socket(-1));
    ck_assert_ptr_nonnull(oryn_socket_dbg_get_socket(ORYN_SOCKET_OFFSET));

    // Address text forms.
    uint32_t a = 0;
    ck_assert_int_eq(oryn_inet_pton(AF_INET, "198.18.0.7", &a), 1);
    // 198 is 0xc6, 18 is 0x12, and the last two bytes are 0x00 and 0x07; the result is stored in
    // network order.
    ck_assert_uint_eq(a, PP_HTONL(0xc6120007UL));
    // The three-part form is accepted too, where the last part stands for the low 16 bits. The
    // call may change a, which is why it is set again before the conversion back to text.
    ck_assert_int_eq(oryn_inet_pton(AF_INET, "198.18.0", &a), 1);
    ck_assert_int_eq(oryn_inet_pton(AF_INET, "not an address", &a), 0);
    ck_assert_int_eq(oryn_inet_pton(99, "1.2.3.4", &a), -1);
    ck_assert_int_eq(errno, EAFNOSUPPORT);
    a = PP_HTONL(0xc6120007UL);
    char text[INET_ADDRSTRLEN];
    ck_assert_str_eq(oryn_inet_ntop(AF_INET, &a, text, sizeof text), "198.18.0.7");
    // The text needs 11 bytes, ten characters and the terminator, so a buffer of 5 is refused.
    ck_assert_ptr_null(oryn_inet_ntop(AF_INET, &a, text, 5));
    ck_assert_int_eq(errno, ENOSPC);
    ck_assert_ptr_null(oryn_inet_ntop(99, &a, text, sizeof text));
    ck_assert_int_eq(errno, EAFNOSUPPORT);
}
END_TEST

START_TEST(test_sockets_allfunctions_basic) {
    // A fresh TCP socket reads and writes; non-blocking mode shows in F_GETFL.
    const int fresh = oryn_socket(AF_INET, SOCK_STREAM, 0);
    ck_assert_int_eq(oryn_fcntl(fresh, F_GETFL, 0), O_RDWR);
    ck_assert_int_eq(oryn_fcntl(fresh, F_SETFL, O_NONBLOCK), 0);
    ck_assert_int_eq(oryn_fcntl(fresh, F_GETFL, 0), O_RDWR | O_NONBLOCK);
    ck_assert_int_eq(oryn_fcntl(fresh, F_SETFL, 8), -1);
    ck_assert_int_eq(errno, ENOSYS);
    int off = 0;
    ck_assert_int_eq(oryn_ioctl(fresh, FIONBIO, &off), 0);
    ck_assert_int_eq(oryn_fcntl(fresh, F_GETFL, 0), O_RDWR);
    ck_assert_int_eq(oryn_ioctl(fresh, 0x1234, &off), -1);
    ck_assert_int_eq(errno, ENOSYS);
    // The socket is not connected, yet the error is EINVAL: the invalid direction is rejected
    // before the connection state matters.
    ck_assert_int_eq(oryn_shutdown(fresh, 3), -1);
    ck_assert_int_eq(errno, EINVAL);
    ck_assert_int_eq(oryn_close(fresh), 0);

    Pair p = connected_pair();
    // The backlog is clamped to 255.
    ck_assert_uint_eq(
        reinterpret_cast<tcp_listen_pcb *>(
            oryn::sockets_detail::socket_table()[p.listener - ORYN_SOCKET_OFFSET].conn->pcb.tcp)
            ->backlog,
        255);
    int v = 0;
    oryn_socklen_t vlen = sizeof v;
    ck_assert_int_eq(oryn_getsockopt(p.listener, SOL_SOCKET, SO_ACCEPTCONN, &v, &vlen), 0);
    ck_assert_int_eq(v, 1);
    ck_assert_int_eq(oryn_getsockopt(p.client, SOL_SOCKET, SO_ACCEPTCONN, &v, &vlen), 0);
    ck_assert_int_eq(v, 0);
    ck_assert_int_eq(oryn_getsockopt(p.client, SOL_SOCKET, SO_TYPE, &v, &vlen), 0);
    ck_assert_int_eq(v, SOCK_STREAM);

    // Names: 16 bytes for IPv4; the peer of the client is the listener's port.
    oryn_sockaddr_in name{};
    oryn_socklen_t len = 64;
    ck_assert_int_eq(oryn_getpeername(p.client, reinterpret_cast<oryn_sockaddr *>(&name), &len), 0);
    ck_assert_uint_eq(len, 16);
    ck_assert_uint_eq(oryn_ntohs(name.sin_port), kPort);
    len = sizeof name;
    ck_assert_int_eq(oryn_getsockname(p.server, reinterpret_cast<oryn_sockaddr *>(&name), &len), 0);
    ck_assert_uint_eq(oryn_ntohs(name.sin_port), kPort);
    ck_assert_int_eq(oryn_getpeername(p.listener, reinterpret_cast<oryn_sockaddr *>(&name), &len),
                     -1);
    ck_assert_int_eq(errno, ENOTCONN);

    // Options round trip.
    v = 1;
    ck_assert_int_eq(oryn_setsockopt(p.client, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v), 0);
    // Cleared so that the 1 read back must come from getsockopt and not from the value passed in.
    // The other round trips below rest on the same idea.
    v = 0;
    ck_assert_int_eq(oryn_getsockopt(p.client, IPPROTO_TCP, TCP_NODELAY, &v, &vlen), 0);
    ck_assert_int_eq(v, 1);
    v = 1;
    ck_assert_int_eq(oryn_setsockopt(p.client, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v), 0);
    ck_assert_int_eq(oryn_getsockopt(p.client, SOL_SOCKET, SO_KEEPALIVE, &v, &vlen), 0);
    // The option was set with 1 but reads back as the SO_KEEPALIVE bit itself, so callers should
    // test for non-zero rather than for 1.
    ck_assert_int_eq(v, SO_KEEPALIVE);
    v = 64;
    ck_assert_int_eq(oryn_setsockopt(p.client, IPPROTO_IP, IP_TTL, &v, sizeof v), 0);
    ck_assert_int_eq(oryn_getsockopt(p.client, IPPROTO_IP, IP_TTL, &v, &vlen), 0);
    ck_assert_int_eq(v, 64);
    // Both fields are non-zero and differ, so a dropped or swapped part of the 1.5 seconds would
    // show in the comparison.
    oryn_timeval tv{1, 500000};
    ck_assert_int_eq(oryn_setsockopt(p.client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    tv = {};
    oryn_socklen_t tvlen = sizeof tv;
    ck_assert_int_eq(oryn_getsockopt(p.client, SOL_SOCKET, SO_RCVTIMEO, &tv, &tvlen), 0);
    ck_assert_int_eq(tv.tv_sec, 1);
    ck_assert_int_eq(tv.tv_usec, 500000);
    // A listener has no such setting: TF_NAGLE_OFF lives in the flags of tcp_pcb, and
    // tcp_listen_pcb has no flags field.
    ck_assert_int_eq(oryn_getsockopt(p.listener, IPPROTO_TCP, TCP_NODELAY, &v, &vlen), -1);
    ck_assert_int_eq(errno, EINVAL);

    // Data both ways; a peek leaves the bytes for the next read.
    ck_assert_int_eq(oryn_send(p.client, "hello", 5, 0), 5);
    ck_assert_int_eq(oryn_write(p.client, " world", 6), 6);
    settle();
    int queued = 0;
    ck_assert_int_eq(oryn_ioctl(p.server, FIONREAD, &queued), 0);
    ck_assert_int_eq(queued, 11);
    char buf[32] = {};
    ck_assert_int_eq(oryn_recv(p.server, buf, 3, MSG_PEEK), 3);
    ck_assert_int_eq(std::memcmp(buf, "hel", 3), 0);
    ck_assert_int_eq(oryn_recv(p.server, buf, 4, 0), 4);
    ck_assert_int_eq(std::memcmp(buf, "hell", 4), 0);
    // 11 bytes arrived and 4 were consumed, so 7 remain. The peek took none, and a short read on a
    // stream keeps the rest.
    ck_assert_int_eq(oryn_read(p.server, buf, sizeof buf), 7);
    ck_assert_int_eq(std::memcmp(buf, "o world", 7), 0);
    // The stream is empty but still open, hence -1 with EWOULDBLOCK; a return of 0 is kept for the
    // end of the stream, checked further down.
    ck_assert_int_eq(oryn_recv(p.server, buf, sizeof buf, 0), -1);
    ck_assert_int_eq(errno, EWOULDBLOCK);
    ck_assert_int_eq(oryn_send(p.server, "back", 4, 0), 4);
    settle();
    oryn_sockaddr_in from{};
    oryn_socklen_t fromlen = sizeof from;
    ck_assert_int_eq(oryn_recvfrom(p.client, buf, sizeof buf, 0,
                                   reinterpret_cast<oryn_sockaddr *>(&from), &fromlen),
                     4);
    ck_assert_uint_eq(oryn_ntohs(from.sin_port), kPort);

    // A half close sends the FIN: the peer reads the end of the stream.
    ck_assert_int_eq(oryn_shutdown(p.client, SHUT_WR), 0);
    // The access mode follows the shutdown: without its sending half the socket reports read-only,
    // while the non-blocking flag stays.
    ck_assert_int_eq(oryn_fcntl(p.client, F_GETFL, 0), O_RDONLY | O_NONBLOCK);
    settle();
    ck_assert_int_eq(oryn_recv(p.server, buf, sizeof buf, 0), 0);
    // The call returned 0 and not -1, but it sets errno as well.
    ck_assert_int_eq(errno, ENOTCONN);
    close_all(p);
}
END_TEST

START_TEST(test_sockets_msgapis) {
    const int rx = oryn_socket(AF_INET, SOCK_DGRAM, 0);
    const int tx = oryn_socket(AF_INET, SOCK_DGRAM, 0);
    const oryn_sockaddr_in addr = loop_addr(kPort);
    ck_assert_int_eq(oryn_bind(rx, sa(addr), sizeof addr), 0);
    set_nonblocking(rx);
    int on = 1;
    ck_assert_int_eq(oryn_setsockopt(rx, IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);

    // A datagram from two iovecs, read into four one-byte iovecs, then into
    // three (truncated), with the sender's address and the packet info.
    uint8_t dead[2] = {0xde, 0xad}, beef[2] = {0xbe, 0xef};
    oryn_iovec out[2] = {{dead, 2}, {beef, 2}};
    oryn_msghdr smsg{};
    smsg.msg_name = const_cast<oryn_sockaddr_in *>(&addr);
    smsg.msg_namelen = sizeof addr;
    smsg.msg_iov = out;
    smsg.msg_iovlen = 2;
    // Two identical datagrams, one for each recvmsg below: the first is read whole, the second
    // truncated.
    for (int i = 0; i < 2; i++)
        ck_assert_int_eq(oryn_sendmsg(tx, &smsg, 0), 4);
    run_core();

    uint8_t b[4] = {};
    oryn_iovec in[4] = {{&b[0], 1}, {&b[1], 1}, {&b[2], 1}, {&b[3], 1}};
    oryn_sockaddr_in from{};
    // The control message header is accessed in place inside this buffer, so the bytes need its
    // alignment.
    alignas(8) uint8_t control[64];
    oryn_msghdr rmsg{};
    rmsg.msg_name = &from;
    rmsg.msg_namelen = sizeof from;
    rmsg.msg_iov = in;
    rmsg.msg_iovlen = 4;
    rmsg.msg_control = control;
    rmsg.msg_controllen = sizeof control;
    ck_assert_int_eq(oryn_recvmsg(rx, &rmsg, 0), 4);
    ck_assert_int_eq(rmsg.msg_flags, 0);
    const uint8_t expected[4] = {0xde, 0xad, 0xbe, 0xef};
    ck_assert_int_eq(std::memcmp(b, expected, 4), 0);
    ck_assert_uint_eq(rmsg.msg_namelen, sizeof(oryn_sockaddr_in));
    ck_assert_uint_eq(from.sin_addr.s_addr, PP_HTONL(INADDR_LOOPBACK));
    ck_assert_uint_eq(rmsg.msg_controllen, ORYN_CMSG_SPACE(sizeof(oryn_in_pktinfo)));
    oryn_cmsghdr *cmsg = ORYN_CMSG_FIRSTHDR(&rmsg);
    ck_assert_ptr_nonnull(cmsg);
    ck_assert_int_eq(cmsg->cmsg_level, IPPROTO_IP);
    ck_assert_int_eq(cmsg->cmsg_type, IP_PKTINFO);
    oryn_in_pktinfo info;
    std::memcpy(&info, ORYN_CMSG_DATA(cmsg), sizeof info);
    ck_assert_uint_eq(info.ipi_addr.s_addr, PP_HTONL(INADDR_LOOPBACK));
    // Index 0 means any interface in the control blocks, so a real receiving interface must report
    // another value.
    ck_assert_uint_ne(info.ipi_ifindex, 0);

    std::memset(b, 0, sizeof b);
    // Three one-byte vectors hold 3 of the 4 bytes. The call still returns the full datagram
    // length, 4, and only MSG_TRUNC and the untouched b[3] tell that a byte was lost.
    rmsg.msg_iovlen = 3;
    rmsg.msg_controllen = 4; // too small for the packet info
    ck_assert_int_eq(oryn_recvmsg(rx, &rmsg, 0), 4);
    ck_assert_int_eq(rmsg.msg_flags, MSG_TRUNC | MSG_CTRUNC);
    ck_assert_int_eq(std::memcmp(b, expected, 3), 0);
    ck_assert_uint_eq(b[3], 0);

    // FIONREAD counts queued datagrams and the one a peek holds.
    uint8_t data[20] = {};
    ck_assert_int_eq(oryn_sendto(tx, data, 10, 0, sa(addr), sizeof addr), 10);
    ck_assert_int_eq(oryn_sendto(tx, data, 20, 0, sa(addr), sizeof addr), 20);
    run_core();
    int queued = 0;
    ck_assert_int_eq(oryn_ioctl(rx, FIONREAD, &queued), 0);
    ck_assert_int_eq(queued, 30);
    // The peek moves the 10-byte datagram out of the queue into the socket, so the 30 below is 10
    // held plus 20 queued.
    ck_assert_int_eq(oryn_recv(rx, data, sizeof data, MSG_PEEK), 10);
    ck_assert_int_eq(oryn_ioctl(rx, FIONREAD, &queued), 0);
    ck_assert_int_eq(queued, 30);
    ck_assert_int_eq(oryn_recv(rx, data, 4, 0), 4); // the rest of the datagram is gone
    ck_assert_int_eq(oryn_recv(rx, data, sizeof data, 0), 20);
    ck_assert_int_eq(oryn_recv(rx, data, sizeof data, 0), -1);
    ck_assert_int_eq(errno, EWOULDBLOCK);
    // The length alone must cause the refusal, since data has only 20 bytes. 65536 is one more
    // than a 16-bit length can express.
    ck_assert_int_eq(oryn_sendto(tx, data, 65536, 0, sa(addr), sizeof addr), -1);
    ck_assert_int_eq(errno, EMSGSIZE);

    // A connected UDP socket sends without an address; AF_UNSPEC disconnects.
    ck_assert_int_eq(oryn_connect(tx, sa(addr), sizeof addr), 0);
    ck_assert_int_eq(oryn_writev(tx, out, 2), 4);
    run_core();
    ck_assert_int_eq(oryn_readv(rx, in, 4), 4);
    oryn_sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ck_assert_int_eq(oryn_connect(tx, &unspec, sizeof unspec), 0);
    oryn_sockaddr_in peer{};
    oryn_socklen_t plen = sizeof peer;
    ck_assert_int_eq(oryn_getpeername(tx, reinterpret_cast<oryn_sockaddr *>(&peer), &plen), -1);
    ck_assert_int_eq(errno, ENOTCONN);
    ck_assert_int_eq(oryn_close(tx), 0);
    ck_assert_int_eq(oryn_close(rx), 0);

    // TCP: vectors out, vectors in.
    Pair p = connected_pair();
    ck_assert_int_eq(oryn_writev(p.client, out, 2), 4);
    settle();
    std::memset(b, 0, sizeof b);
    // Split 1 + 3 where the sender used 2 + 2: a TCP stream keeps no boundaries between vectors.
    oryn_iovec two[2] = {{&b[0], 1}, {&b[1], 3}};
    oryn_msghdr tmsg{};
    tmsg.msg_iov = two;
    tmsg.msg_iovlen = 2;
    ck_assert_int_eq(oryn_recvmsg(p.server, &tmsg, 0), 4);
    ck_assert_int_eq(std::memcmp(b, expected, 4), 0);
    close_all(p);
}
END_TEST

// Runs the core once: the loopback delivery wakes a waiting select or poll.
int deliver_while_waiting(sys_sem_t *sem, sys_mbox_t *) {
    // Installed as the waiter, it does the core's work while select or poll sleeps. It reports 1
    // once the semaphore's count is above 1, and 0 for a wait that has no semaphore.
    run_core();
    return sem != nullptr && *sem > 1 ? 1 : 0;
}

START_TEST(test_sockets_select) {
    // These sockets stay blocking, so every recv in this test comes after a select or poll that
    // reported data.
    const int rx = oryn_socket(AF_INET, SOCK_DGRAM, 0);
    const int tx = oryn_socket(AF_INET, SOCK_DGRAM, 0);
    const oryn_sockaddr_in addr = loop_addr(kPort);
    ck_assert_int_eq(oryn_bind(rx, sa(addr), sizeof addr), 0);

    oryn_fd_set rd{}, wr{};
    // With no timeout given, the call would wait without limit if the range were not checked
    // first.
    ck_assert_int_eq(oryn_select(ORYN_FD_SETSIZE + 1, &rd, nullptr, nullptr, nullptr), -1);
    ck_assert_int_eq(errno, EINVAL);
    // Nothing to read, zero timeout: 0 and the set cleared.
    ORYN_FD_SET(rx, &rd);
    oryn_timeval zero{0, 0};
    ck_assert_int_eq(oryn_select(rx + 1, &rd, nullptr, nullptr, &zero), 0);
    ck_assert(!ORYN_FD_ISSET(rx, &rd));
    // A UDP socket is writable at once.
    ORYN_FD_SET(rx, &rd);
    ORYN_FD_SET(tx, &wr);
    // ORYN_FD_SETSIZE itself is the largest accepted count, one below the value refused above. The
    // result is 1 because only the bit of tx stays set.
    ck_assert_int_eq(oryn_select(ORYN_FD_SETSIZE, &rd, &wr, nullptr, &zero), 1);
    ck_assert(!ORYN_FD_ISSET(rx, &rd));
    ck_assert(ORYN_FD_ISSET(tx, &wr));

    // A timed select that sleeps is woken by the datagram's arrival.
    ck_assert_int_eq(oryn_sendto(tx, "x", 1, 0, sa(addr), sizeof addr), 1);
    sys_arch_set_waiter(deliver_while_waiting);
    rd = {};
    ORYN_FD_SET(rx, &rd);
    oryn_timeval second{1, 0};
    ck_assert_int_eq(oryn_select(rx + 1, &rd, nullptr, nullptr, &second), 1);
    ck_assert(ORYN_FD_ISSET(rx, &rd));
    ck_assert_uint_eq(oryn::sockets_detail::socket_table()[rx - ORYN_SOCKET_OFFSET].select_waiting,
                      0);

    // poll: negative descriptors are skipped, readable and writable show.
    oryn_pollfd fds[3] = {{-1, POLLIN, 0}, {rx, POLLIN, 0}, {tx, POLLOUT, 0}};
    // The datagram from the select step is still unread, which makes rx readable; with tx writable
    // that gives 2.
    ck_assert_int_eq(oryn_poll(fds, 3, 0), 2);
    ck_assert_int_eq(fds[0].revents, 0);
    ck_assert_int_eq(fds[1].revents, POLLIN);
    ck_assert_int_eq(fds[2].revents, POLLOUT);
    char c;
    ck_assert_int_eq(oryn_recv(rx, &c, 1, 0), 1);
    // A sleeping poll is woken the same way; without a waiter it times out.
    ck_assert_int_eq(oryn_sendto(tx, "y", 1, 0, sa(addr), sizeof addr), 1);
    ck_assert_int_eq(oryn_poll(&fds[1], 1, 1000), 1);
    ck_assert_int_eq(fds[1].revents, POLLIN);
    ck_assert_int_eq(oryn_recv(rx, &c, 1, 0), 1);
    // Must go before the next poll, which expects to run out its 10 ms, and before the test ends,
    // so that no later wait calls it.
    sys_arch_set_waiter(nullptr);
    ck_assert_int_eq(oryn_poll(&fds[1], 1, 10), 0);
    // A descriptor outside the table ends the call.
    oryn_pollfd bad[2] = {{rx, POLLIN, 0}, {ORYN_SOCKET_OFFSET + ORYN_NUM_SOCKETS + 1, POLLIN, 0}};
    ck_assert_int_eq(oryn_poll(bad, 2, 0), -1);
    ck_assert_int_eq(bad[1].revents, POLLNVAL);

    ck_assert_int_eq(oryn_close(tx), 0);
    ck_assert_int_eq(oryn_close(rx), 0);
}
END_TEST

START_TEST(test_sockets_recv_after_rst) {
    Pair p = connected_pair();
    ck_assert_int_eq(oryn_send(p.server, "last words", 10, 0), 10);
    settle();
    // The server's side is aborted: the client gets a reset after the data.
    {
        netconn *conn = oryn::sockets_detail::socket_table()[p.server - ORYN_SOCKET_OFFSET].conn;
        LOCK_TCPIP_CORE();
        tcp_abort(conn->pcb.tcp);
        UNLOCK_TCPIP_CORE();
    }
    settle();
    oryn_fd_set rd{}, ex{};
    ORYN_FD_SET(p.client, &rd);
    ORYN_FD_SET(p.client, &ex);
    oryn_timeval zero{0, 0};
    ck_assert_int_eq(oryn_select(p.client + 1, &rd, nullptr, &ex, &zero), 2);
    char buf[32] = {};
    ck_assert_int_eq(oryn_recv(p.client, buf, sizeof buf, 0), 10);
    ck_assert_int_eq(std::memcmp(buf, "last words", 10), 0);
    errno = 0;
    ck_assert_int_eq(oryn_recv(p.client, buf, sizeof buf, 0), -1);
    ck_assert_int_eq(errno, ECONNRESET);
    // The reset is told once; after it the stream reads as ended, and a
    // send finds the connection gone (as on Linux).
    ck_assert_int_eq(oryn_recv(p.client, buf, sizeof buf, 0), 0);
    ck_assert_int_eq(errno, ENOTCONN);
    oryn_pollfd pfd{p.client, POLLOUT, 0};
    ck_assert_int_eq(oryn_poll(&pfd, 1, 0), 1);
    ck_assert(pfd.revents & POLLERR);
    ck_assert(pfd.revents & POLLHUP);
    ck_assert_int_eq(oryn_send(p.client, "x", 1, 0), -1);
    ck_assert_int_eq(errno, EPIPE);
    close_all(p);
}
END_TEST

} // namespace

suite_entry sockets_suite() {
    // Static because the returned entry points to this table after the function ends. A new test
    // runs only if it is listed here; the count follows from sizeof.
    static const testcase_t cases[] = {
        TESTFUNC(test_sockets_basics), TESTFUNC(test_sockets_allfunctions_basic),
        TESTFUNC(test_sockets_msgapis), TESTFUNC(test_sockets_select),
        TESTFUNC(test_sockets_recv_after_rst)};
    return {"SOCKETS",     "api/test_sockets", cases, sizeof cases / sizeof cases[0],
            sockets_setup, sockets_teardown};
}
