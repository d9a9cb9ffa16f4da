// The interface registry beyond the NETIF suite: numbering and its limits,
// the registration assertions, argument checks, IPv6 address slots, and the
// loopback queue (allocation failure, interfaces removed with packets
// queued).
#include <cstring>
#include <string>

#include "core/mem_fault.hpp"
#include "packet_kit.hpp"
#include "oryn/ip.h"
#include "oryn/ip4.h"
#include "oryn/netif.h"
#include "oryn/pbuf.h"
#include "oryn/stats.h"
#include "oryn/tcpip.h"
#include "test_registry.h"

namespace {

using namespace kit;

// Init callback that netif_add runs for most cases here. It leaves num alone, so the number the
// registry picks stands, and the six hardware address bytes are the input for the link-local
// addresses that ip6_slots works out.
err_t named_init(struct netif *netif) {
    netif->name[0] = 'e';
    netif->name[1] = 'n';
    netif->mtu = 1500;
    netif->hwaddr_len = 6;
    const uint8_t mac[6] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    std::memcpy(netif->hwaddr, mac, 6);
    return ERR_OK;
}

// Static because the list links the records themselves, so they must outlive the case that adds
// them. The highest index used is 255, in add_256.
struct netif nets[257];

// Empties the list for a case (each case runs in a child of its own).
void fresh_list() {
    // Only the two heads are dropped: netif_remove does not run, and the number counter keeps its
    // value. Cases that need the loopback interface must not call this, since netif_find could no
    // longer reach it.
    netif_list = nullptr;
    netif_default = nullptr;
}

START_TEST(numbers_skip_those_in_use) {
    fresh_list();
    // The loopback interface took 0 at start-up, so counting goes on at 1.
    ck_assert_ptr_nonnull(netif_add_noaddr(&nets[0], nullptr, named_init, netif_input));
    ck_assert_ptr_nonnull(netif_add_noaddr(&nets[1], nullptr, named_init, netif_input));
    // Read back rather than assumed, so the checks below are relative. An index is the number plus
    // one: with first = 1, nets[1] has number 2 and index 3.
    const uint8_t first = nets[0].num;
    ck_assert_uint_eq(nets[1].num, first + 1);
    ck_assert_uint_eq(netif_get_index(&nets[1]), first + 2);
    // This gives a number back, yet the next interface does not get it. The counter moves on, so
    // with first = 1 the third record gets 3, not the freed 1.
    netif_remove(&nets[0]);
    ck_assert_ptr_nonnull(netif_add_noaddr(&nets[2], nullptr, named_init, netif_input));
    ck_assert_uint_eq(nets[2].num, first + 2);
    ck_assert_ptr_eq(netif_list, &nets[2]); // newest first
    ck_assert_ptr_eq(netif_list->next, &nets[1]);
}
END_TEST

err_t num_254_init(struct netif *netif) {
    // The number must be written after named_init, as the callback's last word. netif_add checks
    // for clashes once the callback has returned, which is why a second request for 254 in
    // numbers_wrap ends with another number.
    named_init(netif);
    netif->num = 254;
    return ERR_OK;
}
err_t num_255_init(struct netif *netif) {
    named_init(netif);
    netif->num = 255;
    return ERR_OK;
}

START_TEST(numbers_wrap) {
    fresh_list();
    ck_assert_ptr_nonnull(netif_add_noaddr(&nets[0], nullptr, num_254_init, netif_input));
    ck_assert_uint_eq(nets[0].num, 254);
    // After 254 counting starts again at 0.
    ck_assert_ptr_nonnull(netif_add_noaddr(&nets[1], nullptr, named_init, netif_input));
    ck_assert_uint_eq(nets[1].num, 0);
    // 255 is never handed out: it becomes 0, taken, so 1.
    ck_assert_ptr_nonnull(netif_add_noaddr(&nets[2], nullptr, num_255_init, netif_input));
    ck_assert_uint_eq(nets[2].num, 1);
    // A clash at 254 wraps to 0 and walks on.
    ck_assert_ptr_nonnull(netif_add_noaddr(&nets[3], nullptr, num_254_init, netif_input));
    // 254 is held by nets[0], 0 by nets[1] and 1 by nets[2], so the walk stops at 2.
    ck_assert_uint_eq(nets[3].num, 2);
}
END_TEST

void add_256(void *) {
    fresh_list();
    // The usable numbers are 0 to 254, so the first 255 turns use them all up and the turn with i
    // = 255 has to hit the assertion.
    for (int i = 0; i < 256; i++)
        netif_add_noaddr(&nets[i], nullptr, named_init, netif_input);
}
// nets[1] is added in between so that the duplicate is not the head of the list. The list is then
// nets[1], nets[0], and the check must walk it to find the repeat.
void add_twice(void *) {
    fresh_list();
    netif_add_noaddr(&nets[0], nullptr, named_init, netif_input);
    netif_add_noaddr(&nets[1], nullptr, named_init, netif_input);
    netif_add_noaddr(&nets[0], nullptr, named_init, netif_input);
}
void input_without_pbuf(void *) {
    netif_input(nullptr, netif_list);
}

START_TEST(registration_assertions) {
    // Each fn is expected to abort its process, so it runs in a child, and line is the text that
    // must turn up in the child's output.
    struct Case {
        void (*fn)(void *);
        const char *line;
    };
    const Case cases[] = {
        {add_256, "Assertion \"too many netifs, max. supported number is 255\" failed"},
        {add_twice, "Assertion \"netif already added\" failed"},
        {input_without_pbuf, "Assertion \"netif_input: invalid pbuf\" failed"},
    };
    for (const Case &c : cases) {
        bool aborted = false;
        const std::string out = run_in_child(c.fn, nullptr, &aborted);
        ck_assert_msg(aborted, "%s", c.line);
        ck_assert_msg(out.find(c.line) != std::string::npos, "output: %s", out.c_str());
        // The location part of the message is checked too: it ends right after the module path,
        // with no extension or line number.
        ck_assert_msg(out.find(" in src/core/netif\n") != std::string::npos, "output: %s",
                      out.c_str());
    }
    // 255 interfaces fit.
    fresh_list();
    // Runs in the test process itself because no abort is expected. The starting number does not
    // matter: counting from 1 gives 1 to 254 and then 0.
    for (int i = 0; i < 255; i++) {
        ck_assert_ptr_nonnull(netif_add_noaddr(&nets[i], nullptr, named_init, netif_input));
    }
}
END_TEST

// Argument checks print their line and return without effect here.
void argument_checks(void *) {
    // Each call gets an argument that its own check must catch. The first netif_add has a valid
    // init function but no record, the second a record but no init function, so each reaches a
    // different message.
    netif_set_up(nullptr);
    netif_set_ipaddr(nullptr, nullptr);
    if (netif_add(nullptr, nullptr, nullptr, nullptr, nullptr, named_init, nullptr) != nullptr) {
        std::printf("added\n");
    }
    if (netif_add(&nets[0], nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != nullptr) {
        std::printf("added\n");
    }
    netif_remove(nullptr);
    netif_set_default(nullptr);
    // Reached only if all the calls above returned, including netif_remove and netif_set_default,
    // whose messages the test does not look for.
    std::printf("still running\n");
}

START_TEST(argument_checks_return) {
    // Starts as true, the opposite of the expected result, so the check below fails if
    // run_in_child does not write it.
    bool aborted = true;
    const std::string out = run_in_child(argument_checks, nullptr, &aborted);
    ck_assert(!aborted);
    ck_assert(out.find("\"netif_set_up: invalid netif\" failed") != std::string::npos);
    ck_assert(out.find("\"netif_set_ipaddr: invalid netif\" failed") != std::string::npos);
    ck_assert(out.find("\"netif_add: invalid netif\" failed") != std::string::npos);
    ck_assert(out.find("\"netif_add: No init function given\" failed") != std::string::npos);
    ck_assert(out.find("added") == std::string::npos);
    ck_assert(out.find("still running") != std::string::npos);
}
END_TEST

START_TEST(index_to_name_en12) {
    fresh_list();
    // Thirteen records are enough to reach number 12 when counting goes on from 1. The record is
    // then looked up by number, not taken as a fixed element of nets.
    for (int i = 0; i < 13; i++) {
        ck_assert_ptr_nonnull(netif_add_noaddr(&nets[i], nullptr, named_init, netif_input));
    }
    struct netif *n12 = nullptr;
    struct netif *n;
    NETIF_FOREACH(n) {
        if (n->num == 12) n12 = n;
    }
    ck_assert_ptr_nonnull(n12);
    char name[NETIF_NAMESIZE];
    // Index 13 means number 12. The name is written to the caller's buffer, and that same buffer
    // is returned.
    ck_assert_ptr_eq(netif_index_to_name(13, name), name);
    ck_assert_str_eq(name, "en12");
    ck_assert_ptr_eq(netif_find("en12"), n12);
    ck_assert_uint_eq(netif_name_to_index("en12"), 13);
}
END_TEST

int listener_calls = 0;
netif_nsc_reason_t last_reason = 0;
void count_calls(struct netif *, netif_nsc_reason_t reason, const netif_ext_callback_args_t *) {
    listener_calls++;
    last_reason = reason;
}
netif_status_listener_t counting;

START_TEST(same_address_twice_once) {
    fresh_list();
    netif_add_status_listener(&counting, count_calls);
    ck_assert_ptr_nonnull(netif_add_noaddr(&nets[0], nullptr, named_init, netif_input));
    // The listener was registered before the interface was added, so any calls made while adding
    // are discarded here and only address changes count.
    listener_calls = 0;
    const ip4_addr_t a = ip4(198, 18, 0, 1);
    netif_set_ipaddr(&nets[0], &a);
    netif_set_ipaddr(&nets[0], &a);
    // Two calls, one notification: setting the address already held is not a change.
    ck_assert_int_eq(listener_calls, 1);
    ck_assert_uint_eq(nets[0].ip_addr.u_addr.ip4.addr, a.addr);
    ck_assert_uint_eq(nets[0].ip_addr.type, IPADDR_KIND_V4);
    // A null address clears the interface to the any address, which is a change and so notifies
    // once more.
    netif_set_ipaddr(&nets[0], nullptr);
    ck_assert_int_eq(listener_calls, 2);
    ck_assert(ip4_addr_isany_val(*netif_ip4_addr(&nets[0])));
    netif_remove_status_listener(&counting);
}
END_TEST

START_TEST(ip6_slots) {
    fresh_list();
    ck_assert_ptr_nonnull(netif_add_noaddr(&nets[0], nullptr, named_init, netif_input));
    struct netif *n = &nets[0];
    for (int i = 0; i < 3; i++) {
        ck_assert_uint_eq(n->ip6_addr[i].type, IPADDR_KIND_V6);
        ck_assert_uint_eq(n->ip6_addr_state[i], ADDR6_STATE_INVALID);
    }

    // fe80::3:4ff:fe05:607 from 02:03:04:05:06:07, tentative, zoned.
    netif_create_ip6_linklocal_address(n, 1);
    // Points into slot 0 of the interface and is not a copy, so it shows the new address after the
    // second create call below.
    const ip6_addr_t *ll = netif_ip6_addr(n, 0);
    ck_assert_uint_eq(oryn_ntohl(ll->addr[0]), 0xfe800000UL);
    ck_assert_uint_eq(ll->addr[1], 0);
    // The address bytes 02 03 04 05 06 07 get ff fe in the middle and the 0x02 bit of the first
    // byte flipped: 00 03 04 ff, then fe 05 06 07.
    ck_assert_uint_eq(oryn_ntohl(ll->addr[2]), 0x000304ffUL);
    ck_assert_uint_eq(oryn_ntohl(ll->addr[3]), 0xfe050607UL);
    ck_assert_uint_eq(ll->zone, netif_get_index(n));
    ck_assert_uint_eq(netif_ip6_addr_state(n, 0), ADDR6_STATE_TENTATIVE);
    // From the hardware address as it is: the last bytes, right-aligned.
    netif_create_ip6_linklocal_address(n, 0);
    // Six bytes right-aligned in eight: 00 00 02 03, then 04 05 06 07, with no bit flipped and
    // nothing inserted.
    ck_assert_uint_eq(oryn_ntohl(ll->addr[2]), 0x00000203UL);
    ck_assert_uint_eq(oryn_ntohl(ll->addr[3]), 0x04050607UL);

    // Matching: the zone of the address given must be none or ours.
    ip6_addr_t probe = *ll;
    ck_assert_int_eq(netif_get_ip6_addr_match(n, &probe), 0);
    probe.zone = IP6_NO_ZONE;
    ck_assert_int_eq(netif_get_ip6_addr_match(n, &probe), 0);
    // The address words still match; only the zone now names another interface, and that alone
    // makes the lookup return -1.
    probe.zone = static_cast<uint8_t>(netif_get_index(n) + 1);
    ck_assert_int_eq(netif_get_ip6_addr_match(n, &probe), -1);

    // Global addresses take slots 1 and 2 only.
    ip6_addr_t g1{{PP_HTONL(0xfd000000UL), 0, 0, PP_HTONL(1UL)}, 0};
    ip6_addr_t g2 = g1;
    g2.addr[3] = PP_HTONL(2UL);
    ip6_addr_t g3 = g1;
    g3.addr[3] = PP_HTONL(3UL);
    // A value that no call here should report, so a slot number left unwritten shows up.
    int8_t slot = 9;
    ck_assert_int_eq(netif_add_ip6_address(n, &g1, &slot), ERR_OK);
    ck_assert_int_eq(slot, 1);
    ck_assert_int_eq(netif_add_ip6_address(n, &g1, &slot), ERR_OK); // already there
    ck_assert_int_eq(slot, 1);
    ck_assert_int_eq(netif_add_ip6_address(n, &g2, &slot), ERR_OK);
    ck_assert_int_eq(slot, 2);
    ck_assert_uint_eq(netif_ip6_addr(n, 2)->zone, IP6_NO_ZONE);
    // Slot 0 is freed on purpose: with 1 and 2 taken, g3 must still be refused, and slot is set to
    // -1.
    netif_ip6_addr_set_state(n, 0, ADDR6_STATE_INVALID); // slot 0 free again
    ck_assert_int_eq(netif_add_ip6_address(n, &g3, &slot), ERR_VAL);
    ck_assert_int_eq(slot, -1);

    // Setting a slot's words: link-local gets the zone.
    netif_ip6_addr_set_parts(n, 0, PP_HTONL(0xfe800000UL), 0, 0, PP_HTONL(5UL));
    ck_assert_uint_eq(netif_ip6_addr(n, 0)->zone, netif_get_index(n));
    // g3 is not link-local, so the zone left by the previous call has to be cleared.
    netif_ip6_addr_set(n, 0, &g3);
    ck_assert_uint_eq(netif_ip6_addr(n, 0)->zone, IP6_NO_ZONE);
}
END_TEST

// ---- the loopback queue ----------------------------------------------------------

struct netif *loopback() {
    return netif_find("lo0");
}

struct pbuf *echo_to_self() {
    const ip4_addr_t self = ip4(127, 0, 0, 1);
    Datagram d;
    d.src = self;
    d.dest = self;
    d.payload = echo_request(8);
    return to_pbuf(build(d), PBUF_LAYER_LINK, PBUF_HEAP);
}

START_TEST(loop_output_without_memory) {
    struct netif *lo = loopback();
    ck_assert_ptr_nonnull(lo);
    struct pbuf *p = echo_to_self();
    // The counters may already have moved since start-up, so the checks compare differences.
    const uint32_t memerr = oryn_stats.link.memerr;
    const uint32_t discards = lo->mib2_counts.ifoutdiscards;
    // Armed only after the packet was built, so the failure hits the allocation inside
    // netif_loop_output, and disarmed straight after the call.
    oryn::mem_fault_arm(1);
    ck_assert_int_eq(netif_loop_output(lo, p), ERR_NOMEM);
    oryn::mem_fault_arm(0);
    ck_assert_uint_eq(oryn_stats.link.memerr - memerr, 1);
    ck_assert_uint_eq(lo->mib2_counts.ifoutdiscards - discards, 1);
    ck_assert_ptr_null(lo->loop_first);
    // A failed call leaves the packet with the caller, just as a successful one does.
    pbuf_free(p);
}
END_TEST

START_TEST(loop_queue_counts_and_order) {
    struct netif *lo = loopback();
    const uint32_t octets = lo->mib2_counts.ifoutoctets;
    const uint32_t echos = oryn_stats.mib2.icmpinechos;
    uint32_t length = 0;
    for (int i = 0; i < 3; i++) {
        struct pbuf *p = echo_to_self();
        // The packets are built alike, so the length of the last one stands for all three in the
        // octet check.
        length = p->tot_len;
        ck_assert_int_eq(netif_loop_output(lo, p), ERR_OK);
        // Freed while the packet is still queued: the queue does not depend on the caller's
        // reference.
        pbuf_free(p);
    }
    ck_assert_uint_eq(lo->mib2_counts.ifoutoctets - octets, 3 * length);
    ck_assert_ptr_nonnull(lo->loop_first);
    ck_assert_ptr_ne(lo->loop_first, lo->loop_last);
    // Runs until no message is left, because answering a request sends a reply to the same
    // address, which may queue more work.
    while (tcpip_poll_message()) {
    }
    ck_assert_ptr_null(lo->loop_first);
    ck_assert_uint_eq(oryn_stats.mib2.icmpinechos - echos, 3);
    ck_assert_uint_eq(oryn_stats.memp[MEMP_TCPIP_MSG_API]->used, 0);
    ck_assert_uint_eq(oryn_stats.mem.used, 0);
}
END_TEST

// An interface removed with looped packets still queued gives them back,
// and the poll posted for it finds nothing to do.
err_t looping_init(struct netif *netif) {
    named_init(netif);
    // Sends whatever the interface outputs back into its own queue. The lambda captures nothing,
    // so it converts to the plain function pointer that output needs.
    netif->output = [](struct netif *nif, struct pbuf *p, const ip4_addr_t *) {
        return netif_loop_output(nif, p);
    };
    return ERR_OK;
}

START_TEST(removed_with_queue) {
    const ip4_addr_t a = ip4(198, 18, 0, 1);
    const ip4_addr_t m = ip4(255, 255, 255, 0);
    ck_assert_ptr_nonnull(netif_add(&nets[0], &a, &m, &a, nullptr, looping_init, netif_input));
    netif_set_up(&nets[0]);
    netif_set_link_up(&nets[0]);
    struct pbuf *p = pbuf_alloc(PBUF_LAYER_TRANSPORT, 8, PBUF_HEAP);
    // The destination is the interface's own address, so the packet ends up in its loop queue and
    // a poll is left pending.
    ck_assert_int_eq(ip4_output_if(p, nullptr, &a, 64, 0, 254, &nets[0]), ERR_OK);
    pbuf_free(p);
    ck_assert_ptr_nonnull(nets[0].loop_first);
    netif_remove(&nets[0]);
    ck_assert_ptr_null(nets[0].loop_first);
    // Overwriting the record means a late poll that still used it would read 0xa5 bytes instead of
    // plausible old values.
    std::memset(&nets[0], 0xa5, sizeof nets[0]); // the owner may reuse the record
    while (tcpip_poll_message()) {
    }
    // Zero heap use shows that removal freed the queued packet as well as dropping it from the
    // list.
    ck_assert_uint_eq(oryn_stats.mem.used, 0);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("netif_registry");
    TCase *tc = tcase_create("netif_registry");
    // The order does not matter: each case has its own child process, so lists emptied by earlier
    // cases do not take the loopback interface from the later ones.
    tcase_add_test(tc, numbers_skip_those_in_use);
    tcase_add_test(tc, numbers_wrap);
    tcase_add_test(tc, registration_assertions);
    tcase_add_test(tc, argument_checks_return);
    tcase_add_test(tc, index_to_name_en12);
    tcase_add_test(tc, same_address_twice_once);
    tcase_add_test(tc, ip6_slots);
    tcase_add_test(tc, loop_output_without_memory);
    tcase_add_test(tc, loop_queue_counts_and_order);
    tcase_add_test(tc, removed_with_queue);
    suite_add_tcase(s, tc);
    return s;
}

// Constructed during static initialization, and handed the function rather than a finished suite.
// The unnamed namespace keeps reg and make_suite from clashing with the same names in other test
// files.
SuiteRegistrar reg(make_suite);

} // namespace
