// Raw IP control blocks: one list, newest first; IPv4 input offers each
// accepted datagram to every matching block (raw_input), and applications
// send whole payloads or, with RAW_FL_HDRINCL, whole datagrams whose
// header is checked and completed here (raw_send_hdrincl). IPv6 raw blocks
// can exist but send nothing until the IPv6 layer is built.
#include "oryn/raw.h"

#include "core/ipv4/ip4.hpp"
#include "core/ipv4/ip4_wire.hpp"
#include "core/memp_pool.hpp"
#include "core/module_hooks.hpp"
#include "core/pbuf_bytes.hpp"
#include "oryn/debug.h"
#include "oryn/inet_chksum.h"
#include "oryn/ip4.h"
#include "oryn/memp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/sys.h"

#include <cstring>

// Built into the library configuration only (its options header sets
// ORYN_RAW); the self-check program keeps the stand-ins of the module seam.
#if ORYN_RAW

namespace {

struct raw_pcb *raw_pcbs = nullptr;

bool is_multicast(const ip_addr_t *a) {
    if (IP_IS_V6_VAL(*a))
        return (ip_2_ip6(a)->addr[0] & PP_HTONL(0xff000000UL)) == PP_HTONL(0xff000000UL);
    return ip4_addr_ismulticast(ip_2_ip4(a));
}

// Whether block `pcb` takes the datagram being processed (ip_data).
bool matches(const struct raw_pcb *pcb, uint8_t proto, bool broadcast, const struct netif *inp) {
    if (pcb->protocol != proto) return false;
    if (pcb->bound_netif != 0 && pcb->bound_netif != netif_get_index(inp)) return false;
    const ip_addr_t *dest = ip_current_dest_addr();
    if (!IP_IS_ANY_TYPE_VAL(pcb->local_ip)) {
        if (pcb->local_ip.type != dest->type) return false;
        if (broadcast) {
            if (!ip_addr_isany(&pcb->local_ip)) return false;
        } else if (!ip_addr_isany(&pcb->local_ip) && !ip_addr_cmp(&pcb->local_ip, dest)) {
            return false;
        }
    }
    if ((pcb->flags & RAW_FL_CONNECTED) != 0 &&
        !ip_addr_cmp(&pcb->remote_ip, ip_current_src_addr())) {
        return false;
    }
    return true;
}

// The application's IPv4 header checked and completed in place (Linux
// raw(7) practice): version 4, a header length from 20 bytes to what was
// given, the total length and checksum set, a zero identification and a
// zero source filled in; DF on a datagram longer than the MTU refused.
err_t complete_hdrincl(struct pbuf *p, const struct netif *netif) {
    auto bytes = oryn::first_bytes(p);
    if (bytes.size() < IP_HLEN) return ERR_VAL;
    uint8_t *h = bytes.data();
    const uint16_t hlen = static_cast<uint16_t>((h[IP_HDR_OFF_VHL] & 0x0f) * 4);
    if ((h[IP_HDR_OFF_VHL] >> 4) != 4 || hlen < IP_HLEN || hlen > p->tot_len || hlen > p->len) {
        return ERR_VAL;
    }
    const uint16_t offset_field = oryn::load_be<uint16_t>(h, IP_HDR_OFF_OFFSET);
    if ((offset_field & IP_DF) != 0 && netif->mtu != 0 && p->tot_len > netif->mtu) return ERR_VAL;
    oryn::store_be<uint16_t>(h, IP_HDR_OFF_LEN, p->tot_len);
    if (oryn::load_raw<uint16_t>(h, IP_HDR_OFF_ID) == 0) {
        // Zero means "fill in": the counter's own zero is skipped.
        uint16_t id = oryn::ip4_take_id();
        if (id == 0) id = oryn::ip4_take_id();
        oryn::store_be<uint16_t>(h, IP_HDR_OFF_ID, id);
    }
    if (oryn::load_raw<uint32_t>(h, IP_HDR_OFF_SRC) == 0) {
        oryn::store_raw<uint32_t>(h, IP_HDR_OFF_SRC, netif_ip4_addr(netif)->addr);
    }
    oryn::store_raw<uint16_t>(h, IP_HDR_OFF_CHKSUM, 0);
    oryn::store_raw<uint16_t>(h, IP_HDR_OFF_CHKSUM, inet_chksum(h, hlen));
    return ERR_OK;
}

// The destination a header-included datagram carries, when its first pbuf
// holds the fixed header.
bool hdrincl_dest(const struct pbuf *p, ip_addr_t *out) {
    const auto bytes = oryn::first_bytes(p);
    if (bytes.size() < IP_HLEN) return false;
    ip_addr_set_ip4_u32(out, oryn::load_raw<uint32_t>(bytes.data(), IP_HDR_OFF_DEST));
    return true;
}

} // namespace

