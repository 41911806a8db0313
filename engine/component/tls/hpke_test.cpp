#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "component/tls/hpke.h"

namespace vantorel::hpke {
namespace {

Bytes unhex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes field(const boost::json::object& o, const char* k) { return unhex(o.at(k).as_string()); }

boost::json::value vectors() {
  const char* src = std::getenv("VANTOREL_SOURCE_DIR");
  std::filesystem::path dir = src ? std::filesystem::path(src) / "engine/component/tls"
                                  : std::filesystem::path(__FILE__).parent_path();
  std::ifstream in(dir / "testdata/hpke.json");
  if (!in) throw std::runtime_error("vectors not found; set VANTOREL_SOURCE_DIR to the source folder");
  std::stringstream ss;
  ss << in.rdbuf();
  return boost::json::parse(ss.str());
}

// Every KDF and AEAD with DHKEM(X25519): the same keys, enc and ciphertexts as the independent
// implementation, and its ciphertexts open here in sequence.
TEST(HPKETest, MatchesIndependentVectors) {
  auto v = vectors();
  auto& cases = v.at("cases").as_array();
  ASSERT_EQ(cases.size(), 9u);
  for (const auto& cv : cases) {
    const auto& c = cv.as_object();
    Suite s{uint16_t(c.at("kem").as_int64()), uint16_t(c.at("kdf").as_int64()), uint16_t(c.at("aead").as_int64())};
    SCOPED_TRACE(testing::Message() << "kdf " << s.kdf << " aead " << s.aead);
    auto kp = DeriveKeyPair(s.kem, field(c, "ikmR"));
    ASSERT_TRUE(kp);
    EXPECT_EQ(kp->privateKey, field(c, "skR"));
    EXPECT_EQ(kp->publicKey, field(c, "pkR"));
    Bytes info = field(c, "info");
    auto sender = SetupBaseS(s, kp->publicKey, info, field(c, "ikmE"));
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->enc, field(c, "enc"));
    auto recipient = SetupBaseR(s, field(c, "enc"), kp->privateKey, info);
    ASSERT_TRUE(recipient);
    for (const auto& mv : c.at("messages").as_array()) {
      const auto& m = mv.as_object();
      EXPECT_EQ(sender->ctx.Seal(field(m, "aad"), field(m, "pt")), field(m, "ct"));
      auto pt = recipient->Open(field(m, "aad"), field(m, "ct"));
      ASSERT_TRUE(pt);
      EXPECT_EQ(*pt, field(m, "pt"));
    }
  }
}

TEST(HPKETest, RefusesWhatDoesNotOpen) {
  auto kp = GenerateKeyPair(kDHKEM_X25519_HKDF_SHA256);
  ASSERT_TRUE(kp);
  Suite s;
  Bytes info = {1, 2, 3}, aad = {4}, pt = {5, 6, 7};
  auto sender = SetupBaseS(s, kp->publicKey, info);
  ASSERT_TRUE(sender);
  Bytes ct = sender->ctx.Seal(aad, pt);
  {
    auto r = SetupBaseR(s, sender->enc, kp->privateKey, Bytes{9});  // another info
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Open(aad, ct));
  }
  {
    auto r = SetupBaseR(s, sender->enc, kp->privateKey, info);
    ASSERT_TRUE(r);
    Bytes bad = ct;
    bad.back() ^= 1;
    EXPECT_FALSE(r->Open(aad, bad));
    EXPECT_FALSE(r->Open(aad, Bytes(5)));  // shorter than a tag
  }
  // A low-order point as enc (all zero) fails the key exchange; an unknown KEM is refused.
  EXPECT_FALSE(SetupBaseR(s, Bytes(32, 0), kp->privateKey, info));
  EXPECT_FALSE(SetupBaseS({0x10, 1, 1}, kp->publicKey, info));
  EXPECT_FALSE(SetupBaseR({0x20, 1, 9}, sender->enc, kp->privateKey, info));
}

}  // namespace
}  // namespace vantorel::hpke
