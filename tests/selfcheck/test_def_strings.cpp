// String helpers: ASCII case folding and bounded search.
#include "oryn/def.h"
#include "oryn/err.h"
#include "test_registry.h"

#include <cerrno>

namespace {

START_TEST(strings_fold_and_search) {
    // A bound of 2 compares only A with a and B with b and finds them equal. A bound of 3 reaches
    // C against d, and that mismatch is reported as 1.
    ck_assert_int_eq(oryn_strnicmp("ABC", "abd", 2), 0);
    ck_assert_int_eq(oryn_strnicmp("ABC", "abd", 3), 1);
    ck_assert_int_eq(oryn_stricmp("a1", "A1"), 0);
    ck_assert_int_eq(oryn_stricmp("[", "{"), 1); // a non-letter matches only itself
    ck_assert_int_eq(oryn_stricmp("abc", "abcd"), 1);
    const char *text = "abcdef";
    // "cd" fills bytes 2 and 3, so a bound of 3 cuts the match in half and 4 is the smallest that
    // holds it.
    ck_assert_ptr_null(oryn_strnstr(text, "cd", 3));
    ck_assert_ptr_eq(oryn_strnstr(text, "cd", 4), text + 2);
    ck_assert_ptr_eq(oryn_strnstr(text, "", 0), text);
    ck_assert_ptr_eq(oryn_strnistr(text, "CD", 6), text + 2);
    ck_assert_ptr_null(oryn_strnistr(text, "cx", 6));
}
END_TEST

START_TEST(err_texts_and_errno) {
    ck_assert_str_eq(oryn_strerr(ERR_OK), "Ok.");
    ck_assert_str_eq(oryn_strerr(ERR_ARG), "Illegal argument.");
    ck_assert_str_eq(oryn_strerr(1), "Unknown error.");
    ck_assert_str_eq(oryn_strerr(-17), "Unknown error.");
    // Here -17 falls back to EIO, while ERR_NETIF below gives -1, which is not an errno value, so
    // a caller must check for it.
    ck_assert_int_eq(err_to_errno(-17), EIO);
    ck_assert_int_eq(err_to_errno(ERR_BUFFER), ENOBUFS);
    ck_assert_int_eq(err_to_errno(ERR_NETIF), -1);
    ck_assert_int_eq(err_to_errno(ERR_CLOSED), ENOTCONN);
}
END_TEST

Suite *make_suite() {
    Suite *s = suite_create("def");
    TCase *tc = tcase_create("def");
    tcase_add_test(tc, strings_fold_and_search);
    tcase_add_test(tc, err_texts_and_errno);
    suite_add_tcase(s, tc);
    return s;
}

SuiteRegistrar reg(make_suite);

} // namespace
