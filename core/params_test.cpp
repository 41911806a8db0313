// updateConfig's request record, profile ids and paths, and the rule addition.

#include "core/params.h"

#include <gtest/gtest.h>

namespace vantorel::core {
namespace {

TEST(GenerateConfigParams, DecodesWithCaseInsensitiveKeys) {
  // The keys mix upper and lower case on both levels, and the empty test-url must come out as a
  // present value, not as a missing one.
  auto p = DecodeGenerateConfigParams(
      R"({"Profile-Id":"p1","config":{"mixed-port":7890},"params":{"IS-PATCH":true,"selected-map":{"G":"a"},"test-url":""}})");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->ProfileId, "p1");
  EXPECT_TRUE(p->Config.is_object());
  EXPECT_TRUE(p->Params.IsPatch);
  EXPECT_EQ(p->Params.SelectedMap->at("G"), "a");
  EXPECT_EQ(p->Params.TestURL, "");

  // Explicit nulls must leave both optionals without a value.
  auto q = DecodeGenerateConfigParams(R"({"params":{"test-url":null,"selected-map":null}})");
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->Params.TestURL);
  EXPECT_FALSE(q->Params.SelectedMap);

  // One case per way to fail: broken JSON, a top level that is no object, and wrong types for a
  // text, a flag, a map entry and the config.
  for (const char* bad : {"{", "[]", R"({"profile-id":3})", R"({"params":{"is-patch":"yes"}})",
                          R"({"params":{"selected-map":{"G":1}}})", R"({"config":"x"})"}) {
    EXPECT_FALSE(DecodeGenerateConfigParams(bad)) << bad;
  }
}

TEST(ProfileFiles, IdsAndPathsStayInsideHome) {
  for (const char* id : {"a", "sub-1", "x.y"}) EXPECT_TRUE(CheckProfileId(id)) << id;
  // The last id is built with an explicit length of 3, since a plain literal would end at the NUL
  // and test only "a".
  for (std::string id : {std::string(""), std::string("a/b"), std::string("a\\b"), std::string(".."),
                         std::string("a..b"), std::string("a\0b", 3)})
    EXPECT_FALSE(CheckProfileId(id)) << id;

  EXPECT_EQ(ProfilePath("/home/u/app", "p1"), "/home/u/app/profiles/p1.yaml");
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"./prov.yaml", "/h/providers/p/prov.yaml"},
      {"/abs/x.yaml", "/h/providers/p/abs/x.yaml"},
      {"a/../b.yaml", "/h/providers/p/b.yaml"},
      {"../../../etc/passwd", "/h/providers/p/etc/passwd"},
  };
  // The last case starts with three ".." parts, which are absorbed at the provider folder, so the
  // rest of the path lands below it.
  for (const auto& c : cases) EXPECT_EQ(ProviderPath("/h", "p", c.path), c.want) << c.path;
}

TEST(OverrideRules, AddsLookupRulesOnlyBeforeALeadingMatch) {
  // Lower case and stray spaces check the trimming: the added rules use the bare "Proxy", while
  // the original rule keeps its spelling and moves to index 5, behind five new ones.
  std::vector<std::string> match{" match , Proxy "};
  OverrideRules(match);
  ASSERT_EQ(match.size(), 6u);
  EXPECT_EQ(match[0], "DOMAIN," + IPLookupDomains()[0] + ",Proxy");
  EXPECT_EQ(match[5], " match , Proxy ");

  // The three-part rule comes first, so the MATCH behind it is never reached and the size stays 2.
  std::vector<std::string> threePart{"DOMAIN,a.com,DIRECT", "MATCH,Proxy"};
  OverrideRules(threePart);
  EXPECT_EQ(threePart.size(), 2u);

  std::vector<std::string> none;
  OverrideRules(none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace vantorel::core
