// The 2022 methods, checked by a peer written here from the published format: key errors, the
// request (salt, identity header, timestamp, padding), the response checks (type, time, echoed
// salt, replayed salt) and datagrams both ways with replayed packets refused; and the server
// halves against the same peer: requests read or refused, answers that echo the request salt,
// datagram sessions with their own ids and replay window.

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "common/asio.h"
#include "component/crypto/blake3.h"
#include "protocol/shadowsocks/client/method.h"
#include "protocol/shadowsocks/crypto/aead.h"
#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/shadowsocks/ss2022/server.h"
#include "tests/support/mem_conn.h"
#include "tests/support/net_util.h"

namespace vantorel::shadowsocks {
namespace {

using net::nettest::Bytes;
using net::nettest::RunTask;
using net::nettest::Str;
using Buf = std::vector<std::byte>;

const std::string kKey16 = "AAECAwQFBgcICQoLDA0ODw==";                      // bytes 0..15
const std::string kKey16b = "EBESExQVFhcYGRobHB0eHw==";                     // bytes 16..31
const std::string kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31

// Wraps at a byte: seq(16, 200) gives 200 to 215. Different starts give the tests distinct keys,
// salts and session ids that are easy to recognise.
Buf seq(size_t n, int start) {
  Buf b(n);
  for (size_t i = 0; i < n; ++i) b[i] = std::byte(start + int(i));
  return b;
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
// Big-endian, as the wire wants it: the loop fills from the last byte backwards, so 258 ends in
// the bytes 1 and 2 with six zeros before them.
void put64(std::byte* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = std::byte(v & 0xFF);
}
uint64_t get64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | uint8_t(p[i]);
  return v;
}

// Derives the subkey from the key followed by the salt, on its own path and not through
// SessionAead, so a mistake there shows up as a failed open here. Streams pass their 16-byte salt
// and datagrams their 8-byte session id. The result is AES-GCM, so the ChaCha tests do not use it.
crypto::AeadPtr session(const Buf& key, std::span<const std::byte> salt) {
  Buf m = key;
  m.insert(m.end(), salt.begin(), salt.end());
  Buf sub(key.size());
  vantorel::crypto::Blake3DeriveKey("shadowsocks 2022 session subkey", m, sub);
  return *crypto::NewAead(crypto::AeadKind::AesGcm, sub);
}

void aesBlock(const Buf& key, std::byte* p, bool decrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr,
                    reinterpret_cast<const unsigned char*>(key.data()), nullptr, decrypt ? 0 : 1);
  // With padding on, OpenSSL holds back the last block when decrypting, and the single block
  // handled here would not come out of the update call.
  EVP_CIPHER_CTX_set_padding(c, 0);
  int l;
  EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(p), &l, reinterpret_cast<unsigned char*>(p), 16);
  EVP_CIPHER_CTX_free(c);
}

// Counts messages of one direction as a little-endian number in the first 12 bytes. Next returns
// the value from before the increment, so the first message uses zeros and the second starts with
// a 1. One counter has to serve a whole direction, headers and chunks alike.
struct Nonce12 {
  uint8_t b[24] = {};
  const uint8_t* Next() {
    // The returned pointer refers to storage shared by the instances on this thread and holds good
    // until the next call to Next, so it has to be used at once.
    static thread_local uint8_t out[24];
    std::memcpy(out, b, sizeof b);
    for (int i = 0; i < 12; ++i)
      if (++b[i] != 0) break;
    return out;
  }
};

using transporttest::MemConn;

// Pairs a method name and password with the start of the expected error; an empty string means the
// method must be created. A second key is accepted for the AES row and refused for the ChaCha row.
TEST(Method2022, KeyErrors) {
  auto now = [] { return std::chrono::system_clock::now(); };
  struct Case {
    std::string name, password, err;
  } cases[] = {
      {"2022-blake3-aes-128-gcm", kKey16, ""},
      {"2022-blake3-aes-128-gcm", kKey16 + ":" + kKey16b, ""},
      {"2022-blake3-aes-256-gcm", kKey32, ""},
      {"2022-blake3-chacha20-poly1305", kKey32, ""},
      {"2022-blake3-aes-128-gcm", kKey32, "bad key length, required 16, got 32"},
      {"2022-blake3-chacha20-poly1305", kKey32 + ":" + kKey32,
       "Shadowsocks 2022 EIH support only available in AES ciphers"},
      {"2022-blake3-aes-128-gcm", "", "missing password"},
      {"2022-blake3-aes-128-gcm", "not base64!", "decode key"},
      {"2022-blake3-chacha8-poly1305", kKey32, ""},
  };
  for (const auto& c : cases) {
    auto m = client::CreateMethod(c.name, c.password, now);
    if (c.err.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << m.error().Message();
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_TRUE(m.error().Message().starts_with(c.err)) << c.name << ": " << m.error().Message();
      // An error must not repeat the password. An empty password would be found in any text, so a
      // character that does not occur in the messages stands in for it.
      EXPECT_EQ(m.error().Message().find(c.password.empty() ? "\x01" : c.password), std::string::npos);
    }
  }
}

