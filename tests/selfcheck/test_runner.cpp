// The self-check runner: exit status, XML report, leak check between cases,
// the echo of ORYN_DEBUG, and the catalogue the real program holds.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <initializer_list>
#include <vector>

#include "oryn/memp.h"
#include "oryn/opts.h"
#include "oryn_check.h"
#include "test_registry.h"

namespace {

// Set by the two keeping cases and freed by nobody. They run in the child process that run()
// starts, so the element taken there does not touch this program's own pools.
void *kept_element;

START_TEST(passing_case) {
    ck_assert_int_eq(1, 1);
}
END_TEST

START_TEST(failing_case) {
    // The condition is constant 0, so the case fails on each run. one_failure_exits_1 searches the
    // child's output for this exact text, so the two strings must stay the same.
    ck_assert_msg(0, "deliberate failure");
}
END_TEST

START_TEST(case_keeps_pool_pbuf) {
    // One element is taken and kept, which is where the "1 entries" in the expected leak message
    // comes from. The case body itself succeeds; the failure has to come from leak_check.
    kept_element = memp_malloc(MEMP_PBUF_POOL);
    ck_assert_ptr_nonnull(kept_element);
}
END_TEST

START_TEST(case_keeps_timeout_record) {
    // Same pattern as the case above but from the timeout pool.
    // pending_timeout_record_is_not_a_leak expects the run to pass, so the default skip mask has
    // to cover this pool.
    kept_element = memp_malloc(MEMP_SYS_TIMEOUT);
    ck_assert_ptr_nonnull(kept_element);
}
END_TEST

void leak_check() {
    // Given to suites as both set-up and teardown, so it runs before and after a case. A leftover
    // element is therefore seen twice: once behind the case that took it and once ahead of the
    // next.
    verify_all_released(default_leak_skip_mask());
}

// The suite_entry rows below state the length of these arrays by hand (1, or 2 for kMixed), so a
// case added here is not run until that number is raised too.
const testcase_t kPassing[] = {TESTFUNC(passing_case)};
const testcase_t kMixed[] = {TESTFUNC(passing_case), TESTFUNC(failing_case)};
const testcase_t kLeaking[] = {TESTFUNC(case_keeps_pool_pbuf)};
const testcase_t kPendingTimeout[] = {TESTFUNC(case_keeps_timeout_record)};

// run_in_child hands its function a single void pointer, so the table and its length travel
// together in this struct.
struct Catalogue {
    const suite_entry *suites;
    std::size_t count;
};

// Runs in the child and does not return: what run_catalogue gives back becomes the exit status,
// which run() then reports to the test.
void run_catalogue_and_exit(void *arg) {
    auto *c = static_cast<Catalogue *>(arg);
    // A selection made for this program (CK_RUN_SUITE=runner) is not meant
    // for the catalogue under test.
    unsetenv("CK_RUN_SUITE");
    // The variables are cleared in the child's own environment, so the selection still holds for
    // the parent.
    unsetenv("CK_RUN_CASE");
    std::exit(run_catalogue(c->suites, c->count, "runner_test.xml"));
}

// Runs a small catalogue in a child, returns what the child printed and stores its exit status
// through status. A child that aborts fails the calling test here, so callers only look at the
// status and the text.
std::string run(const suite_entry *suites, std::size_t count, int *status) {
    Catalogue c{suites, count};
    bool aborted = false;
    std::string out = run_in_child(run_catalogue_and_exit, &c, &aborted, status);
    ck_assert(!aborted);
    return out;
}

// Reads a whole file into a string. A file that cannot be opened gives an empty string and no
// error, so callers have to treat empty as missing.
std::string read_file(const char *path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

START_TEST(all_passing_exits_0_and_writes_report) {
    // Drops a report left by an earlier run; otherwise the titles looked for below could come from
    // an old file although this child wrote none.
    std::remove("runner_test.xml");
    // BETA carries the leak check and ALPHA does not, so the run also shows that a case which
    // keeps nothing passes set-up and teardown.
    const suite_entry suites[] = {{"ALPHA", "x/alpha", kPassing, 1, nullptr, nullptr},
                                  {"BETA", "x/beta", kPassing, 1, leak_check, leak_check}};
    // -1 is no exit status a child can return, so a status that was never filled in fails the
    // comparison below.
    int status = -1;
    std::string out = run(suites, 2, &status);
    ck_assert_int_eq(status, 0);
    // One case from each suite makes 2 checks. The output goes in as an argument to "%s" because
    // the percent sign it contains would otherwise be read as a format.
    ck_assert_msg(out.find("100%: Checks: 2, Failures: 0, Errors: 0") != std::string::npos, "%s",
                  out.c_str());
    std::string xml = read_file("runner_test.xml");
    ck_assert(xml.find("<title>ALPHA</title>") != std::string::npos);
    ck_assert(xml.find("<title>BETA</title>") != std::string::npos);
}
END_TEST

START_TEST(one_failure_exits_1) {
    // Two of the three cases pass, ALPHA's and the first of MIXED, so a single failure among
    // passing cases has to be enough for status 1.
    const suite_entry suites[] = {{"ALPHA", "x/alpha", kPassing, 1, nullptr, nullptr},
                                  {"MIXED", "x/mixed", kMixed, 2, nullptr, nullptr}};
    int status = -1;
    std::string out = run(suites, 2, &status);
    ck_assert_int_eq(status, 1);
    ck_assert(out.find("deliberate failure") != std::string::npos);
}
END_TEST

START_TEST(leaked_pool_element_fails_in_teardown) {
    // The case function succeeds, so the status 1 expected below can only come from leak_check
    // running as teardown.
    const suite_entry suites[] = {{"LEAK", "x/leak", kLeaking, 1, leak_check, leak_check}};
    int status = -1;
    std::string out = run(suites, 1, &status);
    ck_assert_int_eq(status, 1);
    ck_assert_msg(out.find("memp pool 'PBUF_POOL' still has 1 entries allocated") !=
                      std::string::npos,
                  "%s", out.c_str());
}
END_TEST

START_TEST(marking_case) {
    // Serves as a trace: when this text is absent from the child's output, the function was not
    // entered.
    std::printf("marking case ran\n");
}
END_TEST

const testcase_t kLeakThenNext[] = {TESTFUNC(case_keeps_pool_pbuf), TESTFUNC(marking_case)};

// The leaked element stays allocated: the next case's set-up reports it
// again and fails that case, whose function then does not run.
START_TEST(leak_fails_the_next_set_up_too) {
    // The leaking case has to stand first in kLeakThenNext, as the second case is there to meet
    // the element it left behind.
    const suite_entry suites[] = {{"LEAK", "x/leak", kLeakThenNext, 2, leak_check, leak_check}};
    int status = -1;
    std::string out = run(suites, 1, &status);
    ck_assert_int_eq(status, 1);
    // The first case fails in its teardown and the second in its set-up, hence 2 failures out of 2
    // checks. Both are failed assertions, so the error count stays 0.
    ck_assert_msg(out.find("Checks: 2, Failures: 2, Errors: 0") != std::string::npos, "%s",
                  out.c_str());
    const std::string message = "memp pool 'PBUF_POOL' still has 1 entries allocated";
    const size_t first = out.find(message);
    // The second search starts one character after the first hit and so needs a separate
    // occurrence. The npos test must come first: npos + 1 wraps to 0 and would search from the
    // beginning again.
    ck_assert_msg(first != std::string::npos && out.find(message, first + 1) != std::string::npos,
                  "%s", out.c_str());
    ck_assert_msg(out.find("marking case ran") == std::string::npos, "%s", out.c_str());
}
END_TEST

START_TEST(pending_timeout_record_is_not_a_leak) {
    // The same arrangement as the LEAK suite with another pool. Only the status matters here, so
    // the returned output is dropped.
    const suite_entry suites[] = {{"TMO", "x/tmo", kPendingTimeout, 1, leak_check, leak_check}};
    int status = -1;
    run(suites, 1, &status);
    ck_assert_int_eq(status, 0);
}
END_TEST

void exec_unittests_with_debug(void *value) {
    // Set before execl, which passes the current environment on to the new program. This happens
    // in the child, so the parent's variables keep their values.
    setenv("ORYN_DEBUG", static_cast<const char *>(value), 1);
    // The echo is printed whatever suite runs, so a suite with a single case is enough and keeps
    // the run short.
    setenv("CK_RUN_SUITE", "DEF", 1);
    // The path is given twice, as the file to run and as argv[0]. The terminating null is cast
    // because a variadic call does not convert it to a pointer by itself.
    execl(ORYN_UNITTESTS_PATH, ORYN_UNITTESTS_PATH, static_cast<char *>(nullptr));
    // Reached only when execl fails. 127 then breaks the status check in the parent, and _Exit
    // skips the exit handlers this child shares with the parent program.
    std::_Exit(127);
}

START_TEST(oryn_debug_is_echoed_first) {
    struct Row {
        const char *env;
        const char *first_line;
    };
    // With the prefix the value comes back as 0x10. The second row pins down that plain "10" is
    // echoed as no flags at all, neither as 10 nor as 16.
    const Row rows[] = {{"0x10", "oryn_debug_flags: 0x10\n"}, {"10", "oryn_debug_flags: 0x0\n"}};
    for (const Row &r : rows) {
        int status = -1;
        std::string out =
            run_in_child(exec_unittests_with_debug, const_cast<char *>(r.env), nullptr, &status);
        ck_assert_int_eq(status, 0);
        // rfind with position 0 can match only at the very start, so this is a starts-with test:
        // output printed ahead of the echo makes it fail.
        ck_assert_msg(out.rfind(r.first_line, 0) == 0, "%s", out.c_str());
    }
}
END_TEST

// ---- the catalogue of oryn_unittests ------------------------------------------------

// Every suite of the catalogue in the order the runner holds them, with its
// source path and its cases in registration order. A suite is built when
// the modules it tests are (the options of this configuration), and a
// built suite must be present with its name, its place, its path and
// exactly the cases whose modules are built, in this order; a suite that is
// not built must be absent. "MDNS" and "PPPOS" are never built.
struct CatalogueCase {
    // A std::string and not a const char pointer, because numbered() puts ids together at run
    // time.
    std::string id;
    // The default lets numbered() give just an id. A case with false is left out of the expected
    // list, so finding it in the report is a failure.
    bool built = true;
};

// The path is "folder/file" without an extension, and the catalogue test splits it at the slash.
// When built is false the whole suite must be absent and its cases are not looked at.
struct CatalogueSuite {
    const char *name;
    const char *path;
    std::vector<CatalogueCase> cases;
    bool built;
};

// One flag covers the whole list. A suite whose cases depend on different options is put together
// from several lists with joined(), as IPv4 does for its two fragment cases.
std::vector<CatalogueCase> cases_of(std::initializer_list<const char *> ids, bool built = true) {
    std::vector<CatalogueCase> v;
    for (const char *id : ids)
        v.push_back({id, built});
    return v;
}

// Counts from 0, so a count of 16 gives the ids ending in _0 to _15.
std::vector<CatalogueCase> numbered(const char *stem, int count) {
    std::vector<CatalogueCase> v;
    for (int i = 0; i < count; i++)
        v.push_back({stem + std::to_string(i)});
    return v;
}

// Puts b behind a. The order of the arguments matters, since the cases are compared in sequence.
std::vector<CatalogueCase> joined(std::vector<CatalogueCase> a,
                                  const std::vector<CatalogueCase> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Built on the first call and kept until the program ends, so the reference stays valid. The
// options are those this file is compiled with, so the table fits only an oryn_unittests compiled
// with the same ones.
const std::vector<CatalogueSuite> &catalogue() {
    static const std::vector<CatalogueSuite> suites = {
        {"IPv4", "ip4/test_ip4",
         joined(cases_of({"test_ip4_frag", "test_ip4_reass"}, ORYN_IP4_FRAG != 0),
                cases_of({"test_127_0_0_1", "test_ip4addr_aton", "test_ip4_icmp_replylen_short",
                          "test_ip4_icmp_replylen_first_8"})),
         true},
        {"IPv6", "ip6/test_ip6",
         cases_of({"test_ip6_ll_addr", "test_ip6_aton_ipv4mapped", "test_ip6_ntoa_ipv4mapped",
                   "test_ip6_ntoa", "test_ip6_lladdr", "test_ip6_dest_unreachable_chained_pbuf",
                   "test_ip6_frag_pbuf_len_assert", "test_ip6_frag"}),
         ORYN_IPV6 != 0},
        {"UDP", "udp/test_udp",
         cases_of({"test_udp_new_remove", "test_udp_broadcast_rx_with_2_netifs", "test_udp_bind"}),
         true},
        {"TCP", "tcp/test_tcp",
         cases_of({"test_tcp_new_abort",
                   "test_tcp_listen_passive_open",
                   "test_tcp_recv_inseq",
                   "test_tcp_recv_inseq_trim",
                   "test_tcp_passive_close",
                   "test_tcp_active_abort",
                   "test_tcp_malformed_header",
                   "test_tcp_fast_retx_recover",
                   "test_tcp_fast_rexmit_wraparound",
                   "test_tcp_rto_rexmit_wraparound",
                   "test_tcp_tx_full_window_lost_from_unacked",
                   "test_tcp_tx_full_window_lost_from_unsent",
                   "test_tcp_retx_add_to_sent",
                   "test_tcp_rto_tracking",
                   "test_tcp_rto_timeout",
                   "test_tcp_rto_timeout_link_down",
                   "test_tcp_rto_timeout_syn_sent",
                   "test_tcp_rto_timeout_syn_sent_link_down",
                   "test_tcp_zwp_timeout",
                   "test_tcp_zwp_timeout_link_down",
                   "test_tcp_persist_split"}),
         ORYN_TCP != 0},
        {"TCP_OOS", "tcp/test_tcp_oos",
         joined(cases_of({"test_tcp_recv_ooseq_FIN_OOSEQ", "test_tcp_recv_ooseq_FIN_INSEQ",
                          "test_tcp_recv_ooseq_overrun_rxwin",
                          "test_tcp_recv_ooseq_overrun_rxwin_edge", "test_tcp_recv_ooseq_max_bytes",
                          "test_tcp_recv_ooseq_max_pbufs"}),
                numbered("test_tcp_recv_ooseq_double_FIN_", 16)),
         ORYN_TCP != 0},
        {"TCP_STATE", "tcp/test_tcp_state",
         cases_of({"test_tcp_new_max_num", "test_tcp_new_max_num_remove_TIME_WAIT",
                   "test_tcp_connect_active_open", "test_tcp_active_close",
                   "test_tcp_imultaneous_close", "test_tcp_gen_rst_in_CLOSED",
                   "test_tcp_gen_rst_in_LISTEN", "test_tcp_gen_rst_in_TIME_WAIT",
                   "test_tcp_process_rst_seqno", "test_tcp_gen_rst_in_SYN_SENT_ackseq",
                   "test_tcp_gen_rst_in_SYN_SENT_non_syn_ack", "test_tcp_gen_rst_in_SYN_RCVD",
                   "test_tcp_receive_rst_SYN_RCVD_to_LISTEN"}),
         ORYN_TCP != 0},
        {"DEF", "core/test_def", cases_of({"test_def_oryn_itoa"}), true},
        {"DNS", "core/test_dns", cases_of({"test_dns_set_get_server"}), ORYN_DNS != 0},
        {"MEM", "core/test_mem",
         cases_of(
             {"test_mem_one", "test_mem_random", "test_mem_invalid_free", "test_mem_double_free"}),
         true},
        {"NETIF", "core/test_netif",
         cases_of({"test_netif_extcallbacks", "test_netif_flag_set", "test_netif_find"}), true},
        {"PBUF", "core/test_pbuf",
         cases_of({"test_pbuf_alloc_zero_pbufs", "test_pbuf_copy_zero_pbuf",
                   "test_pbuf_copy_unmatched_chains", "test_pbuf_copy_partial_pbuf",
                   "test_pbuf_split_64k_on_small_pbufs", "test_pbuf_queueing_bigger_than_64k",
                   "test_pbuf_take_at_edge", "test_pbuf_get_put_at_edge"}),
         true},
        {"TIMERS", "core/test_timers",
         cases_of({"test_bug52748", "test_cyclic_timers", "test_timers", "test_long_timer"}), true},
        {"ETHARP", "etharp/test_etharp", cases_of({"test_etharp_table"}), true},
        {"DHCP", "dhcp/test_dhcp",
         cases_of({"test_dhcp", "test_dhcp_nak", "test_dhcp_relayed", "test_dhcp_nak_no_endmarker",
                   "test_dhcp_invalid_overload"}),
         ORYN_DHCP != 0},
        {"MDNS", "mdns/test_mdns", {}, false}, // never built
        {"MQTT", "mqtt/test_mqtt", cases_of({"basic_connect"}), ORYN_MQTT != 0},
        {"SOCKETS", "api/test_sockets",
         cases_of({"test_sockets_basics", "test_sockets_allfunctions_basic", "test_sockets_msgapis",
                   "test_sockets_select", "test_sockets_recv_after_rst"}),
         ORYN_NETCONN != 0},
        {"PPPOS", "ppp/test_pppos", {}, false}, // never built
    };
    return suites;
}

// The text between `open` and `close` after `from`; npos-safe.
std::string element(const std::string &xml, const char *tag, size_t from, size_t limit) {
    // The tag is matched with its closing bracket, so an element written with attributes is not
    // found.
    const std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
    const size_t a = xml.find(open, from);
    // The limit keeps the search inside the caller's own element; without it a suite lacking a
    // title would take the title of the next one. A limit of npos lets through whatever was found.
    if (a == std::string::npos || a >= limit) return {};
    const size_t b = xml.find(close, a);
    if (b == std::string::npos || b > limit) return {};
    return xml.substr(a + open.size(), b - a - open.size());
}

// The size test comes first because the subtraction is unsigned and would wrap for a string
// shorter than its tail.
bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void exec_unittests_in(void *dir) {
    // The report is written to the working folder, so moving there puts it in the temporary folder
    // without moving the parent. 126 tells a failed chdir from a failed execl, which gives 127.
    if (chdir(static_cast<const char *>(dir)) != 0) std::_Exit(126);
    // The child has to run the full catalogue and write the report the parent looks for, so
    // settings inherited from the caller that select suites or name another log are removed.
    unsetenv("ORYN_DEBUG");
    unsetenv("CK_RUN_SUITE");
    unsetenv("CK_RUN_CASE");
    unsetenv("CK_XML_LOG_FILE_NAME");
    execl(ORYN_UNITTESTS_PATH, ORYN_UNITTESTS_PATH, static_cast<char *>(nullptr));
    std::_Exit(127);
}

START_TEST(catalogue_order_names_paths_and_cases) {
    // mkdtemp overwrites the X characters in place, so this must be a writable array. dir points
    // into it and is valid as long as it is.
    char tmpl[] = "/tmp/oryn_catalogue_XXXXXX";
    const char *dir = mkdtemp(tmpl);
    ck_assert_ptr_nonnull(dir);
    // Starts as true so that the check below passes only if run_in_child has cleared it.
    bool aborted = true;
    int status = -1;
    const std::string out =
        run_in_child(exec_unittests_in, const_cast<char *>(dir), &aborted, &status);
    const std::string report = std::string(dir) + "/oryn_unittests.xml";
    const std::string xml = read_file(report.c_str());
    // Cleaning up comes before the assertions, since a failed one leaves the function. The report
    // goes first because rmdir removes only an empty folder.
    std::remove(report.c_str());
    rmdir(dir);
    // Status 1 is accepted because a failing case in another suite still leaves a complete report.
    // 126 and 127 mean the program never ran and are refused.
    ck_assert_msg(!aborted && (status == 0 || status == 1), "no exit status (%d): %s", status,
                  out.c_str());
    ck_assert_msg(!xml.empty(), "no oryn_unittests.xml in the working folder");

    const auto &table = catalogue();
    std::vector<bool> seen(table.size(), false);
    size_t next_suite = 0; // suites must come in catalogue order
    for (size_t at = xml.find("<suite>"); at != std::string::npos;
         at = xml.find("<suite>", at + 1)) {
        const size_t end = xml.find("</suite>", at);
        ck_assert(end != std::string::npos);
        const std::string title = element(xml, "title", at, end);
        // The search only moves forward from the last match. If TCP_STATE (index 5) came before
        // TCP_OOS (index 4), the search for TCP_OOS would start at 6, run off the table and fail
        // below.
        size_t s = next_suite;
        while (s < table.size() && title != table[s].name)
            s++;
        ck_assert_msg(s < table.size(), "suite \"%s\" is not in the catalogue, or out of order",
                      title.c_str());
        ck_assert_msg(table[s].built, "suite \"%s\" must not be built", title.c_str());
        seen[s] = true;
        next_suite = s + 1;

        const CatalogueSuite &suite = table[s];
        // "ip4/test_ip4" gives the folder tail "/selfcheck/ip4" here and the file name "test_ip4"
        // below.
        const std::string dir_tail =
            std::string("/selfcheck/") +
            std::string(suite.path).substr(0, std::string(suite.path).find('/'));
        const std::string file =
            std::string(suite.path).substr(std::string(suite.path).find('/') + 1);
        // Exactly the built cases, in registration order.
        std::vector<std::string> want;
        for (const CatalogueCase &c : suite.cases) {
            // Without ORYN_IP4_FRAG, for example, the list for IPv4 starts at test_127_0_0_1.
            if (c.built) want.push_back(c.id);
        }
        size_t next_case = 0;
        // The t < end bound stops the loop at this suite's closing tag; the search itself would go
        // on into the next suite.
        for (size_t t = xml.find("<test ", at); t != std::string::npos && t < end;
             t = xml.find("<test ", t + 1)) {
            const size_t tend = xml.find("</test>", t);
            const std::string id = element(xml, "id", t, tend);
            // The bound is tested before want is indexed, so a case beyond the expected list is
            // reported as surplus and not read past the end.
            ck_assert_msg(next_case < want.size() && id == want[next_case],
                          "case %s of \"%s\": expected %s (the catalogue's cases, in order)",
                          id.c_str(), suite.name,
                          next_case < want.size() ? want[next_case].c_str() : "no more cases");
            next_case++;
            // One check test case per case, named after its suite.
            const std::string tcase = element(xml, "description", t, tend);
            ck_assert_str_eq(tcase.c_str(), suite.name);
            const std::string path = element(xml, "path", t, tend);
            const std::string fn = element(xml, "fn", t, tend);
            // The path ends with the folder and fn starts with the file name. Including ".cpp:"
            // keeps test_tcp from matching test_tcp_oos.cpp.
            ck_assert_msg(ends_with(path, dir_tail) && fn.rfind(file + ".cpp:", 0) == 0,
                          "case %s of \"%s\" comes from %s/%s, not %s", id.c_str(), suite.name,
                          path.c_str(), fn.c_str(), suite.path);
        }
        // The loop above catches wrong and surplus cases; cases missing from the end of the suite
        // show only here, as next_case stopping short.
        ck_assert_msg(next_case == want.size(), "suite \"%s\" lacks case %s", suite.name,
                      next_case < want.size() ? want[next_case].c_str() : "");
    }
    // Table rows passed over by the forward search end up here: an unbuilt suite may be unseen, a
    // built one may not.
    for (size_t s = 0; s < table.size(); s++) {
        ck_assert_msg(seen[s] || !table[s].built, "suite \"%s\" is missing", table[s].name);
    }
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("runner");
    TCase *tc = tcase_create("runner");
    // The catalogue case runs the whole self-check program (slow under the
    // sanitizers, and growing with every suite).
    tcase_set_timeout(tc, 300);
    tcase_add_test(tc, all_passing_exits_0_and_writes_report);
    tcase_add_test(tc, one_failure_exits_1);
    tcase_add_test(tc, leaked_pool_element_fails_in_teardown);
    tcase_add_test(tc, leak_fails_the_next_set_up_too);
    tcase_add_test(tc, pending_timeout_record_is_not_a_leak);
    tcase_add_test(tc, oryn_debug_is_echoed_first);
    tcase_add_test(tc, catalogue_order_names_paths_and_cases);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
