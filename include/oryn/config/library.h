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

/* Features built into this configuration only */
#define ORYN_RAW 1
#define ORYN_ALTCP 1
#define ORYN_UDPLITE 1
#define ORYN_DHCP6 1
#define ORYN_IPV6_ROUTE_TABLE 1
#define ORYN_PCAPIF 1
#define ORYN_ARP_QUEUEING 1

/* Features of the self-check configuration, off here */
#define ORYN_TCPIP_MSG_INPKT 0 /* packets are input directly under the core lock */
#define ORYN_HAVE_LOOPIF 0
#define ORYN_NETIF_EXT_STATUS_CALLBACK 0
#define ORYN_ACD 0
#define ORYN_CHECKSUM_ON_COPY 0
#define ORYN_MQTT 0

/* Modules not built yet: the configuration reader rejects IPv6 values and
 * host names until they are (ip6addr_aton, oryn_gethostbyname). */
#define ORYN_IPV6 0
#define ORYN_NETDB 0

/* Checks and diagnostics */
#define ORYN_CHECKSUM_CHECK_INPUT 1 /* verify checksums of received packets */
#define ORYN_ERROR_CHECK_FATAL 1
#define ORYN_DEBUG_MESSAGES 1
#define ORYN_CORE_LOCK_CHECK 1
#define ORYN_TIMER_NAMES 1

/* ICMP errors sent: a token bucket of this many at once, refilled at this
 * many a second (0: no limit) */
#define ORYN_ICMP_ERROR_BURST 10
#define ORYN_ICMP_ERROR_RATE 100

/* Sockets */
#define ORYN_NUM_SOCKETS 16
#define ORYN_SOCKET_OFFSET 100

#endif
