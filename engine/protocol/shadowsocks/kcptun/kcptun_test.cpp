// The tunnel's record and packet ciphers: defaults and presets, the refused values, the packet key
// and XOR table, and sealed packets written by an independent script (testdata/vectors.py).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/shadowsocks/kcptun/config.h"
#include "protocol/shadowsocks/kcptun/crypt.h"
#include "protocol/shadowsocks/kcptun/testdata/vectors.h"

namespace vantorel::kcptun {
namespace {

namespace tv = kcptun_vectors;

// Only the key is given, so each other value checked here was filled in by FillDefaults. A field
// that already holds a value, such as the key, is kept.
TEST(KcptunConfig, DefaultsAndPresets) {
  Config only{.Key = "k"};
  FillDefaults(only);
  EXPECT_EQ(only.Key, "k");
  EXPECT_EQ(only.Crypt, "aes");
  EXPECT_EQ(only.Mode, "fast");
  EXPECT_EQ(only.NoDelay, 0);
  EXPECT_EQ(only.Interval, 30);
  EXPECT_EQ(only.Resend, 2);
  EXPECT_EQ(only.NoCongestion, 1);
  EXPECT_EQ(only.Conn, 1);
  EXPECT_EQ(only.MTU, 1350);
  EXPECT_EQ(only.SndWnd, 128);
  EXPECT_EQ(only.RcvWnd, 512);
  EXPECT_EQ(only.DataShard, 10);
  EXPECT_EQ(only.ParityShard, 3);
  EXPECT_FALSE(only.NoComp);
  EXPECT_EQ(only.SmuxVer, 1);
  EXPECT_EQ(only.ScavengeTTL, 600);
  EXPECT_EQ(only.KeepAlive, 10);

  // A zero interval or smuxver stands for a value left unset: "manual" with interval 0 ends at 50,
  // while "manual" with 20 keeps its 20.
  struct Case {
    std::string mode;
    int interval, smuxver;
    int wantInterval, wantNoDelay, wantSmux;
  };
  // A named preset wins over the caller's interval, so "fast" turns 20 into 30. "Fast2" gets no
  // preset because of its capital letter, and its zero interval ends at the same 50 as under
  // "manual".
  for (const auto& c : std::vector<Case>{
           {"fast", 20, 0, 30, 0, 1},
           {"fast3", 0, 2, 10, 1, 2},
           {"manual", 20, 0, 20, 0, 1},
           {"manual", 0, 3, 50, 0, 2},  // version above 2 runs as 2
           {"Fast2", 0, 0, 50, 0, 1},   // names match exactly
       }) {
    Config cfg{.Key = "k", .Mode = c.mode, .Interval = c.interval, .SmuxVer = c.smuxver};
    FillDefaults(cfg);
    EXPECT_EQ(cfg.Interval, c.wantInterval) << c.mode;
    EXPECT_EQ(cfg.NoDelay, c.wantNoDelay) << c.mode;
    EXPECT_EQ(cfg.SmuxVer, c.wantSmux) << c.mode;
  }
}

TEST(KcptunConfig, DefaultKeyIsASetting) {
  Config a;
  FillDefaults(a);
  EXPECT_EQ(a.Key, "he'll be quiet");
  SetDefaultKey("site key");
  Config b;
  FillDefaults(b);
  // The default key is shared by the whole process, so it is put back before the check; a test
  // that runs later then sees the shipped key again.
  SetDefaultKey(std::string(kShippedDefaultKey));
  EXPECT_EQ(b.Key, "site key");
}

TEST(KcptunConfig, RefusesUndefinedCountsAndIntervals) {
  struct Case {
    int conn, keepalive;
    bool ok;
  };
  // The count passes at 0 and 65535 and is refused one step beyond, at -1 and 65536. A negative
  // keepalive is refused even next to a valid count.
  for (const auto& c :
       std::vector<Case>{{0, 0, true}, {65535, 1, true}, {-1, 0, false}, {65536, 0, false}, {1, -5, false}}) {
    Config cfg{.Key = "k", .Conn = c.conn, .KeepAlive = c.keepalive};
    FillDefaults(cfg);
    EXPECT_EQ(Validate(cfg).has_value(), c.ok) << c.conn << " " << c.keepalive;
  }
}

TEST(KcptunCrypt, KeyAndXorTableMatchTheReference) {
  auto k = DeriveKey(tv::kKeyText);
  EXPECT_EQ(std::vector<uint8_t>(k.begin(), k.end()), tv::kDerivedKey);
  auto t = XorTable(k);
  EXPECT_EQ(std::vector<uint8_t>(t.begin(), t.begin() + 32), tv::kXorTableHead);
  // The tail is taken back from t.end(), so this check pins the length of the table as well as its
  // contents.
  EXPECT_EQ(std::vector<uint8_t>(t.end() - 8, t.end()), tv::kXorTableTail);
}

TEST(KcptunCrypt, OpensReferencePacketsAndDropsDamagedOnes) {
  auto k = DeriveKey(tv::kKeyText);
  for (const auto& v : tv::kSealed) {
    auto c = NewPacketCrypt(v.crypt, k);
    ASSERT_TRUE(c && *c) << v.crypt;
    // Open takes a buffer it may change, so each attempt gets its own copy and the reference
    // packet stays intact.
    auto p = v.packet;
    auto payload = (*c)->Open(p);
    ASSERT_TRUE(payload) << v.crypt;
    EXPECT_EQ(std::string(payload->begin(), payload->end()), tv::kPayload) << v.crypt;

    // A flipped bit in the checksum or in the last payload byte fails the checksum.
    for (size_t at : {size_t(17), v.packet.size() - 1}) {
      auto bad = v.packet;
      bad[at] ^= 0x01;
      EXPECT_FALSE((*c)->Open(bad)) << v.crypt << " bit at " << at;
    }
    std::vector<uint8_t> shortPacket(v.packet.begin(), v.packet.begin() + kCryptHeaderSize - 1);
    EXPECT_FALSE((*c)->Open(shortPacket)) << v.crypt;
  }
}

TEST(KcptunCrypt, EveryCipherRoundTrips) {
  auto k = DeriveKey("round trip");
  for (std::string_view name : {"aes", "aes-128", "aes-192", "aes-128-gcm", "salsa20", "blowfish", "twofish", "cast5",
                                "3des", "tea", "xtea", "xor", "none"}) {
    auto c = NewPacketCrypt(name, k);
    ASSERT_TRUE(c && *c) << name;
    // 1 and 7 are below an 8-byte cipher block. 45 leaves 5 bytes over after 8-byte blocks and 13
    // after 16-byte ones, so a partial last block is covered too.
    for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(45), size_t(1400)}) {
      auto& pc = **c;
      // The caller makes room for header, payload and trailer beforehand, because Seal works in
      // place and cannot grow the buffer.
      std::vector<uint8_t> p(pc.HeaderSize() + n + pc.TrailerSize());
      for (size_t i = 0; i < n; ++i) p[pc.HeaderSize() + i] = static_cast<uint8_t>(i * 7 + 1);
      auto want = std::vector<uint8_t>(p.begin() + pc.HeaderSize(), p.begin() + pc.HeaderSize() + n);
      pc.Seal(p);
      // Short payloads can match by chance (a zero keystream byte); long ones cannot.
      if (name != "none" && n >= 45) {
        EXPECT_NE(std::vector<uint8_t>(p.begin() + pc.HeaderSize(), p.begin() + pc.HeaderSize() + n), want) << name;
      }
      auto copy = p;
      auto got = pc.Open(copy);
      ASSERT_TRUE(got) << name << " " << n;
      EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), want) << name << " " << n;
      if (name == "aes-128-gcm") {
        auto bad = p;
        // In GCM the authentication tag follows the ciphertext, so this bit lies in the tag and
        // the packet is refused even when the payload is empty.
        bad[bad.size() - 1] ^= 0x80;
        EXPECT_FALSE(pc.Open(bad)) << n;
      }
    }
  }
  // Names match by exact case, and an unknown one is an error here. NewBlock, tested below, falls
  // back to "aes" instead.
  EXPECT_FALSE(NewPacketCrypt("AES", k));
}

TEST(KcptunCrypt, NewBlockFallsBackToAesAndNullHasNoHeader) {
  Config c{.Key = "k", .Crypt = "AES-128"};
  FillDefaults(c);
  auto b = NewBlock(c);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(c.Crypt, "aes");
  // AES-256 opens the reference "aes" packet.
  for (const auto& v : tv::kSealed) {
    if (std::string_view(v.crypt) != "aes") continue;
    auto p = v.packet;
    // Opening the packet also shows that the key derived from "k" is the one the reference packet
    // was sealed with.
    EXPECT_TRUE((*b)->Open(p));
  }
  Config n{.Key = "k", .Crypt = "null"};
  FillDefaults(n);
  auto nb = NewBlock(n);
  ASSERT_TRUE(nb);
  // The call succeeds and its value is a null pointer, which Session and Listener take as no
  // cipher, with no bytes added to a datagram.
  EXPECT_EQ(*nb, nullptr);
}

}  // namespace
}  // namespace vantorel::kcptun
