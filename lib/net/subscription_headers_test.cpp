#include "net/subscription_headers.h"

#include <gtest/gtest.h>

#include "runtime/errors.h"

namespace vantorel::app::net {
namespace {

TEST(SubscriptionUserinfo, ReadsTheFourNumbers) {
  struct Case {
    std::optional<std::string_view> header;
    SubscriptionInfo expected;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"upload=100; download=200; total=1000; expire=1700000000", {100, 200, 1000, 1700000000}},
      {"upload=100; download=200; total=1000; expire=1700000000;", {100, 200, 1000, 1700000000}},
      {"upload=abc; total=5", {0, 0, 5, 0}},
      {"Upload=1", {}},                           // keys are case-sensitive
      {"upload =1; total= 7 ", {0, 0, 7, 0}},     // space before "=" makes the key unknown
      {"  upload=3  ;download=4", {3, 4, 0, 0}},  // parts are trimmed
      {"upload=1; upload=9", {9, 0, 0, 0}},       // the later one wins
      {"upload=1; upload=x", {0, 0, 0, 0}},       // ... even when it does not read
      {"total=5=6; expire", {0, 0, 5, 0}},        // the piece after the first "="
      {"total=-5; download=+6; upload=+-1", {0, 6, -5, 0}},
      {"total=1.5; expire=0x10; upload=1 2", {}},
      {"total=99999999999999999999", {}},  // too big for 64 bits
      {"total=9223372036854775807", {0, 0, 9223372036854775807LL, 0}},
      {"foo=1; bar; ;;", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseSubscriptionUserinfo(c.header), c.expected) << (c.header ? *c.header : "(none)");
}

TEST(ContentDisposition, GivesTheFileName) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"attachment", std::nullopt},
      {"attachment; filename*=UTF-8''%E6%88%91%E7%9A%84%E8%AE%A2%E9%98%85", "我的订阅"},
      {"attachment; filename=\"my sub.yaml\"", "my sub.yaml"},
      {"attachment; filename=plain.yaml", "plain.yaml"},
      {"attachment; filename=\"a.yaml\"; filename*=UTF-8''b%20c.yaml", "b c.yaml"},  // filename* wins
      {"attachment; filename*=UTF-8''b.yaml; filename=\"a.yaml\"", "b.yaml"},
      {"attachment; FILENAME=\"Up.yaml\"", "Up.yaml"},  // names without case
      {"attachment; filename=\"semi;colon \\\"q\\\".yaml\"", "semi;colon \"q\".yaml"},
      {"attachment; filename*=no-apostrophes.yaml; filename=f.yaml", "f.yaml"},  // not split: falls back
      {"attachment; filename*=UTF-8'en'x.yaml", std::nullopt},
      {"attachment; filename*=UTF-8''a+b.yaml", "a+b.yaml"},  // "+" stays
      {"attachment; filename=\"unterminated", "unterminated"},
      {"attachment; filename", std::nullopt},
      {"attachment; filename=", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(filenameFromContentDisposition(c.header), c.expected) << (c.header ? *c.header : "(none)");
}

TEST(ContentDisposition, BadEscapesAndBadUtf8Fail) {
  // In order: the first two bytes of a three-byte character, digits that are not hex, an escape
  // cut off at the end, an overlong form of "/" and a byte that never occurs in UTF-8.
  for (std::string_view h : {"attachment; filename*=UTF-8''%E6%88", "attachment; filename*=UTF-8''%ZZ.yaml",
                             "attachment; filename*=UTF-8''50%", "attachment; filename*=UTF-8''%C0%AF",
                             "attachment; filename*=UTF-8''%FF.yaml"})
    EXPECT_THROW(filenameFromContentDisposition(h), FormatError) << h;
}

}  // namespace
}  // namespace vantorel::app::net
