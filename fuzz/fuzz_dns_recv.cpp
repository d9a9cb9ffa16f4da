// Fuzz target: an arbitrary DNS response to a query the resolver has just
// sent. The input's identifier bytes are replaced by the query's, and the
// response comes from the server's address and port 53 on the query's own
// control block, so the input reaches the question and record parsers.
// The first byte gives the cuts (common.hpp); its bits 2-3 choose the
// family asked for, bit 4 whether a second server is set.
#include "common.hpp"

#include <cstdlib>
#include <vector>

#include "core/dns_priv.hpp"
#include "oryn/dns.h"
#include "oryn/pbuf.h"
#include "oryn/udp.h"

namespace {

int g_callbacks;

void on_found(const char *, const ip_addr_t *, void *) {
    g_callbacks++;
}

ip_addr_t v4(uint8_t last) {
    ip_addr_t a{};
    IP4_ADDR(ip_2_ip4(&a), 198, 18, 0, last);
    return a;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    namespace dd = oryn::dns_detail;
    fuzz::test_netif();
    if (size == 0) return 0;
    const ip_addr_t server0 = v4(2), server1 = v4(3);
    dns_setserver(0, &server0);
    if ((data[0] & 0x10) != 0) {
        dns_setserver(1, &server1);
    } else {
        dns_setserver(1, nullptr);
    }
    const auto family = static_cast<uint8_t>((data[0] >> 2) & 3);
    ip_addr_t addr;
    g_callbacks = 0;
    if (dns_gethostbyname_addrtype("www.example.com", &addr, on_found, nullptr, family) !=
        ERR_PROGRESS)
        std::abort();
    const dd::EntryView e = dd::entry(0);
    udp_pcb *pcb = dd::source_pcb(e.pcb);
    std::vector<uint8_t> input(data, data + size);
    const size_t frame = 1 + (input[0] & 3u);
    if (input.size() >= frame + 2) {
        input[frame] = static_cast<uint8_t>(e.txid >> 8);
        input[frame + 1] = static_cast<uint8_t>(e.txid);
    }
    {
        const fuzz::Packet packet(input.data(), input.size());
        if (pbuf *p = packet.get()) pcb->recv(pcb->recv_arg, pcb, p, &server0, DNS_SERVER_PORT);
        // At most one report; none while the query still asks.
        const uint8_t state = dd::entry(0).state;
        if (g_callbacks > 1 || (g_callbacks == 1) == (state == DNS_ENTRY_ASKING)) std::abort();
        if (dd::pending_requests() != (g_callbacks == 0 ? 1 : 0)) std::abort();
    }
    dd::reset();
    fuzz::settle_and_check_leaks();
    return 0;
}
