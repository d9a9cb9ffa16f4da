// What the resolver's checks, fuzz target and benchmarks may see of its
// state: one entry of the table, its source control blocks and the count
// of responses it dropped. Applications use oryn/dns.h only.
#pragma once

#include <cstdint>

#include "oryn/dns.h"

struct udp_pcb;

namespace oryn::dns_detail {

struct EntryView {
    uint8_t state; // DNS_ENTRY_*
    uint8_t family;
    uint8_t server; // index of the server being asked
    uint8_t pcb;    // source control block index, kNoPcb for none
    uint16_t txid;
    uint32_t ttl;
    ip_addr_t addr;
    const char *name;
};

inline constexpr uint8_t kNoPcb = DNS_MAX_SOURCE_PORTS;

EntryView entry(uint8_t index);
// The source control block of slot `index`, or nullptr.
udp_pcb *source_pcb(uint8_t index);
// Request slots waiting for an answer.
int pending_requests();
// Responses dropped before they reached an entry (wrong sender, port,
// block or identifier) or because they were malformed.
uint32_t dropped_responses();
// Frees every entry, request slot and source control block, without any
// callback; the servers stay.
void reset();

} // namespace oryn::dns_detail
