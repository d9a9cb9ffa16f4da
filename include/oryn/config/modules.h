/* The protocol modules. Each options header defines ORYN_<MODULE> as 1 for
 * every module its configuration builds, then includes this list, which
 * makes every other module absent (0). The entry points of an absent module
 * are the stand-ins in src/core/module_hooks.cpp, compiled only while its
 * constant is 0 (docs/architecture.md, "Module seam"). The comments say
 * where each module belongs. Written so far, and defined 1 by both options
 * headers: TCP, TCP input, the connection API, the DHCP client, address
 * conflict detection, the DNS resolver and the name calls, IPv4
 * fragmentation and reassembly, IGMP and the MQTT client; by the library's
 * alone: layered TCP and raw IP. The others are not written yet. The IPv6
 * address helpers and text forms (src/core/ipv6/ip6_addr.cpp) are built in
 * both configurations whatever ORYN_IPV6 says; host names the configuration
 * reader resolves only once the stack runs. */
#ifndef ORYN_CONFIG_MODULES_H
#define ORYN_CONFIG_MODULES_H

#ifndef ORYN_IP4_FRAG /* IPv4 fragmentation and reassembly: both configurations */
#define ORYN_IP4_FRAG 0
#endif
#ifndef ORYN_IGMP /* IGMP: both */
#define ORYN_IGMP 0
#endif
#ifndef ORYN_DHCP /* DHCP client: both */
#define ORYN_DHCP 0
#endif
#ifndef ORYN_ACD /* address conflict detection: both (the library switches it with ip4.acd) */
#define ORYN_ACD 0
#endif
#ifndef ORYN_IPV6 /* IPv6 layer, addresses, ICMPv6: both */
#define ORYN_IPV6 0
#endif
#ifndef ORYN_IPV6_ROUTE_TABLE /* IPv6 route table: library only */
#define ORYN_IPV6_ROUTE_TABLE 0
#endif
#ifndef ORYN_ND6 /* neighbour discovery: both */
#define ORYN_ND6 0
#endif
#ifndef ORYN_MLD6 /* multicast listener discovery: both */
#define ORYN_MLD6 0
#endif
#ifndef ORYN_IP6_FRAG /* IPv6 fragmentation and reassembly: both */
#define ORYN_IP6_FRAG 0
#endif
#ifndef ORYN_DHCP6 /* DHCPv6 client: library only */
#define ORYN_DHCP6 0
#endif
#ifndef ORYN_TCP /* TCP: both */
#define ORYN_TCP 0
#endif
#ifndef ORYN_TCP_INPUT /* TCP input (tcp_in.cpp): both */
#define ORYN_TCP_INPUT 0
#endif
#ifndef ORYN_ALTCP /* layered TCP: library only */
#define ORYN_ALTCP 0
#endif
#ifndef ORYN_RAW /* raw IP: library only */
#define ORYN_RAW 0
#endif
#ifndef ORYN_NETCONN /* connection API and datagram buffers: both */
#define ORYN_NETCONN 0
#endif
#ifndef ORYN_DNS /* DNS resolver: both */
#define ORYN_DNS 0
#endif
#ifndef ORYN_NETDB /* name resolution calls: both */
#define ORYN_NETDB 0
#endif
#ifndef ORYN_MQTT /* MQTT client: both (over layered TCP in the library, raw TCP in self-check) */
#define ORYN_MQTT 0
#endif

#endif
