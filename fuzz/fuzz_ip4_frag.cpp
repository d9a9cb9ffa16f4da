// Fuzz target: a sequence of IPv4 fragments (valid headers, fuzzed spans,
// identifications, protocols and bytes) with reassembly timer ticks between
// them, into ip4_input; afterwards the timer runs out (in the leak check)
// and nothing may be left held or leaked.
//
// Records: a byte K. K & 0x80: (K & 0x1f) timer ticks. Otherwise five more
// bytes I, OH, OL, L, F make a fragment: identification 0x100 + (I & 3),
// source 198.18.0.2 + (I >> 2 & 1); offset (OH << 8 | OL) & 0x1fff blocks;
// payload 8 * L bytes, 3 more with K & 0x20, F + i each; MF with K & 1;
// protocol UDP, ICMP, 254 or TCP by K >> 1 & 3; to the subnet broadcast
// with K & 0x08; with K & 0x10 cut into two pbufs F bytes in.
#include "common.hpp"

#include <vector>

#include "oryn/ip4.h"
#include "oryn/ip4_frag.h"
#include "oryn/pbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    netif *n = fuzz::test_netif();
    static const uint8_t kProtos[4] = {IP_PROTO_UDP, IP_PROTO_ICMP, 254, IP_PROTO_TCP};
    // The pieces outlive the loop: reassembly holds fragments in them.
    kit::Chains chains;
    size_t at = 0;
    unsigned fragments = 0;
    while (at < size && fragments < 64) {
        const uint8_t k = data[at++];
        if ((k & 0x80) != 0) {
            for (int i = 0; i < (k & 0x1f); i++)
                ip_reass_tmr();
            continue;
        }
        if (size - at < 5) break;
        const uint8_t *r = data + at;
        at += 5;
        kit::Datagram d;
        d.src = kit::ip4(198, 18, 0, static_cast<uint8_t>(2 + ((r[0] >> 2) & 1)));
        d.dest = (k & 0x08) != 0 ? kit::ip4(198, 18, 0, 255) : kit::ip4(198, 18, 0, 1);
        d.proto = kProtos[(k >> 1) & 3];
        d.id = static_cast<uint16_t>(0x100 + (r[0] & 3));
        d.offset_field =
            static_cast<uint16_t>(((r[1] << 8 | r[2]) & IP_OFFMASK) | ((k & 1) ? IP_MF : 0));
        const size_t len = size_t{r[3]} * 8 + ((k & 0x20) != 0 ? 3 : 0);
        d.payload.resize(len);
        for (size_t i = 0; i < len; i++)
            d.payload[i] = static_cast<uint8_t>(r[4] + i);
        const kit::Bytes b = kit::build(d);
        std::vector<size_t> cuts;
        if ((k & 0x10) != 0 && r[4] != 0 && r[4] < b.size()) cuts.push_back(r[4]);
        if (pbuf *p = chains.split_at(b, cuts)) ip4_input(p, n);
        fragments++;
    }
    fuzz::settle_and_check_leaks(); // ages out what is still held
    return 0;
}