// Plays the far end of a stream for both halves. parse and response act as a server facing the
// client code, while request builds what a client would send to the server code. user is the key
// that parse and response work under, and a test may replace it.
struct Stream2022 : ::testing::Test {
  asio::io_context io;
  Buf user = seq(16, 0);
  socks5::Addr dest = socks5::ParseAddr("example.test:443");

  // The request the client sent: its salt, the variable header's padding and data.
  struct Request {
    Buf salt;
    size_t padding = 0;
    std::string data;
    int64_t time = 0;
  };
  // Walks the wire as a server would: a 16-byte salt, 16 bytes for each identity header, the fixed
  // header of 11 bytes plus tag, then the variable header. Without identity headers the first
  // sealed message starts at 16 and the second at 43.
  Request parse(const std::string& wire, size_t identities = 0) {
    Request r;
    Buf w(reinterpret_cast<const std::byte*>(wire.data()),
          reinterpret_cast<const std::byte*>(wire.data()) + wire.size());
    r.salt.assign(w.begin(), w.begin() + 16);
    size_t at = 16 + 16 * identities;
    auto aead = session(user, r.salt);
    Nonce12 n;
    EXPECT_TRUE(aead->Open(n.Next(), w.data() + at, 11 + 16));
    EXPECT_EQ(uint8_t(w[at]), 0);
    r.time = int64_t(get64(w.data() + at + 1));
    size_t varLen = (size_t(uint8_t(w[at + 9])) << 8) | uint8_t(w[at + 10]);
    at += 11 + 16;
    // Nothing may follow the variable header, so the data of the first write has to be inside it
    // and not in a chunk of its own.
    EXPECT_EQ(w.size(), at + varLen + 16);
    EXPECT_TRUE(aead->Open(n.Next(), w.data() + at, varLen + 16));
    EXPECT_EQ(Str(std::span(w).subspan(at, dest.Len())), Str(dest.Bytes()));
    at += dest.Len();
    r.padding = (size_t(uint8_t(w[at])) << 8) | uint8_t(w[at + 1]);
    // The data is what remains of varLen. For dest the address takes 16 bytes (type, name length,
    // 12 for the name, 2 for the port), so 899 bytes of data with 10 of padding make a varLen of
    // 16 + 2 + 10 + 899 = 927.
    r.data = Str(std::span(w).subspan(at + 2 + r.padding, varLen - dest.Len() - 2 - r.padding));
    return r;
  }

  // A server answer: header (type, time, echoed salt, first length) and the first payload.
  std::string response(const Buf& requestSalt, const Buf& salt, std::string payload, uint8_t type = 1,
                       int64_t time = nowSeconds()) {
    // The answer is sealed under the server's own salt, while the request's salt travels inside
    // the header as plain content. The type and time can be set to wrong values, and the seal
    // stays valid, so a refusal comes from the header checks and not from authentication.
    auto aead = session(user, salt);
    Nonce12 n;
    Buf h(1 + 8 + 16 + 2 + 16);
    h[0] = std::byte(type);
    put64(h.data() + 1, uint64_t(time));
    std::memcpy(h.data() + 9, requestSalt.data(), 16);
    h[25] = std::byte(payload.size() >> 8);
    h[26] = std::byte(payload.size() & 0xFF);
    // 27 is the header without its tag: 1 + 8 + 16 + 2.
    aead->Seal(n.Next(), h.data(), 27);
    Buf p(Bytes(payload).begin(), Bytes(payload).end());
    p.resize(payload.size() + 16);
    aead->Seal(n.Next(), p.data(), payload.size());
    return Str(salt) + Str(h) + Str(p);
  }

