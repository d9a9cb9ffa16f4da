// Fuzz target: server replies and ARP packets to the DHCP client, in every
// state it can be brought to, with conflict detection running.
//
// Input: a start byte, then records. The start byte's low four bits pick
// the state the client is brought to by a well-behaved server first (see
// kStarts); bit 7 switches conflict detection off for that lease. Records,
// by the low three bits of their first byte (the flags above them as noted):
//   0, 1  a DHCP message from the server: length (2 bytes, little end),
//         cut (1 byte: 0 none, else the frame is split at twice its value),
//         the message. Flag 0x08: its xid is set to the client's current
//         one; 0x10: chaddr set to the client's MAC; 0x20: sent unicast
//         to the offered address instead of broadcast.
//   2     an ARP packet (28 bytes of ARP body). Flag 0x08: the sender
//         address set to the one the client offers or tests; 0x10: the
//         sender MAC set to the client's own.
//   3     fine ticks (1 byte n: n % 32 + 1 client ticks, five detection
//         ticks each).
//   4     coarse ticks (1 byte n: n % 64 + 1).
//   5     a call (1 byte: renew, release, inform, link down, link up,
//         restart, stop).
// Ends with the client stopped and cleaned up, and the leak check.
#include <cstring>
#include <vector>

#include "common.hpp"
#include "dhcp_kit.hpp"

#include "oryn/acd.h"
#include "oryn/dhcp.h"
#include "oryn/etharp.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"

namespace {

using namespace kit;
using namespace kit::dhcpk;

// Its own subnet, apart from the common interface's 198.18.0.0/24.
const ip4_addr_t kSrv = ip4(198, 18, 5, 1);
const ip4_addr_t kOffer = ip4(198, 18, 5, 100);
const eth_addr kSrvMac = mac_of(0x67);
constexpr std::uint8_t kMacLast = 0x21;

struct Input {
    const std::uint8_t *p;
    std::size_t n;
    bool take(std::size_t k, const std::uint8_t *&out) {
        if (n < k) return false;
        out = p;
        p += k;
        n -= k;
        return true;
    }
};

struct Client {
    TestNetif tif;
    Chains chains;

    netif *nif() { return &tif.nif; }
    dhcp *d() { return netif_dhcp_data(&tif.nif); }

    void feed_frame(const Bytes &f, std::size_t cut) {
        pbuf *p =
            cut != 0 && cut < f.size() ? chains.split_at(f, {cut}) : to_pbuf(f, PBUF_LAYER_RAW);
        if (p != nullptr) ethernet_input(p, nif());
    }

    // A well-formed reply of `type` for the current transaction.
    void reply(std::uint8_t type) {
        if (d() == nullptr) return;
        Reply r;
        r.xid = d()->xid;
        r.yiaddr = kOffer;
        r.chaddr = tif.mac();
        r.options = cat({opt(DHCP_OPTION_MESSAGE_TYPE, {type}),
                         opt(DHCP_OPTION_SERVER_ID, addr_bytes(kSrv)),
                         opt(DHCP_OPTION_LEASE_TIME, be32(3600)),
                         opt(DHCP_OPTION_SUBNET_MASK, addr_bytes(ip4(255, 255, 255, 0))),
                         opt(DHCP_OPTION_ROUTER, addr_bytes(kSrv)), end_opt()});
        server_message(message(r), false, 0);
    }

    void server_message(const Bytes &m, bool unicast, std::size_t cut) {
        UdpSpec u{kSrv, unicast ? kOffer : ip4(255, 255, 255, 255), DHCP_SERVER_PORT,
                  DHCP_CLIENT_PORT, m};
        feed_frame(eth_wrap(unicast ? tif.mac() : ethbroadcast, kSrvMac, ip4_udp(u)), cut);
    }

    void fine_ticks(int n) {
        for (int i = 0; i < n; i++) {
            for (int k = 0; k < 5; k++)
                acd_tmr();
            dhcp_fine_tmr();
        }
    }

