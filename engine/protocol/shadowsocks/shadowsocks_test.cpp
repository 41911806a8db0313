// The Shadowsocks framing and method set without a network: key derivation, the legacy table and
// the method names, AEAD chunks (sizes on the wire, forged bytes, zero and oversized lengths),
// datagrams, and the stream ciphers. Interoperability with a real server is in tests/e2e.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "common/asio.h"
#include "component/crypto/blake3.h"
#include "protocol/shadowsocks/client/method.h"
#include "protocol/shadowsocks/core/cipher.h"
#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/shadowsocks/shadowaead/conn.h"
#include "protocol/shadowsocks/shadowaead/packet.h"
#include "protocol/shadowsocks/shadowstream/stream.h"
#include "tests/support/mem_conn.h"
#include "tests/support/net_util.h"
#include "tests/support/shadowsocks_vectors.h"

namespace vantorel::shadowsocks {
namespace {

using net::nettest::Bytes;
using net::nettest::RunTask;
using net::nettest::Str;

std::string hex(std::span<const std::byte> b) { return transporttest::toHex(b); }

using transporttest::MemConn;

std::vector<std::byte> bytesOf(std::string_view s) {
  auto b = Bytes(s);
  return {b.begin(), b.end()};
}

using transporttest::pattern;

// Vectors made by independent implementations (tests/fixtures/shadowsocks/gen_vectors.mjs and
// gen_aead_vectors.mjs).
std::vector<std::vector<std::string>> vectors(const std::string& kind, const std::string& file = "vectors.txt") {
  return transporttest::fixtureRows(file, kind);
}

TEST(Blake3, MatchesIndependentVectors) {
  auto hashes = vectors("blake3");
  ASSERT_GT(hashes.size(), 10u) << "vectors.txt not found";
  for (const auto& v : hashes) {
    size_t n = std::stoul(v[1]);
    vantorel::crypto::Blake3 h;
    auto in = pattern(n);
    // Fed in uneven pieces, so chunk and block edges fall inside updates.
    for (size_t off = 0; off < n;) {
      size_t k = std::min<size_t>(n - off, 1 + off % 1500);
      h.Update(std::span(in).subspan(off, k));
      off += k;
    }
    std::vector<std::byte> out(64);
    h.Finalize(out);
    EXPECT_EQ(hex(out), v[2]) << n;
  }
  auto derived = vectors("derive");
  ASSERT_FALSE(derived.empty());
  for (const auto& v : derived) {
    std::string ctx = v[1];
    std::replace(ctx.begin(), ctx.end(), '_', ' ');
    std::vector<std::byte> out(std::stoul(v[3]));
    vantorel::crypto::Blake3DeriveKey(ctx, pattern(std::stoul(v[2])), out);
    EXPECT_EQ(hex(out), v[4]) << ctx << " " << v[2];
  }
}

// AEADs of our own or from a second library, against an independent implementation: our seal
// equals the oracle's, and the oracle's sealed text opens here.
TEST(AeadVectors, MatchIndependentImplementations) {
  struct Case {
    std::string kind;
    crypto::AeadKind aead;
    size_t nonce;
  } cases[] = {{"xchacha20poly1305", crypto::AeadKind::XChaCha20Poly1305, 24},
               {"chacha8poly1305", crypto::AeadKind::ChaCha8Poly1305, 12}};
  for (const auto& c : cases) {
    auto rows = vectors(c.kind);
    ASSERT_FALSE(rows.empty()) << c.kind;
    auto aead = crypto::NewAead(c.aead, pattern(32));
    ASSERT_TRUE(aead);
    auto nonce = pattern(c.nonce, 100);
    auto* n = reinterpret_cast<const uint8_t*>(nonce.data());
    for (const auto& v : rows) {
      size_t len = std::stoul(v[1]);
      auto data = pattern(len, 7);
      data.resize(len + 16);
      (*aead)->Seal(n, data.data(), len);
      EXPECT_EQ(hex(data), v[2]) << c.kind << " " << len;
      EXPECT_TRUE((*aead)->Open(n, data.data(), data.size())) << c.kind << " " << len;
      EXPECT_TRUE(data.size() < 17 || hex(std::span(data).first(len)) == hex(pattern(len, 7))) << c.kind;
      data[0] ^= std::byte{1};
      EXPECT_FALSE((*aead)->Open(n, data.data(), data.size())) << c.kind << " " << len;
    }
  }
}

// The AEADs written here (and AES-GCM-SIV from libgcrypt) against independent implementations,
// at lengths around their block sizes: our seal equals the oracle's, the oracle's sealed text
// opens here, and a flipped bit in the ciphertext or the tag is refused.
TEST(AeadVectors, NewMethodsMatchIndependentImplementations) {
  using MakeFn = std::function<crypto::AeadPtr(std::span<const std::byte>)>;
  auto kind = [](crypto::AeadKind k) -> MakeFn {
    return [k](std::span<const std::byte> key) {
      auto a = crypto::NewAead(k, key);
      EXPECT_TRUE(a) << a.error().Message();
      return a ? std::move(*a) : nullptr;
    };
  };
  // AEGIS with its full 32-byte tag (what the oracle offers), with the instruction
  // set backend and with the portable fallback.
  auto aegis = [](crypto::AeadKind k, bool portable) -> MakeFn {
    return [k, portable](std::span<const std::byte> key) { return crypto::NewAegis(k, key, 32, portable); };
  };
  struct Case {
    std::string name;
    size_t key, nonce, tag;
    MakeFn make;
  } cases[] = {
      {"aes-128-gcm-siv", 16, 12, 16, kind(crypto::AeadKind::AesGcmSiv)},
      {"aes-256-gcm-siv", 32, 12, 16, kind(crypto::AeadKind::AesGcmSiv)},
      {"aegis-128l-tag32", 16, 16, 32, aegis(crypto::AeadKind::Aegis128L, false)},
      {"aegis-128l-tag32", 16, 16, 32, aegis(crypto::AeadKind::Aegis128L, true)},
      {"aegis-256-tag32", 32, 32, 32, aegis(crypto::AeadKind::Aegis256, false)},
      {"aegis-256-tag32", 32, 32, 32, aegis(crypto::AeadKind::Aegis256, true)},
      {"ascon128", 16, 16, 16, kind(crypto::AeadKind::Ascon128)},
      {"ascon128a", 16, 16, 16, kind(crypto::AeadKind::Ascon128a)},
      {"xchacha8-poly1305", 32, 24, 16, kind(crypto::AeadKind::XChaCha8Poly1305)},
  };
  for (const auto& c : cases) {
    auto rows = vectors(c.name, "aead_vectors.txt");
    ASSERT_GT(rows.size(), 10u) << c.name << ": aead_vectors.txt not found";
    auto aead = c.make(pattern(c.key));
    ASSERT_TRUE(aead);
    ASSERT_EQ(aead->NonceSize(), c.nonce) << c.name;
    auto nonce = pattern(c.nonce, 100);
    auto* n = reinterpret_cast<const uint8_t*>(nonce.data());
    for (const auto& v : rows) {
      size_t len = std::stoul(v[1]);
      auto data = pattern(len, 7);
      data.resize(len + c.tag);
      aead->Seal(n, data.data(), len);
      EXPECT_EQ(hex(data), v[2]) << c.name << " " << len;
      // The oracle's text, whatever ours was.
      std::vector<std::byte> sealed(v[2].size() / 2);
      for (size_t i = 0; i < sealed.size(); ++i) sealed[i] = std::byte(std::stoi(v[2].substr(2 * i, 2), nullptr, 16));
      auto opened = sealed;
      EXPECT_TRUE(aead->Open(n, opened.data(), opened.size())) << c.name << " " << len;
      EXPECT_EQ(hex(std::span(opened).first(len)), hex(pattern(len, 7))) << c.name << " " << len;
      for (size_t at : {size_t(0), len / 2, sealed.size() - 1}) {
        auto bad = sealed;
        bad[at] ^= std::byte{0x20};
        EXPECT_FALSE(aead->Open(n, bad.data(), bad.size())) << c.name << " " << len << " flipped at " << at;
      }
    }
  }
}

// The methods' AEGIS uses the 16-byte tag: the ciphertext is the oracle's, the tag is the
// algorithm's published test vector, and the fallback agrees with the instruction set backend.
TEST(AeadVectors, AegisShortTag) {
  // Key 10 01 00.., nonce 10 00 02 00.., 16 zero bytes of message, no associated data.
  for (auto [k, size, want] : {std::tuple{crypto::AeadKind::Aegis128L, size_t(16),
                                          "c1c0e58bd913006feba00f4b3cc3594eabe0ece80c24868a226a35d16bdae37a"},
                               std::tuple{crypto::AeadKind::Aegis256, size_t(32),
                                          "754fc3d8c973246dcc6d741412a4b2363fe91994768b332ed7f570a19ec5896e"}}) {
    std::vector<std::byte> key(size), nonce(size), data(32);
    key[0] = nonce[0] = std::byte{0x10};
    key[1] = std::byte{0x01};
    nonce[2] = std::byte{0x02};
    for (bool portable : {false, true}) {
      crypto::NewAegis(k, key, 16, portable)->Seal(reinterpret_cast<const uint8_t*>(nonce.data()), data.data(), 16);
      EXPECT_EQ(hex(data), want) << size << (portable ? " portable" : "");
      std::fill(data.begin(), data.end(), std::byte{0});
    }
  }
  for (auto [k, keyLen, name] : {std::tuple{crypto::AeadKind::Aegis128L, size_t(16), "aegis-128l-tag32"},
                                 std::tuple{crypto::AeadKind::Aegis256, size_t(32), "aegis-256-tag32"}}) {
    auto fast = crypto::NewAegis(k, pattern(keyLen));
    auto soft = crypto::NewAegis(k, pattern(keyLen), 16, true);
    auto nonce = pattern(keyLen, 100);
    auto* n = reinterpret_cast<const uint8_t*>(nonce.data());
    for (const auto& v : vectors(name, "aead_vectors.txt")) {
      size_t len = std::stoul(v[1]);
      auto a = pattern(len, 7), b = a;
      a.resize(len + 16);
      b.resize(len + 16);
      fast->Seal(n, a.data(), len);
      soft->Seal(n, b.data(), len);
      EXPECT_EQ(hex(std::span(a).first(len)), v[2].substr(0, 2 * len)) << name << " " << len;
      EXPECT_EQ(hex(a), hex(b)) << name << " " << len;
      EXPECT_TRUE(soft->Open(n, a.data(), a.size())) << name << " " << len;
      b.back() ^= std::byte{1};
      EXPECT_FALSE(fast->Open(n, b.data(), b.size())) << name << " " << len;
    }
  }
}

TEST(Kdf, IsTheMD5Chain) {
  EXPECT_EQ(hex(crypto::Kdf("abc", 16)), "900150983cd24fb0d6963f7d28e17f72");
  auto k32 = crypto::Kdf("abc", 32);
  EXPECT_EQ(hex(std::span(k32).first(16)), "900150983cd24fb0d6963f7d28e17f72");
  // D2 = MD5(D1 || "abc"); a 24-byte key is D1 and the first 8 bytes of D2.
  auto k24 = crypto::Kdf("abc", 24);
  EXPECT_EQ(hex(k24), hex(std::span(k32).first(24)));
  EXPECT_EQ(crypto::Kdf("", 16).size(), 16u);
}

// RFC 5869's SHA-1 cases (A.4, A.5, A.7; the outputs checked with Python's hmac), then the
// "ss-subkey" form at every key length against OpenSSL's own HKDF.
TEST(Kdf, HkdfSha1MatchesTheRfcAndTheLibrary) {
  auto seq = [](int from, int to) {
    std::vector<std::byte> v;
    for (int i = from; i < to; ++i) v.push_back(std::byte(i));
    return v;
  };
  struct Case {
    std::vector<std::byte> ikm, salt, info;
    size_t len;
    std::string okm;
  } cases[] = {
      {std::vector<std::byte>(11, std::byte{0x0b}), seq(0, 13), seq(0xf0, 0xfa), 42,
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
      {seq(0, 0x50), seq(0x60, 0xb0), seq(0xb0, 0x100), 82,
       "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334b3b202b2173c486ea3"
       "7ce3d397ed034c7f9dfeb15c5e927336d0441f4c4300e2cff0d0900b52d3b4"},
      {std::vector<std::byte>(22, std::byte{0x0c}),
       {},
       {},
       42,
       "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
  };
  for (const auto& c : cases) {
    std::vector<std::byte> out(c.len);
    crypto::HkdfSHA1(c.ikm, c.salt, c.info, out);
    EXPECT_EQ(hex(out), c.okm);
  }
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  ASSERT_NE(kdf, nullptr);
  // The AEAD key sizes, AEZ's 48 bytes, and a salt longer than a SHA-1 block (an HMAC key hashed first).
  for (size_t keyLen : {16, 24, 32, 48, 65}) {
    auto psk = pattern(keyLen, 3);
    auto salt = pattern(keyLen, 9);
    std::vector<std::byte> ours(keyLen), theirs(keyLen);
    crypto::HkdfSHA1(psk, salt, ours);
    EVP_KDF_CTX* k = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA1", info[] = "ss-subkey";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, psk.data(), psk.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
        OSSL_PARAM_construct_end(),
    };
    ASSERT_EQ(EVP_KDF_derive(k, reinterpret_cast<unsigned char*>(theirs.data()), theirs.size(), params), 1);
    EVP_KDF_CTX_free(k);
    EXPECT_EQ(hex(ours), hex(theirs)) << keyLen;
  }
  EVP_KDF_free(kdf);
}

TEST(PickCipher, NamesAliasesAndKeys) {
  struct Case {
    std::string name;
    std::vector<std::byte> key;
    std::string err;  // empty: accepted
  } cases[] = {
      {"aes-256-gcm", {}, ""},
      {"Aes-256-Gcm", {}, ""},
      {"AEAD_AES_256_GCM", {}, ""},
      {"aes-128-cfb", {}, ""},
      {"chacha20-ietf", {}, ""},
      {"chacha20-ietf-poly1305", {}, ""},
      {"xchacha8-ietf-poly1305", {}, ""},
      {"dummy", {}, ""},
      {"DuMmY", {}, ""},
      {"none", {}, "cipher not supported"},
      {"2022-blake3-aes-128-gcm", {}, "cipher not supported"},
      {"AEAD_AES_128_GCM", std::vector<std::byte>(15), "key size error: need 16 bytes"},
      {"AEAD_AES_128_GCM", std::vector<std::byte>(16), ""},
      {"CHACHA20", std::vector<std::byte>(31), "key size error: need 32 bytes"},
  };
  for (const auto& c : cases) {
    auto r = core::PickCipher(c.name, c.key, "abc");
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    }
  }
}

TEST(CreateMethod, NamesAreExactAndErrorsNameTheCause) {
  auto now = [] { return std::chrono::system_clock::now(); };
  struct Case {
    std::string name, password, err;
  } cases[] = {
      {"aes-128-gcm", "pw", ""},
      {"chacha20", "pw", ""},
      {"rc4-md5", "pw", ""},
      {"none", "", ""},
      {"AES-256-GCM", "pw", "unknown method: AES-256-GCM"},
      {"dummy", "pw", "unknown method: dummy"},
      {"aes-128-gcm", "", "missing password"},
      {"chacha8-ietf-poly1305", "pw", ""},
      {"aez-384", "pw", ""},
  };
  for (const auto& c : cases) {
    auto r = client::CreateMethod(c.name, c.password, now);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    }
  }
}

// The AEAD methods built on our own primitives (and AES-GCM-SIV), end to end over the framing:
// the client's stream read by a server side holding the same key, the server's answer read back,
// a forged byte refused before anything of its chunk is handed on, and a datagram both ways.
TEST(AeadMethods, StreamAndDatagramRoundTrips) {
  asio::io_context io;
  auto now = [] { return std::chrono::system_clock::now(); };
  struct Case {
    std::string name;
    size_t key;
    Result<shadowaead::CipherPtr> (*server)(std::vector<std::byte>);
  } cases[] = {
      {"aes-128-gcm-siv", 16, shadowaead::AESGCMSIV},
      {"aes-256-gcm-siv", 32, shadowaead::AESGCMSIV},
      {"aegis-128l", 16, shadowaead::Aegis128L},
      {"aegis-256", 32, shadowaead::Aegis256},
      {"ascon128", 16, shadowaead::Ascon128},
      {"ascon128a", 16, shadowaead::Ascon128a},
      {"xchacha8-ietf-poly1305", 32, shadowaead::XChacha8Poly1305},
  };
  auto dest = socks5::ParseAddr("example.test:443");
  std::string data(40000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 31 + 3);
  for (const auto& c : cases) {
    auto m = client::CreateMethod(c.name, "pw", now);
    ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
    auto server = c.server(crypto::Kdf("pw", c.key));
    ASSERT_TRUE(server) << c.name;
    EXPECT_EQ((*server)->SaltSize(), c.key) << c.name;

    auto up = std::make_shared<MemConn>(io.get_executor());
    auto conn = (*m)->DialEarlyConn(up, dest);
    RunTask(io, [&]() -> Task<> { EXPECT_TRUE(co_await conn->Write(Bytes(data))); });
    std::string wire = up->All();
    ASSERT_EQ(wire.size(), c.key + shadowaead::SealedSize(dest.Bytes().size() + data.size())) << c.name;

    auto readServer = [&](std::string in) {
      auto mem = std::make_shared<MemConn>(io.get_executor());
      mem->input = std::move(in);
      mem->readStep = 999;
      auto s = std::make_shared<shadowaead::Conn>(mem, *server);
      return RunTask(io, [&]() -> Task<std::string> { co_return co_await net::nettest::ReadAll(*s); });
    };
    EXPECT_TRUE(readServer(wire) == Str(dest.Bytes()) + data) << c.name;
    // A flipped byte in the second chunk: the first chunk stands, nothing of the second is read.
    std::string forged = wire;
    forged[c.key + shadowaead::kMaxChunk + 30] ^= 0x04;
    EXPECT_EQ(readServer(forged).size(), shadowaead::kPayloadSizeMask) << c.name;

    auto down = std::make_shared<MemConn>(io.get_executor());
    auto answerer = std::make_shared<shadowaead::Conn>(down, *server);
    RunTask(io, [&]() -> Task<> { EXPECT_TRUE(co_await answerer->Write(Bytes("answer"))); });
    up->input = down->All();
    EXPECT_EQ(RunTask(io, [&]() -> Task<std::string> { co_return co_await net::nettest::ReadAll(*conn); }), "answer")
        << c.name;

    std::byte buf[512];
    auto pkt = shadowaead::Pack(buf, Bytes("datagram"), **server);
    ASSERT_TRUE(pkt) << c.name;
    ASSERT_EQ(pkt->size(), c.key + 8 + 16) << c.name;
    std::vector<std::byte> dg(pkt->begin(), pkt->end());
    auto opened = shadowaead::UnpackInPlace(dg, **server);
    ASSERT_TRUE(opened) << c.name;
    EXPECT_EQ(Str(*opened), "datagram") << c.name;
    std::vector<std::byte> bad(pkt->begin(), pkt->end());
    bad[c.key + 2] ^= std::byte{1};
    EXPECT_FALSE(shadowaead::UnpackInPlace(bad, **server)) << c.name;
  }
}

struct AeadFixture : ::testing::Test {
  asio::io_context io;
  shadowaead::CipherPtr cipher = *shadowaead::AESGCM(crypto::Kdf("secret", 16));

