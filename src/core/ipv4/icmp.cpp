// ICMP for IPv4: answers echo requests and sends destination-unreachable
// and time-exceeded errors for IPv4 input, forwarding, reassembly and UDP.
// Received messages other than echo are counted and dropped.
#include "oryn/icmp.h"

#include "oryn/debug.h"
#include "oryn/inet_chksum.h"
#include "oryn/ip.h"
#include "oryn/ip4.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/sys.h"
#include "core/ipv4/icmp_wire.hpp"
#include "core/ipv4/ip4_source.hpp"
#include "core/ipv4/ip4_wire.hpp"
#include "core/module_hooks.hpp"
#include "core/pbuf_bytes.hpp"
#include "core/wire.hpp"

#include <cstring>
#include <optional>

namespace {

using oryn::icmpw::IcmpView;
using oryn::ip4w::Ip4View;

static_assert(oryn::icmpw::kHeaderLen == ICMP_HLEN);

// An error quotes the offending IPv4 header and 8 bytes after it; options
// in that header shorten what is quoted of the payload.
constexpr uint16_t kQuoteLen = IP_HLEN + 8;

// Token bucket for the errors we send (RFC 1812 4.3.2.8): up to `burst`
// at once, refilled at `per_second`. A rate of 0 sends every error.
class ErrorRateLimiter {
  public:
    static constexpr uint32_t kBurst = ORYN_ICMP_ERROR_BURST;
    static constexpr uint32_t kPerSecond = ORYN_ICMP_ERROR_RATE;

    bool allow(uint32_t now_ms) {
        if constexpr (kPerSecond == 0) {
            return true;
        } else {
            refill(now_ms);
            if (milli_tokens_ < kMilli) return false;
            milli_tokens_ -= kMilli;
            return true;
        }
    }

  private:
    static constexpr uint32_t kMilli = 1000; // one token
    static constexpr uint32_t kFull = kBurst * kMilli;
    static constexpr uint32_t kRefillMs = kFull / (kPerSecond == 0 ? 1 : kPerSecond) + 1;

    void refill(uint32_t now_ms) {
        if (!started_) {
            started_ = true;
            last_ms_ = now_ms;
            return;
        }
        // kPerSecond tokens a second are kPerSecond milli-tokens a
        // millisecond; past a full refill the elapsed time no longer matters.
        uint32_t elapsed = now_ms - last_ms_; // wraps with the clock
        last_ms_ = now_ms;
        if (elapsed > kRefillMs) elapsed = kRefillMs;
        const uint32_t filled = milli_tokens_ + elapsed * kPerSecond;
        milli_tokens_ = filled < kFull ? filled : kFull;
    }

