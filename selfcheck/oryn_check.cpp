// Runner frame of the self-check program: builds check suites from the
// catalogue and checks between cases that heap and pools are released.
#include "oryn_check.h"

#include "oryn/memp.h"
#include "oryn/stats.h"

uint32_t oryn_debug_flags;

uint32_t default_leak_skip_mask() {
    return 1U << MEMP_SYS_TIMEOUT;
}

void verify_all_released(uint32_t skip_mask) {
    if (!(skip_mask & (1U << MEMP_MAX))) {
        ck_assert_msg(oryn_stats.mem.used == 0, "mem heap still has %d bytes allocated",
                      static_cast<int>(oryn_stats.mem.used));
    }
    for (int i = 0; i < MEMP_MAX; i++) {
        if (skip_mask & (1U << i)) continue;
        const stats_mem *m = oryn_stats.memp[i];
        if (m == nullptr) continue;
        ck_assert_msg(m->used == 0, "memp pool '%s' still has %d entries allocated", m->name,
                      static_cast<int>(m->used));
    }
}

Suite *create_suite(const suite_entry &entry) {
    Suite *s = suite_create(entry.name);
    for (std::size_t i = 0; i < entry.num_cases; i++) {
        // One check test case per case, named after its suite, so that the
        // fixture runs right around that one function.
        TCase *tc = tcase_create(entry.name);
        if (entry.setup != nullptr || entry.teardown != nullptr) {
            tcase_add_checked_fixture(tc, entry.setup, entry.teardown);
        }
        tcase_add_test(tc, entry.cases[i].function);
        suite_add_tcase(s, tc);
    }
    return s;
}

int run_catalogue(const suite_entry *suites, std::size_t count, const char *xml_path) {
    if (count == 0) return 0;
    SRunner *sr = srunner_create(create_suite(suites[0]));
    srunner_set_xml(sr, xml_path);
    for (std::size_t i = 1; i < count; i++)
        srunner_add_suite(sr, create_suite(suites[i]));
    srunner_set_fork_status(sr, CK_NOFORK);
    srunner_run_all(sr, CK_NORMAL);
    int failed = srunner_ntests_failed(sr);
    srunner_free(sr);
    return failed != 0 ? 1 : 0;
}
