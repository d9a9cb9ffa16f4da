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

/* Protocol modules built here beyond the core, IPv4, ICMP, ARP and UDP.
 * Define ORYN_<MODULE> 1 above the include for each one that is; the list
 * of modules is oryn/config/modules.h. A build may switch one off with
 * -DORYN_<MODULE>=0 (the CMake cache variable ORYN_EXTRA_DEFINES), as
 * scripts/footprint.sh does for its build of TCP and the three APIs. */
#ifndef ORYN_TCP
#define ORYN_TCP 1
#endif
#ifndef ORYN_TCP_INPUT
#define ORYN_TCP_INPUT 1
#endif
#ifndef ORYN_NETCONN
#define ORYN_NETCONN 1
#endif
#ifndef ORYN_DHCP
#define ORYN_DHCP 1
#endif
#ifndef ORYN_ACD
#define ORYN_ACD 1
#endif
#ifndef ORYN_DNS
#define ORYN_DNS 1
#endif
#ifndef ORYN_NETDB
#define ORYN_NETDB 1
#endif
#ifndef ORYN_ALTCP
#define ORYN_ALTCP 1
#endif
#ifndef ORYN_MQTT /* also here, over layered TCP: applications of the library talk to brokers */
#define ORYN_MQTT 1
#endif
#ifndef ORYN_IP4_FRAG
#define ORYN_IP4_FRAG 1
#endif
#ifndef ORYN_IGMP
#define ORYN_IGMP 1
#endif
#ifndef ORYN_RAW
#define ORYN_RAW 1
#endif
#include "oryn/config/modules.h"

/* Features built into this configuration only */
#ifndef ORYN_UDPLITE
#define ORYN_UDPLITE 1
#endif
#define ORYN_UDP_HASH_BUCKETS 4096 /* UDP blocks found by local port: power of two */
#define ORYN_PCAPIF 1
#define ORYN_ARP_QUEUEING 1
#define ORYN_GRATUITOUS_ARP 1 /* IPv4 reports announce the address with ARP */

/* Features of the self-check configuration, off here */
#define ORYN_TCPIP_MSG_INPKT 0 /* packets are input directly under the core lock */
#define ORYN_HAVE_LOOPIF 0
#define ORYN_NETIF_EXT_STATUS_CALLBACK 0
#define ORYN_CHECKSUM_ON_COPY 0

/* TCP */
#define TCP_MSS 1460         /* largest send MSS; announced before the route clamp */
#define TCP_WND 131070       /* receive window: the largest our window shift announces */
#define TCP_RCV_SCALE 1      /* the window shift our SYN offers */
#define TCP_SND_BUF 46720    /* send buffer, also the initial ssthresh */
#define TCP_SND_QUEUELEN 128 /* pbufs on unsent and unacked together */
#define TCP_OVERSIZE 1460    /* spare bytes of a copied write (rounded up to 4) */
#define TCP_WND_UPDATE_THRESHOLD 4096
#define TCP_MAXRTX 12
#define TCP_SYNMAXRTX 4
#define ORYN_TCP_SACK_OUT 1     /* SACK-permitted offered, SACK blocks reported */
#define ORYN_TCP_KEYED_ISN 1    /* RFC 6528 initial sequence numbers */
#define ORYN_TCP_TW_INDEX 1     /* TIME_WAIT blocks found by 4-tuple through a hash index */
#define ORYN_TCP_TIMESTAMPS 1   /* RFC 7323 timestamps offered and accepted, PAWS */
#define ORYN_TCP_RTO_RFC6298 1  /* initial RTO 1 s, first sample sets SRTT, back-off by doubling */
#define TCP_TIME_WAIT_MAX 32768 /* most TIME_WAIT blocks; at the cap the oldest is recycled */

/* Checks and diagnostics */
#define ORYN_CHECKSUM_CHECK_INPUT 1 /* verify checksums of received packets */
#define ORYN_ERROR_CHECK_FATAL 1
#ifndef ORYN_DEBUG_MESSAGES /* the build option ORYN_STRIP_DEBUG_MESSAGES sets it to 0 */
#define ORYN_DEBUG_MESSAGES 1
#endif
#define ORYN_CORE_LOCK_CHECK 1
#define ORYN_TIMER_NAMES 1

/* ICMP errors sent: a token bucket of this many at once, refilled at this
 * many a second (0: no limit) */
#define ORYN_ICMP_ERROR_BURST 10
#define ORYN_ICMP_ERROR_RATE 100

/* Sockets */
#define ORYN_NUM_SOCKETS 100
#define ORYN_SOCKET_OFFSET 100

#endif
