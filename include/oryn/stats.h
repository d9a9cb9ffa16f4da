/** @file
 * The global statistics record and its console display. */
#ifndef ORYN_STATS_H
#define ORYN_STATS_H

#include "oryn/arch.h"
#include "oryn/mem.h"
#include "oryn/memp.h"

/* Keeps the stack's counters in one global record, oryn_stats, which modules update by member path
   through the macros at the end and the display functions print group by group. Protocol groups
   share one record shape, so a single display function serves them all. The macros are plain
   increments and decrements that take no protection themselves; any exclusion between threads has
   to come from the calling code. */
ORYN_EXTERN_C_BEGIN

/** Counters of one protocol layer (16 bits, wrapping). */
struct stats_proto {
    uint16_t xmit;     /**< sent */
    uint16_t recv;     /**< received */
    uint16_t fw;       /**< forwarded */
    uint16_t drop;     /**< dropped */
    uint16_t chkerr;   /**< checksum errors */
    uint16_t lenerr;   /**< length errors */
    uint16_t memerr;   /**< out of memory */
    uint16_t rterr;    /**< routing errors */
    uint16_t proterr;  /**< protocol errors */
    uint16_t opterr;   /**< option errors */
    uint16_t err;      /**< other errors */
    uint16_t cachehit; /**< cache hits */
};

/** Counters of IGMP or MLD. */
struct stats_igmp {
    uint16_t xmit;       /**< sent */
    uint16_t recv;       /**< received */
    uint16_t drop;       /**< dropped */
    uint16_t chkerr;     /**< checksum errors */
    uint16_t lenerr;     /**< length errors */
    uint16_t memerr;     /**< out of memory */
    uint16_t proterr;    /**< protocol errors */
    uint16_t rx_v1;      /**< version 1 queries received */
    uint16_t rx_group;   /**< group-specific queries received */
    uint16_t rx_general; /**< general queries received */
    uint16_t rx_report;  /**< reports received */
    uint16_t tx_join;    /**< joins sent */
    uint16_t tx_leave;   /**< leaves sent */
    uint16_t tx_report;  /**< reports sent */
};

/** Counters of the heap or one pool. */
struct stats_mem {
    const char *name; /**< display name ("MEM", "MEM CACHED" or the pool's) */
    uint16_t err;     /**< failed allocations */
    mem_size_t avail; /**< capacity (self-check heap and pools; 0 where unbounded) */
    mem_size_t used;  /**< in use now (bytes for the heap, elements for a pool) */
    mem_size_t max;   /**< most in use at once */
    uint16_t illegal; /**< frees of memory that was not allocated (self-check heap) */
};

/** Counters of one kind of system object. */
struct stats_syselem {
    uint16_t used; /**< existing now */
    uint16_t max;  /**< most at once */
    uint16_t err;  /**< failed creations */
};

/** Counters of the system layer's objects. */
struct stats_sys {
    struct stats_syselem sem;   /**< semaphores */
    struct stats_syselem mutex; /**< mutexes */
    struct stats_syselem mbox;  /**< mailboxes */
};

/** MIB-II counters of IP, TCP, UDP and ICMP (RFC 4293, 4022, 4113), 32 bits,
 * wrapping. */
