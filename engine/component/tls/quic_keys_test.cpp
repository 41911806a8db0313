#include "component/tls/quic_keys.h"

#include <gtest/gtest.h>

#include <vector>

#include "component/sniffer/testdata/hello.h"
#include "component/tls/testdata/quic_rfc9001.h"

namespace vantorel::tls::quic {
namespace {

using Bytes = std::vector<uint8_t>;
using sniffer::testing::FromHex;
using namespace testdata;

template <size_t N>
Bytes B(const uint8_t (&a)[N], size_t n = N) {
  return Bytes(a, a + n);
}

// The sample protection appendix: Initial secrets and keys of both sides, the key-update secret
// and the ChaCha20 keys.
TEST(QuicKeys, RFC9001KeyDerivation) {
  InitialSecrets s;
  ASSERT_TRUE(DeriveInitialSecrets(kVersion1, FromHex(kRFC9001DCID), s));
  EXPECT_EQ(B(s.client), FromHex(kRFC9001ClientSecret));
  EXPECT_EQ(B(s.server), FromHex(kRFC9001ServerSecret));

  struct Case {
    Aead aead;
    std::string_view secret, key, iv, hp;
  } cases[] = {
      {Aead::kAes128Gcm, kRFC9001ClientSecret, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
       "9f50449e04a0e810283a1e9933adedd2"},
      {Aead::kAes128Gcm, kRFC9001ServerSecret, "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e",
       "c206b8d9b9f0f37644430b490eeaa314"},
      {Aead::kChaCha20Poly1305, kRFC9001ChaChaSecret, kRFC9001ChaChaKey, kRFC9001ChaChaIV, kRFC9001ChaChaHP},
  };
  for (const Case& c : cases) {
    KeyMaterial m;
    ASSERT_TRUE(DeriveKeyMaterial(c.aead, FromHex(c.secret), m));
    EXPECT_EQ(B(m.key, m.keyLen), FromHex(c.key)) << c.secret;
    EXPECT_EQ(B(m.iv), FromHex(c.iv)) << c.secret;
    EXPECT_EQ(B(m.hp, m.keyLen), FromHex(c.hp)) << c.secret;
  }
  uint8_t ku[32];
  ASSERT_TRUE(NextTrafficSecret(Aead::kChaCha20Poly1305, FromHex(kRFC9001ChaChaSecret), ku));
  EXPECT_EQ(B(ku), FromHex(kRFC9001ChaChaKU));

  // A wrong secret size is refused rather than read past.
  KeyMaterial m;
  EXPECT_FALSE(DeriveKeyMaterial(Aead::kAes256Gcm, FromHex(kRFC9001ClientSecret), m));
  EXPECT_FALSE(NextTrafficSecret(Aead::kAes128Gcm, FromHex(kRFC9001ClientSecret), std::span<uint8_t>(ku, 16)));
}

// Seals the server Initial's payload with its header as AAD, masks the header, and compares with
// the appendix's packet; then opens it back through one reused context, and a flipped bit fails.
TEST(QuicKeys, RFC9001ServerInitialSealAndOpen) {
  InitialKeys keys;
  ASSERT_TRUE(MakeInitialKeys(kVersion1, FromHex(kRFC9001DCID), keys));
  Bytes header = FromHex(kRFC9001ServerHeader);
  Bytes payload = FromHex(kRFC9001ServerPayload);
  Bytes want = FromHex(kRFC9001ServerInitial);
  ASSERT_EQ(header.size() + payload.size() + kTagLen, want.size());

  Bytes pkt = header;
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  pkt.resize(pkt.size() + kTagLen);
  auto body = std::span<uint8_t>(pkt).subspan(header.size(), payload.size());
  ASSERT_TRUE(keys.server.packet.Seal(1, header, body, std::span<uint8_t>(pkt).last<kTagLen>()));
  const size_t pnOffset = header.size() - 2;
  uint8_t mask[5];
  ASSERT_TRUE(keys.server.header.Mask(std::span<const uint8_t>(pkt).subspan(pnOffset + 4).first<kSampleLen>(), mask));
  pkt[0] ^= mask[0] & 0x0f;
  pkt[pnOffset] ^= mask[1];
  pkt[pnOffset + 1] ^= mask[2];
  EXPECT_EQ(pkt, want);

  // Open (header restored), twice with the same key to show the context is reusable.
  for (int round = 0; round < 2; ++round) {
    Bytes c(want.begin() + header.size(), want.end() - kTagLen);
    Bytes tag(want.end() - kTagLen, want.end());
    ASSERT_TRUE(keys.server.packet.Open(1, header, c, std::span<const uint8_t, kTagLen>(tag.data(), kTagLen)));
    EXPECT_EQ(c, payload);
  }
  Bytes c(want.begin() + header.size(), want.end() - kTagLen);
  Bytes tag(want.end() - kTagLen, want.end());
  EXPECT_FALSE(keys.server.packet.Open(2, header, c, std::span<const uint8_t, kTagLen>(tag.data(), kTagLen)));
  c.assign(want.begin() + header.size(), want.end() - kTagLen);
  c[5] ^= 1;
  EXPECT_FALSE(keys.server.packet.Open(1, header, c, std::span<const uint8_t, kTagLen>(tag.data(), kTagLen)));
}

// The ChaCha20 short-header packet: header protection with the ChaCha20 mask and the AEAD.
TEST(QuicKeys, RFC9001ChaCha20ShortHeader) {
  DirectionKeys k;
  ASSERT_TRUE(k.InitFromSecret(Aead::kChaCha20Poly1305, FromHex(kRFC9001ChaChaSecret)));
  Bytes want = FromHex(kRFC9001ChaChaPacket);
  Bytes pkt = {0x42, 0x00, 0xbf, 0xf4, 0x01};  // header with the low 3 bytes of the number, PING
  pkt.resize(pkt.size() + kTagLen);
  auto s = std::span<uint8_t>(pkt);
  ASSERT_TRUE(k.packet.Seal(kRFC9001ChaChaPN, s.first(4), s.subspan(4, 1), s.last<kTagLen>()));
  uint8_t mask[5];
  ASSERT_TRUE(k.header.Mask(s.subspan(1 + 4).first<kSampleLen>(), mask));
  EXPECT_EQ(Bytes(mask, mask + 5), FromHex("aefefe7d03"));
  pkt[0] ^= mask[0] & 0x1f;
  for (int i = 0; i < 3; ++i) pkt[1 + i] ^= mask[1 + i];
  EXPECT_EQ(pkt, want);
}

TEST(QuicKeys, RetryIntegrityTag) {
  Bytes retry = FromHex(kRFC9001Retry);
  uint8_t tag[kTagLen];
  ASSERT_TRUE(
      RetryIntegrityTag(FromHex(kRFC9001DCID), std::span<const uint8_t>(retry).first(retry.size() - kTagLen), tag));
  EXPECT_EQ(B(tag), Bytes(retry.end() - kTagLen, retry.end()));
}

// AES-256-GCM (no appendix vector): what one key seals, a second key from the same secret opens,
// and the key of the next phase does not.
TEST(QuicKeys, Aes256RoundTripAndKeyUpdate) {
  Bytes secret(48, 0x5a);
  PacketKey a, b, next;
  ASSERT_TRUE(a.InitFromSecret(Aead::kAes256Gcm, secret));
  ASSERT_TRUE(b.InitFromSecret(Aead::kAes256Gcm, secret));
  Bytes nextSecret(48);
  ASSERT_TRUE(NextTrafficSecret(Aead::kAes256Gcm, secret, nextSecret));
  ASSERT_TRUE(next.InitFromSecret(Aead::kAes256Gcm, nextSecret));
  Bytes header = {0x40, 1, 2, 3};
  Bytes msg(100, 0x33), buf = msg;
  uint8_t tag[kTagLen];
  ASSERT_TRUE(a.Seal(7, header, buf, tag));
  EXPECT_NE(buf, msg);
  Bytes copy = buf;
  EXPECT_FALSE(next.Open(7, header, copy, tag));
  ASSERT_TRUE(b.Open(7, header, buf, tag));
  EXPECT_EQ(buf, msg);

  HeaderKey hk;
  ASSERT_TRUE(hk.InitFromSecret(Aead::kAes256Gcm, secret));
  uint8_t sample[kSampleLen] = {}, m1[5], m2[5];
  ASSERT_TRUE(hk.Mask(sample, m1));
  ASSERT_TRUE(hk.Mask(sample, m2));
  EXPECT_EQ(B(m1), B(m2));
  EXPECT_FALSE(PacketKey().Valid());
}

}  // namespace
}  // namespace vantorel::tls::quic