  // Bytes a writer puts on the wire for the given writes.
  std::shared_ptr<MemConn> wire(const std::vector<std::string>& writes, std::vector<std::byte> prefix = {}) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    auto c = std::make_shared<shadowaead::Conn>(mem, cipher, std::move(prefix));
    RunTask(io, [&]() -> Task<> {
      for (const auto& w : writes) {
        auto r = co_await c->Write(Bytes(w));
        EXPECT_TRUE(r);
      }
    });
    return mem;
  }
  // Reads everything from a reader over `in` (fed in pieces of `step`): the bytes and the error.
  std::pair<std::string, std::string> readAll(std::string in, size_t step = SIZE_MAX) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    mem->input = std::move(in);
    mem->readStep = step;
    auto c = std::make_shared<shadowaead::Conn>(mem, cipher);
    return RunTask(io, [&]() -> Task<std::pair<std::string, std::string>> {
      std::string out;
      std::byte b[1000];
      for (;;) {
        auto r = co_await c->Read(b);
        if (!r) co_return std::pair{out, r.error().Message()};
        out.append(reinterpret_cast<const char*>(b), *r);
      }
    });
  }
};

TEST_F(AeadFixture, ChunksOnTheWireAndBack) {
  std::string big(40000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  auto mem = wire({big, "", "tail"});
  // One write call for the salt and the three chunks of 16383, 16383 and 7234 bytes; an empty
  // write is one sealed zero length.
  ASSERT_EQ(mem->writes.size(), 3u);
  EXPECT_EQ(mem->writes[0].size(), 16 + 3 * 34 + 40000u);
  EXPECT_EQ(mem->writes[1].size(), 18u);
  EXPECT_EQ(mem->writes[2].size(), 34 + 4u);
  // Read back in small and odd pieces, the zero chunk ends the stream.
  for (size_t step : {size_t(1), size_t(7), size_t(SIZE_MAX)}) {
    auto [out, err] = readAll(mem->All(), step);
    EXPECT_TRUE(out == big) << step << ": " << out.size() << " bytes";
    EXPECT_EQ(err, "zero chunk") << step;
  }
  // Without the zero chunk the stream ends cleanly after the data.
  auto [out, err] = readAll(mem->writes[0]);
  EXPECT_TRUE(out == big) << out.size() << " bytes";
  EXPECT_TRUE(err == net::ErrEOF().Message()) << err;
}

TEST_F(AeadFixture, WholeChunksAlreadyHereComeInOneRead) {
  // Small writes sealed one by one and read from one arrival reach the reader together, as far as
  // its buffer has room; a zero chunk behind them is told by the next read, and a resumable stream
  // goes on after it.
  const std::string wireBytes = wire({"first", "second", "", "after"})->All();
  struct Case {
    bool resumable;
    size_t room;
    std::vector<std::string> reads;  // up to the zero chunk
  } cases[] = {
      {false, 1000, {"firstsecond"}},
      {true, 1000, {"firstsecond"}},
      {true, 8, {"firstsec", "ond"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.resumable) + " room " + std::to_string(c.room));
    auto in = std::make_shared<MemConn>(io.get_executor());
    in->input = wireBytes;
    auto conn = std::make_shared<shadowaead::Conn>(in, cipher, std::vector<std::byte>{}, c.resumable);
    RunTask(io, [&]() -> Task<> {
      std::vector<std::byte> b(c.room);
      auto text = [&](size_t n) { return std::string(reinterpret_cast<const char*>(b.data()), n); };
      for (const auto& want : c.reads) {
        auto r = co_await conn->Read(b);
        EXPECT_TRUE(r && text(*r) == want) << (r ? text(*r) : r.error().Message());
      }
      auto z = co_await conn->Read(b);
      EXPECT_TRUE(!z && z.error().Is(shadowaead::ErrZeroChunk())) << (z ? text(*z) : z.error().Message());
      auto after = co_await conn->Read(b);
      if (c.resumable) {
        EXPECT_TRUE(after && text(*after) == "after");
      } else {
        EXPECT_FALSE(after);
      }
    });
  }
}

TEST_F(AeadFixture, AForgedByteEndsTheStreamAndNothingOfItsChunkIsHandedOn) {
  auto mem = wire({"first chunk", "second chunk"});
  std::string w = mem->All();
  size_t first = 16 + 34 + 11;
  struct Case {
    size_t at;
    std::string delivered;
  } cases[] = {
      {0, ""},                        // salt: every tag fails
      {16 + 3, ""},                   // first length field
      {16 + 18 + 4, ""},              // first payload
      {first + 20, "first chunk"},    // second payload: the first chunk stands
      {w.size() - 1, "first chunk"},  // second tag
  };
  for (const auto& c : cases) {
    std::string bad = w;
    bad[c.at] = char(bad[c.at] ^ 0x01);
    auto [out, err] = readAll(bad);
    EXPECT_EQ(out, c.delivered) << c.at;
    EXPECT_EQ(err, "cipher: message authentication failed") << c.at;
  }
  // A stream cut inside a chunk is not a clean end.
  auto [out, err] = readAll(w.substr(0, w.size() - 3));
  EXPECT_EQ(out, "first chunk");
  EXPECT_EQ(err, "unexpected EOF");
}

TEST_F(AeadFixture, PrefixLeavesWithTheSaltInOneWrite) {
  auto mem = wire({}, bytesOf("ADDR"));
  EXPECT_TRUE(mem->writes.empty());
  auto c = std::make_shared<shadowaead::Conn>(mem, cipher, bytesOf("ADDR"));
  EXPECT_TRUE(c->NeedHandshake());
  RunTask(io, [&]() -> Task<> { (void)co_await c->Write(Bytes("data")); });
  EXPECT_FALSE(c->NeedHandshake());
  ASSERT_EQ(mem->writes.size(), 1u);
  EXPECT_EQ(mem->writes[0].size(), 16 + 34 + 8u);
  auto [out, err] = readAll(mem->All());
  EXPECT_EQ(out, "ADDRdata");
}

TEST_F(AeadFixture, AReplyAfterTheWholeRequestLeavesWithOneSalt) {
  // A server reads the request to its end (the read that finds nothing more makes the sending
  // side ready, sending nothing) and then replies: the salt leads the first write only.
  auto mem = std::make_shared<MemConn>(io.get_executor());
  mem->input = wire({"request"})->All();
  auto server = std::make_shared<shadowaead::Conn>(mem, cipher);
  RunTask(io, [&]() -> Task<> {
    std::byte b[100];
    auto r = co_await server->Read(b);
    EXPECT_TRUE(r && *r == 7);
    EXPECT_FALSE(co_await server->Read(b));  // here the end of the stream
    EXPECT_TRUE(mem->writes.empty());
    EXPECT_TRUE(co_await server->Write(Bytes("reply")));
    EXPECT_TRUE(co_await server->Write(Bytes("again")));
  });
  ASSERT_EQ(mem->writes.size(), 2u);
  EXPECT_EQ(mem->writes[0].size(), 16 + 34 + 5u);
  EXPECT_EQ(mem->writes[1].size(), 34 + 5u);
  auto [out, err] = readAll(mem->All());
  EXPECT_EQ(out, "replyagain");
  EXPECT_EQ(err, net::ErrEOF().Message());
}

TEST_F(AeadFixture, LengthTopBitsAreIgnored) {
  // Seal a chunk whose length field has the top bits set, by hand.
  std::byte salt[16] = {};
  auto enc = cipher->Encrypter(salt);
  ASSERT_TRUE(enc);
  shadowaead::ChunkSealer s(std::move(*enc));
  std::vector<std::byte> out(shadowaead::SealedSize(3));
  std::memcpy(out.data() + 18, "abc", 3);
  out[0] = std::byte{0xC0};
  out[1] = std::byte{3};
  // SealInPlace writes the length itself; use the opener directly on a hand-made field instead.
  auto dec = cipher->Decrypter(salt);
  ASSERT_TRUE(dec);
  auto enc2 = cipher->Encrypter(salt);
  shadowaead::Nonce n;
  (*enc2)->Seal(n.b, out.data(), 2);
  n.Inc();
  (*enc2)->Seal(n.b, out.data() + 18, 3);
  shadowaead::ChunkOpener o(std::move(*dec));
  auto a = o.Next(out);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->consumed, 18u);
  auto b = o.Next(std::span(out).subspan(18));
  ASSERT_TRUE(b);
  EXPECT_EQ(Str(b->payload), "abc");
}

