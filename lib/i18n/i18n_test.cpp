#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "i18n/locale_match.h"
#include "i18n/localized_messages.h"
#include "i18n/messages.h"

namespace vantorel::app::i18n {
namespace {

// Turns a missing table into the text "none", so hits and misses compare against the same string
// column of the cases.
std::string tableName(const MessageTable* t) { return t ? std::string(t->localeName()) : "none"; }

TEST(Messages, BothTablesHoldTheSameSortedKeys) {
  auto en = enMessages().entries();
  auto zh = zhCnMessages().entries();
  // The sizes are asserted rather than expected because the loop below indexes zh with en's
  // positions.
  ASSERT_EQ(en.size(), 344u);
  ASSERT_EQ(zh.size(), 344u);
  for (size_t i = 0; i < en.size(); ++i) {
    EXPECT_EQ(en[i].key, zh[i].key);
    if (i > 0) {
      // Strictly less also rules out duplicate keys. The ascending order is what the binary search
      // in MessageTable relies on; an entry out of place could be missed.
      EXPECT_LT(en[i - 1].key, en[i].key);
    }
  }
  EXPECT_EQ(en.front().key, "about");
  EXPECT_EQ(en.back().key, "zh_CN");
  EXPECT_EQ(enMessages()["routeMode_bypassPrivate"].has_value(), true);
  EXPECT_EQ(enMessages()["noSuchKey"], std::nullopt);
  EXPECT_EQ(enMessages()[""], std::nullopt);
}

TEST(Messages, ExactAndMatchedLookups) {
  struct Case {
    const char* name;
    const char* exact;
    const char* matched;
  } cases[] = {
      {"en", "en", "en"},         {"zh_CN", "zh_CN", "zh_CN"}, {"en_US", "none", "en"},  // by the language part
      {"en-gb", "none", "en"},     // canonical en_GB, then the language
      {"zh_cn", "none", "zh_CN"},  // canonical form
      {"zh-CN", "none", "zh_CN"}, {"zh", "none", "none"},      {"zh_Hans_CN", "none", "none"},
      {"zh_TW", "none", "none"},  {"C", "none", "none"},  // en_ISO; its language is no candidate
      {"EN", "none", "en"},                               // short names are lower-cased
      {"", "none", "none"},       {"fr", "none", "none"},      {"e", "none", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tableName(findExact(c.name)), c.exact) << c.name;
    EXPECT_EQ(localeExists(c.name), std::string(c.exact) != "none") << c.name;
    EXPECT_EQ(tableName(findMessagesFor(c.name)), c.matched) << c.name;
  }
}

TEST(LocaleMatch, CandidatesInOrder) {
  struct Case {
    const char* name;
    const char* canonical;
    const char* language;
  } cases[] = {
      {"C", "en_ISO", "C"},
      {"en-us", "en_US", "en"},
      {"fil-ph", "fil_PH", "fil"},
      {"zh_Hans_CN", "zh_Hans_CN", "zh"},
      {"DE", "DE", "de"},
      {"de_", "de_", "de"},
      {"abcd_ef", "abcd_ef", "abcd_ef"},  // no separator at 2 or 3
      {"sr_Latn", "sr_Latn", "sr"},       // a four-letter part keeps its case
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalLocaleName(c.name), c.canonical) << c.name;
    EXPECT_EQ(languagePart(c.name), c.language) << c.name;
  }
  // Each deprecated code finds its partner, whichever of the two is known.
  auto knownOnly = [](std::string k) { return [k](const std::string& n) { return n == k; }; };
  // The candidates for "iw" are "iw" three times and then its partner "he", the first name
  // accepted here.
  EXPECT_EQ(matchLocale("iw", knownOnly("he")), "he");
  // Neither "he_IL" nor its canonical form is known, nor the language "he"; swapping that language
  // gives "iw".
  EXPECT_EQ(matchLocale("he_IL", knownOnly("iw")), "iw");
  EXPECT_EQ(matchLocale("tl", knownOnly("fil")), "fil");
  EXPECT_EQ(matchLocale("xx", knownOnly("fallback")), "fallback");
  // An unknown language does not fall back to English by itself; just the literal name "fallback"
  // is tried last.
  EXPECT_EQ(matchLocale("xx", knownOnly("en")), std::nullopt);
}

TEST(LocalizedMessages, LoadingPicksTheTableOrTheEnglishDefaults) {
  // One registry per process: the loads run in the order start-up and a later load would see them.
  struct Case {
    LocaleParts locale;
    bool loaded;
    const char* confirm;
    const char* tip;
    const char* title;
  } cases[] = {
      {{"en", std::nullopt, "US"}, true, "Confirm", "tip", "AddProfile"},
      {{"zh", std::nullopt, "CN"}, true, "确定", "提示", "添加配置"},
      {{"zh", "Hans", "CN"}, false, "Confirm", "tip", "AddProfile"},
      {{"zh", std::nullopt, "TW"}, false, "Confirm", "tip", "AddProfile"},
      {{"zh", std::nullopt, ""}, false, "Confirm", "tip", "AddProfile"},  // "zh" alone
      {{"en", std::nullopt, std::nullopt}, true, "Confirm", "tip", "AddProfile"},
      {{"zh", std::nullopt, "cn"}, true, "确定", "提示", "添加配置"},  // canonicalised
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(localeNameOf(c.locale));
    EXPECT_EQ(loadLocale(c.locale), c.loaded);
    const auto& m = LocalizedMessages::current();
    EXPECT_EQ(m.confirm(), c.confirm);
    EXPECT_EQ(m.tip(), c.tip);
    EXPECT_EQ(m.importProfileTitle(), c.title);
  }
  // Under Chinese every accessor reads its own key's text.
  loadLocale({"zh", std::nullopt, "CN"});
  const auto& zh = LocalizedMessages::current();
  EXPECT_TRUE(loadLocaleSetting("zh_CN"));  // the settings' text, when it parses, wins
  EXPECT_EQ(zh.confirm(), "确定");
  EXPECT_EQ(zh.cancel(), "取消");
  EXPECT_EQ(zh.cacheCorrupt(), "缓存已损坏，是否清空？");
  EXPECT_EQ(zh.pleaseUploadValidQrcode(), "请上传有效的二维码");
  EXPECT_EQ(zh.doYouWantToPass(), "是否要通过");
  EXPECT_EQ(zh.create(), "创建");
}

TEST(LocalizedMessages, LocaleNames) {
  EXPECT_EQ(localeNameOf({"iw", std::nullopt, "IL"}), "he_IL");
  EXPECT_EQ(localeNameOf({"de", std::nullopt, "DD"}), "de_DE");
  EXPECT_EQ(localeNameOf({"sr", "Latn", "RS"}), "sr_Latn_RS");
  // An empty country drops the script too, whereas an absent country would keep it.
  EXPECT_EQ(localeNameOf({"en", "Latn", ""}), "en");
}

}  // namespace
}  // namespace vantorel::app::i18n