  // A client request: salt, fixed header, variable header (address, padding, payload), and a
  // chunk of `more` behind it, sealed under `key`.
  std::string request(const Buf& key, const Buf& salt, const std::string& payload, size_t padding = 3, uint8_t type = 0,
                      int64_t time = nowSeconds(), const std::string& more = "") {
    // Messages are sealed in wire order, because the nonce counter has to match the reader's:
    // fixed header 0, variable header 1, then the length of `more` 2 and its body 3.
    auto aead = session(key, salt);
    Nonce12 n;
    Buf var(dest.Bytes().begin(), dest.Bytes().end());
    var.push_back(std::byte(padding >> 8));
    var.push_back(std::byte(padding & 0xFF));
    var.resize(var.size() + padding, std::byte{0x55});
    for (char c : payload) var.push_back(std::byte(c));
    Buf h(11 + 16);
    h[0] = std::byte(type);
    put64(h.data() + 1, uint64_t(time));
    h[9] = std::byte(var.size() >> 8);
    h[10] = std::byte(var.size() & 0xFF);
    aead->Seal(n.Next(), h.data(), 11);
    // The length is taken before the vector grows by 16 for the tag, so the tag is not sealed as
    // content. The length field in the header leaves the tag out as well.
    size_t vn = var.size();
    var.resize(vn + 16);
    aead->Seal(n.Next(), var.data(), vn);
    std::string out = Str(salt) + Str(h) + Str(var);
    if (!more.empty()) {
      Buf len{std::byte(more.size() >> 8), std::byte(more.size() & 0xFF)};
      len.resize(2 + 16);
      aead->Seal(n.Next(), len.data(), 2);
      Buf body(Bytes(more).begin(), Bytes(more).end());
      body.resize(more.size() + 16);
      aead->Seal(n.Next(), body.data(), more.size());
      out += Str(len) + Str(body);
    }
    return out;
  }

  // Creates a new method for each connection, so salts remembered by one connection cannot affect
  // the next. Nothing is sent yet; the tests cause the request with their first write.
  std::pair<std::shared_ptr<MemConn>, net::ConnPtr> dial(const std::string& password = kKey16) {
    auto m = client::CreateMethod("2022-blake3-aes-128-gcm", password, [] { return std::chrono::system_clock::now(); });
    EXPECT_TRUE(m);
    auto mem = std::make_shared<MemConn>(io.get_executor());
    return {mem, (*m)->DialEarlyConn(mem, dest)};
  }
  // Reads until an error and returns the bytes so far with its message. End of stream arrives as
  // an error too, so a clean run ends with the text of ErrEOF and a refused one with an empty
  // string and the reason.
  std::pair<std::string, std::string> readAll(net::Conn& c) {
    return RunTask(io, [&]() -> Task<std::pair<std::string, std::string>> {
      std::string out;
      std::byte b[512];
      for (;;) {
        auto r = co_await c.Read(b);
        if (!r) co_return std::pair{out, r.error().Message()};
        out.append(reinterpret_cast<const char*>(b), *r);
      }
    });
  }
};

TEST_F(Stream2022, RequestPaddingAndTimestamp) {
  struct Case {
    size_t data;
    bool padded;
  } cases[] = {{0, true}, {899, true}, {900, false}};
  // The cases sit around the limit of 900: an empty write and one of 899 bytes must carry 1 to 900
  // bytes of padding, and one of 900 bytes must carry none.
  for (const auto& c : cases) {
    auto [mem, conn] = dial();
    EXPECT_TRUE(conn->NeedHandshake());
    std::string data(c.data, 'd');
    RunTask(io, [&]() -> Task<> { EXPECT_TRUE(co_await conn->Write(Bytes(data))); });
    auto r = parse(mem->All());
    EXPECT_EQ(r.data, data);
    if (c.padded) {
      EXPECT_GE(r.padding, 1u) << c.data;
      EXPECT_LE(r.padding, 900u) << c.data;
    } else {
      EXPECT_EQ(r.padding, 0u);
    }
    EXPECT_LE(std::abs(r.time - nowSeconds()), 2);
  }
}

// With two keys the first is the identity key and the last the user key, so user is switched to
// the second for parse. The 16 bytes behind the salt must decrypt to the start of the user key's
// BLAKE3 hash.
TEST_F(Stream2022, IdentityHeaderNamesTheUserKey) {
  Buf identity = seq(16, 0);
  user = seq(16, 16);
  auto [mem, conn] = dial(kKey16 + ":" + kKey16b);
  RunTask(io, [&]() -> Task<> { EXPECT_TRUE(co_await conn->Write(Bytes("x"))); });
  std::string all = mem->All();
  Buf w(reinterpret_cast<const std::byte*>(all.data()), reinterpret_cast<const std::byte*>(all.data()) + all.size());
  Buf m = identity;
  // The subkey is bound to this request's salt, so the same user key gives a different identity
  // header on another connection.
  m.insert(m.end(), w.begin(), w.begin() + 16);
  Buf sub(16);
  vantorel::crypto::Blake3DeriveKey("shadowsocks 2022 identity subkey", m, sub);
  // Works on the copy in w; parse below gets the untouched wire and skips the header by its count
  // of 1.
  aesBlock(sub, w.data() + 16, true);
  Buf want(16);
  vantorel::crypto::Blake3 h;
  h.Update(user);
  h.Finalize(want);
  EXPECT_EQ(Str(std::span(w).subspan(16, 16)), Str(want));
  EXPECT_EQ(parse(mem->All(), 1).data, "x");
}