    uint32_t milli_tokens_ = kFull;
    uint32_t last_ms_ = 0;
    bool started_ = false;
};

struct IcmpState {
    ErrorRateLimiter error_rate;
};
IcmpState icmp_state;

uint8_t *bytes_of(struct pbuf *p) {
    return static_cast<uint8_t *>(p->payload);
}

void count_in_type(uint8_t type) {
    switch (type) {
    case ICMP_ER:
        MIB2_STATS_INC(icmpinechoreps);
        break;
    case ICMP_DUR:
        MIB2_STATS_INC(icmpindestunreachs);
        break;
    case ICMP_SQ:
        MIB2_STATS_INC(icmpinsrcquenchs);
        break;
    case ICMP_RD:
        MIB2_STATS_INC(icmpinredirects);
        break;
    case ICMP_ECHO:
        MIB2_STATS_INC(icmpinechos);
        break;
    case ICMP_TE:
        MIB2_STATS_INC(icmpintimeexcds);
        break;
    case ICMP_PP:
        MIB2_STATS_INC(icmpinparmprobs);
        break;
    case ICMP_TS:
        MIB2_STATS_INC(icmpintimestamps);
        break;
    case ICMP_TSR:
        MIB2_STATS_INC(icmpintimestampreps);
        break;
    case ICMP_AM:
        MIB2_STATS_INC(icmpinaddrmasks);
        break;
    case ICMP_AMR:
        MIB2_STATS_INC(icmpinaddrmaskreps);
        break;
    default:
        break;
    }
}

void drop_length_error(struct pbuf *p) {
    pbuf_free(p);
    STATS_INC(icmp.lenerr);
    MIB2_STATS_INC(icmpinerrors);
}

void drop_error(struct pbuf *p) {
    pbuf_free(p);
    STATS_INC(icmp.err);
    MIB2_STATS_INC(icmpinerrors);
}

// The type change 8 -> 0 lowers the first 16-bit word by 0x0800, so the
// stored checksum (its complement) rises by 0x0800, with end-around carry.
uint16_t echo_reply_chksum(uint16_t request_chksum) {
    uint32_t sum = static_cast<uint32_t>(request_chksum) + (ICMP_ECHO << 8);
    sum = (sum & 0xffffU) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// Makes sure the echo can be answered from a buffer with room in front
// for the IP header and the link header: the received one if it has that
// room, else a copy. Returns the buffer to answer from (its payload at the
// ICMP message), or nullptr after dropping.
struct pbuf *echo_reply_buffer(struct pbuf *p, uint16_t hlen) {
    const auto room = static_cast<uint16_t>(hlen + PBUF_LINK_HLEN);
    if (pbuf_add_header(p, room) == 0) {
        if (pbuf_remove_header(p, room) != 0) {
            ORYN_ASSERT("icmp_input: restoring original p->payload failed", 0);
        }
        return p;
    }
    const uint32_t alloc_len = static_cast<uint32_t>(p->tot_len) + hlen;
    if (alloc_len > 0xffffU) {
        ORYN_DEBUGF(ICMP_DEBUG, ("icmp_input: allocating new pbuf failed (tot_len overflow)\n"));
        drop_error(p);
        return nullptr;
    }
    struct pbuf *r = pbuf_alloc(PBUF_LAYER_LINK, static_cast<uint16_t>(alloc_len), PBUF_HEAP);
    if (r == nullptr) {
        ORYN_DEBUGF(ICMP_DEBUG, ("icmp_input: allocating new pbuf failed\n"));
        drop_error(p);
        return nullptr;
    }
    ORYN_ASSERT("first pbuf cannot hold the ICMP header", r->len >= hlen + ICMP_HLEN);
    const auto request = Ip4View::current();
    ORYN_ASSERT("icmp_input: no current IPv4 header", request && request->hlen() == hlen);
    std::memcpy(r->payload, request->bytes().data(), hlen);
    if (pbuf_remove_header(r, hlen) != 0) {
        ORYN_ASSERT("icmp_input: moving r->payload to icmp header failed", 0);
    }
    if (pbuf_copy(r, p) != ERR_OK) {
        ORYN_DEBUGF(ICMP_DEBUG, ("icmp_input: copying to new pbuf failed"));
        pbuf_free(r);
        drop_error(p);
        return nullptr;
    }
    pbuf_free(p);
    return r;
}

bool is_error_type(uint8_t type) {
    return type == ICMP_DUR || type == ICMP_SQ || type == ICMP_RD || type == ICMP_TE ||
           type == ICMP_PP;
}

// Whether the offending datagram is itself an ICMP error message.
bool carries_icmp_error(const struct pbuf *p, const uint8_t *quote) {
    if (quote[IP_HDR_OFF_PROTO] != IP_PROTO_ICMP) return false;
    const auto hlen = static_cast<uint16_t>((quote[IP_HDR_OFF_VHL] & 0x0f) * 4);
    uint8_t type = 0;
    return pbuf_copy_partial(p, &type, 1, hlen) == 1 && is_error_type(type);
}

// RFC 1122 3.2.2: no error about an ICMP error, about a datagram that went
// to a link-level group, about a fragment other than the first, or from a
// source that does not name one host. `quote` holds the offending IPv4
// header.
bool icmp_may_answer(const struct pbuf *p, const uint8_t *quote) {
    if ((p->flags & (PBUF_FL_LL_BCAST | PBUF_FL_LL_MCAST)) != 0) return false;
    if ((oryn::load_be<uint16_t>(quote, IP_HDR_OFF_OFFSET) & IP_OFFMASK) != 0) return false;
    if (carries_icmp_error(p, quote)) return false;
    const ip4_addr_t src{oryn::load_raw<uint32_t>(quote, IP_HDR_OFF_SRC)};
    return oryn::ip4_addr_is_unicast_source(src, oryn::ip4_arrival_netif(p));
}

void icmp_send_response(struct pbuf *p, uint8_t type, uint8_t code) {
    // Copy the quote out first: it also gives the addresses, read from a
    // buffer whose length is known.
    uint8_t quote[kQuoteLen];
    const auto quote_len = static_cast<uint16_t>(
        pbuf_copy_partial(p, quote, p->tot_len < kQuoteLen ? p->tot_len : kQuoteLen, 0));
    if (quote_len >= IP_HLEN && !icmp_may_answer(p, quote)) {
        ORYN_DEBUGF(ICMP_DEBUG, ("icmp_send_response: no error about this datagram\n"));
        return;
    }
    if (!icmp_state.error_rate.allow(sys_now())) {
        ORYN_DEBUGF(ICMP_DEBUG, ("icmp_send_response: rate limited\n"));
        STATS_INC(icmp.drop);
        return;
    }

    MIB2_STATS_INC(icmpoutmsgs);
    if (type == ICMP_DUR) {
        MIB2_STATS_INC(icmpoutdestunreachs);
    } else if (type == ICMP_TE) {
        MIB2_STATS_INC(icmpouttimeexcds);
    }
    if (quote_len < IP_HLEN) {
        // Not an IPv4 datagram: nobody to tell.
        MIB2_STATS_INC(icmpouterrors);
        return;
    }

    struct pbuf *q =
        pbuf_alloc(PBUF_LAYER_IP, static_cast<uint16_t>(ICMP_HLEN + quote_len), PBUF_HEAP);
    if (q == nullptr) {
        ORYN_DEBUGF(ICMP_DEBUG, ("icmp_send_response: failed to allocate pbuf for ICMP packet.\n"));
        MIB2_STATS_INC(icmpouterrors);
        return;
    }
    ORYN_ASSERT("check that first pbuf can hold icmp message", q->len >= ICMP_HLEN + quote_len);

    // The quote holds at least the fixed header: the addresses are in it.
    oryn::ByteReader fixed(quote, quote_len);
    fixed.skip(IP_HDR_OFF_SRC);
    const ip4_addr_t offender_src{fixed.take_raw<uint32_t>().value_or(0)};
    [[maybe_unused]] const ip4_addr_t offender_dest{fixed.take_raw<uint32_t>().value_or(0)};
    ORYN_DEBUGF(ICMP_DEBUG, ("icmp_send_response: Sending ICMP type %02X for packet from ",
                             static_cast<unsigned>(type)));
    ORYN_DEBUGF(ICMP_DEBUG,
                ("%hu.%hu.%hu.%hu", ip4_addr1_16(&offender_src), ip4_addr2_16(&offender_src),
                 ip4_addr3_16(&offender_src), ip4_addr4_16(&offender_src)));
    ORYN_DEBUGF(ICMP_DEBUG, (" to "));
    ORYN_DEBUGF(ICMP_DEBUG,
                ("%hu.%hu.%hu.%hu", ip4_addr1_16(&offender_dest), ip4_addr2_16(&offender_dest),
                 ip4_addr3_16(&offender_dest), ip4_addr4_16(&offender_dest)));
    ORYN_DEBUGF(ICMP_DEBUG, ("\n"));

    uint8_t *m = bytes_of(q);
    oryn::icmpw::emit(m, type, code, 0); // the next-hop MTU stays zero
    std::memcpy(m + ICMP_HLEN, quote, quote_len);

    struct netif *netif = ip4_route(&offender_src);
    if (netif != nullptr) {
        oryn::store_raw<uint16_t>(m, oryn::icmpw::kChksum, inet_chksum(m, q->len));
        STATS_INC(icmp.xmit);
        ip4_output_if(q, nullptr, &offender_src, ICMP_TTL, 0, IP_PROTO_ICMP, netif);
    }
    pbuf_free(q);
}

// Parse: the current IPv4 header length and the message's type, code and
// checksum, which must lie in the first pbuf.
oryn::Parsed<IcmpView> icmp_parse(struct pbuf *p, uint16_t hlen) {
    if (hlen < IP_HLEN) {
        ORYN_DEBUGF(ICMP_DEBUG, ("icmp_input: short IP header (%hd bytes) received\n",
                                 static_cast<short>(hlen)));
        drop_length_error(p);
        return std::nullopt;
    }
    const auto msg = IcmpView::from(oryn::first_bytes(p));
    if (!msg) {
        ORYN_DEBUGF(ICMP_DEBUG, ("icmp_input: short ICMP (%hu bytes) received\n", p->len));
        drop_length_error(p);
    }
    return msg;
}

// Accept: only an echo request is answered, and only when it went to one
// of our unicast addresses and is whole. Frees what it does not accept.
bool icmp_accept_echo(struct pbuf *p, const IcmpView &msg) {
    if (msg.type() == ICMP_ER) {
        pbuf_free(p);
        return false;
    }
    if (msg.type() != ICMP_ECHO) {
        ORYN_DEBUGF(ICMP_DEBUG, ("icmp_input: ICMP type %hd code %hd not supported.\n",
                                 static_cast<short>(msg.type()), static_cast<short>(msg.code())));
        STATS_INC(icmp.proterr);
        STATS_INC(icmp.drop);
        pbuf_free(p);
        return false;
    }
    const ip4_addr_t *dest = ip4_current_dest_addr();
    if (ip4_addr_ismulticast(dest)) {
        ORYN_DEBUGF(ICMP_DEBUG, ("icmp_input: Not echoing to multicast pings\n"));
        drop_error(p);
        return false;
    }
    if (ip4_addr_isbroadcast(dest, ip_current_netif())) {
        ORYN_DEBUGF(ICMP_DEBUG, ("icmp_input: Not echoing to broadcast pings\n"));
        drop_error(p);
        return false;
    }
    if (!oryn::ip4_addr_is_unicast_source(*ip4_current_src_addr(), oryn::ip4_arrival_netif(p))) {
        ORYN_DEBUGF(ICMP_DEBUG, ("icmp_input: Not echoing to a source that is not one host\n"));
        drop_error(p);
        return false;
    }
    ORYN_DEBUGF(ICMP_DEBUG, ("icmp_input: ping\n"));
    if (p->tot_len < ICMP_HLEN) {
        ORYN_DEBUGF(ICMP_DEBUG, ("icmp_input: bad ICMP echo received\n"));
        drop_length_error(p);
        return false;
    }
    if constexpr (ORYN_CHECKSUM_CHECK_INPUT) {
        if (inet_chksum_pbuf(p) != 0) {
            ORYN_DEBUGF(ICMP_DEBUG, ("icmp_input: checksum failed for received ICMP echo\n"));
            pbuf_free(p);
            STATS_INC(icmp.chkerr);
            MIB2_STATS_INC(icmpinerrors);
            return false;
        }
    }
    return true;
}

// Deliver: the reply goes back from the address the request was sent to,
// with the request's header (options included) and TTL 255.
void icmp_answer_echo(struct pbuf *p, struct netif *inp, uint16_t hlen) {
    const auto request = Ip4View::current();
    ORYN_ASSERT("icmp_input: no current IPv4 header", request.has_value());
    oryn::ip4w::Fields reply = oryn::ip4w::fields_of(*request);
    reply.src = *ip4_current_dest_addr();
    reply.dest = *ip4_current_src_addr();
    reply.ttl = ICMP_TTL;

    p = echo_reply_buffer(p, hlen);
    if (p == nullptr) return;
    // The first pbuf holds the message's first 4 bytes: input checked them,
    // and a copy holds the whole message.
    const auto msg = IcmpView::from(oryn::first_bytes(p));
    ORYN_ASSERT("icmp_input: echo lost its header", msg.has_value());
    oryn::icmpw::turn_echo_into_reply(bytes_of(p), ICMP_ER, echo_reply_chksum(msg->chksum()));

    if (pbuf_add_header(p, hlen) != 0) {
        ORYN_DEBUGF(ICMP_DEBUG | ORYN_DBG_LEVEL_SERIOUS, ("Can't move over header in packet"));
        pbuf_free(p);
        return;
    }
    oryn::ip4w::emit(bytes_of(p), hlen, reply);

    STATS_INC(icmp.xmit);
    MIB2_STATS_INC(icmpoutmsgs);
    MIB2_STATS_INC(icmpoutechoreps);
    const err_t ret =
        ip4_output_if(p, &reply.src, ORYN_IP_HDRINCL, ICMP_TTL, 0, IP_PROTO_ICMP, inp);
    if (ret != ERR_OK) {
        ORYN_DEBUGF(ICMP_DEBUG,
                    ("icmp_input: ip_output_if returned an error: %s\n", oryn_strerr(ret)));
    }
    pbuf_free(p);
}

// A destination unreachable about a TCP segment we sent goes to TCP
// (RFC 1122 3.2.2.1, 4.2.3.9) with what it quotes: the IPv4 header and at
// least 8 bytes behind it. True: handed over (p is freed).
bool icmp_to_transport(struct pbuf *p, const IcmpView &msg) {
    constexpr uint16_t kMaxQuote = 60 + 8;
    constexpr uint16_t kProtoOff = 9;
    if (msg.type() != ICMP_DUR || p->tot_len < ICMP_HLEN + kQuoteLen) return false;
    oryn::PacketBytes<ICMP_HLEN + kMaxQuote> bytes;
    const auto n = static_cast<uint16_t>(
        p->tot_len < ICMP_HLEN + kMaxQuote ? p->tot_len : ICMP_HLEN + kMaxQuote);
    const auto b = bytes.at(p, 0, n);
    if (b.empty() || b[ICMP_HLEN + kProtoOff] != IP_PROTO_TCP) return false;
    const auto next_hop_mtu = oryn::load_be<uint16_t>(b.data(), oryn::icmpw::kRest + 2);
    oryn::tcp_icmp_unreach(msg.code(), next_hop_mtu, b.subspan(ICMP_HLEN));
    pbuf_free(p);
    return true;
}

} // namespace

extern "C" {

void icmp_input(struct pbuf *p, struct netif *inp) {
    STATS_INC(icmp.recv);
    MIB2_STATS_INC(icmpinmsgs);
    const uint16_t hlen = ip_current_header_tot_len();
    const auto msg = icmp_parse(p, hlen);
    if (!msg) return;
    count_in_type(msg->type());
    if (icmp_to_transport(p, *msg)) return;
    if (!icmp_accept_echo(p, *msg)) return;
    icmp_answer_echo(p, inp, hlen);
}

void icmp_dest_unreach(struct pbuf *p, enum icmp_dur_type t) {
    icmp_send_response(p, ICMP_DUR, static_cast<uint8_t>(t));
}

void icmp_time_exceeded(struct pbuf *p, enum icmp_te_type t) {
    icmp_send_response(p, ICMP_TE, static_cast<uint8_t>(t));
}

} // extern "C"