    // Detection ticks until the tested address is bound (or given up).
    void finish_check() {
        for (int i = 0; i < 200 && d() != nullptr && d()->state == DHCP_STATE_ADDR_CHECK; i++)
            acd_tmr();
    }
};

enum Start : std::uint8_t {
    selecting,
    requesting,
    addr_check,
    bound,
    renewing,
    rebinding,
    rebooting,
    backing_off,
    informing,
    kStarts
};

void bring_to(Client &c, std::uint8_t start) {
    ip4_addr_t any{};
    if (start == informing) {
        c.tif.add(kOffer, ip4(255, 255, 255, 0), kSrv);
        dhcp_inform(c.nif());
        return;
    }
    c.tif.add(any, any, any);
    if (dhcp_start(c.nif()) != ERR_OK || start == selecting) return;
    c.reply(DHCP_OFFER);
    if (start == requesting) return;
    c.reply(DHCP_ACK);
    if (start == addr_check) return;
    if (start == backing_off) {
        // A host answering for the tested address: DECLINE, then back-off.
        c.feed_frame(arp_frame(ARP_REPLY, c.tif.mac(), mac_of(0x99), kOffer, c.tif.mac(), kOffer),
                     0);
        return;
    }
    c.finish_check();
    switch (start) {
    case renewing:
        dhcp_renew(c.nif());
        break;
    case rebinding:
        for (int i = 0; i < 60 && c.d()->state == DHCP_STATE_BOUND; i++)
            dhcp_coarse_tmr();
        break;
    case rebooting:
        netif_set_link_down(c.nif());
        netif_set_link_up(c.nif());
        break;
    default:
        break;
    }
}

void call(Client &c, std::uint8_t what) {
    switch (what % 7) {
    case 0:
        dhcp_renew(c.nif());
        break;
    case 1:
        dhcp_release(c.nif());
        break;
    case 2:
        dhcp_inform(c.nif());
        break;
    case 3:
        netif_set_link_down(c.nif());
        break;
    case 4:
        netif_set_link_up(c.nif());
        break;
    case 5:
        dhcp_start(c.nif());
        break;
    default:
        dhcp_stop(c.nif());
        break;
    }
}

void run(Client &c, Input in) {
    const std::uint8_t *b;
    while (in.take(1, b)) {
        const std::uint8_t kind = b[0];
        switch (kind & 7) {
        case 0:
        case 1: {
            const std::uint8_t *h;
            if (!in.take(3, h)) return;
            const std::size_t len = std::min<std::size_t>(h[0] | (h[1] << 8), 1400);
            const std::size_t avail = std::min(len, in.n);
            const std::uint8_t *m;
            in.take(avail, m);
            Bytes msg(m, m + avail);
            if ((kind & 0x08) && msg.size() >= 8 && c.d() != nullptr) put32(&msg[4], c.d()->xid);
            if ((kind & 0x10) && msg.size() >= 34) std::memcpy(&msg[28], c.tif.mac().addr, 6);
            c.server_message(msg, (kind & 0x20) != 0, std::size_t{h[2]} * 2);
            break;
        }
        case 2: {
            const std::uint8_t *a;
            if (!in.take(28, a)) return;
            Bytes arp(a, a + 28);
            if ((kind & 0x08) && c.d() != nullptr) {
                std::memcpy(&arp[14], &c.d()->offered_ip.addr, 4);
            }
            if (kind & 0x10) std::memcpy(&arp[8], c.tif.mac().addr, 6);
            c.feed_frame(eth_frame(ethbroadcast, mac_of(0x99), ETHTYPE_ARP, arp), 0);
            break;
        }
        case 3: {
            const std::uint8_t *n;
            if (!in.take(1, n)) return;
            c.fine_ticks(n[0] % 32 + 1);
            break;
        }
        case 4: {
            const std::uint8_t *n;
            if (!in.take(1, n)) return;
            for (int i = 0; i < n[0] % 64 + 1; i++)
                dhcp_coarse_tmr();
            break;
        }
        case 5: {
            const std::uint8_t *w;
            if (!in.take(1, w)) return;
            call(c, w[0]);
            break;
        }
        default:
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::test_netif(); // the stack, started once
    if (size == 0) return 0;
    {
        Client c;
        c.tif.name[0] = 'd';
        c.tif.name[1] = 'h';
        c.tif.mac_last = kMacLast;
        c.tif.record = false;
        dhcp_set_addr_check((data[0] & 0x80) ? 0 : 1);
        bring_to(c, static_cast<std::uint8_t>((data[0] & 0x0f) % kStarts));
        dhcp_set_addr_check(1);
        run(c, Input{data + 1, size - 1});
        dhcp_stop(c.nif());
        dhcp_cleanup(c.nif());
        etharp_cleanup_netif(c.nif());
        netif_remove(c.nif());
        fuzz::settle_and_check_leaks();
    }
    return 0;
}
