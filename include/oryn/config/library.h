/* Options of the library configuration (liboryn-x64): platform heap with
 * guarded pool elements, fatal argument checks, threads and a core lock. */
#ifndef ORYN_CONFIG_LIBRARY_H
#define ORYN_CONFIG_LIBRARY_H

#define ORYN_SELFCHECK 0

/* Heap and pools */
#define MEM_ALIGNMENT 4
#define ORYN_MEM_LIBC 1     /* platform allocator with a length word */
#define ORYN_MEMP_GUARDED 1 /* every pool element a fenced heap block */
#define PBUF_POOL_BUFSIZE 8000
#define PBUF_LINK_HLEN 16

/* Pools of the library-only modules (raw IP, layered TCP): the table keeps
 * their rows while the modules are not built, so the pool indices stay the
 * configuration's. */
#define ORYN_MEMP_RAW_PCB 1
#define ORYN_MEMP_ALTCP_PCB 1

/* Protocol modules: 1 built into this configuration, 0 absent. The entry
 * points of an absent module are the stand-ins in src/core/module_hooks.cpp,
 * compiled only while its constant is 0 (docs/architecture.md, "Module
 * seam"). A module not written yet is 0 in both configurations; its comment
 * says where it goes. */
#define ORYN_IP4_FRAG 0 /* IPv4 fragmentation and reassembly: both */
#define ORYN_IGMP 0     /* both */
#define ORYN_DHCP 0     /* DHCP client: both */
#define ORYN_ACD 0      /* address conflict detection: self-check only */
#define ORYN_IPV6 0     /* IPv6 layer, addresses, ICMPv6: both */
#define ORYN_ND6 0      /* neighbour discovery: both */
#define ORYN_MLD6 0     /* multicast listener discovery: both */
#define ORYN_IP6_FRAG 0 /* IPv6 fragmentation and reassembly: both */
#define ORYN_DHCP6 0    /* DHCPv6 client: library only */
#define ORYN_TCP 0      /* both */
#define ORYN_ALTCP 0    /* layered TCP: library only */
#define ORYN_RAW 0      /* raw IP: library only */
#define ORYN_NETCONN 0  /* connection API and datagram buffers: both */
#define ORYN_DNS 0      /* DNS resolver: both */
#define ORYN_NETDB 0    /* name resolution calls: both */

/* Features built into this configuration only */
#define ORYN_UDPLITE 1
#define ORYN_IPV6_ROUTE_TABLE 1
#define ORYN_PCAPIF 1
#define ORYN_ARP_QUEUEING 1
#define ORYN_GRATUITOUS_ARP 1 /* IPv4 reports announce the address with ARP */

/* Features of the self-check configuration, off here */
#define ORYN_TCPIP_MSG_INPKT 0 /* packets are input directly under the core lock */
#define ORYN_HAVE_LOOPIF 0
#define ORYN_NETIF_EXT_STATUS_CALLBACK 0
#define ORYN_CHECKSUM_ON_COPY 0
#define ORYN_MQTT 0

/* Checks and diagnostics */
#define ORYN_CHECKSUM_CHECK_INPUT 1 /* verify checksums of received packets */
#define ORYN_ERROR_CHECK_FATAL 1
#define ORYN_DEBUG_MESSAGES 1
#define ORYN_CORE_LOCK_CHECK 1
#define ORYN_TIMER_NAMES 1

/* Sockets */
#define ORYN_NUM_SOCKETS 16
#define ORYN_SOCKET_OFFSET 100

#endif