// The window is 30 seconds either way, so a skew of 31 lies just outside it on both sides. Refused
// answers are correctly sealed, and the empty output shows that no payload is handed out before
// the header has passed.
TEST_F(Stream2022, ResponseChecks) {
  struct Case {
    std::string name;
    bool echo;
    uint8_t type;
    int64_t skew;
    std::string err;
  } cases[] = {
      {"good", true, 1, 0, ""},
      {"wrong type", true, 0, 0, "bad header type: expected 1, got 0"},
      {"old", true, 1, -31, "bad timestamp"},
      {"future", true, 1, 31, "bad timestamp"},
      {"other salt", false, 1, 0, "bad request salt"},
  };
  for (const auto& c : cases) {
    auto [mem, conn] = dial();
    RunTask(io, [&]() -> Task<> { (void)co_await conn->Write(Bytes("hi")); });
    auto req = parse(mem->All());
    Buf reqSalt = c.echo ? req.salt : seq(16, 99);
    // The case's index gives each answer a salt of its own: 50 for the first, 54 for the last.
    mem->input = response(reqSalt, seq(16, 50 + int(&c - cases)), "answer", c.type, nowSeconds() + c.skew);
    auto [out, err] = readAll(*conn);
    if (c.err.empty()) {
      EXPECT_EQ(out, "answer") << c.name;
      EXPECT_EQ(err, net::ErrEOF().Message()) << c.name;
    } else {
      EXPECT_EQ(out, "") << c.name;
      EXPECT_TRUE(err.starts_with(c.err)) << c.name << ": " << err;
    }
  }
}

// The server reads the address, then the initial payload and the next chunk; its first write
// answers with a salt of its own and a header that echoes the request salt.
TEST_F(Stream2022, ServerReadsRequestAndAnswers) {
  // Both rounds share this cipher and with it one salt pool.
  auto cipher =
      ss2022::NewServerCipher("2022-blake3-aes-128-gcm", kKey16, [] { return std::chrono::system_clock::now(); });
  ASSERT_TRUE(cipher) << cipher.error().Message();
  Buf salt = seq(16, 30);
  for (size_t padding : {size_t(0), size_t(900)}) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    mem->readStep = 7;  // headers arrive in pieces
    // Gives each round its own salt, as the pool would refuse a repeat: the first byte is 0 for no
    // padding and 900 & 0xFF = 132 for the other.
    salt[0] = std::byte(padding & 0xFF);
    mem->input = request(user, salt, "hello", padding, 0, nowSeconds(), " world");
    auto conn = (*cipher)->StreamConn(mem);
    auto [in, err] = readAll(*conn);
    EXPECT_EQ(in, Str(dest.Bytes()) + "hello world");
    EXPECT_EQ(err, net::ErrEOF().Message());
    std::string big(70000, 'b');  // the first chunk takes 65535, the rest follows in chunks
    RunTask(io, [&]() -> Task<> { CO_ASSERT_TRUE(co_await conn->Write(Bytes(big))); });
    std::string wire = mem->All();
    Buf w(Bytes(wire).begin(), Bytes(wire).end());
    // Salt, fixed header and one tag come to 59 bytes; the assertion guards the fixed offsets used
    // below.
    ASSERT_GT(w.size(), 16u + 27 + 16);
    Buf serverSalt(w.begin(), w.begin() + 16);
    EXPECT_NE(serverSalt, salt);
    auto aead = session(user, serverSalt);
    Nonce12 n;
    std::byte* h = w.data() + 16;
    ASSERT_TRUE(aead->Open(n.Next(), h, 27 + 16));
    EXPECT_EQ(uint8_t(h[0]), 1);
    EXPECT_LE(std::abs(int64_t(get64(h + 1)) - nowSeconds()), 2);
    EXPECT_EQ(Str({h + 9, 16}), Str(salt));
    size_t first = (size_t(uint8_t(h[25])) << 8) | uint8_t(h[26]);
    EXPECT_EQ(first, 65535u);
    std::byte* p = h + 27 + 16;
    ASSERT_TRUE(aead->Open(n.Next(), p, first + 16));
    p += first + 16;
    // Behind the first payload the ordinary chunk format begins: a sealed two-byte length, then
    // the body. The remaining 70,000 - 65,535 = 4,465 bytes fit in one chunk, so the two lengths
    // add up to the whole write.
    ASSERT_TRUE(aead->Open(n.Next(), p, 2 + 16));
    size_t next = (size_t(uint8_t(p[0])) << 8) | uint8_t(p[1]);
    EXPECT_EQ(first + next, big.size());
  }
}