struct stats_mib2 {
    uint32_t ipinhdrerrors;       /**< ipInHdrErrors */
    uint32_t ipinaddrerrors;      /**< ipInAddrErrors */
    uint32_t ipinunknownprotos;   /**< ipInUnknownProtos */
    uint32_t ipindiscards;        /**< ipInDiscards */
    uint32_t ipindelivers;        /**< ipInDelivers */
    uint32_t ipoutrequests;       /**< ipOutRequests */
    uint32_t ipoutdiscards;       /**< ipOutDiscards */
    uint32_t ipoutnoroutes;       /**< ipOutNoRoutes */
    uint32_t ipreasmoks;          /**< ipReasmOKs */
    uint32_t ipreasmfails;        /**< ipReasmFails */
    uint32_t ipfragoks;           /**< ipFragOKs */
    uint32_t ipfragfails;         /**< ipFragFails */
    uint32_t ipfragcreates;       /**< ipFragCreates */
    uint32_t ipreasmreqds;        /**< ipReasmReqds */
    uint32_t ipforwdatagrams;     /**< ipForwDatagrams */
    uint32_t ipinreceives;        /**< ipInReceives */
    uint32_t tcpactiveopens;      /**< tcpActiveOpens */
    uint32_t tcppassiveopens;     /**< tcpPassiveOpens */
    uint32_t tcpattemptfails;     /**< tcpAttemptFails */
    uint32_t tcpestabresets;      /**< tcpEstabResets */
    uint32_t tcpoutsegs;          /**< tcpOutSegs */
    uint32_t tcpretranssegs;      /**< tcpRetransSegs */
    uint32_t tcpinsegs;           /**< tcpInSegs */
    uint32_t tcpinerrs;           /**< tcpInErrs */
    uint32_t tcpoutrsts;          /**< tcpOutRsts */
    uint32_t udpindatagrams;      /**< udpInDatagrams */
    uint32_t udpnoports;          /**< udpNoPorts */
    uint32_t udpinerrors;         /**< udpInErrors */
    uint32_t udpoutdatagrams;     /**< udpOutDatagrams */
    uint32_t icmpinmsgs;          /**< icmpInMsgs */
    uint32_t icmpinerrors;        /**< icmpInErrors */
    uint32_t icmpindestunreachs;  /**< icmpInDestUnreachs */
    uint32_t icmpintimeexcds;     /**< icmpInTimeExcds */
    uint32_t icmpinparmprobs;     /**< icmpInParmProbs */
    uint32_t icmpinsrcquenchs;    /**< icmpInSrcQuenchs */
    uint32_t icmpinredirects;     /**< icmpInRedirects */
    uint32_t icmpinechos;         /**< icmpInEchos */
    uint32_t icmpinechoreps;      /**< icmpInEchoReps */
    uint32_t icmpintimestamps;    /**< icmpInTimestamps */
    uint32_t icmpintimestampreps; /**< icmpInTimestampReps */
    uint32_t icmpinaddrmasks;     /**< icmpInAddrMasks */
    uint32_t icmpinaddrmaskreps;  /**< icmpInAddrMaskReps */
    uint32_t icmpoutmsgs;         /**< icmpOutMsgs */
    uint32_t icmpouterrors;       /**< icmpOutErrors */
    uint32_t icmpoutdestunreachs; /**< icmpOutDestUnreachs */
    uint32_t icmpouttimeexcds;    /**< icmpOutTimeExcds */
    uint32_t icmpoutechos;        /**< icmpOutEchos */
    uint32_t icmpoutechoreps;     /**< icmpOutEchoReps */
};

/** The whole statistics record. */
struct stats_ {
    struct stats_proto link;          /**< link drivers */
    struct stats_proto etharp;        /**< ARP */
    struct stats_proto ip_frag;       /**< IPv4 fragmentation and reassembly */
    struct stats_proto ip;            /**< IPv4 */
    struct stats_proto icmp;          /**< ICMP */
    struct stats_igmp igmp;           /**< IGMP */
    struct stats_proto udp;           /**< UDP */
    struct stats_proto tcp;           /**< TCP */
    struct stats_mem mem;             /**< the heap */
    struct stats_mem *memp[MEMP_MAX]; /**< each pool, by memp_t */
    struct stats_sys sys;             /**< system objects */
    struct stats_proto ip6;           /**< IPv6 */
    struct stats_proto icmp6;         /**< ICMPv6 */
    struct stats_proto ip6_frag;      /**< IPv6 fragmentation and reassembly */
    struct stats_igmp mld6;           /**< MLD */
    struct stats_proto nd6;           /**< neighbour discovery */
    struct stats_mib2 mib2;           /**< MIB-II counters */
    /* Heap blocks the pools keep for reuse (library configuration): held
     * from the heap but not in use, so not counted in mem.used. */
    struct stats_mem mem_cached; /**< heap blocks the pools keep for reuse (library): held from the
                                    heap but not in use, so not counted in mem.used */
};

/** The statistics. The stack updates them under the core lock or the
 * protection region; read them under the core lock for a consistent view. */
ORYN_API extern struct stats_ oryn_stats;

/** Names the heap records. Called by the stack's start. */
ORYN_API void stats_init(void);
/** Prints every counter to standard output. Core lock. */
ORYN_API void stats_display(void);
/** Prints a protocol's counters under `name`.
 * @param proto the counters; @param name the title. */
ORYN_API void stats_display_proto(struct stats_proto *proto, const char *name);
/** Prints IGMP or MLD counters under `name`.
 * @param igmp the counters; @param name the title. */
ORYN_API void stats_display_igmp(struct stats_igmp *igmp, const char *name);
/** Prints heap or pool counters under `name`.
 * @param mem the counters; @param name the title. */
ORYN_API void stats_display_mem(struct stats_mem *mem, const char *name);
/** Prints a pool's counters under its name.
 * @param mem the counters; @param index the pool (out of range: nothing). */
ORYN_API void stats_display_memp(struct stats_mem *mem, int index);
/** Prints the system objects' counters.
 * @param sys the counters. */
ORYN_API void stats_display_sys(struct stats_sys *sys);

/** Counts one up (for the modules). */
#define STATS_INC(x) (++oryn_stats.x)
/** Counts one down. */
#define STATS_DEC(x) (--oryn_stats.x)
/** Counts a MIB-II counter up. */
#define MIB2_STATS_INC(x) STATS_INC(mib2.x)

ORYN_EXTERN_C_END

#endif
