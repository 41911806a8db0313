// The request decoder and the reply and push envelopes.

#include "core/action.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace vantorel::core {
namespace {

// Covers mixed-case keys, an ignored extra key, a trailing line feed, null fields, the bare null
// and a repeated key, where the last value wins.
TEST(DecodeAction, AcceptsRequestsWithCaseInsensitiveKeys) {
  struct Case {
    const char* line;
    const char* id;
    const char* method;
    const char* data;  // serialised
  } cases[] = {
      {R"({"id":"a","method":"getIsInit","data":null})", "a", "getIsInit", "null"},
      {R"({"ID":"a","Method":"x","DATA":"t","extra":[1,2]})", "a", "x", "\"t\""},
      {"{\"id\":\"a\"}\n", "a", "", "null"},
      {R"({"id":null,"method":"m"})", "", "m", "null"},
      {"null", "", "", "null"},
      {R"({"data":{"k":1},"data":"last"})", "", "", "\"last\""},
  };
  for (const auto& c : cases) {
    auto a = DecodeAction(c.line);
    // Stops the test on a failed decode, since the checks below read through the result.
    ASSERT_TRUE(a) << c.line << ": " << a.error().Message();
    EXPECT_EQ(a->Id, c.id) << c.line;
    EXPECT_EQ(a->Method, c.method) << c.line;
    // Comparing serialised text lets one column cover every kind of data; absent data and an
    // explicit null both read as null.
    EXPECT_EQ(boost::json::serialize(a->Data), c.data) << c.line;
  }
}

TEST(DecodeAction, RefusesWhatIsNotARequest) {
  // The lines fail at different steps: empty, truncated, trailing or non-UTF-8 text in the parser,
  // arrays and bare values at the object check, and a number or bool in the field setter.
  for (const char* line : {"", " \n", "[1]", "\"text\"", "12", R"({"method":5})", R"({"id":true})", "{\"id\":\"a\"",
                           R"({"id":"a"} x)", "{\"id\":\"\xff\"}"}) {
    EXPECT_FALSE(DecodeAction(line)) << line;
  }
}

// 1e20 and 0.000001 are the plain-notation side of the two limits, 1e21 and 0.0000001 the exponent
// side. The 20-digit integer exceeds int64, so it takes the unsigned branch.
TEST(EncodeDefaultValue, NumbersThroughFloatAndSortedKeys) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"b":1,"a":[2]})", R"({"a":[2],"b":1})"},
      {"12345678901234567890", "12345678901234567000"},
      {"1.5", "1.5"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.0000001", "1e-7"},
      {"-0.0", "-0"},
      {"0", "0"},
      {"0.000001", "0.000001"},
      {"123.456", "123.456"},
      {"-2.5e-3", "-0.0025"},
      {"1e300", "1e+300"},
      {"1.5e320", "null"},  // beyond a float64: infinite, which JSON cannot hold
      {R"("x\"\n\u0001")", R"("x\"\n\u0001")"},
      {"null", "null"},
      {R"({"z":{"y":true,"x":null}})", R"({"z":{"x":null,"y":true}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeDefaultValue(boost::json::parse(c.in)), c.out) << c.in;
}

TEST(Envelopes, ReplyAndPushLines) {
  EXPECT_EQ(WrapMessage("a#1", "getIsInit", "true"), R"({"id":"a#1","method":"getIsInit","data":true})");
  EXPECT_EQ(WrapText("i", "m", "say \"hi\""), R"({"id":"i","method":"m","data":"say \"hi\""})");
  // The push is parsed, not compared as text, so the check does not depend on key order.
  auto push = boost::json::parse(WrapPush(MessageType::Loaded, "\"p\""));
  EXPECT_EQ(push.at("id"), "");
  EXPECT_EQ(push.at("method"), "message");
  // as_string throws unless data is a string, so this also proves the payload was quoted.
  auto inner = boost::json::parse(push.at("data").as_string());
  EXPECT_EQ(inner, boost::json::parse(R"({"type":"loaded","data":"p"})"));
}

}  // namespace
}  // namespace vantorel::core