// Requests the server closes on: each leaves the stream before any byte reaches the caller.
TEST_F(Stream2022, ServerRefusesRequests) {
  auto cipher =
      *ss2022::NewServerCipher("2022-blake3-aes-128-gcm", kKey16, [] { return std::chrono::system_clock::now(); });
  // This salt is first used in a request that succeeds, which puts it in the cipher's pool; the
  // first case below then sends it again.
  Buf seen = seq(16, 60);
  {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    mem->input = request(user, seen, "x");
    ASSERT_EQ(readAll(*cipher->StreamConn(mem)).first, Str(dest.Bytes()) + "x");
  }
  // Each case has a salt of its own apart from the replayed one, so the reported error comes from
  // the check it names. The far past case uses a time for which a plain now - ts does not fit in
  // int64_t. The cut header ends after 40 bytes, short of the 43 that the first fill needs.
  struct Case {
    std::string name;
    std::string wire;
    std::string err;
  } cases[] = {
      {"replayed salt", request(user, seen, "x"), "salt not unique"},
      {"client type", request(user, seq(16, 61), "x", 3, 1), "bad header type: expected 0, got 1"},
      {"old", request(user, seq(16, 62), "x", 3, 0, nowSeconds() - 31), "bad timestamp"},
      {"future", request(user, seq(16, 63), "x", 3, 0, nowSeconds() + 31), "bad timestamp"},
      {"far past", request(user, seq(16, 66), "x", 3, 0, std::numeric_limits<int64_t>::min()), "bad timestamp"},
      {"other key", request(seq(16, 1), seq(16, 64), "x"), "cipher: message authentication failed"},
      {"cut header", request(user, seq(16, 65), "x").substr(0, 40), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    mem->input = c.wire;
    auto [in, err] = readAll(*cipher->StreamConn(mem));
    EXPECT_EQ(in, "") << c.name;
    EXPECT_TRUE(err.starts_with(c.err)) << c.name << ": " << err;
  }
  // A stale or forged request does not take its salt: the same salt in time is served.
  auto mem = std::make_shared<MemConn>(io.get_executor());
  // Salt 62 belonged to the old request above, which failed on its time before the pool was asked.
  mem->input = request(user, seq(16, 62), "y");
  EXPECT_EQ(readAll(*cipher->StreamConn(mem)).first, Str(dest.Bytes()) + "y");
}

// Compares whole messages, unlike the client's key test. Two keys of the right size pass ParseKeys
// and are then refused by the server for their number.
TEST(Method2022, ServerKeyErrors) {
  const auto now = [] { return std::chrono::system_clock::now(); };
  struct Case {
    std::string method, password, err;
  } cases[] = {
      {"2022-blake3-aes-128-gcm", kKey32, "bad key length, required 16, got 32"},
      {"2022-blake3-aes-128-gcm", "not base64!", "decode key: illegal base64 data"},
      {"2022-blake3-aes-128-gcm", kKey16b + ":" + kKey16,
       "shadowsocks 2022 server (2022-blake3-aes-128-gcm): takes one key, got 2"},
      {"2022-blake3-aes-512-gcm", kKey16, "unknown method: 2022-blake3-aes-512-gcm"},
  };
  for (const auto& c : cases) {
    auto r = ss2022::NewServerCipher(c.method, c.password, now);
    ASSERT_FALSE(r) << c.password;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

// The two requests have salts of their own and each answer echoes the right one, so the repeated
// server salt is what the second connection fails on.
TEST_F(Stream2022, ReplayedResponseSaltIsRefused) {
  Buf serverSalt = seq(16, 200);
  // Salts are remembered per method, so both connections come from one.
  auto m = *client::CreateMethod("2022-blake3-aes-128-gcm", kKey16, [] { return std::chrono::system_clock::now(); });
  std::string errs[2];
  for (auto& e : errs) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    auto conn = m->DialEarlyConn(mem, dest);
    RunTask(io, [&]() -> Task<> { (void)co_await conn->Write(Bytes("hi")); });
    mem->input = response(parse(mem->All()).salt, serverSalt, "answer");
    e = readAll(*conn).second;
  }
  EXPECT_EQ(errs[0], net::ErrEOF().Message());
  EXPECT_EQ(errs[1], "salt not unique");
}

// Datagrams: written ones are kept, answers are served from a queue, then end of stream.
class MemPacketConn final : public net::PacketConn {
 public:
  explicit MemPacketConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    if (in.empty()) co_return Fail(net::ErrEOF());
    std::string d = in.front();
    in.pop_front();
    std::memcpy(b.data(), d.data(), d.size());
    co_return std::pair<size_t, NetAddr>{d.size(), server};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr&) override {
    sent.push_back(Str(b));
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }
  std::vector<std::string> sent;
  std::deque<std::string> in;
  NetAddr server = NetAddr::Udp(*AddrPort::Parse("127.0.0.1:8388"));

 private:
  asio::any_io_executor ex_;
};

// Sends two datagrams through the client and opens them by hand, then feeds it hand-made answers,
// one of them twice.
TEST(Packet2022, AesDatagramsBothWaysAndReplay) {
  asio::io_context io;
  Buf key = seq(16, 0);
  auto m = *client::CreateMethod("2022-blake3-aes-128-gcm", kKey16, [] { return std::chrono::system_clock::now(); });
  auto mem = std::make_shared<MemPacketConn>(io.get_executor());
  auto pc = m->DialPacketConn(mem, mem->server);
  NetAddr dns = NetAddr::Udp(*AddrPort::Parse("10.0.0.1:53"));
  RunTask(io, [&]() -> Task<> {
    EXPECT_TRUE(co_await pc->WriteTo(Bytes("query"), dns));
    EXPECT_TRUE(co_await pc->WriteTo(Bytes("query"), dns));
  });
  ASSERT_EQ(mem->sent.size(), 2u);
  // Open what the client sent: separate header under the key, body under the session subkey.
  Buf clientSession;
  for (size_t i = 0; i < 2; ++i) {
    Buf w(reinterpret_cast<const std::byte*>(mem->sent[i].data()),
          reinterpret_cast<const std::byte*>(mem->sent[i].data()) + mem->sent[i].size());
    // The separate header has to be decrypted first: it holds the session id that the body's key
    // is derived from, and its bytes 4 to 15 are the body's nonce.
    aesBlock(key, w.data(), true);
    EXPECT_EQ(get64(w.data() + 8), i);  // packet counter
    clientSession.assign(w.begin(), w.begin() + 8);
    auto aead = session(key, clientSession);
    ASSERT_TRUE(aead->Open(reinterpret_cast<const uint8_t*>(w.data() + 4), w.data() + 16, w.size() - 16));
    const std::byte* b = w.data() + 16;
    EXPECT_EQ(uint8_t(b[0]), 0);
    size_t pad = (size_t(uint8_t(b[9])) << 8) | uint8_t(b[10]);
    EXPECT_GE(pad, 1u);  // port 53, short payload: padded
    // The payload starts after 11 bytes of main header, the padding and a 7-byte IPv4 address
    // (type, 4 address bytes, 2 port bytes).
    EXPECT_EQ(Str({b + 11 + pad + 7, 5}), "query");
  }
  // The server's answers: the second is a replay of the first.
  auto answer = [&](uint64_t pid) {
    // Builds a server datagram: a session id of the server's own, and a main header of 19 bytes
    // that echoes the client's session and has zero padding.
    Buf sessionID = seq(8, 77);
    Buf out(16);
    std::memcpy(out.data(), sessionID.data(), 8);
    put64(out.data() + 8, pid);
    auto src = socks5::ParseAddr("10.0.0.1:53");
    Buf body(1 + 8 + 8 + 2);
    body[0] = std::byte{1};
    put64(body.data() + 1, uint64_t(nowSeconds()));
    std::memcpy(body.data() + 9, clientSession.data(), 8);
    body.insert(body.end(), src.Bytes().begin(), src.Bytes().end());
    for (char c : std::string("reply")) body.push_back(std::byte(c));
    size_t n = body.size();
    body.resize(n + 16);
    // Seal before the header is encrypted, because the nonce is taken from the header's plaintext
    // bytes.
    session(key, sessionID)->Seal(reinterpret_cast<const uint8_t*>(out.data() + 4), body.data(), n);
    aesBlock(key, out.data(), false);
    return Str(out) + Str(body);
  };
  mem->in = {answer(0), answer(0), answer(1)};
  RunTask(io, [&]() -> Task<> {
    std::byte b[2048];
    auto r1 = co_await pc->ReadFrom(b);
    CO_ASSERT_TRUE(r1);
    EXPECT_EQ(Str({b, r1->first}), "reply");
    EXPECT_EQ(r1->second.ap.String(), "10.0.0.1:53");
    // The replayed packet is dropped; the next fresh one comes through.
    auto r2 = co_await pc->ReadFrom(b);
    CO_ASSERT_TRUE(r2);
    // An empty queue shows that the second read took two datagrams, the replay and the fresh one
    // behind it.
    EXPECT_EQ(mem->in.size(), 0u);
    auto r3 = co_await pc->ReadFrom(b);
    EXPECT_FALSE(r3);
  });
}

// Client datagrams built here: the server opens them, refuses replayed and stale ones, and
// answers the client's latest session under a session id of its own, echoing the client's.
TEST(Packet2022, ServerSessions) {
  Buf key = seq(16, 0);
  // The limit of 2 lets the table fill with two clients; neither has been idle for 300 seconds, so
  // there is nothing to sweep for the third.
  ss2022::ServerSessions sessions(
      *ss2022::FindMethod("2022-blake3-aes-128-gcm"), key, [] { return std::chrono::system_clock::now(); }, 2);
  auto target = socks5::ParseAddr("10.0.0.1:53");
  auto datagram = [&](const Buf& sid, uint64_t pid, int64_t skew) {
    Buf out(16);
    std::memcpy(out.data(), sid.data(), 8);
    put64(out.data() + 8, pid);
    // Type 0 and a padding length of 0 come from the zeroed bytes, so just the time has to be
    // written.
    Buf body(11);
    put64(body.data() + 1, uint64_t(nowSeconds() + skew));
    body.insert(body.end(), target.Bytes().begin(), target.Bytes().end());
    for (char c : std::string("query")) body.push_back(std::byte(c));
    size_t n = body.size();
    body.resize(n + 16);
    session(key, sid)->Seal(reinterpret_cast<const uint8_t*>(out.data() + 4), body.data(), n);
    aesBlock(key, out.data(), false);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  const NetAddr alice = NetAddr::Udp(*AddrPort::Parse("127.0.0.1:5000"));
  const NetAddr bob = NetAddr::Udp(*AddrPort::Parse("127.0.0.1:5001"));
  const Buf a = seq(8, 1), b = seq(8, 2), c = seq(8, 3);
  // The order matters, as the cases share one table. Packet 3 is accepted after 5 because the
  // window remembers which recent ids were used, while a second 5 is refused. The stale datagram
  // fails on its time although packet 6 would be new.
  struct Case {
    std::string name;
    const Buf& sid;
    uint64_t pid;
    int64_t skew;
    const NetAddr& from;
    std::string err;
  } cases[] = {
      {"first", a, 0, 0, alice, ""},
      {"ahead", a, 5, 0, alice, ""},
      {"late within the window", a, 3, 0, alice, ""},
      {"replayed", a, 5, 0, alice, "packet id not unique"},
      {"stale", a, 6, -31, alice, "bad timestamp"},
      {"another session", b, 0, 0, bob, ""},
      {"table full", c, 0, 0, bob, "shadowsocks 2022: too many udp sessions"},
  };
  for (const auto& k : cases) {
    // A named, writable copy is needed, since Open decrypts in place and returns a view into it.
    Buf d = datagram(k.sid, k.pid, k.skew);
    auto r = sessions.Open(d, k.from);
    if (k.err.empty()) {
      ASSERT_TRUE(r) << k.name << ": " << r.error().Message();
      EXPECT_EQ(Str(*r), Str(target.Bytes()) + "query") << k.name;
    } else {
      ASSERT_FALSE(r) << k.name;
      EXPECT_TRUE(r.error().Message().starts_with(k.err)) << k.name << ": " << r.error().Message();
    }
  }
  Buf serverSession;
  // Two answers to the same client must keep one server session id and count up from 0,
  // independent of the client's own packet numbers.
  for (uint64_t pid : {0, 1}) {
    auto out = buf::Buffer::WithHeadroom(sessions.Headroom(), sessions.Headroom() + 64);
    out.Write(target.Bytes());
    out.Write(Bytes("reply"));
    ASSERT_TRUE(sessions.Seal(out, alice));
    Buf w(out.Bytes().begin(), out.Bytes().end());
    aesBlock(key, w.data(), true);
    EXPECT_EQ(get64(w.data() + 8), pid);
    if (pid == 0) serverSession.assign(w.begin(), w.begin() + 8);
    EXPECT_EQ(Str({w.data(), 8}), Str(serverSession));
    EXPECT_NE(serverSession, a);
    ASSERT_TRUE(session(key, serverSession)
                    ->Open(reinterpret_cast<const uint8_t*>(w.data() + 4), w.data() + 16, w.size() - 16));
    const std::byte* body = w.data() + 16;
    EXPECT_EQ(uint8_t(body[0]), 1);
    EXPECT_EQ(Str({body + 9, 8}), Str(a));
    // Takes off the 16-byte separate header, the 16-byte tag and the 19-byte main header. This
    // holds because the server sends no padding, so the address starts right at 19.
    EXPECT_EQ(Str({body + 19, w.size() - 16 - 16 - 19}), Str(target.Bytes()) + "reply");
  }
  // No datagram has come from this address, so there is no session to answer under and Seal fails.
  auto stray = buf::Buffer::WithHeadroom(sessions.Headroom(), sessions.Headroom() + 64);
  stray.Write(Bytes("x"));
  EXPECT_FALSE(sessions.Seal(stray, NetAddr::Udp(*AddrPort::Parse("127.0.0.1:9"))));
}

}  // namespace
}  // namespace vantorel::shadowsocks