extern "C" {

struct raw_pcb *raw_new(uint8_t proto) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_DEBUGF(RAW_DEBUG | ORYN_DBG_TRACE, ("raw_new\n"));
    auto *pcb = static_cast<struct raw_pcb *>(memp_malloc(MEMP_RAW_PCB));
    if (pcb == nullptr) return nullptr;
    std::memset(pcb, 0, sizeof *pcb);
    pcb->protocol = proto;
    pcb->ttl = RAW_TTL;
    pcb->mcast_ttl = RAW_TTL;
    pcb->next = raw_pcbs;
    raw_pcbs = pcb;
    return pcb;
}

struct raw_pcb *raw_new_ip_type(uint8_t type, uint8_t proto) {
    struct raw_pcb *pcb = raw_new(proto);
    if (pcb != nullptr) {
        IP_SET_TYPE_VAL(pcb->local_ip, type);
        IP_SET_TYPE_VAL(pcb->remote_ip, type);
    }
    return pcb;
}

void raw_remove(struct raw_pcb *pcb) {
    ORYN_ASSERT_CORE_LOCKED();
    if (pcb == nullptr) return;
    for (struct raw_pcb **link = &raw_pcbs; *link != nullptr; link = &(*link)->next) {
        if (*link == pcb) {
            *link = pcb->next;
            break;
        }
    }
    memp_free(MEMP_RAW_PCB, pcb);
}

err_t raw_bind(struct raw_pcb *pcb, const ip_addr_t *ipaddr) {
    ORYN_ASSERT_CORE_LOCKED();
    if (pcb == nullptr || ipaddr == nullptr) return ERR_VAL;
    ip_addr_copy(pcb->local_ip, *ipaddr);
    return ERR_OK;
}

void raw_bind_netif(struct raw_pcb *pcb, const struct netif *netif) {
    ORYN_ASSERT_CORE_LOCKED();
    pcb->bound_netif = netif != nullptr ? netif_get_index(netif) : 0;
}

err_t raw_connect(struct raw_pcb *pcb, const ip_addr_t *ipaddr) {
    ORYN_ASSERT_CORE_LOCKED();
    if (pcb == nullptr || ipaddr == nullptr) return ERR_VAL;
    ip_addr_copy(pcb->remote_ip, *ipaddr);
    raw_set_flags(pcb, RAW_FL_CONNECTED);
    return ERR_OK;
}

void raw_disconnect(struct raw_pcb *pcb) {
    ORYN_ASSERT_CORE_LOCKED();
    const uint8_t type =
        IP_IS_ANY_TYPE_VAL(pcb->local_ip) ? uint8_t{IPADDR_KIND_ANY} : pcb->remote_ip.type;
    ip_addr_set_zero_type(&pcb->remote_ip, type);
    pcb->bound_netif = 0;
    raw_clear_flags(pcb, RAW_FL_CONNECTED);
}

void raw_recv(struct raw_pcb *pcb, raw_recv_fn recv, void *recv_arg) {
    ORYN_ASSERT_CORE_LOCKED();
    pcb->recv = recv;
    pcb->recv_arg = recv_arg;
}

uint8_t raw_input(struct pbuf *p, struct netif *inp) {
    ORYN_ASSERT_CORE_LOCKED();
    const auto hdr = oryn::ip4w::Ip4View::current();
    if (!hdr) return RAW_IN_NONE; // only IPv4 input offers datagrams
    const uint8_t proto = hdr->proto();
    const bool broadcast = ip4_addr_isbroadcast(ip4_current_dest_addr(), ip_current_netif());
    uint8_t result = RAW_IN_NONE;
    struct raw_pcb *prev = nullptr;
    for (struct raw_pcb *pcb = raw_pcbs; pcb != nullptr; prev = pcb, pcb = pcb->next) {
        if (!matches(pcb, proto, broadcast, inp) || pcb->recv == nullptr) continue;
        void *const payload = p->payload;
        if (pcb->recv(pcb->recv_arg, pcb, p, ip_current_src_addr()) != 0) {
            // The consumer moves to the head: it is asked first next time.
            if (prev != nullptr) {
                prev->next = pcb->next;
                pcb->next = raw_pcbs;
                raw_pcbs = pcb;
            }
            return RAW_IN_EATEN;
        }
        ORYN_ASSERT("raw pcb recv callback altered pbuf payload pointer without eating packet",
                    p->payload == payload);
        result = RAW_IN_DELIVERED;
    }
    return result;
}

