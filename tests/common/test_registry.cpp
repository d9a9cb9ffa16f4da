// Registry of the suites of one test program and the child-process helper
// for checks that end the program.
#include "test_registry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <vector>

namespace {
// A static inside a function is built at first use, so a SuiteRegistrar constructed during static
// initialisation of another source file finds a ready list whatever the order of the files.
std::vector<suite_factory> &factories() {
    static std::vector<suite_factory> list;
    return list;
}
} // namespace

SuiteRegistrar::SuiteRegistrar(suite_factory factory) {
    factories().push_back(factory);
}

int run_registered_suites(const char *xml_path) {
    if (factories().empty()) return 0;
    SRunner *sr = srunner_create(nullptr);
    // The factories run only now; registering stored just the function pointers.
    for (suite_factory f : factories())
        srunner_add_suite(sr, f());
    if (xml_path != nullptr) srunner_set_xml(sr, xml_path);
    srunner_run_all(sr, CK_NORMAL);
    int failed = srunner_ntests_failed(sr);
    srunner_free(sr);
    // The count is reduced to 0 or 1 because an exit status keeps only eight bits on POSIX: 256
    // failures would read as success.
    return failed == 0 ? 0 : 1;
}

std::string run_in_child(void (*fn)(void *), void *arg, bool *aborted, int *exit_code) {
    int fds[2];
    if (pipe(fds) != 0) {
        if (aborted != nullptr) *aborted = false;
        if (exit_code != nullptr) *exit_code = -1;
        return {};
    }
    // Output still buffered here would be copied into the child and flushed a second time, into
    // the captured text.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        // No child: report a run that neither exited nor aborted, rather than
        // waiting below for some other child of this process.
        close(fds[0]);
        close(fds[1]);
        if (aborted != nullptr) *aborted = false;
        if (exit_code != nullptr) *exit_code = -1;
        return {};
    }
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        // If fn returns, the child flushes by hand and leaves through _exit with status 0, which
        // skips the exit handlers inherited from the parent.
        fn(arg);
        std::fflush(nullptr);
        _exit(0);
    }
    // The parent's write end has to be closed, or read below would never see the end of the
    // output.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    // Read to the end before waitpid: a child that fills the pipe would block in write while the
    // parent waited for it.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (aborted != nullptr) *aborted = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
    if (exit_code != nullptr) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

void expect_assertion_in_child(void (*fn)(void *), void *arg, const char *message,
                               const char *path) {
    bool aborted = false;
    const std::string out = run_in_child(fn, arg, &aborted);
    const std::string head = std::string("Assertion \"") + message + "\" failed at line ";
    const std::string tail = std::string(" in ") + path + "\n";
    ck_assert_msg(aborted, "expected an abort for \"%s\", got: %s", message, out.c_str());
    const size_t at = out.find(head);
    ck_assert_msg(at != std::string::npos, "no line for \"%s\" in: %s", message, out.c_str());
    // The search starts at the matched head, so the path must follow the message; the line number
    // between them is not compared.
    ck_assert_msg(out.find(tail, at) != std::string::npos, "wrong path in: %s", out.c_str());
}
