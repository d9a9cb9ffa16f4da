/* The global statistics record and its console display. */
#ifndef ORYN_STATS_H
#define ORYN_STATS_H

#include "oryn/arch.h"
#include "oryn/mem.h"
#include "oryn/memp.h"

ORYN_EXTERN_C_BEGIN

struct stats_proto {
    uint16_t xmit;     /* sent */
    uint16_t recv;     /* received */
    uint16_t fw;       /* forwarded */
    uint16_t drop;     /* dropped */
    uint16_t chkerr;   /* checksum errors */
    uint16_t lenerr;   /* length errors */
    uint16_t memerr;   /* out of memory */
    uint16_t rterr;    /* routing errors */
    uint16_t proterr;  /* protocol errors */
    uint16_t opterr;   /* option errors */
    uint16_t err;      /* other errors */
    uint16_t cachehit; /* cache hits */
};

struct stats_igmp {
    uint16_t xmit;
    uint16_t recv;
    uint16_t drop;
    uint16_t chkerr;
    uint16_t lenerr;
    uint16_t memerr;
    uint16_t proterr;
    uint16_t rx_v1;
    uint16_t rx_group;
    uint16_t rx_general;
    uint16_t rx_report;
    uint16_t tx_join;
    uint16_t tx_leave;
    uint16_t tx_report;
};

struct stats_mem {
    const char *name;
    uint16_t err;
    mem_size_t avail;
    mem_size_t used;
    mem_size_t max;
    uint16_t illegal;
};

struct stats_syselem {
    uint16_t used;
    uint16_t max;
    uint16_t err;
};

struct stats_sys {
    struct stats_syselem sem;
    struct stats_syselem mutex;
    struct stats_syselem mbox;
};

struct stats_mib2 {
    uint32_t ipinhdrerrors;
    uint32_t ipinaddrerrors;
    uint32_t ipinunknownprotos;
    uint32_t ipindiscards;
    uint32_t ipindelivers;
    uint32_t ipoutrequests;
    uint32_t ipoutdiscards;
    uint32_t ipoutnoroutes;
    uint32_t ipreasmoks;
    uint32_t ipreasmfails;
    uint32_t ipfragoks;
    uint32_t ipfragfails;
    uint32_t ipfragcreates;
    uint32_t ipreasmreqds;
    uint32_t ipforwdatagrams;
    uint32_t ipinreceives;
    uint32_t tcpactiveopens;
    uint32_t tcppassiveopens;
    uint32_t tcpattemptfails;
    uint32_t tcpestabresets;
    uint32_t tcpoutsegs;
    uint32_t tcpretranssegs;
    uint32_t tcpinsegs;
    uint32_t tcpinerrs;
    uint32_t tcpoutrsts;
    uint32_t udpindatagrams;
    uint32_t udpnoports;
    uint32_t udpinerrors;
    uint32_t udpoutdatagrams;
    uint32_t icmpinmsgs;
    uint32_t icmpinerrors;
    uint32_t icmpindestunreachs;
    uint32_t icmpintimeexcds;
    uint32_t icmpinparmprobs;
    uint32_t icmpinsrcquenchs;
    uint32_t icmpinredirects;
    uint32_t icmpinechos;
    uint32_t icmpinechoreps;
    uint32_t icmpintimestamps;
    uint32_t icmpintimestampreps;
    uint32_t icmpinaddrmasks;
    uint32_t icmpinaddrmaskreps;
    uint32_t icmpoutmsgs;
    uint32_t icmpouterrors;
    uint32_t icmpoutdestunreachs;
    uint32_t icmpouttimeexcds;
    uint32_t icmpoutechos;
    uint32_t icmpoutechoreps;
};

struct stats_ {
    struct stats_proto link;
    struct stats_proto etharp;
    struct stats_proto ip_frag;
    struct stats_proto ip;
    struct stats_proto icmp;
    struct stats_igmp igmp;
    struct stats_proto udp;
    struct stats_proto tcp;
    struct stats_mem mem;
    struct stats_mem *memp[MEMP_MAX];
    struct stats_sys sys;
    struct stats_proto ip6;
    struct stats_proto icmp6;
    struct stats_proto ip6_frag;
    struct stats_igmp mld6;
    struct stats_proto nd6;
    struct stats_mib2 mib2;
    /* Heap blocks the pools keep for reuse (library configuration): held
     * from the heap but not in use, so not counted in mem.used. */
    struct stats_mem mem_cached;
};

ORYN_API extern struct stats_ oryn_stats;

ORYN_API void stats_init(void);
ORYN_API void stats_display(void);
ORYN_API void stats_display_proto(struct stats_proto *proto, const char *name);
ORYN_API void stats_display_igmp(struct stats_igmp *igmp, const char *name);
ORYN_API void stats_display_mem(struct stats_mem *mem, const char *name);
ORYN_API void stats_display_memp(struct stats_mem *mem, int index);
ORYN_API void stats_display_sys(struct stats_sys *sys);

/* Counter helpers for the modules. */
#define STATS_INC(x) (++oryn_stats.x)
#define STATS_DEC(x) (--oryn_stats.x)
#define MIB2_STATS_INC(x) STATS_INC(mib2.x)

ORYN_EXTERN_C_END

#endif
