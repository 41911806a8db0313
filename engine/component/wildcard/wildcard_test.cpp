#include "component/wildcard/wildcard.h"

#include <gtest/gtest.h>

namespace vantorel::wildcard {
namespace {

TEST(Wildcard, Match) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},
      {"?.example.com", "ab.example.com", false},
      {"?.example.com", "a.example.com", true},
      {"a*", "a", true},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"**a", "a", true},
      {"A", "a", false},
      {"\xc3\xa9?", "\xc3\xa9x", true},
      {"?", "\xc3\xa9", false},
      {"??", "\xc3\xa9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Match(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
}

TEST(Wildcard, CaseHelpers) {
  EXPECT_EQ(ToLower("Chrome.EXE"), "chrome.exe");
  EXPECT_EQ(ToLower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(ToLower("A\xff"
                    "B"),
            "a\xff"
            "b");  // invalid bytes stay
  EXPECT_TRUE(EqualFold("Safari", "sAFARI"));
  EXPECT_TRUE(EqualFold("\xd0\x9c\xd0\xb8\xd1\x80", "\xd0\xbc\xd0\x98\xd0\xa0"));  // Cyrillic
  EXPECT_FALSE(EqualFold("curl", "curly"));
  EXPECT_FALSE(EqualFold("a\xff", "a\xfe"));
  EXPECT_TRUE(IsLowerASCII("abc-1.com"));
  EXPECT_FALSE(IsLowerASCII("Abc"));
}

}  // namespace
}  // namespace vantorel::wildcard
