// The statistics display: the exact text of each record kind, the order of
// the whole display, and a pool index beyond the table printing nothing.
// Each display runs in a child whose standard output is captured.
#include "oryn/memp.h"
#include "oryn/stats.h"
#include "test_registry.h"

#include <string>
#include <vector>

namespace {

void show_proto(void *) {
    stats_proto p{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    stats_display_proto(&p, "UDP");
}
void show_igmp(void *) {
    stats_igmp g{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    stats_display_igmp(&g, "IGMP");
}
void show_mem(void *) {
    stats_mem m{"ignored", 2, 16000, 30, 40, 9};
    stats_display_mem(&m, "HEAP");
}
void show_memp(void *) {
    stats_mem m{"TCP_SEG", 1, 40, 3, 5, 0};
    stats_display_memp(&m, MEMP_MAX); // beyond the table: nothing
    stats_display_memp(&m, -1);
    stats_display_memp(&m, 0); // the record's own name, whatever the index
}
void show_sys(void *) {
    stats_sys s{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    stats_display_sys(&s);
}

START_TEST(record_formats) {
    struct Case {
        void (*fn)(void *);
        const char *text;
    };
    const Case cases[] = {
        {show_proto,
         "\nUDP\n\txmit: 1\n\trecv: 2\n\tfw: 3\n\tdrop: 4\n\tchkerr: 5\n\tlenerr: 6\n\t"
         "memerr: 7\n\trterr: 8\n\tproterr: 9\n\topterr: 10\n\terr: 11\n\tcachehit: 12\n"},
        {show_igmp, "\nIGMP\n\txmit: 1\n\trecv: 2\n\tdrop: 3\n\tchkerr: 4\n\tlenerr: 5\n\t"
                    "memerr: 6\n\tproterr: 7\n\trx_v1: 8\n\trx_group: 9\n\trx_general: 10\n\t"
                    "rx_report: 11\n\ttx_join: 12\n\ttx_leave: 13\n\ttx_report: 14\n"},
        {show_mem, "\nMEM HEAP\n\tavail: 16000\n\tused: 30\n\tmax: 40\n\terr: 2\n"},
        {show_memp, "\nMEM TCP_SEG\n\tavail: 40\n\tused: 3\n\tmax: 5\n\terr: 1\n"},
        {show_sys, "\nSYS\n\tsem.used:  1\n\tsem.max:   2\n\tsem.err:   3\n\tmutex.used: 4\n\t"
                   "mutex.max:  5\n\tmutex.err:  6\n\tmbox.used:  7\n\tmbox.max:   8\n\t"
                   "mbox.err:   9\n"},
    };
    for (const Case &c : cases) {
        bool aborted = false;
        const std::string out = run_in_child(c.fn, nullptr, &aborted);
        ck_assert(!aborted);
        ck_assert_str_eq(out.c_str(), c.text);
    }
}
END_TEST

void show_all(void *) {
    stats_init();
    memp_init();
    stats_display();
}

// The headings of the whole display, in the order they must appear.
START_TEST(display_order) {
    bool aborted = false;
    const std::string out = run_in_child(show_all, nullptr, &aborted);
    ck_assert(!aborted);
    std::vector<std::string> want = {"LINK",   "ETHARP", "IP_FRAG", "IPv6 FRAG", "IP",
                                     "ND",     "IPv6",   "IGMP",    "MLDv1",     "ICMP",
                                     "ICMPv6", "UDP",    "TCP",     "MEM HEAP"};
    for (int i = 0; i < MEMP_MAX; i++)
        want.push_back(std::string("MEM ") + memp_pools[i]->desc);
    want.push_back("SYS");
    // A heading is a line that follows an empty line.
    std::vector<std::string> got;
    for (std::size_t at = out.find("\n\n"); at != std::string::npos;
         at = out.find("\n\n", at + 1)) {
        const std::size_t end = out.find('\n', at + 2);
        got.push_back(out.substr(at + 2, end - at - 2));
    }
    // The first heading starts the output.
    if (out.rfind('\n', 0) == 0) got.insert(got.begin(), out.substr(1, out.find('\n', 1) - 1));
    ck_assert_uint_eq(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); i++)
        ck_assert_str_eq(got[i].c_str(), want[i].c_str());
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("stats");
    TCase *tc = tcase_create("stats");
    tcase_add_test(tc, record_formats);
    tcase_add_test(tc, display_order);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
