// NETIF suite: extended status listeners and the reasons each change
// reports, the flags an interface has after registration, and lookup by
// name.
#include <cstring>

#include "packet_kit.hpp"
#include "oryn/netif.h"
#include "suites.h"

namespace {

using kit::ip4;

struct netif *saved_list = nullptr;
struct netif *saved_default = nullptr;
bool list_saved = false;

void netif_setup() {
    verify_all_released(default_leak_skip_mask());
}
void netif_teardown() {
    // A case that failed with the list set aside gives it back here.
    if (list_saved) {
        netif_list = saved_list;
        netif_default = saved_default;
        list_saved = false;
    }
    verify_all_released(default_leak_skip_mask());
}

// Interfaces of the cases, outside them so that a failed check (which
// leaves the case early) does not leave a dead record on the list.
struct netif net_a;
struct netif net_b;

err_t plain_init(struct netif *netif) {
    netif->name[0] = 'x';
    netif->name[1] = 'x';
    netif->mtu = 1500;
    return ERR_OK;
}

// What the listener saw, with copies of the old addresses it was given.
struct Seen {
    int calls = 0;
    netif_nsc_reason_t reason = 0;
    struct netif *netif = nullptr;
    bool has_old_addr = false, has_old_nm = false, has_old_gw = false;
    ip_addr_t old_addr{}, old_nm{}, old_gw{};
    uint8_t state = 0xff;
};
Seen seen;

void record(struct netif *netif, netif_nsc_reason_t reason, const netif_ext_callback_args_t *args) {
    seen.calls++;
    seen.reason = reason;
    seen.netif = netif;
    seen.has_old_addr = seen.has_old_nm = seen.has_old_gw = false;
    if (reason & (NETIF_REASON_IP4_SETTINGS | NETIF_REASON_IP4_ADDR | NETIF_REASON_IP4_GW |
                  NETIF_REASON_IP4_NETMASK)) {
        ck_assert_ptr_nonnull(args);
        if ((seen.has_old_addr = args->ipv4_changed.old_address != nullptr))
            seen.old_addr = *args->ipv4_changed.old_address;
        if ((seen.has_old_nm = args->ipv4_changed.old_netmask != nullptr))
            seen.old_nm = *args->ipv4_changed.old_netmask;
        if ((seen.has_old_gw = args->ipv4_changed.old_gw != nullptr))
            seen.old_gw = *args->ipv4_changed.old_gw;
    }
    if (reason & NETIF_REASON_LINK) seen.state = args->link_changed.state;
    if (reason & NETIF_REASON_STATUS) seen.state = args->status_changed.state;
}

netif_status_listener_t listener;
netif_status_listener_t self_removing;
int self_removing_calls = 0;

void remove_myself(struct netif *, netif_nsc_reason_t, const netif_ext_callback_args_t *) {
    self_removing_calls++;
    netif_remove_status_listener(&self_removing);
}

void expect(int calls, netif_nsc_reason_t reason) {
    ck_assert_int_eq(seen.calls, calls);
    ck_assert_uint_eq(seen.reason, reason);
}

START_TEST(test_netif_extcallbacks) {
    seen = Seen{};
    netif_add_status_listener(&listener, record);
    // Added after `listener`, so it sits at the head and runs first; it
    // removes itself on its first call, and `listener` must still be called.
    self_removing_calls = 0;
    netif_add_status_listener(&self_removing, remove_myself);

    ck_assert_ptr_nonnull(netif_add_noaddr(&net_a, nullptr, plain_init, netif_input));
    expect(1, NETIF_REASON_ADDED);
    ck_assert_ptr_eq(seen.netif, &net_a);
    ck_assert_int_eq(self_removing_calls, 1);

    const ip4_addr_t addr = ip4(1, 2, 3, 4);
    const ip4_addr_t mask = ip4(255, 255, 255, 0);
    const ip4_addr_t gw = ip4(1, 2, 3, 254);
    netif_set_addr(&net_a, &addr, &mask, &gw);
    expect(2, 0x04F0);
    ck_assert(seen.has_old_addr && seen.has_old_nm && seen.has_old_gw);
    ck_assert(ip_addr_isany(&seen.old_addr) && ip_addr_isany(&seen.old_nm) &&
              ip_addr_isany(&seen.old_gw));

    // Nothing changed, but the address is valid.
    netif_set_addr(&net_a, &addr, &mask, &gw);
    expect(3, 0x0400);
    ck_assert(!seen.has_old_addr && !seen.has_old_nm && !seen.has_old_gw);

    const ip4_addr_t addr2 = ip4(1, 2, 3, 5);
    netif_set_addr(&net_a, &addr2, &mask, &gw);
    expect(4, 0x0490);
    ck_assert(seen.has_old_addr && !seen.has_old_nm && !seen.has_old_gw);
    ck_assert_uint_eq(ip_addr_get_ip4_u32(&seen.old_addr), addr.addr);

    // The single setters report their own bit only.
    netif_set_ipaddr(&net_a, &addr);
    expect(5, NETIF_REASON_IP4_ADDR);
    ck_assert_uint_eq(ip_addr_get_ip4_u32(&seen.old_addr), addr2.addr);
    netif_set_ipaddr(&net_a, &addr); // unchanged: no call
    ck_assert_int_eq(seen.calls, 5);
    const ip4_addr_t gw2 = ip4(1, 2, 3, 1);
    netif_set_gw(&net_a, &gw2);
    expect(6, NETIF_REASON_IP4_GW);
    ck_assert_uint_eq(ip_addr_get_ip4_u32(&seen.old_gw), gw.addr);
    const ip4_addr_t mask2 = ip4(255, 255, 0, 0);
    netif_set_netmask(&net_a, &mask2);
    expect(7, NETIF_REASON_IP4_NETMASK);
    ck_assert_uint_eq(ip_addr_get_ip4_u32(&seen.old_nm), mask.addr);

    // Up/down and link up/down, each reported once.
    netif_set_up(&net_a);
    expect(8, NETIF_REASON_STATUS);
    ck_assert_uint_eq(seen.state, 1);
    netif_set_up(&net_a);
    ck_assert_int_eq(seen.calls, 8);
    netif_set_link_up(&net_a);
    expect(9, NETIF_REASON_LINK);
    ck_assert_uint_eq(seen.state, 1);
    netif_set_link_down(&net_a);
    expect(10, NETIF_REASON_LINK);
    ck_assert_uint_eq(seen.state, 0);
    netif_set_link_down(&net_a);
    ck_assert_int_eq(seen.calls, 10);
    netif_set_down(&net_a);
    expect(11, NETIF_REASON_STATUS);
    ck_assert_uint_eq(seen.state, 0);

    // Removing the address to 0.0.0.0 with nothing else changed.
    netif_set_addr(&net_a, nullptr, &mask2, &gw2);
    expect(12, NETIF_REASON_IP4_ADDR | NETIF_REASON_IP4_SETTINGS);
    netif_set_addr(&net_a, nullptr, &mask2, &gw2); // nothing at all: no call
    ck_assert_int_eq(seen.calls, 12);

    netif_remove(&net_a);
    expect(13, NETIF_REASON_REMOVED);
    netif_remove_status_listener(&listener);
    ck_assert_ptr_nonnull(netif_add_noaddr(&net_a, nullptr, plain_init, netif_input));
    ck_assert_int_eq(seen.calls, 13); // nobody listens any more
    ck_assert_int_eq(self_removing_calls, 1);
    netif_remove(&net_a);
}
END_TEST

err_t all_flags_init(struct netif *netif) {
    netif->name[0] = 'f';
    netif->name[1] = 'l';
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET |
                   NETIF_FLAG_IGMP | NETIF_FLAG_MLD6;
    return ERR_OK;
}

err_t failing_init(struct netif *) {
    return ERR_VAL;
}

START_TEST(test_netif_flag_set) {
    const ip4_addr_t addr = ip4(192, 168, 0, 1);
    const ip4_addr_t mask = ip4(255, 255, 255, 0);
    struct netif *before = netif_list;
    ck_assert_ptr_null(netif_add(&net_a, &addr, &mask, &addr, nullptr, failing_init, netif_input));
    ck_assert_ptr_eq(netif_list, before);

    ck_assert_ptr_nonnull(
        netif_add(&net_a, &addr, &mask, &addr, nullptr, all_flags_init, netif_input));
    ck_assert_ptr_eq(netif_list, &net_a);
    ck_assert(netif_is_flag_set(&net_a, NETIF_FLAG_BROADCAST));
    ck_assert(netif_is_flag_set(&net_a, NETIF_FLAG_ETHARP));
    ck_assert(netif_is_flag_set(&net_a, NETIF_FLAG_ETHERNET));
    ck_assert(netif_is_flag_set(&net_a, NETIF_FLAG_IGMP));
    ck_assert(netif_is_flag_set(&net_a, NETIF_FLAG_MLD6));
    ck_assert(!netif_is_flag_set(&net_a, NETIF_FLAG_UP));
    ck_assert(!netif_is_flag_set(&net_a, NETIF_FLAG_LINK_UP));
    ck_assert_uint_eq(net_a.ip6_autoconfig_on, 1);
    ck_assert_uint_eq(net_a.mtu6, net_a.mtu);

    netif_set_up(&net_a);
    ck_assert(netif_is_flag_set(&net_a, NETIF_FLAG_UP));
    ck_assert(!netif_is_flag_set(&net_a, NETIF_FLAG_LINK_UP));
    netif_set_link_up(&net_a);
    ck_assert(netif_is_flag_set(&net_a, NETIF_FLAG_LINK_UP));
    netif_set_down(&net_a);
    ck_assert(!netif_is_flag_set(&net_a, NETIF_FLAG_UP));
    ck_assert(netif_is_flag_set(&net_a, NETIF_FLAG_LINK_UP));
    netif_remove(&net_a);
    ck_assert_ptr_eq(netif_list, before);
}
END_TEST

// Names the interface "ch" and asks for number 0; a clash moves it on.
err_t ch_init(struct netif *netif) {
    netif->name[0] = 'c';
    netif->name[1] = 'h';
    netif->num = 0;
    return ERR_OK;
}

START_TEST(test_netif_find) {
    // An empty list for this case; the loopback interface comes back after.
    saved_list = netif_list;
    saved_default = netif_default;
    list_saved = true;
    netif_list = nullptr;
    netif_default = nullptr;

    ck_assert_ptr_null(netif_find("ch0"));
    ck_assert_ptr_nonnull(netif_add_noaddr(&net_a, nullptr, ch_init, netif_input));
    ck_assert_ptr_nonnull(netif_add_noaddr(&net_b, nullptr, ch_init, netif_input));
    ck_assert_uint_eq(net_a.num, 0);
    ck_assert_uint_eq(net_b.num, 1);

    ck_assert_ptr_eq(netif_find("ch0"), &net_a);
    ck_assert_ptr_eq(netif_find("ch1"), &net_b);
    ck_assert_ptr_eq(netif_find("ch01"), &net_b);
    const char *const misses[] = {"CH0", "ch3", "chX", "ab0", "ch", "c", ""};
    for (const char *m : misses)
        ck_assert_msg(netif_find(m) == nullptr, "\"%s\"", m);
    ck_assert_ptr_null(netif_find(nullptr));
    // The number is cut to 8 bits; one that reads as 0 must be written "0".
    ck_assert_ptr_eq(netif_find("ch257"), &net_b);
    ck_assert_ptr_null(netif_find("ch256"));
    ck_assert_ptr_eq(netif_find("ch0x"), &net_a);

    ck_assert_uint_eq(netif_name_to_index("ch1"), 2);
    ck_assert_uint_eq(netif_name_to_index("ch7"), 0);
    char name[NETIF_NAMESIZE];
    ck_assert_ptr_null(netif_index_to_name(0, name));
    ck_assert_ptr_eq(netif_index_to_name(2, name), name);
    ck_assert_str_eq(name, "ch1");
    ck_assert_ptr_null(netif_index_to_name(9, name));
    ck_assert_ptr_eq(netif_get_by_index(1), &net_a);
    ck_assert_ptr_null(netif_get_by_index(0));

    netif_remove(&net_a);
    netif_remove(&net_b);
    ck_assert_ptr_null(netif_list);
    netif_list = saved_list;
    netif_default = saved_default;
    list_saved = false;
}
END_TEST

} // namespace

suite_entry netif_suite() {
    static const testcase_t cases[] = {
        TESTFUNC(test_netif_extcallbacks),
        TESTFUNC(test_netif_flag_set),
        TESTFUNC(test_netif_find),
    };
    return {"NETIF",     "core/test_netif", cases, sizeof cases / sizeof cases[0],
            netif_setup, netif_teardown};
}
