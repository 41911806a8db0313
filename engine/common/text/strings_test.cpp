#include "common/text/strings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/url/parse.hpp>

namespace vantorel::text {
namespace {

using namespace std::chrono_literals;

TEST(TextTest, FormatDuration) {
  // The INT64_MIN row has no positive counterpart in int64_t, so it covers the unsigned negation.
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {2200us, "2.2ms"},
      {230ms, "230ms"},
      {1500ms, "1.5s"},
      {1s + 1us, "1.000001s"},
      {90s, "1m30s"},
      {60s, "1m0s"},
      {3600s, "1h0m0s"},
      {4h + 5min + 6s + 7ms, "4h5m6.007s"},
      {-1500ms, "-1.5s"},
      {-3us, "-3µs"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  // Milliseconds pick the template overload, which converts to nanoseconds first.
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(5)), "5ms");
}

TEST(TextTest, FormatRFC3339) {
  using namespace std::chrono;
  // 2006-01-02T15:04:05Z plus fractions.
  system_clock::time_point t{seconds(1136214245)};
  EXPECT_EQ(FormatRFC3339(t, true), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(t, true), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339NanoFixed(t, true), "2006-01-02T15:04:05.000000000Z");
  // The clock may tick more coarsely than a nanosecond, so the conversion has to be explicit.
  auto t2 = t + duration_cast<system_clock::duration>(nanoseconds(120'000'000));
  EXPECT_EQ(FormatRFC3339Nano(t2, true), "2006-01-02T15:04:05.12Z");
  EXPECT_EQ(FormatRFC3339NanoFixed(t2, true), "2006-01-02T15:04:05.120000000Z");
  // Before the epoch the fraction still counts forward from the whole second.
  system_clock::time_point pre{-milliseconds(250)};
  EXPECT_EQ(FormatRFC3339Nano(pre, true), "1969-12-31T23:59:59.75Z");

  // Local time follows TZ; a zero offset is "Z", others are +hh:mm / -hh:mm.
  const char* old = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC0", 1);
  // localtime_r need not look at TZ again by itself, so tzset follows each change.
  tzset();
  EXPECT_EQ(FormatRFC3339(t), "2006-01-02T15:04:05Z");
  // POSIX TZ offsets count westward: -05:30 lies east of UTC, which moves 15:04:05 to 20:34:05.
  setenv("TZ", "XXX-05:30", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339NanoFixed(t2), "2006-01-02T20:34:05.120000000+05:30");
  // Seven hours west, so 15:04:05 reads 08:04:05.
  setenv("TZ", "YYY7", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(t), "2006-01-02T08:04:05-07:00");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TextTest, Quote) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\tt\r", R"("l1\nl2\tt\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0esc\x1b del\x7f", 13), R"("nul\x00esc\x1b del\x7f")"},
      {"µs 中文 ✓", R"("µs 中文 ✓")"},
      {"bad\xff\xc3(", R"("bad\xff\xc3(")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"nb\u00a0sp\u200b\u2028", R"("nb\u00a0sp\u200b\u2028")"},
      {"\u0085", R"("\u0085")"},
      {"\U000F0000", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TextTest, ParseBoolAndEnvBool) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(s), true) << s;
  // An empty optional does not equal false, so this tells a parsed false from a rejected text.
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(s), false) << s;
  for (const char* s : {"", "yes", "tRUE", "2", " true", "on"}) EXPECT_EQ(ParseBool(s), std::nullopt) << s;

  const char* name = "VANTOREL_TEXT_TEST_SWITCH";
  // Clears a value inherited from outside, so the first check sees the variable absent.
  unsetenv(name);
  EXPECT_FALSE(EnvBool(name));
  setenv(name, "true", 1);
  EXPECT_TRUE(EnvBool(name));
  setenv(name, "bogus", 1);
  EXPECT_FALSE(EnvBool(name));
  setenv(name, "0", 1);
  EXPECT_FALSE(EnvBool(name));
  unsetenv(name);
}

// Malformed URIs on which the URL parser used to stop a debug build with a failed assertion: the
// parse fails and the process goes on.
TEST(TextTest, MalformedURIsFailWithoutAborting) {
  for (const char* u : {"a:]", "ion:[", "http:{"}) {
    EXPECT_FALSE(boost::urls::parse_uri(u)) << u;
    EXPECT_FALSE(boost::urls::parse_uri_reference(u)) << u;
  }
  EXPECT_TRUE(boost::urls::parse_uri("a:?"));  // an empty path and an empty query
}

}  // namespace
}  // namespace vantorel::text