TEST(AeadNonce, CountsLittleEndian) {
  shadowaead::Nonce n;
  for (int i = 0; i < 256; ++i) n.Inc();
  EXPECT_EQ(n.b[0], 0);
  EXPECT_EQ(n.b[1], 1);
}

TEST(AeadPacket, SizesAndForgery) {
  auto c = *shadowaead::Chacha20Poly1305(crypto::Kdf("pw", 32));
  std::byte buf[256];
  auto p = shadowaead::Pack(buf, {}, *c);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), 32 + 16u);
  std::vector<std::byte> pkt(p->begin(), p->end());
  auto empty = shadowaead::UnpackInPlace(pkt, *c);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  pkt.pop_back();
  auto shortOne = shadowaead::UnpackInPlace(pkt, *c);
  ASSERT_FALSE(shortOne);
  EXPECT_EQ(shortOne.error().Message(), "short packet");

  auto q = shadowaead::Pack(buf, Bytes("hello"), *c);
  std::vector<std::byte> forged(q->begin(), q->end());
  forged[40] ^= std::byte{0x80};
  EXPECT_FALSE(shadowaead::UnpackInPlace(forged, *c));
  std::byte small[4];
  auto sb = shadowaead::Pack(small, Bytes("hello"), *c);
  ASSERT_FALSE(sb);
  EXPECT_EQ(sb.error().Message(), "short buffer");
}