err_t raw_sendto_if_src(struct raw_pcb *pcb, struct pbuf *p, const ip_addr_t *dst_ip,
                        struct netif *netif, const ip_addr_t *src_ip) {
    ORYN_ASSERT_CORE_LOCKED();
    if (pcb == nullptr || p == nullptr || dst_ip == nullptr || netif == nullptr ||
        src_ip == nullptr) {
        return ERR_VAL;
    }
    if (!IP_IS_ANY_TYPE_VAL(pcb->local_ip) &&
        (pcb->local_ip.type != src_ip->type || pcb->local_ip.type != dst_ip->type)) {
        return ERR_VAL;
    }
    if (IP_IS_V6_VAL(*dst_ip)) return ERR_VAL; // no IPv6 layer in this build
    if ((pcb->flags & RAW_FL_HDRINCL) != 0) {
        const err_t err = complete_hdrincl(p, netif);
        if (err != ERR_OK) return err;
        return ip4_output_if(p, ip_2_ip4(src_ip), ORYN_IP_HDRINCL, 0, 0, 0, netif);
    }
    if (p->tot_len > 0xFFFFu - IP_HLEN) return ERR_NOMEM;
    struct pbuf *q = p;
    if (pbuf_add_header(p, IP_HLEN) == 0) {
        if (pbuf_remove_header(p, IP_HLEN) != 0) {
            ORYN_ASSERT("Can't restore header we just removed!", 0);
        }
    } else {
        q = pbuf_alloc(PBUF_LAYER_IP, 0, PBUF_HEAP);
        if (q == nullptr) {
            ORYN_DEBUGF(RAW_DEBUG, ("raw_sendto: could not allocate header\n"));
            return ERR_NOMEM;
        }
        if (p->tot_len != 0) pbuf_chain(q, p);
        ORYN_DEBUGF(RAW_DEBUG, ("raw_sendto: added header pbuf %p before given pbuf %p\n",
                                static_cast<void *>(q), static_cast<void *>(p)));
    }
    const bool mcast = is_multicast(dst_ip);
    if (mcast && (pcb->flags & RAW_FL_MCAST_LOOP) != 0) q->flags |= PBUF_FL_MCAST_LOOP;
    const uint8_t ttl = mcast ? pcb->mcast_ttl : pcb->ttl;
    const err_t err =
        ip4_output_if(q, ip_2_ip4(src_ip), ip_2_ip4(dst_ip), ttl, pcb->tos, pcb->protocol, netif);
    if (q != p) pbuf_free(q);
    return err;
}

err_t raw_sendto(struct raw_pcb *pcb, struct pbuf *p, const ip_addr_t *ipaddr) {
    ORYN_ASSERT_CORE_LOCKED();
    ORYN_DEBUGF(RAW_DEBUG | ORYN_DBG_TRACE, ("raw_sendto\n"));
    if (pcb == nullptr || ipaddr == nullptr || p == nullptr) return ERR_VAL;
    if (!IP_IS_ANY_TYPE_VAL(pcb->local_ip) && pcb->local_ip.type != ipaddr->type) return ERR_VAL;
    if (IP_IS_V6_VAL(*ipaddr)) return ERR_VAL; // no IPv6 layer in this build
    // A header-included datagram goes where its own header says.
    ip_addr_t dest = *ipaddr;
    if ((pcb->flags & RAW_FL_HDRINCL) != 0 && !hdrincl_dest(p, &dest)) return ERR_VAL;
    struct netif *netif = nullptr;
    if (pcb->bound_netif != 0) {
        netif = netif_get_by_index(pcb->bound_netif);
    } else {
        if (is_multicast(&dest) && pcb->mcast_ifindex != 0) {
            netif = netif_get_by_index(pcb->mcast_ifindex);
        }
        if (netif == nullptr) netif = ip4_route(ip_2_ip4(&dest));
    }
    if (netif == nullptr) {
        ORYN_DEBUGF(RAW_DEBUG | ORYN_DBG_LEVEL_WARNING, ("raw_sendto: No route to "));
        ORYN_DEBUGF(RAW_DEBUG | ORYN_DBG_LEVEL_WARNING,
                    ("%hu.%hu.%hu.%hu\n", ip4_addr1_16(ip_2_ip4(&dest)),
                     ip4_addr2_16(ip_2_ip4(&dest)), ip4_addr3_16(ip_2_ip4(&dest)),
                     ip4_addr4_16(ip_2_ip4(&dest))));
        return ERR_ROUTE;
    }
    ip_addr_t src;
    if (IP_IS_V4_VAL(pcb->local_ip) && !ip_addr_isany(&pcb->local_ip) &&
        !ip4_addr_ismulticast(ip_2_ip4(&pcb->local_ip))) {
        src = pcb->local_ip;
    } else {
        ip_addr_set_ip4_u32(&src, netif_ip4_addr(netif)->addr);
    }
    return raw_sendto_if_src(pcb, p, &dest, netif, &src);
}

err_t raw_send(struct raw_pcb *pcb, struct pbuf *p) {
    if (pcb == nullptr) return ERR_VAL;
    return raw_sendto(pcb, p, &pcb->remote_ip);
}

void raw_netif_ip_addr_changed(const ip_addr_t *old_addr, const ip_addr_t *new_addr) {
    if (old_addr == nullptr || new_addr == nullptr) return;
    if (ip_addr_isany(old_addr) || ip_addr_isany(new_addr)) return;
    for (struct raw_pcb *pcb = raw_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (ip_addr_cmp(&pcb->local_ip, old_addr)) pcb->local_ip = *new_addr;
    }
}

} // extern "C"

ORYN_MEMPOOL_DEFINE(RAW_PCB, sizeof(struct raw_pcb))

#endif // ORYN_RAW
