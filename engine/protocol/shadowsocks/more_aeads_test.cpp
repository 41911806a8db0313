// The AEADs of AEZ, Deoxys-II, Rabbit-Poly1305 and LEA-GCM: against independent implementations
// (tests/fixtures/shadowsocks/gen_cipher_vectors.mjs), with forged bytes refused, and through the
// method set end to end: what a client method writes opens on a server-side AEAD stream made from
// the same password, and the server's answer opens back on the client.

#include <gtest/gtest.h>

#include <thread>

#include <crypto++/lea.h>

#include "common/asio.h"
#include "protocol/shadowsocks/client/method.h"
#include "protocol/shadowsocks/crypto/aead.h"
#include "protocol/shadowsocks/crypto/aes_round.h"
#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/shadowsocks/shadowaead/conn.h"
#include "protocol/shadowsocks/shadowaead/packet.h"
#include "tests/support/mem_conn.h"
#include "tests/support/net_util.h"
#include "tests/support/shadowsocks_vectors.h"

namespace vantorel::shadowsocks {
namespace {

using net::nettest::Bytes;
using net::nettest::RunTask;
using net::nettest::Str;
using transporttest::MemConn;

using transporttest::toHex;
std::string toHex(std::span<const uint8_t> b) { return toHex(std::as_bytes(b)); }

std::vector<std::byte> fromHex(std::string_view h) {
  std::vector<std::byte> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    v.push_back(std::byte(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return v;
}

using transporttest::pattern;

std::vector<std::vector<std::string>> cipherVectors(const std::string& kind) {
  return transporttest::fixtureRows("cipher_vectors.txt", kind);
}

// Our seal equals the oracle's; the oracle's sealed text opens here; a flipped bit anywhere in
// the ciphertext or the tag is refused. AEZ and Deoxys-II also on the
// portable AES round.
TEST(MoreAeads, MatchIndependentImplementationsAndRefuseForgeries) {
  struct Case {
    std::string kind;
    crypto::AeadKind aead;
    size_t key, nonce;
    bool portable;
  } cases[] = {{"deoxysii", crypto::AeadKind::DeoxysII256, 32, 15, false},
               {"deoxysii", crypto::AeadKind::DeoxysII256, 32, 15, true},
               {"aez", crypto::AeadKind::Aez384, 48, 16, false},
               {"aez", crypto::AeadKind::Aez384, 48, 16, true},
               {"rabbitpoly1305", crypto::AeadKind::Rabbit128Poly1305, 16, 8, false}};
  for (const auto& c : cases) {
    crypto::AllowAesInstructions(!c.portable);
    auto rows = cipherVectors(c.kind);
    ASSERT_GE(rows.size(), 10u) << c.kind << ": cipher_vectors.txt not found";
    auto aead = crypto::NewAead(c.aead, pattern(c.key));
    ASSERT_TRUE(aead) << c.kind;
    EXPECT_EQ((*aead)->NonceSize(), c.nonce);
    auto nonce = pattern(c.nonce, 100);
    auto* n = reinterpret_cast<const uint8_t*>(nonce.data());
    for (const auto& v : rows) {
      size_t len = std::stoul(v[1]);
      std::string what = c.kind + " " + v[1] + (c.portable ? " portable" : "");
      auto data = pattern(len, 7);
      data.resize(len + 16);
      (*aead)->Seal(n, data.data(), len);
      EXPECT_EQ(toHex(data), v[2]) << what;
      auto theirs = fromHex(v[2]);
      ASSERT_TRUE((*aead)->Open(n, theirs.data(), theirs.size())) << what;
      EXPECT_EQ(toHex(std::span(theirs).first(len)), toHex(pattern(len, 7))) << what;
      for (size_t at : {size_t(0), len / 2, len, len + 15}) {
        auto forged = fromHex(v[2]);
        forged[at] ^= std::byte{0x40};
        EXPECT_FALSE((*aead)->Open(n, forged.data(), forged.size())) << what << " flipped at " << at;
      }
    }
  }
  crypto::AllowAesInstructions(true);
}

TEST(MoreAeads, PortableAesRoundIsTheStandardRound) {
  // The first round of the AES-128 example of FIPS 197, appendix B.
  auto s = fromHex("193de3bea0f4e22b9ac68d2ae9f84808");
  auto k = fromHex("a0fafe1788542cb123a339392a6c7605");
  crypto::AesRound(reinterpret_cast<uint8_t*>(s.data()), reinterpret_cast<const uint8_t*>(k.data()));
  EXPECT_EQ(toHex(s), "a49c7ff2689f352b6b5bea43026a5049");
}

// LEA-GCM is Crypto++'s GCM over Crypto++'s LEA. The block cipher is held to the published LEA
// test vectors, the GCM wrapper (the same template over AES) to OpenSSL's AES-GCM.
TEST(MoreAeads, LeaGcmIsStandardLeaInStandardGcm) {
  struct Kat {
    std::string key, plain, cipher;
  } kats[] = {
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "101112131415161718191a1b1c1d1e1f", "9fc84e3528c6c6185532c7a704648bfd"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a59687", "202122232425262728292a2b2c2d2e2f",
       "6fb95e325aad1b878cdcf5357674c6f2"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a5968778695a4b3c2d1e0f", "303132333435363738393a3b3c3d3e3f",
       "d651aff647b189c13a8900ca27f9e197"},
  };
  for (const auto& kat : kats) {
    auto key = fromHex(kat.key), in = fromHex(kat.plain);
    CryptoPP::LEA::Encryption lea(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size());
    std::vector<std::byte> out(16);
    lea.ProcessBlock(reinterpret_cast<const CryptoPP::byte*>(in.data()), reinterpret_cast<CryptoPP::byte*>(out.data()));
    EXPECT_EQ(toHex(out), kat.cipher) << key.size();
  }
  for (size_t keyLen : {16, 24, 32}) {
    auto key = pattern(keyLen);
    auto ours = crypto::NewAesGcmOverCryptoppForTest(key);
    auto openssl = crypto::NewAead(crypto::AeadKind::AesGcm, key);
    ASSERT_TRUE(openssl);
    auto nonce = pattern(12, 100);
    auto* n = reinterpret_cast<const uint8_t*>(nonce.data());
    for (size_t len : {0, 1, 16, 33, 1000}) {
      auto a = pattern(len, 7), b = pattern(len, 7);
      a.resize(len + 16);
      b.resize(len + 16);
      ours->Seal(n, a.data(), len);
      (*openssl)->Seal(n, b.data(), len);
      EXPECT_EQ(toHex(a), toHex(b)) << keyLen << " " << len;
      EXPECT_TRUE(ours->Open(n, b.data(), b.size())) << keyLen << " " << len;
      EXPECT_EQ(toHex(std::span(b).first(len)), toHex(pattern(len, 7)));
      a[len] ^= std::byte{1};
      EXPECT_FALSE(ours->Open(n, a.data(), a.size())) << keyLen << " " << len;
    }
  }
}

// AES-GCM against Crypto++'s, both paths (libgcrypt's where it has vector AES, and OpenSSL's) and
// what NewAead picks: one object seals and opens message after message with fresh nonces, a forged
// tag is refused, and the message after a refused one still opens.
TEST(MoreAeads, AesGcmKeepsEachMessageApartOnOneObject) {
  for (size_t keyLen : {16, 24, 32}) {
    auto key = pattern(keyLen);
    auto ref = crypto::NewAesGcmOverCryptoppForTest(key);
    auto picked = crypto::NewAead(crypto::AeadKind::AesGcm, key);
    ASSERT_TRUE(picked);
    std::vector<std::pair<const char*, crypto::AeadPtr>> paths;
    paths.emplace_back("picked", std::move(*picked));
    paths.emplace_back("openssl", crypto::NewOpenSslAesGcmForTest(key));
    if (auto v = crypto::NewVectorAesGcm(key)) paths.emplace_back("libgcrypt", std::move(v));
    for (auto& [name, aead] : paths) {
      ASSERT_TRUE(aead) << name;
      uint16_t counter = 0;
      for (size_t len : {0, 1, 15, 16, 17, 4095, 15000}) {
        SCOPED_TRACE(std::string(name) + " " + std::to_string(keyLen) + " " + std::to_string(len));
        auto nonce = pattern(12, 100 + counter++);
        auto* n = reinterpret_cast<const uint8_t*>(nonce.data());
        auto a = pattern(len, 7), b = pattern(len, 7);
        a.resize(len + 16);
        b.resize(len + 16);
        aead->Seal(n, a.data(), len);
        ref->Seal(n, b.data(), len);
        ASSERT_EQ(toHex(a), toHex(b));
        auto forged = b;
        forged[len + 15] ^= std::byte{0x80};
        EXPECT_FALSE(aead->Open(n, forged.data(), forged.size()));
        EXPECT_TRUE(aead->Open(n, b.data(), b.size()));
        EXPECT_EQ(toHex(std::span(b).first(len)), toHex(pattern(len, 7)));
      }
    }
  }
}

// libgcrypt's AES-GCM and AES-GCM-SIV objects keep their handles for the thread's next key (a
// datagram has a key of its own): an object made on a used handle seals as one on a new handle
// does, under its own key and not the handle's last one. The references come from a new thread,
// whose objects all start on new handles.
TEST(MoreAeads, AesHandlesKeptForTheNextKeyTakeThatKey) {
  using Make = crypto::AeadPtr (*)(std::span<const std::byte>);
  struct Case {
    const char* name;
    Make make;
  } cases[] = {{"gcm", [](std::span<const std::byte> k) { return crypto::NewVectorAesGcm(k); }},
               {"gcm-siv", [](std::span<const std::byte> k) {
                  auto a = crypto::NewAesGcmSiv(k);
                  return a ? std::move(*a) : crypto::AeadPtr();
                }}};
  const std::vector<std::vector<std::byte>> keys = {pattern(16, 1), pattern(32, 2), pattern(16, 3), pattern(32, 4)};
  auto nonce = pattern(12, 100);
  auto* n = reinterpret_cast<const uint8_t*>(nonce.data());
  auto seal = [&](const crypto::AeadPtr& a) {
    auto d = pattern(100, 7);
    d.resize(116);
    a->Seal(n, d.data(), 100);
    return toHex(d);
  };
  for (const auto& c : cases) {
    if (!c.make(keys[0])) continue;  // no vector AES (GCM) or no GCM-SIV in this libgcrypt
    std::vector<std::string> want;
    std::thread([&] {
      std::vector<crypto::AeadPtr> fresh;  // all alive at once: none on a kept handle
      for (const auto& k : keys) fresh.push_back(c.make(k));
      for (const auto& a : fresh) want.push_back(seal(a));
    }).join();
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < keys.size(); ++i) {
        auto a = c.make(keys[i]);
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(seal(a), want[i]) << c.name << " key " << i << " round " << round;
        auto sealed = fromHex(want[i]);
        EXPECT_TRUE(a->Open(n, sealed.data(), sealed.size())) << c.name << " key " << i;
        auto other = fromHex(want[(i + 1) % keys.size()]);
        EXPECT_FALSE(a->Open(n, other.data(), other.size())) << c.name << " key " << i << " opened another key's";
      }
    }
  }
}

// Each method: its key size from the password, the client's stream read by a server-side AEAD
// stream of the same key, the server's answer read back by the client, a forged answer ending
// the client's read with nothing handed on, and a datagram both ways.
TEST(MoreAeads, MethodsWorkEndToEndOverTheAeadFraming) {
  struct Case {
    std::string name;
    size_t keySize;
    Result<shadowaead::CipherPtr> (*maker)(std::vector<std::byte>);
  } cases[] = {
      {"deoxys-ii-256-128", 32, shadowaead::DeoxysII256},
      {"aez-384", 48, shadowaead::Aez384},
      {"rabbit128-poly1305", 16, shadowaead::Rabbit128Poly1305},
      {"lea-128-gcm", 16, shadowaead::LeaGCM},
      {"lea-192-gcm", 24, shadowaead::LeaGCM},
      {"lea-256-gcm", 32, shadowaead::LeaGCM},
  };
  asio::io_context io;
  auto now = [] { return std::chrono::system_clock::now(); };
  auto dest = socks5::ParseAddr("example.test:443");
  std::string request(40000, 'q');
  for (size_t i = 0; i < request.size(); ++i) request[i] = char(i * 13);
  for (const auto& c : cases) {
    auto method = client::CreateMethod(c.name, "correct horse", now);
    ASSERT_TRUE(method) << c.name << ": " << method.error().Message();
    auto server = c.maker(crypto::Kdf("correct horse", c.keySize));
    ASSERT_TRUE(server) << c.name;
    EXPECT_EQ((*server)->SaltSize(), std::max<size_t>(c.keySize, 16)) << c.name;

    auto clientWire = std::make_shared<MemConn>(io.get_executor());
    auto client = (*method)->DialEarlyConn(clientWire, dest);
    auto serverWire = std::make_shared<MemConn>(io.get_executor());
    auto serverConn = std::make_shared<shadowaead::Conn>(serverWire, *server);
    auto readAll = [&](net::Conn& conn) {
      return RunTask(io, [&]() -> Task<std::pair<std::string, std::string>> {
        std::string out;
        std::byte b[5000];
        for (;;) {
          auto r = co_await conn.Read(b);
          if (!r) co_return std::pair{out, r.error().Message()};
          out.append(reinterpret_cast<const char*>(b), *r);
        }
      });
    };
    RunTask(io, [&]() -> Task<> {
      auto w = co_await client->Write(Bytes(request));
      EXPECT_TRUE(w) << c.name;
      auto s = co_await serverConn->Write(Bytes("answer from the server"));
      EXPECT_TRUE(s) << c.name;
    });
    serverWire->input = clientWire->All();
    auto [got, err] = readAll(*serverConn);
    EXPECT_TRUE(got == Str(dest.Bytes()) + request) << c.name << ": " << got.size() << " bytes, " << err;

    clientWire->input = serverWire->All();
    auto answer = readAll(*client);
    EXPECT_EQ(answer.first, "answer from the server") << c.name;

    auto forgedWire = std::make_shared<MemConn>(io.get_executor());
    forgedWire->input = serverWire->All();
    forgedWire->input[forgedWire->input.size() - 3] ^= 1;
    auto forgedClient = (*method)->DialEarlyConn(forgedWire, dest);
    auto forged = readAll(*forgedClient);
    EXPECT_EQ(forged.first, "") << c.name;
    EXPECT_EQ(forged.second, shadowaead::ErrAuthentication().Message()) << c.name;

    std::byte buf[512];
    auto p = shadowaead::Pack(buf, Bytes("datagram"), **server);
    ASSERT_TRUE(p) << c.name;
    std::vector<std::byte> pkt(p->begin(), p->end());
    auto opened = shadowaead::UnpackInPlace(pkt, **server);
    ASSERT_TRUE(opened) << c.name;
    EXPECT_EQ(Str(*opened), "datagram") << c.name;
    pkt.back() ^= std::byte{1};
    EXPECT_FALSE(shadowaead::UnpackInPlace(pkt, **server)) << c.name;
  }
}

}  // namespace
}  // namespace vantorel::shadowsocks
