/*
 * Compares whole output strings, so a change in padding, spacing or marker text fails a row. The
 * table covers verbs and their lenient fallbacks, and the Sprint cases pin where a space goes
 * between values.
 */
#include "common/text/printf.h"

#include <gtest/gtest.h>

#include <system_error>

namespace vantorel::text {
namespace {

TEST(SprintfTest, FixedTextsAndLenientVerbs) {
  EXPECT_EQ(Sprintf("[%s] %s --> %s match %s using %s", "TCP", "10.0.0.2:5000", "a.com:443", "Match", "DIRECT"),
            "[TCP] 10.0.0.2:5000 --> a.com:443 match Match using DIRECT");
  EXPECT_EQ(Sprintf("[Provider] %s pull error: %s", std::string("p"), Error::New("timeout")),
            "[Provider] p pull error: timeout");
  EXPECT_EQ(Sprintf("%w / %v", Error::New("wrapped"), 3), "wrapped / 3");
  // The expected wording is the C library's message for this error, so it depends on the platform.
  EXPECT_EQ(Sprintf("%s", std::make_error_code(std::errc::connection_refused)), "Connection refused");
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {Sprintf("%s:%d", "host", 443), "host:443"},
      {Sprintf("%s", 42), "42"},  // %s of a number: its default form
      {Sprintf("%d", "text"), "text"},
      {Sprintf("100%% %v", true), "100% true"},
      {Sprintf("%5d|%-5d|%05d|%+d", 42, 42, 42, 7), "   42|42   |00042|+7"},
      {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {Sprintf("%.2f %8.3f %e", 3.14159, 2.5, 1000.0), "3.14    2.500 1.000000e+03"},
      {Sprintf("%.3s|%6s|%-6s|", "abcdef", "ab", "ab"), "abc|    ab|ab    |"},
      {Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {Sprintf("{braces} %s {}", "x"), "{braces} x {}"},
      {Sprintf("%s and %s", "one"), "one and %!s(MISSING)"},
      {Sprintf("%s", "a", 2, "b"), "a%!(EXTRA 2, b)"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
      {Sprintf("no verbs"), "no verbs"},
  };
  // got is a std::string, so this compares contents and not pointers.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, Sprint) {
  EXPECT_EQ(Sprint("a", 1, 2), "a1 2");
  EXPECT_EQ(Sprint(1, "a", 2), "1a2");
  EXPECT_EQ(Sprint("x", "y"), "xy");
  // An Error does not convert to string_view, so it counts as a non-text value and gets the space,
  // although it prints as words.
  EXPECT_EQ(Sprint(Error::New("e"), 5), "e 5");
  // Sprint reads no verbs: a percent sign in a value comes out unchanged.
  EXPECT_EQ(Sprint("50%d"), "50%d");
  EXPECT_EQ(Sprint(), "");
}

}  // namespace
}  // namespace vantorel::text