// Each datagram is sealed with the zero nonce under its salt's subkey, so a salt must never come
// back: packed on two threads across many refills of their random blocks, every salt differs and
// every datagram opens.
TEST(AeadPacket, SaltsNeverRepeat) {
  auto c = *shadowaead::AESGCM(crypto::Kdf("pw", 16));
  auto packMany = [&](int n) {
    std::vector<std::vector<std::byte>> out;
    for (int i = 0; i < n; ++i) {
      std::byte buf[128];
      auto p = shadowaead::Pack(buf, Bytes("datagram"), *c);
      if (!p) return out;
      out.emplace_back(p->begin(), p->end());
    }
    return out;
  };
  auto mine = packMany(600);
  std::vector<std::vector<std::byte>> theirs;
  std::thread([&] { theirs = packMany(600); }).join();
  ASSERT_EQ(mine.size(), 600u);
  ASSERT_EQ(theirs.size(), 600u);
  mine.insert(mine.end(), theirs.begin(), theirs.end());
  std::set<std::vector<std::byte>> salts;
  for (auto& pkt : mine) {
    EXPECT_TRUE(salts.emplace(pkt.begin(), pkt.begin() + 16).second) << "a salt repeats";
    auto opened = shadowaead::UnpackInPlace(pkt, *c);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened->data()), opened->size()), "datagram");
  }
}

