/* Options of the self-check configuration (oryn_unittests): the stack's own
 * 16000-byte heap, static pools with fixed counts, one thread on a simulated
 * clock, argument checks that print and return. */
#ifndef ORYN_CONFIG_SELFCHECK_H
#define ORYN_CONFIG_SELFCHECK_H

#define ORYN_SELFCHECK 1

/* Heap and pools */
#define MEM_ALIGNMENT 1
#define MEM_SIZE 16000
#define ORYN_MEM_LIBC 0
#define ORYN_MEMP_GUARDED 0
#define PBUF_POOL_BUFSIZE 610
#define PBUF_LINK_HLEN 14

#define MEMP_NUM_UDP_PCB 4
#define MEMP_NUM_TCP_PCB 5
#define MEMP_NUM_TCP_PCB_LISTEN 8
#define MEMP_NUM_TCP_SEG 40
#define MEMP_NUM_REASSDATA 5
#define MEMP_NUM_FRAG_PBUF 15
#define MEMP_NUM_NETBUF 2
#define MEMP_NUM_NETCONN 4
#define MEMP_NUM_TCPIP_MSG_API 8
#define MEMP_NUM_TCPIP_MSG_INPKT 8
#define MEMP_NUM_IGMP_GROUP 8
#define MEMP_NUM_SYS_TIMEOUT 23
#define MEMP_NUM_NETDB 1
#define MEMP_NUM_ND6_QUEUE 20
#define MEMP_NUM_IP6_REASSDATA 5
#define MEMP_NUM_MLD6_GROUP 4
#define MEMP_NUM_PBUF 16
#define PBUF_POOL_SIZE 400

/* No raw IP or layered-TCP pools here. */
#define ORYN_MEMP_RAW_PCB 0
#define ORYN_MEMP_ALTCP_PCB 0

/* Protocol modules built here beyond the core, IPv4, ICMP, ARP and UDP.
 * Define ORYN_<MODULE> 1 above the include for each one that is; the list
 * of modules is oryn/config/modules.h. */
#define ORYN_TCP 1
#define ORYN_TCP_INPUT 1
#define ORYN_NETCONN 1
#define ORYN_DHCP 1
#define ORYN_ACD 1
#define ORYN_DNS 1
#define ORYN_NETDB 1
#define ORYN_MQTT 1 /* over raw TCP */
#define ORYN_IP4_FRAG 1
#define ORYN_IGMP 1
#include "oryn/config/modules.h"

/* Features of the library configuration, off here */
#define ORYN_UDPLITE 0
#define ORYN_UDP_HASH_BUCKETS 8 /* UDP blocks found by local port: power of two */
#define ORYN_PCAPIF 0
#define ORYN_ARP_QUEUEING 0
#define ORYN_GRATUITOUS_ARP 0 /* address conflict detection takes its place */

/* Features built into this configuration only */
#define ORYN_TCPIP_MSG_INPKT 1 /* received packets are queued to the core mailbox */
#define ORYN_HAVE_LOOPIF 1
#define ORYN_NETIF_EXT_STATUS_CALLBACK 1
#define ORYN_CHECKSUM_ON_COPY 1

/* TCP */
#define TCP_MSS 536
#define TCP_WND 5360
#define TCP_RCV_SCALE 0
#define TCP_SND_BUF 6432
#define TCP_SND_QUEUELEN 40
#define TCP_OVERSIZE 536
#define TCP_WND_UPDATE_THRESHOLD 1340
#define TCP_MAXRTX 12
#define TCP_SYNMAXRTX 6
#define ORYN_TCP_SACK_OUT 0
#define ORYN_TCP_KEYED_ISN 0   /* the suites rely on the plain counter from 6510 */
#define ORYN_TCP_TW_INDEX 0    /* at most a pool of TIME_WAIT blocks: the list is walked */
#define ORYN_TCP_TIMESTAMPS 0  /* the suites' options: MSS, window scale, SACK-permitted */
#define ORYN_TCP_RTO_RFC6298 0 /* the suites' timer: initial RTO 3 s, back-off table */
#define TCP_TIME_WAIT_MAX 0    /* no cap of its own: the block pool bounds TIME_WAIT */

/* Checks and diagnostics */
#define ORYN_CHECKSUM_CHECK_INPUT 1 /* verify checksums of received packets */
#define ORYN_ERROR_CHECK_FATAL 0
#define ORYN_DEBUG_MESSAGES 0
#define ORYN_CORE_LOCK_CHECK 0
#define ORYN_TIMER_NAMES 0

/* ICMP errors: every one is sent (the suites count them) */
#define ORYN_ICMP_ERROR_BURST 10
#define ORYN_ICMP_ERROR_RATE 0

/* Sockets */
#define ORYN_NUM_SOCKETS 4
#define ORYN_SOCKET_OFFSET 0

#endif
