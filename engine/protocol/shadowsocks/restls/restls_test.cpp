// The Restls configuration: version hints in any case, the default script, the identities.

#include <gtest/gtest.h>

#include "protocol/shadowsocks/restls/restls.h"

namespace vantorel::restls {
namespace {

TEST(RestlsConfig, HintsScriptsAndIdentities) {
  struct Case {
    std::string hint, script, fingerprint;
    bool ok, tls12;
    std::string wantScript, id;
  } cases[] = {
      {"tls13", "", "", true, false, kDefaultScript, "chrome"},
      {"TLS13", "1,2", "firefox", true, false, "1,2", "firefox"},
      {"Tls12", "", "ios", true, true, kDefaultScript, "ios"},
      {"tls13", "", "safari", true, false, kDefaultScript, "safari"},
      {"tls13", "", "Firefox", true, false, kDefaultScript, "chrome"},  // names compare exactly
      {"tls13", "", "edge", true, false, kDefaultScript, "chrome"},
      {"tls14", "", "", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = NewConfig("a.test", "pw", c.hint, c.script, c.fingerprint);
    if (!c.ok) {
      ASSERT_FALSE(r) << c.hint;
      EXPECT_EQ(r.error().Message(), "invalid version hint: should be either tls12 or tls13");
      continue;
    }
    ASSERT_TRUE(r) << c.hint;
    EXPECT_EQ((*r)->TLS12, c.tls12) << c.hint;
    EXPECT_EQ((*r)->Script, c.wantScript) << c.hint;
    EXPECT_EQ((*r)->ClientID, c.id) << c.fingerprint;
  }
}

}  // namespace
}  // namespace vantorel::restls