TEST(StreamCiphers, RoundTripInOddPiecesWithTheRightIV) {
  asio::io_context io;
  struct Case {
    std::string name;
    size_t iv;
  } cases[] = {{"RC4-MD5", 16}, {"AES-128-CTR", 16},   {"AES-256-CFB", 16},
               {"CHACHA20", 8}, {"CHACHA20-IETF", 12}, {"XCHACHA20", 24}};
  std::string data(5000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 + 1);
  for (const auto& c : cases) {
    auto pc = core::PickCipher(c.name, {}, "pw");
    ASSERT_TRUE(pc) << c.name;
    auto mem = std::make_shared<MemConn>(io.get_executor());
    auto w = (*pc)->StreamConn(mem);
    RunTask(io, [&]() -> Task<> {
      // Pieces that end inside keystream blocks.
      for (size_t off = 0; off < data.size();) {
        size_t n = std::min<size_t>(data.size() - off, 1 + off % 97);
        (void)co_await w->Write(Bytes(std::string_view(data).substr(off, n)));
        off += n;
      }
    });
    std::string wire = mem->All();
    ASSERT_EQ(wire.size(), c.iv + data.size()) << c.name;
    EXPECT_NE(wire.substr(c.iv), data) << c.name;
    auto in = std::make_shared<MemConn>(io.get_executor());
    in->input = wire;
    in->readStep = 61;
    auto r = (*pc)->StreamConn(in);
    auto out = RunTask(io, [&]() -> Task<std::string> { co_return co_await net::nettest::ReadAll(*r); });
    EXPECT_EQ(out, data) << c.name;
  }
}

