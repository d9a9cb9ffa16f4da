// IPv6 addresses: the class, scope and zone tests of include/oryn/ip6_addr.h
// on a table of addresses, the text forms of ip6addr_aton / ip6addr_ntoa_r
// (valid and invalid texts, zones by interface name, buffer bounds) and the
// family-independent ipaddr_aton / ipaddr_ntoa_r.
#include <cstring>

#include "oryn/ip_addr.h"
#include "oryn/netif.h"
#include "test_registry.h"

namespace {

// Each test turns address texts into values through `parse`, which insists that the text is
// accepted, and then runs the address predicates, setters or formatters on the result. Most tests
// walk a table, so a new case is usually one more row. The parser is thus both a subject and a
// tool: `aton_table` checks it by comparing two spellings of one address, and the other tests rely
// on that. Only the interface-name test changes global state, the interface list, and it takes its
// interface out again at the end.
ip6_addr_t parse(const char *text) {
    ip6_addr_t a;
    // The 0xa5 fill makes a field that the parser leaves unwritten show up: a forgotten zone would
    // read 0xa5 and fail the comparisons, which include the zone.
    std::memset(&a, 0xa5, sizeof a);
    ck_assert_msg(ip6addr_aton(text, &a) == 1, "'%s' refused", text);
    return a;
}

// Flags of the class table, one bit per test.
enum : unsigned {
    ANY = 1u << 0,
    LOOP = 1u << 1,
    MAPPED = 1u << 2,
    LL = 1u << 3,
    SITE = 1u << 4,
    ULA = 1u << 5,
    GLOBAL = 1u << 6,
    // Stands beside the narrower multicast bits instead of replacing them: ff02::1 carries MC,
    // MC_LL and ALLNODES together.
    MC = 1u << 7,
    MC_IF = 1u << 8,
    MC_LL = 1u << 9,
    ALLNODES = 1u << 10,
    ALLROUTERS = 1u << 11,
    SOLICITED = 1u << 12,
};

// Runs every predicate without an else, so one that wrongly answers yes adds a bit and breaks the
// equality check as surely as one that wrongly answers no.
unsigned classes_of(const ip6_addr_t *a) {
    unsigned f = 0;
    if (ip6_addr_isany(a)) f |= ANY;
    if (ip6_addr_isloopback(a)) f |= LOOP;
    if (ip6_addr_isipv4mappedipv6(a)) f |= MAPPED;
    if (ip6_addr_islinklocal(a)) f |= LL;
    if (ip6_addr_issitelocal(a)) f |= SITE;
    if (ip6_addr_isuniquelocal(a)) f |= ULA;
    if (ip6_addr_isglobal(a)) f |= GLOBAL;
    if (ip6_addr_ismulticast(a)) f |= MC;
    if (ip6_addr_ismulticast_iflocal(a)) f |= MC_IF;
    if (ip6_addr_ismulticast_linklocal(a)) f |= MC_LL;
    if (ip6_addr_isallnodes_linklocal(a)) f |= ALLNODES;
    if (ip6_addr_isallrouters_linklocal(a)) f |= ALLROUTERS;
    if (ip6_addr_issolicitednode(a)) f |= SOLICITED;
    return f;
}

// Expected answers for one address. `classes` is the complete set of flags, so 0 means that none
// of the predicates may match.
struct ClassRow {
    const char *text;
    unsigned classes;
    unsigned scope;      // ip6_addr_multicast_scope, multicast rows only
    bool scoped_unknown; // needs a zone when its kind is unknown
};

// Many rows sit on either side of a prefix boundary. For fe80::/10 the mask is 0xffc0: 0xfebf &
// 0xffc0 gives 0xfe80, link-local, while 0xfec0 stays 0xfec0 and is not. The global rows turn on
// the top three bits: 0x3fff starts with 001, 0x4000 with 010.
const ClassRow class_rows[] = {
    {"::", ANY, 0, false},
    {"::1", LOOP, 0, false},
    {"::ffff:198.18.0.1", MAPPED, 0, false},
    {"::ffff:0:0:1", 0, 0, false}, // 0xffff in the wrong group
    {"fe80::1", LL, 0, true},
    {"febf:ffff::1", LL, 0, true},
    {"fec0::1", SITE, 0, false},
    {"fe7f::1", 0, 0, false}, // just below fe80::/10
    {"fc00::1", ULA, 0, false},
    {"fdff::1", ULA, 0, false},
    {"fe00::1", 0, 0, false},
    {"2001:db8::1", GLOBAL, 0, false},
    {"3fff::1", GLOBAL, 0, false},
    {"4000::1", 0, 0, false},
    {"ff01::1", MC | MC_IF, 1, true},
    {"ff02::1", MC | MC_LL | ALLNODES, 2, true},
    {"ff02::2", MC | MC_LL | ALLROUTERS, 2, true},
    {"ff12::1", MC | MC_LL, 2, true}, // transient flag, still link scope
    {"ff82::1", MC, 2, false},        // the reserved flag bit set
    {"ff02::1:ff00:1", MC | MC_LL | SOLICITED, 2, true},
    {"ff02::1:fe00:1", MC | MC_LL, 2, true}, // 13th byte not 0xff
    {"ff02::2:ff00:1", MC | MC_LL, 2, true},
    {"ff05::1:3", MC, 5, false},
    {"ff08::1", MC, 8, false},
    {"ff0e::101", MC, 14, false},
    {"ff0f::1", MC, 15, false},
};

// Checks each row three ways: the whole flag set, the scope nibble for multicast, and whether a
// zone is needed for each kind the caller may claim.
START_TEST(classes_and_scopes) {
    for (const ClassRow &row : class_rows) {
        const ip6_addr_t a = parse(row.text);
        ck_assert_msg(classes_of(&a) == row.classes, "%s: classes 0x%x, expected 0x%x", row.text,
                      classes_of(&a), row.classes);
        // Unicast rows hold a placeholder 0 in `scope`, so the value is compared only where the
        // address has a scope field.
        if ((row.classes & MC) != 0) {
            ck_assert_msg(ip6_addr_multicast_scope(&a) == row.scope, "%s: scope %u", row.text,
                          ip6_addr_multicast_scope(&a));
        }
        // With the kind unknown the predicate has to look at both the unicast and the multicast
        // rules. ff82::1 has scope 2 yet needs no zone, because its flag bit keeps it out of the
        // link-local class.
        ck_assert_msg(ip6_addr_has_scope(&a, IP6_UNKNOWN) == row.scoped_unknown, "%s: has_scope",
                      row.text);
        // Known unicast: only link-local; known multicast: only the two
        // link-scoped multicast classes.
        ck_assert_int_eq(ip6_addr_has_scope(&a, IP6_UNICAST), (row.classes & LL) != 0);
        ck_assert_int_eq(ip6_addr_has_scope(&a, IP6_MULTICAST),
                         (row.classes & (MC_IF | MC_LL)) != 0);
    }
    // A null pointer counts as the any address. The table cannot hold this case, since its rows
    // start from a text.
    ck_assert(ip6_addr_isany(static_cast<const ip6_addr_t *>(nullptr)));
}
END_TEST

START_TEST(solicited_node_and_link_local_from_id) {
    // The group keeps only the low 24 bits of the target: from fea3:a4a5 the bytes a3 a4 a5
    // survive, and the fe is replaced by the group's fixed ff.
    const ip6_addr_t target = parse("2001:db8::b2a1:a2ff:fea3:a4a5");
    ip6_addr_t group;
    ip6_addr_set_solicitednode(&group, target.addr[3]);
    const ip6_addr_t want = parse("ff02::1:ffa3:a4a5");
    // `ip6_addr_cmp` includes the zone, and `group` started uninitialised, so the setter must have
    // written the zone as well as the four words.
    ck_assert(ip6_addr_cmp(&group, &want));
    ck_assert(ip6_addr_issolicitednode(&group));

    ip6_addr_t ll;
    // The last two words are the interface identifier. The setter takes them exactly as the parser
    // stored them, without a byte swap in between.
    const ip6_addr_t id = parse("::b2a1:a2ff:fea3:a4a5");
    ip6_addr_set_linklocal_from_id(&ll, id.addr[2], id.addr[3]);
    const ip6_addr_t want_ll = parse("fe80::b2a1:a2ff:fea3:a4a5");
    ck_assert(ip6_addr_cmp(&ll, &want_ll));

    // One variable serves all three setters, so each must replace what the one before it left.
    ip6_addr_t a;
    ip6_addr_set_allnodes_linklocal(&a);
    ck_assert(ip6_addr_isallnodes_linklocal(&a));
    ip6_addr_set_allrouters_linklocal(&a);
    ck_assert(ip6_addr_isallrouters_linklocal(&a));
    ip6_addr_set_loopback(&a);
    ck_assert(ip6_addr_isloopback(&a));
    // Blocks count from 1, left to right: fe80:0:0:0:b2a1:a2ff:fea3:a4a5 has fe80 as block 1, a2ff
    // as block 6 and a4a5 as block 8.
    ck_assert_uint_eq(IP6_ADDR_BLOCK(&want_ll, 1), 0xfe80);
    ck_assert_uint_eq(IP6_ADDR_BLOCK(&want_ll, 6), 0xa2ff);
    ck_assert_uint_eq(IP6_ADDR_BLOCK(&want_ll, 8), 0xa4a5);
}
END_TEST

START_TEST(comparisons_and_zones) {
    ip6_addr_t a = parse("fe80::1");
    ip6_addr_t b = a;
    ck_assert(ip6_addr_cmp(&a, &b));
    // From here `a` and `b` differ in nothing but the zone, which separates the zoned comparisons
    // from the zoneless ones.
    b.zone = 3;
    ck_assert(!ip6_addr_cmp(&a, &b)); // equal only with equal zones
    ck_assert(ip6_addr_cmp_zoneless(&a, &b));
    ck_assert(ip6_addr_netcmp_zoneless(&a, &b));
    ck_assert(!ip6_addr_netcmp(&a, &b));
    const ip6_addr_t other_host = parse("fe80::2");
    ck_assert(ip6_addr_netcmp(&a, &other_host));
    // The fourth group belongs to the network half, so this address is on another network although
    // its host part equals that of `a`.
    const ip6_addr_t other_net = parse("fe80:0:0:1::1");
    ck_assert(!ip6_addr_netcmp_zoneless(&a, &other_net));

    // A header's 16 bytes against a zoned address.
    const uint8_t packed[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Raw header bytes carry no zone, so the caller passes the one to assume; it must equal the
    // zone of the address.
    ck_assert(ip6_addr_packed_eq(&b, packed, 3));
    ck_assert(!ip6_addr_packed_eq(&b, packed, 0));
    // The zones agree here, and the last byte, 2 against 1, decides.
    ck_assert(!ip6_addr_packed_eq(&other_host, packed, 0));
    ip6_addr_t back;
    ip6_addr_copy_from_packed(&back, packed);
    // Copying from packed bytes leaves the address without a zone: it equals `a`, not `b`.
    ck_assert(ip6_addr_cmp(&back, &a));
    uint8_t out[16];
    // Zone 3 of `b` is dropped on the way out; the 16 bytes are the same as for the unzoned
    // address.
    ip6_addr_copy_to_packed(out, &b);
    ck_assert_mem_eq(out, packed, 16);

    // `back` still holds fe80::1, so a null source has to clear both the address and the zone.
    ip6_addr_set(&back, nullptr);
    ck_assert(ip6_addr_isany_val(back) && back.zone == IP6_NO_ZONE);
    // Both are link-local and need a zone as unicast; `a` has none, `b` has zone 3.
    ck_assert(ip6_addr_lacks_zone(&a, IP6_UNICAST));
    ck_assert(!ip6_addr_lacks_zone(&b, IP6_UNICAST));
}
END_TEST

START_TEST(slot_states) {
    struct Row {
        uint8_t state;
        bool valid, tentative, preferred;
    };
    // Valid is wider than preferred: a deprecated address is still valid. A duplicated one is none
    // of the three. Two distinct tentative values are listed, so the predicate cannot be a
    // comparison with a single constant.
    const Row rows[] = {
        {ADDR6_STATE_INVALID, false, false, false},
        {ADDR6_STATE_TENTATIVE, false, true, false},
        {ADDR6_STATE_TENTATIVE_7, false, true, false},
        {ADDR6_STATE_PREFERRED, true, false, true},
        {ADDR6_STATE_DEPRECATED, true, false, false},
        {ADDR6_STATE_DUPLICATED, false, false, false},
    };
    for (const Row &r : rows) {
        ck_assert_msg(ip6_addr_isvalid(r.state) == r.valid, "state 0x%x valid", r.state);
        ck_assert_msg(ip6_addr_istentative(r.state) == r.tentative, "state 0x%x tentative",
                      r.state);
        ck_assert_msg(ip6_addr_ispreferred(r.state) == r.preferred, "state 0x%x preferred",
                      r.state);
    }
}
END_TEST

// ---- text ---------------------------------------------------------------------

struct AtonRow {
    // Accepted rows name a second spelling instead of raw words, so the expected value does not
    // depend on byte order.
    const char *text;
    const char *same_as; // nullptr: refused
};

// A dotted tail fills two groups: 212.204 is 0xd4 0xcc and 101.210 is 0x65 0xd2, giving d4cc:65d2.
// That is why six groups may precede it and seven are refused. "::" may stand for a single group,
// as in 1:2:3:4:5:6:7::, but not for none, as after eight groups.
const AtonRow aton_rows[] = {
    {"0:0:0:0:0:FFFF:D4CC:65D2", "::ffff:d4cc:65d2"},
    {"::FFFF:D4CC:65D2", "::ffff:d4cc:65d2"},
    {"::FFFF:212.204.101.210", "::ffff:d4cc:65d2"},
    {"0:0:0:0:0:FFFF:212.204.101.210", "::ffff:d4cc:65d2"},
    {"::1.2.3.4", "::102:304"},
    {"1::2:1.2.3.4", "1::2:102:304"},
    {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
    {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
    {"::1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
    {"0001:02:003::", "1:2:3::"},
    {"::", "0:0:0:0:0:0:0:0"},
    {"::FFFF:212.204.101.2101", nullptr},
    {":::1", nullptr},
    {"1::2::3", nullptr},
    {"1:2:3:4:5:6:7:8:9", nullptr},
    {"1:2:3:4:5:6:7:8::", nullptr},
    {"1:2:3:4:5:6:7", nullptr},
    {"12345::1", nullptr},   // five hex digits in a group
    {"fe80::1xyz", nullptr}, // text after the address
    {"::1 trailing", nullptr},
    {":1::2", nullptr}, // a leading single colon
    {"1::2:", nullptr}, // a trailing single colon
    {"", nullptr},
    {"fe80::1%", nullptr},     // "%" without a zone name
    {"::ffff:1.2.3", nullptr}, // three-part IPv4 tail
    {"::ffff:010.1.1.1", nullptr},
    {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
    {"::1.2.3.4:5", nullptr},
};

START_TEST(aton_table) {
    for (const AtonRow &row : aton_rows) {
        ip6_addr_t got;
        const int ok = ip6addr_aton(row.text, &got);
        ck_assert_msg(ok == (row.same_as != nullptr), "'%s': %d", row.text, ok);
        // A null result pointer must give the same verdict as a real one, for accepted and refused
        // texts alike.
        ck_assert_int_eq(ip6addr_aton(row.text, nullptr), ok); // checking only
        // `got` is uninitialised and is read only when the text was accepted.
        if (row.same_as == nullptr) continue;
        const ip6_addr_t want = parse(row.same_as);
        ck_assert_msg(ip6_addr_cmp(&got, &want), "'%s' is not %s", row.text, row.same_as);
    }
    ck_assert_int_eq(ip6addr_aton(nullptr, nullptr), 0);
}
END_TEST

err_t en_init(struct netif *netif) {
    // The two letters and the number together form the name "en0" that the zone texts use.
    netif->name[0] = 'e';
    netif->name[1] = 'n';
    netif->num = 0;
    netif->mtu = 1500;
    return ERR_OK;
}

START_TEST(aton_zone_by_interface_name) {
    // Starting from an empty list makes en0 the sole interface, so "xx" and "en1" cannot match
    // anything.
    netif_list = nullptr;
    netif_default = nullptr;
    // Static because the global interface list keeps a pointer to it while it is registered.
    static struct netif en0;
    ck_assert_ptr_nonnull(netif_add_noaddr(&en0, nullptr, en_init, netif_input));
    // The texts depend on this number; any other would make "en0" an unknown name.
    ck_assert_uint_eq(en0.num, 0);
    struct Row {
        const char *text;
        uint8_t zone;
    };
    // The zone is 1 although `num` is 0: 0 is kept to mean no zone, so the two must not be
    // confused.
    const Row rows[] = {
        {"fe80::1%en0", 1},     // link-local: the interface index
        {"ff02::1%en0", 1},     // link-scoped multicast
        {"2001:db8::1%en0", 0}, // global: no zone
        {"fe80::1%xx", 0},      // no such interface: valid, no zone
        {"fe80::1%en1", 0},
    };
    for (const Row &row : rows) {
        // `parse` fails the test on a refusal, so the rows with unknown names also prove that such
        // texts are accepted.
        const ip6_addr_t a = parse(row.text);
        ck_assert_msg(a.zone == row.zone, "%s: zone %u", row.text, a.zone);
    }
    // Unlinks the interface so that the global list does not go on pointing at it.
    netif_remove(&en0);
}
END_TEST

struct NtoaRow {
    const char *address;
    const char *text;
};

const NtoaRow ntoa_rows[] = {
    {"::ffff:212.204.101.210", "::FFFF:212.204.101.210"},
    {"fe80::b2a1:a2ff:fea3:a4a5", "FE80::B2A1:A2FF:FEA3:A4A5"},
    {"fe80:0:ff00:0:b2a1:a2ff:fea3:a4a5", "FE80:0:FF00:0:B2A1:A2FF:FEA3:A4A5"},
    {"fe80:0:ff00:0:b200:0:0:a4a5", "FE80:0:FF00:0:B200::A4A5"},
    {"::", "::"},
    {"::1", "::1"},
    {"fe80::", "FE80::"},
    {"1:0:0:2:0:0:0:3", "1::2:0:0:0:3"}, // the first run wins
    {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
    {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"}, // a single zero group stays
    {"::1.2.3.4", "::102:304"},
};

START_TEST(ntoa_table) {
    for (const NtoaRow &row : ntoa_rows) {
        const ip6_addr_t a = parse(row.address);
        char buf[IP6ADDR_STRLEN_MAX];
        ck_assert_ptr_eq(ip6addr_ntoa_r(&a, buf, sizeof buf), buf);
        ck_assert_str_eq(buf, row.text);
        ck_assert_str_eq(ip6addr_ntoa(&a), row.text);
        // Exactly the text and its terminator fit; one byte less does not.
        const int len = static_cast<int>(std::strlen(row.text));
        // For "::1", 3 characters long, a size of 4 succeeds and a size of 3 must return null
        // instead of a truncated text.
        ck_assert_ptr_eq(ip6addr_ntoa_r(&a, buf, len + 1), buf);
        ck_assert_msg(ip6addr_ntoa_r(&a, buf, len) == nullptr, "%s fits in %d", row.text, len);
    }
    const ip6_addr_t fe80_1 = parse("fe80::1");
    // "FE80::1" is 7 characters, so 8 bytes are exactly enough.
    char buf[8];
    ck_assert_ptr_eq(ip6addr_ntoa_r(&fe80_1, buf, 8), buf);
    ck_assert_ptr_null(ip6addr_ntoa_r(&fe80_1, buf, 7));
    ck_assert_ptr_null(ip6addr_ntoa_r(&fe80_1, buf, 0));
    ck_assert_ptr_null(ip6addr_ntoa_r(nullptr, buf, 8));
}
END_TEST

START_TEST(either_family_text) {
    ip_addr_t a;
    ck_assert_int_eq(ipaddr_aton("fe80::1", &a), 1);
    // `a` is reused throughout, so the tag must be rewritten by each call; the IPv4 text below has
    // to turn it back from V6.
    ck_assert_uint_eq(a.type, IPADDR_KIND_V6);
    ck_assert(ip6_addr_islinklocal(ip_2_ip6(&a)));
    ck_assert_int_eq(ipaddr_aton("198.18.0.1", &a), 1);
    ck_assert_uint_eq(a.type, IPADDR_KIND_V4);
    // "::ffff:1.2.3.4": the ':' comes before the first '.'.
    ck_assert_int_eq(ipaddr_aton("::ffff:198.18.0.1", &a), 1);
    ck_assert_uint_eq(a.type, IPADDR_KIND_V6);
    // The tag is set even when the text is refused.
    a.type = IPADDR_KIND_V4;
    ck_assert_int_eq(ipaddr_aton("1::2::3", &a), 0);
    ck_assert_uint_eq(a.type, IPADDR_KIND_V6);
    // Refusing a text must not depend on having somewhere to store the tag.
    ck_assert_int_eq(ipaddr_aton("1::2::3", nullptr), 0);

    char buf[IPADDR_STRLEN_MAX];
    ck_assert_int_eq(ipaddr_aton("2001:db8::1", &a), 1);
    ck_assert_str_eq(ipaddr_ntoa_r(&a, buf, sizeof buf), "2001:DB8::1");
    ck_assert_str_eq(ipaddr_ntoa(&a), "2001:DB8::1");
    // The wildcard prints as IPv4.
    ck_assert_str_eq(ipaddr_ntoa_r(IP_ANY_TYPE, buf, sizeof buf), "0.0.0.0");
    // Unlike the wildcard above, the IPv6 any address keeps its own family's text.
    ck_assert_str_eq(ipaddr_ntoa_r(IP6_ADDR_ANY, buf, sizeof buf), "::");
    ck_assert_ptr_null(ipaddr_ntoa_r(nullptr, buf, sizeof buf));
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("ip6_addr");
    TCase *tc = tcase_create("ip6_addr");
    tcase_add_test(tc, classes_and_scopes);
    tcase_add_test(tc, solicited_node_and_link_local_from_id);
    tcase_add_test(tc, comparisons_and_zones);
    tcase_add_test(tc, slot_states);
    tcase_add_test(tc, aton_table);
    tcase_add_test(tc, aton_zone_by_interface_name);
    tcase_add_test(tc, ntoa_table);
    tcase_add_test(tc, either_family_text);
    suite_add_tcase(s, tc);
    return s;
}

// Constructing this object during static initialisation hands `make_suite` to the registry, so
// nothing else here has to call it.
SuiteRegistrar reg(make_suite);

} // namespace
