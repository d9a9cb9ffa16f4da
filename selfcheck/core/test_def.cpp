// DEF suite: decimal text at the buffer edges.
#include <cstring>

#include "oryn/def.h"
#include "suites.h"

namespace {

constexpr char kGuard = '\x5a';

// Writes `number` into a buffer of `size` bytes inside a guarded area and
// checks that nothing outside the buffer was touched.
void check_itoa(int number, size_t size, const char *expected) {
    char area[32];
    std::memset(area, kGuard, sizeof area);
    char *buf = area + 4;
    oryn_itoa(buf, size, number);
    for (char *p = area; p < buf; p++)
        ck_assert_int_eq(*p, kGuard);
    for (char *p = buf + size; p < area + sizeof area; p++)
        ck_assert_int_eq(*p, kGuard);
    if (expected != nullptr) ck_assert_str_eq(buf, expected);
}

START_TEST(test_def_oryn_itoa) {
    struct Case {
        int number;
        const char *text;
    };
    const Case cases[] = {{0, "0"},
                          {1, "1"},
                          {-1, "-1"},
                          {15, "15"},
                          {-15, "-15"},
                          {156, "156"},
                          {1192, "1192"},
                          {-156, "-156"},
                          {2147483647, "2147483647"},
                          {-2147483647 - 1, "-2147483648"}};
    for (const Case &c : cases) {
        size_t exact = std::strlen(c.text) + 1;
        check_itoa(c.number, exact, c.text);
        check_itoa(c.number, exact + 4, c.text);
        // One byte short: the text cannot fit; it must come out empty and
        // stay inside the buffer.
        check_itoa(c.number, exact - 1, exact - 1 > 0 ? "" : nullptr);
    }
    check_itoa(-5, 2, "");
    check_itoa(7, 1, "");
    check_itoa(7, 0, nullptr);
}
END_TEST

} // namespace

suite_entry def_suite() {
    static const testcase_t cases[] = {TESTFUNC(test_def_oryn_itoa)};
    return {"DEF", "core/test_def", cases, sizeof cases / sizeof cases[0], nullptr, nullptr};
}