TEST(StreamCiphers, WriteIVIsStableAndLeadsTheStream) {
  asio::io_context io;
  auto c = *shadowstream::AESCTR(crypto::Kdf("pw", 16));
  auto mem = std::make_shared<MemConn>(io.get_executor());
  auto conn = std::make_shared<shadowstream::Conn>(mem, c);
  auto a = std::vector<std::byte>(conn->ObtainWriteIV().begin(), conn->ObtainWriteIV().end());
  auto b = conn->ObtainWriteIV();
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
  RunTask(io, [&]() -> Task<> { (void)co_await conn->Write({}); });
  ASSERT_EQ(mem->writes.size(), 1u);
  EXPECT_EQ(mem->writes[0], Str(a));
  std::byte small[8];
  auto sp = shadowstream::UnpackInplace(std::span(small, 15 > 8 ? 8 : 15), *c);
  ASSERT_FALSE(sp);
  EXPECT_EQ(sp.error().Message(), "short packet");
}

}  // namespace
}  // namespace vantorel::shadowsocks

namespace vantorel::shadowsocks {
namespace {

// Reads `want` bytes from a reader over a socket that first carries only wire[0, cut): a read with
// a short deadline must time out (or hand out what was whole) and the next reads go on where it
// stopped once the rest arrives.
std::string readCutShort(asio::io_context& io, const std::string& wire, size_t cut, size_t want,
                         const std::function<net::ConnPtr(net::ConnPtr)>& wrap) {
  return net::nettest::RunTask(io, [&]() -> Task<std::string> {
    auto [a, b] = co_await net::nettest::TcpPair();
    auto r = wrap(b);
    std::string_view w(wire);
    (void)co_await a->Write(net::nettest::Bytes(w.substr(0, cut)));
    (void)r->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
    std::string got;
    std::array<std::byte, 64> buf;
    if (auto n = co_await r->Read(buf); n) {
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    } else {
      EXPECT_TRUE(n.error().Is(net::ErrDeadlineExceeded())) << n.error().Message();
    }
    // Bounded: a reader that lost its place waits for bytes that never come.
    (void)r->SetReadDeadline(Clock::now() + std::chrono::seconds(20));
    (void)co_await a->Write(net::nettest::Bytes(w.substr(cut)));
    got += co_await net::nettest::ReadN(*r, want - got.size());
    (void)a->Close();
    (void)b->Close();
    co_return got;
  });
}

TEST(ShadowsocksReaders, ReadCutShortInsideAFrameGoesOn) {
  asio::io_context io;
  std::string data(3000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 + 5);
  struct Case {
    std::string name;
    std::function<net::ConnPtr(net::ConnPtr)> wrap;
    size_t head;  // salt or IV
  };
  auto aead = *shadowaead::AESGCM(crypto::Kdf("secret", 16));
  auto stream = *core::PickCipher("AES-128-CTR", {}, "pw");
  Case cases[] = {
      {"aead", [&](net::ConnPtr c) -> net::ConnPtr { return std::make_shared<shadowaead::Conn>(c, aead); }, 16},
      {"stream", [&](net::ConnPtr c) { return stream->StreamConn(c); }, 16},
  };
  for (const auto& c : cases) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    auto w = c.wrap(mem);
    RunTask(io, [&]() -> Task<> {
      (void)co_await w->Write(Bytes(data));
      (void)co_await w->Write(Bytes("tail"));
    });
    const std::string wire = mem->All();
    const size_t first = mem->writes[0].size();
    // Inside the salt, the length, its tag, the payload and the next frame.
    for (size_t cut : {size_t(1), c.head + 1, c.head + 2, c.head + 17, first / 2, first - 1, first + 1}) {
      SCOPED_TRACE(c.name + " cut " + std::to_string(cut));
      std::string got = readCutShort(io, wire, cut, data.size() + 4, c.wrap);
      EXPECT_TRUE(got == data + "tail") << got.size();
    }
  }
}

}  // namespace
}  // namespace vantorel::shadowsocks
