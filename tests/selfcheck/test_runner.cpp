// The self-check runner: exit status, XML report, leak check between cases,
// and the echo of ORYN_DEBUG.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "oryn/memp.h"
#include "oryn_check.h"
#include "test_registry.h"

namespace {

void *kept_element;

START_TEST(passing_case) { ck_assert_int_eq(1, 1); }
END_TEST

START_TEST(failing_case) { ck_assert_msg(0, "deliberate failure"); }
END_TEST

START_TEST(case_keeps_pool_pbuf) {
    kept_element = memp_malloc(MEMP_PBUF_POOL);
    ck_assert_ptr_nonnull(kept_element);
}
END_TEST

START_TEST(case_keeps_timeout_record) {
    kept_element = memp_malloc(MEMP_SYS_TIMEOUT);
    ck_assert_ptr_nonnull(kept_element);
}
END_TEST

void leak_check() { verify_all_released(default_leak_skip_mask()); }

const testcase_t kPassing[] = {TESTFUNC(passing_case)};
const testcase_t kMixed[] = {TESTFUNC(passing_case), TESTFUNC(failing_case)};
const testcase_t kLeaking[] = {TESTFUNC(case_keeps_pool_pbuf)};
const testcase_t kPendingTimeout[] = {TESTFUNC(case_keeps_timeout_record)};

struct Catalogue {
    const suite_entry *suites;
    std::size_t count;
};

void run_catalogue_and_exit(void *arg) {
    auto *c = static_cast<Catalogue *>(arg);
    std::exit(run_catalogue(c->suites, c->count, "runner_test.xml"));
}

std::string run(const suite_entry *suites, std::size_t count, int *status) {
    Catalogue c{suites, count};
    bool aborted = false;
    std::string out = run_in_child(run_catalogue_and_exit, &c, &aborted, status);
    ck_assert(!aborted);
    return out;
}

std::string read_file(const char *path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

START_TEST(all_passing_exits_0_and_writes_report) {
    std::remove("runner_test.xml");
    const suite_entry suites[] = {{"ALPHA", "x/alpha", kPassing, 1, nullptr, nullptr},
                                  {"BETA", "x/beta", kPassing, 1, leak_check, leak_check}};
    int status = -1;
    std::string out = run(suites, 2, &status);
    ck_assert_int_eq(status, 0);
    ck_assert_msg(out.find("100%: Checks: 2, Failures: 0, Errors: 0") != std::string::npos, "%s",
                  out.c_str());
    std::string xml = read_file("runner_test.xml");
    ck_assert(xml.find("<title>ALPHA</title>") != std::string::npos);
    ck_assert(xml.find("<title>BETA</title>") != std::string::npos);
}
END_TEST

START_TEST(one_failure_exits_1) {
    const suite_entry suites[] = {{"ALPHA", "x/alpha", kPassing, 1, nullptr, nullptr},
                                  {"MIXED", "x/mixed", kMixed, 2, nullptr, nullptr}};
    int status = -1;
    std::string out = run(suites, 2, &status);
    ck_assert_int_eq(status, 1);
    ck_assert(out.find("deliberate failure") != std::string::npos);
}
END_TEST

START_TEST(leaked_pool_element_fails_in_teardown) {
    const suite_entry suites[] = {{"LEAK", "x/leak", kLeaking, 1, leak_check, leak_check}};
    int status = -1;
    std::string out = run(suites, 1, &status);
    ck_assert_int_eq(status, 1);
    ck_assert_msg(out.find("memp pool 'PBUF_POOL' still has 1 entries allocated") != std::string::npos,
                  "%s", out.c_str());
}
END_TEST

START_TEST(pending_timeout_record_is_not_a_leak) {
    const suite_entry suites[] = {{"TMO", "x/tmo", kPendingTimeout, 1, leak_check, leak_check}};
    int status = -1;
    run(suites, 1, &status);
    ck_assert_int_eq(status, 0);
}
END_TEST

void exec_unittests_with_debug(void *value) {
    setenv("ORYN_DEBUG", static_cast<const char *>(value), 1);
    setenv("CK_RUN_SUITE", "DEF", 1);
    execl(ORYN_UNITTESTS_PATH, ORYN_UNITTESTS_PATH, static_cast<char *>(nullptr));
    std::_Exit(127);
}

START_TEST(oryn_debug_is_echoed_first) {
    struct Row {
        const char *env;
        const char *first_line;
    };
    const Row rows[] = {{"0x10", "oryn_debug_flags: 0x10\n"}, {"10", "oryn_debug_flags: 0x0\n"}};
    for (const Row &r : rows) {
        int status = -1;
        std::string out = run_in_child(exec_unittests_with_debug, const_cast<char *>(r.env), nullptr,
                                       &status);
        ck_assert_int_eq(status, 0);
        ck_assert_msg(out.rfind(r.first_line, 0) == 0, "%s", out.c_str());
    }
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("runner");
    TCase *tc = tcase_create("runner");
    tcase_add_test(tc, all_passing_exits_0_and_writes_report);
    tcase_add_test(tc, one_failure_exits_1);
    tcase_add_test(tc, leaked_pool_element_fails_in_teardown);
    tcase_add_test(tc, pending_timeout_record_is_not_a_leak);
    tcase_add_test(tc, oryn_debug_is_echoed_first);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
