/*
 * Exercises HPKE setup, Seal and Open with recorded vectors and with inputs that must be refused,
 * then compares the raw X25519 functions with libcrypto. The vector test derives the recipient's
 * key pair, sets up both ends from it and passes the recorded messages through them. Each context
 * counts its messages, so the two ends agree only while they handle the same messages in the same
 * order.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "component/tls/constants.h"
#include "component/tls/hpke.h"

namespace vantorel::hpke {
namespace {

// Takes two digits at a time, so "0a1b" gives 0x0a, 0x1b; a lone last digit is ignored. stoi
// throws on a pair that starts with no hex digit.
Bytes unhex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes field(const boost::json::object& o, const char* k) { return unhex(o.at(k).as_string()); }

// Looks under VANTOREL_SOURCE_DIR when it is set, else beside the path the compiler recorded for
// this source, which may not exist where the test runs.
boost::json::value vectors() {
  const char* src = std::getenv("VANTOREL_SOURCE_DIR");
  std::filesystem::path dir =
      src ? std::filesystem::path(src) / "engine/component/tls" : std::filesystem::path(__FILE__).parent_path();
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
  // Three KDFs times three AEADs.
  ASSERT_EQ(cases.size(), 9u);
  for (const auto& cv : cases) {
    const auto& c = cv.as_object();
    Suite s{uint16_t(c.at("kem").as_int64()), uint16_t(c.at("kdf").as_int64()), uint16_t(c.at("aead").as_int64())};
    SCOPED_TRACE(::testing::Message() << "kdf " << s.kdf << " aead " << s.aead);
    auto kp = DeriveKeyPair(s.kem, field(c, "ikmR"));
    ASSERT_TRUE(kp);
    EXPECT_EQ(kp->privateKey, field(c, "skR"));
    EXPECT_EQ(kp->publicKey, field(c, "pkR"));
    Bytes info = field(c, "info");
    // The fixed ikmE makes the ephemeral key, and so enc and the ciphertexts, repeatable; with a
    // random one nothing below could be compared.
    auto sender = SetupBaseS(s, kp->publicKey, info, field(c, "ikmE"));
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->enc, field(c, "enc"));
    // Opens from the recorded enc, not the sender's, and leaves publicKeyR out so that it has to
    // be derived from the private key.
    auto recipient = SetupBaseR(s, field(c, "enc"), kp->privateKey, info);
    ASSERT_TRUE(recipient);
    for (const auto& mv : c.at("messages").as_array()) {
      const auto& m = mv.as_object();
      // Seal and Open each move their sequence number on, so the messages must run in the order of
      // the vectors.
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
    // Setup cannot notice a wrong info: it only feeds the key schedule, so the mismatch first
    // shows when Open fails.
    auto r = SetupBaseR(s, sender->enc, kp->privateKey, Bytes{9});  // another info
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Open(aad, ct));
  }
  {
    auto r = SetupBaseR(s, sender->enc, kp->privateKey, info);
    ASSERT_TRUE(r);
    Bytes bad = ct;
    // ct is 3 + 16 = 19 bytes with the tag at the end, so this changes the tag and leaves the
    // encrypted text as it was.
    bad.back() ^= 1;
    EXPECT_FALSE(r->Open(aad, bad));
    EXPECT_FALSE(r->Open(aad, Bytes(5)));  // shorter than a tag
  }
  // A low-order point as enc (all zero) fails the key exchange; an unknown KEM is refused.
  EXPECT_FALSE(SetupBaseR(s, Bytes(32, 0), kp->privateKey, info));
  EXPECT_FALSE(SetupBaseS({0x10, 1, 1}, kp->publicKey, info));
  // The KEM and KDF are supported here, which leaves AEAD 9 as the reason for the refusal.
  EXPECT_FALSE(SetupBaseR({0x20, 1, 9}, sender->enc, kp->privateKey, info));
}

// The raw X25519 under DHKEM and the key shares against libcrypto's, an independent implementation:
// the same public keys and secrets for random keys (peer keys with the unused top bit set too), and
// both refuse every low-order point (all-zero secret) and keys of the wrong length.
TEST(HPKETest, X25519AgreesWithLibcrypto) {
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  for (int i = 0; i < 8; ++i) {
    Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
    ASSERT_TRUE(k);
    Bytes priv(32), pub(32), ours;
    size_t n = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_private_key(k.get(), priv.data(), &n), 1);
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &n), 1);
    ASSERT_TRUE(tls::X25519PublicKey(priv, ours));
    EXPECT_EQ(ours, pub);
    Bytes peer(32);
    tls::RandomBytes(peer.data(), peer.size());
    // Makes sure that the odd rounds have the bit set; X25519 ignores it, so both sides must mask
    // it in the same way.
    if (i % 2) peer[31] |= 0x80;
    Bytes want, got;
    // Random bytes will do as a peer key because X25519 takes any 32-byte string as a coordinate;
    // hitting a low-order point is too unlikely to matter.
    ASSERT_TRUE(tls::ECDH(k.get(), tls::kX25519, peer, want));
    ASSERT_TRUE(tls::X25519Shared(priv, peer, got));
    EXPECT_EQ(got, want);
  }
  Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
  ASSERT_TRUE(k);
  Bytes priv(32);
  size_t n = 32;
  ASSERT_EQ(EVP_PKEY_get_raw_private_key(k.get(), priv.data(), &n), 1);
  const char* lowOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
  };
  for (const char* h : lowOrder) {
    for (uint8_t top : {0, 0x80}) {
      Bytes peer = unhex(h), out;
      // Keys are little-endian, so bit 255 is the top of the last byte: 0x7f becomes 0xff, and the
      // masked point is still of low order.
      peer[31] |= top;
      SCOPED_TRACE(::testing::Message() << h << " top bit " << int(top != 0));
      EXPECT_FALSE(tls::ECDH(k.get(), tls::kX25519, peer, out));
      EXPECT_FALSE(tls::X25519Shared(priv, peer, out));
      // Both calls share out, so this shows that neither left a secret behind when it refused.
      EXPECT_TRUE(out.empty());
    }
  }
  // This peer key has a valid length, so the first check below can fail only because of the
  // 31-byte private key.
  Bytes out, peer(32, 9);
  EXPECT_FALSE(tls::X25519Shared(Bytes(31, 1), peer, out));
  EXPECT_FALSE(tls::X25519Shared(priv, Bytes(33, 9), out));
  EXPECT_FALSE(tls::X25519PublicKey(Bytes(33, 1), out));
}

}  // namespace
}  // namespace vantorel::hpke
