// Socket helpers of the threaded socket checks: addresses on the looped
// wire, bound sockets and a connected TCP trio (listener, client, the
// socket accepted for it).
#pragma once

#include "netconn_lib_fixture.hpp"
#include "oryn/sockets.h"

namespace socktest {

inline oryn_sockaddr_in addr_of(const ip_addr_t &ip, uint16_t port) {
    oryn_sockaddr_in sin{};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_port = oryn_htons(port);
    sin.sin_addr.s_addr = ip4_addr_get_u32(ip_2_ip4(&ip));
    return sin;
}

inline const oryn_sockaddr *sa(const oryn_sockaddr_in &sin) {
    return reinterpret_cast<const oryn_sockaddr *>(&sin);
}

// A socket of `type` bound to `at`.
inline int bound_socket(int type, const oryn_sockaddr_in &at) {
    const int fd = oryn_socket(AF_INET, type, 0);
    ck_assert_int_ge(fd, 100);
    ck_assert_int_eq(oryn_bind(fd, sa(at), sizeof at), 0);
    return fd;
}

// A TCP listener on `at`, a client connected to it and the socket accepted
// for that client.
struct TcpSockets {
    int listener;
    int client;
    int server;
};

inline TcpSockets tcp_sockets(const oryn_sockaddr_in &at) {
    TcpSockets t{};
    t.listener = bound_socket(SOCK_STREAM, at);
    ck_assert_int_eq(oryn_listen(t.listener, 1), 0);
    t.client = oryn_socket(AF_INET, SOCK_STREAM, 0);
    ck_assert_int_eq(oryn_connect(t.client, sa(at), sizeof at), 0);
    t.server = oryn_accept(t.listener, nullptr, nullptr);
    ck_assert_int_ge(t.server, 100);
    return t;
}

} // namespace socktest