namespace vantorel::shadowsocks {
namespace {

void chachaDatagrams(const char* name, crypto::AeadKind kind);

// Runs the same exchange for both ChaCha rows, each with the 24-byte-nonce form of its cipher.
TEST(Packet2022, ChaChaDatagramsCarryTheirNonce) {
  for (auto [name, kind] : {std::pair{"2022-blake3-chacha20-poly1305", crypto::AeadKind::XChaCha20Poly1305},
                            std::pair{"2022-blake3-chacha8-poly1305", crypto::AeadKind::XChaCha8Poly1305}}) {
    SCOPED_TRACE(name);
    chachaDatagrams(name, kind);
  }
}

// These rows have no separate header block. The datagram opens with a 24-byte nonce in the clear,
// and the session id and packet id are sealed along with the main header, directly under the key
// without a session subkey.
void chachaDatagrams(const char* name, crypto::AeadKind kind) {
  asio::io_context io;
  Buf key = seq(32, 0);
  auto m = *client::CreateMethod(name, kKey32, [] { return std::chrono::system_clock::now(); });
  auto mem = std::make_shared<MemPacketConn>(io.get_executor());
  auto pc = m->DialPacketConn(mem, mem->server);
  NetAddr to = NetAddr::Udp(*AddrPort::Parse("10.0.0.1:443"));
  RunTask(io, [&]() -> Task<> { EXPECT_TRUE(co_await pc->WriteTo(Bytes("payload"), to)); });
  ASSERT_EQ(mem->sent.size(), 1u);
  std::string sent = mem->sent[0];
  Buf w(reinterpret_cast<const std::byte*>(sent.data()), reinterpret_cast<const std::byte*>(sent.data()) + sent.size());
  auto aead = *crypto::NewAead(kind, key);
  ASSERT_TRUE(aead->Open(reinterpret_cast<const uint8_t*>(w.data()), w.data() + 24, w.size() - 24));
  const std::byte* b = w.data() + 24;
  EXPECT_EQ(get64(b + 8), 0u);  // first packet
  EXPECT_EQ(uint8_t(b[16]), 0);
  // Offsets count from the end of the nonce: session id at 0, packet id at 8, type at 16, time at
  // 17, padding length at 25.
  size_t pad = (size_t(uint8_t(b[25])) << 8) | uint8_t(b[26]);
  EXPECT_EQ(pad, 0u);  // not toward port 53
  EXPECT_EQ(Str({b + 27 + 7, 7}), "payload");

  // The answer: nonce, then session ids, header and address, sealed under the key.
  Buf clientSession(b, b + 8);
  // 59 bytes up to the address: nonce at 0, server session at 24, packet id at 32, type at 40,
  // time at 41, client session at 49, and a padding length at 57 that stays zero.
  Buf body(24 + 16 + 1 + 8 + 8 + 2);
  crypto::RandomBytes(std::span(body).first(24));
  std::memcpy(body.data() + 24, seq(8, 40).data(), 8);
  put64(body.data() + 32, 0);
  body[40] = std::byte{1};
  put64(body.data() + 41, uint64_t(nowSeconds()));
  std::memcpy(body.data() + 49, clientSession.data(), 8);
  auto src = socks5::ParseAddr("10.0.0.1:443");
  body.insert(body.end(), src.Bytes().begin(), src.Bytes().end());
  for (char c : std::string("back")) body.push_back(std::byte(c));
  // The nonce is sent but not sealed, so it is left out of the length: 59 + 7 + 4 - 24 = 46 bytes
  // of plaintext.
  size_t n = body.size() - 24;
  body.resize(body.size() + 16);
  aead->Seal(reinterpret_cast<const uint8_t*>(body.data()), body.data() + 24, n);
  mem->in = {Str(body)};
  RunTask(io, [&]() -> Task<> {
    std::byte buf[2048];
    auto r = co_await pc->ReadFrom(buf);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(Str({buf, r->first}), "back");
  });
}

}  // namespace
}  // namespace vantorel::shadowsocks
