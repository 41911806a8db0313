// The VMess wire format against vectors from an independent implementation
// (tests/fixtures/vmess/gen_vectors.py), the body reader's failures, and the client against a
// small test reader of requests over loopback TCP.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/asio.h"
#include "common/sync.h"
#include "protocol/vmess/body.h"
#include "protocol/vmess/client.h"
#include "protocol/vmess/header.h"
#include "protocol/vmess/user.h"
#include "tests/support/mem_conn.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/shadowsocks_vectors.h"

namespace vantorel::vmess {
namespace {

using net::nettest::RunTask;
using net::nettest::Str;
using transporttest::pattern;
namespace sscrypto = shadowsocks::crypto;

// The vector file separates fields by spaces, so an empty field is written as "-" to keep its
// column. An odd last digit is ignored, and text that is not hex makes std::stoi throw.
std::vector<std::byte> unhex(const std::string& s) {
  std::vector<std::byte> out;
  if (s == "-") return out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(std::byte(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}
// Tests compare hex text instead of raw bytes, so that a mismatch prints readably.
std::string hex(std::span<const std::byte> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[std::to_integer<int>(x) >> 4];
    s += d[std::to_integer<int>(x) & 15];
  }
  return s;
}
// Text shorter than 16 bytes leaves the tail zero, and longer text is cut.
Bytes16 b16(const std::string& s) {
  Bytes16 k{};
  auto v = unhex(s);
  std::memcpy(k.data(), v.data(), std::min<size_t>(16, v.size()));
  return k;
}
// "10,100,40000" gives three sizes, and "-" gives none.
std::vector<size_t> sizesOf(const std::string& s) {
  std::vector<size_t> out;
  if (s == "-") return out;
  std::istringstream in(s);
  for (std::string w; std::getline(in, w, ',');) out.push_back(std::stoul(w));
  return out;
}

// Returns the rows whose first word is kind. That word stays in the row as field 0, so the data
// columns begin at 1. A file that can't be opened gives no rows and no error, which is why tests
// check the row count before looping.
std::vector<std::vector<std::string>> vectors(const std::string& kind) {
  const char* src = std::getenv("VANTOREL_SOURCE_DIR");
  std::ifstream f(std::string(src ? src : "..") + "/tests/fixtures/vmess/vectors.txt");
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string w; in >> w;) fields.push_back(w);
    if (!fields.empty() && fields[0] == kind) rows.push_back(fields);
  }
  return rows;
}

// The generator's padding bytes: one counter over a whole case.
RandomFunc counterFill() {
  // The counter is shared, so copies of the returned function go on with one sequence instead of
  // each starting again at 0. The bytes wrap from 255 to 0.
  auto n = std::make_shared<size_t>(0);
  return [n](std::span<std::byte> b) {
    for (auto& x : b) x = std::byte((*n)++ & 0xff);
  };
}

// Checks the key derivation, the user keys and the SHAKE128 stream, each against its own kind of
// row.
TEST(VmessVectors, KeysAndStreams) {
  auto kdfs = vectors("kdf");
  ASSERT_EQ(kdfs.size(), 4u) << "vectors.txt not found";
  for (const auto& v : kdfs) {
    std::vector<std::vector<std::byte>> path;
    std::istringstream in(v[2]);
    for (std::string w; std::getline(in, w, ',');) path.push_back(unhex(w));
    auto key = unhex(v[1]);
    Bytes32 got;
    // VmessKdf is called with a braced list, whose length is fixed when compiling, so each path
    // length needs its own call. Rows must have one label or three.
    if (path.size() == 1)
      got = VmessKdf(key, {path[0]});
    else
      got = VmessKdf(key, {path[0], path[1], path[2]});
    EXPECT_EQ(hex(got), v[3]) << v[2];
  }
  for (const auto& v : vectors("user")) {
    // The later keys are derived from the computed id, not from the one in the row, so a wrong id
    // shows up in all three checks.
    auto id = UserId(v[1]);
    EXPECT_EQ(hex(id), v[2]) << v[1];
    EXPECT_EQ(hex(CmdKey(id)), v[3]) << v[1];
    EXPECT_EQ(hex(AlterKey(id)), v[4]) << v[1];
  }
  auto shakes = vectors("shake");
  ASSERT_FALSE(shakes.empty());
  for (const auto& v : shakes) {
    auto seed = unhex(v[1]);
    size_t n = std::stoul(v[2]);
    // Squeezed in uneven pieces, so block edges fall inside squeezes.
    Shake128 s(seed);
    std::vector<std::byte> out(n);
    // The piece sizes run 1, 4, 13, 40, 24, 73, 26 and so on. The seventh piece covers bytes 155
    // to 180 and so crosses the end of the first 168-byte SHAKE128 block. The +1 keeps k above
    // zero, so the loop always moves on.
    for (size_t off = 0, k = 1; off < n; off += k, k = k * 3 % 97 + 1)
      s.Squeeze(out.data() + off, std::min(k, n - off));
    EXPECT_EQ(hex(out), v[3]) << v[1];
    // And OpenSSL's one-shot XOF of the same total length.
    std::vector<unsigned char> ref(n);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_shake128(), nullptr);
    EVP_DigestUpdate(c, seed.data(), seed.size());
    EVP_DigestFinalXOF(c, ref.data(), n);
    EVP_MD_CTX_free(c);
    EXPECT_EQ(0, std::memcmp(ref.data(), out.data(), n));
  }
}

TEST(VmessVectors, RequestAndResponseHeaders) {
  auto a = vectors("authid");
  ASSERT_EQ(a.size(), 1u);
  // The auth id depends on the time and four random bytes; with both taken from the row, the
  // result is fixed.
  auto rand = unhex(a[0][3]);
  EXPECT_EQ(hex(AuthId(b16(a[0][1]), std::stoll(a[0][2]), std::span<const std::byte, 4>(rand.data(), 4))), a[0][4]);

  auto reqs = vectors("request");
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& v : reqs) {
    RequestParams p;
    p.key = b16(v[7]);
    p.iv = b16(v[8]);
    p.check = uint8_t(std::stoi(v[9]));
    p.option = uint8_t(std::stoi(v[10]));
    p.security = Security(std::stoi(v[11]));
    p.command = Command(std::stoi(v[12]));
    uint16_t port = uint16_t(std::stoi(v[15]));
    // A domain row sets the host and leaves the IP empty, an address row sets the IP, and "-"
    // leaves p.dest unset.
    if (v[13] == "domain")
      p.dest = NetAddr{"tcp", {}, v[14], port};
    else if (v[13] != "-")
      p.dest = NetAddr::Tcp({*IPAddr::Parse(v[14]), port});
    // Padding is given by the row instead of being drawn, so the whole header can be compared byte
    // for byte.
    p.padding = unhex(v[16]);
    auto plain = PlainHeader(p);
    ASSERT_TRUE(plain.has_value());
    int64_t t = std::stoll(v[4]);
    std::vector<std::byte> wire;
    if (v[1] == "aead") {
      // The AEAD form takes two random inputs, four bytes for the auth id and an eight-byte nonce.
      // The legacy form has none: keys, plain header and time settle its bytes.
      auto r = unhex(v[5]), n = unhex(v[6]);
      wire = SealAeadHeader(b16(v[2]), *plain, AuthId(b16(v[2]), t, std::span<const std::byte, 4>(r.data(), 4)),
                            std::span<const std::byte, 8>(n.data(), 8));
    } else {
      wire = SealLegacyHeader(b16(v[2]), b16(v[3]), *plain, t);
    }
    EXPECT_EQ(hex(wire), v[17]) << v[1] << " " << v[13];
  }

  for (const auto& v : vectors("response")) {
    auto keys = ResponseKeysFor(b16(v[2]), b16(v[3]), v[1] == "legacy");
    auto header = unhex(v[4]);
    auto wire = unhex(v[5]);
    if (v[1] == "legacy") continue;  // read through the client below
    EXPECT_EQ(hex(SealAeadResponse(keys, header)), v[5]);
    // The first 18 bytes are the sealed length, two bytes of it and a 16-byte tag. They are opened
    // on their own because a reader must know the length before it can wait for the rest.
    auto n = OpenAeadResponseLength(keys, std::span<const std::byte, 18>(wire.data(), 18));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, header.size());
    // body is a view into wire and is opened in place, so the plain header is read back from the
    // same bytes, without the tag behind it.
    std::span<std::byte> body(wire.data() + 18, wire.size() - 18);
    ASSERT_TRUE(OpenAeadResponseHeader(keys, body).has_value());
    EXPECT_EQ(hex(body.first(*n)), v[4]);
    wire[20] ^= std::byte{1};
    EXPECT_EQ(OpenAeadResponseHeader(keys, {wire.data() + 18, wire.size() - 18}).error().Message(),
              "cipher: message authentication failed");
  }
}

// Every security and option bit: our sealer writes the generator's bytes, and our reader reads
// the generator's bytes back into the same payloads, chunk by chunk, whatever the read sizes.
TEST(VmessVectors, BodyChunksBothWays) {
  auto cases = vectors("chunks");
  ASSERT_EQ(cases.size(), 11u);
  for (const auto& v : cases) {
    SCOPED_TRACE(v[1] + " option " + v[2]);
    // The last four columns are two pairs of key and IV, in the order BodyKeys declares them.
    BodyKeys k{Security(std::stoi(v[1])), uint8_t(std::stoi(v[2])), b16(v[3]), b16(v[4]), b16(v[5]), b16(v[6])};
    auto sizes = sizesOf(v[7]);
    auto pads = sizesOf(v[8]);
    // The padding bytes come from the same counter the generator used; with random ones the
    // comparison of wire bytes below could not hold.
    auto sealer = ChunkSealer::New(k, counterFill());
    ASSERT_TRUE(sealer.has_value());
    std::vector<std::byte> wire;
    std::vector<size_t> chunkSizes;  // payload per chunk, as the writer splits them
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto data = pattern(sizes[i], i);
      // A write longer than MaxPayload becomes several chunks, while a write of size 0 makes no
      // chunk at all.
      for (size_t off = 0; off < data.size();) {
        size_t n = std::min(data.size() - off, sealer->MaxPayload());
        // The payload is placed after Front() bytes so that Seal can build the chunk around it.
        // Rear() is only an upper bound, as padding varies, so just the m bytes Seal reports are
        // kept.
        std::vector<std::byte> chunk(sealer->Front() + n + sealer->Rear());
        std::memcpy(chunk.data() + sealer->Front(), data.data() + off, n);
        size_t m = sealer->Seal(chunk.data(), n);
        if (i == 0 && k.option == 0x0d && k.security == Security::Aes128Gcm) {
          // A masked, padded 10-byte write: 2 + 26 + P bytes, the length field (26 + P) ^ mask.
          Shake128 s(k.iv);
          // The order of draws matters: the padding length is taken from the stream first and the
          // length mask second. Reading them the other way round would give wrong values for both.
          // The remainder by 64 keeps the padding between 0 and 63.
          size_t p = s.Next16() % 64;
          uint16_t mask = s.Next16();
          EXPECT_EQ(p, pads[0]);
          EXPECT_EQ(m, 2 + 26 + p);
          // The length field counts what follows it: 10 payload bytes, the 16-byte tag and the
          // padding, but not its own two bytes.
          EXPECT_EQ((std::to_integer<unsigned>(chunk[0]) << 8 | std::to_integer<unsigned>(chunk[1])) ^ mask, 26 + p);
        }
        wire.insert(wire.end(), chunk.begin(), chunk.begin() + m);
        chunkSizes.push_back(n);
        off += n;
      }
    }
    EXPECT_EQ(hex(wire), v[9]);
    if (v[7] == "10,100,40000") EXPECT_EQ(chunkSizes, (std::vector<size_t>{10, 100, 15000, 15000, 10000}));

    std::string want;
    for (size_t i = 0; i < sizes.size(); ++i) want += Str(pattern(sizes[i], i));
    // A step of 7 spreads tags and chunks over many reads, so the reader must collect them piece
    // by piece. SIZE_MAX hands over all there is, so several chunks can arrive in one read.
    for (size_t step : {size_t(7), SIZE_MAX}) {
      asio::io_context io;
      RunTask(io, [&]() -> Task<> {
        transporttest::MemConn c(co_await asio::this_coro::executor);
        auto in = unhex(v[9]);
        c.input = Str(in);
        c.readStep = step;
        BodyReader r;
        EXPECT_TRUE(r.Start(k).has_value());
        std::string got;
        std::vector<size_t> seen;
        for (;;) {
          auto p = co_await r.Next(c);
          if (!p) {
            // The body must finish with a plain end of stream; any other error fails the test.
            EXPECT_TRUE(p.error().Is(net::ErrEOF())) << p.error().Message();
            break;
          }
          got += Str(*p);
          seen.push_back(p->size());
        }
        EXPECT_EQ(got, want);
        // A body without framing is a bare stream with no chunk borders, so there only the joined
        // bytes can be compared.
        if (sealer->Framed()) EXPECT_EQ(seen, chunkSizes);
      });
    }
  }
}

// The reader's failures on bodies a peer could send.
TEST(VmessBody, ReaderRefusesBadChunks) {
  // Every case feeds the reader one hand-made wire and looks at the result of the first Next. The
  // same key and IV serve both directions, so the sealer here and the reader agree.
  Bytes16 key = b16("0102030405060708090a0b0c0d0e0f10"), iv = b16("a1a2a3a4a5a6a7a8a9aaabacadaeafb0");
  Shake128 s(iv);
  // This repeats the reader's own first draw from the IV. The padding has to be above 0, or a
  // length of 0 would not be below it and the first case would test nothing.
  size_t pad = s.Next16() % 64;
  ASSERT_GT(pad, 0u) << "pick an IV whose first padding is not 0";
  // Builds a valid chunk of n pattern bytes for a case to damage. The buffer starts at the largest
  // possible size and is cut to what Seal wrote.
  auto sealed = [&](Security sec, uint8_t opt, size_t n) {
    auto w = ChunkSealer::New({sec, opt, key, iv, key, iv});
    std::vector<std::byte> c(w->Front() + n + w->Rear());
    auto data = pattern(n);
    std::memcpy(c.data() + w->Front(), data.data(), n);
    c.resize(w->Seal(c.data(), n));
    return c;
  };
  // Takes the chunk by value and turns over a single bit, enough to break a tag or a checksum.
  auto flip = [](std::vector<std::byte> c, size_t at) {
    c[at] ^= std::byte{0x10};
    return c;
  };
  auto cut = [](std::vector<std::byte> c, size_t n) {
    c.resize(c.size() - n);
    return c;
  };
  std::vector<std::byte> zeroLen = {std::byte{0}, std::byte{0}};
  // The length is not masked under option 0x01, so the reader sees 0x4e20 as it stands, which is
  // 20000.
  std::vector<std::byte> bigPlain = {std::byte{0x4e}, std::byte{0x20}};  // 20000
  struct Case {
    const char* name;
    Security sec;
    uint8_t option;
    std::vector<std::byte> wire;
    size_t limit;
    std::string want;  // "" = end of stream
  };
  // The sealed 2000 bytes and their 16-byte tag make the 2016 in the third message, against a
  // limit of 1000. The flip positions choose what breaks: 3 lies in the sealed length, while 20
  // and 40 lie past the length field. Cutting one byte leaves a tag incomplete, so the stream ends
  // within a chunk and that must not pass for a normal end.
  std::vector<Case> cases = {
      {"length below padding", Security::None, 0x09, zeroLen, kReadChunkLimit,
       "bad length chunk: length=0, padding=" + std::to_string(pad)},
      {"plain length above the buffer", Security::None, 0x01, bigPlain, kReadChunkLimit,
       "short buffer: stream chunk need 20000"},
      {"authenticated length above the buffer", Security::Aes128Gcm, 0x15, sealed(Security::Aes128Gcm, 0x15, 2000),
       1000, "short buffer: AEAD chunk need 2016"},
      {"forged AEAD chunk", Security::ChaCha20Poly1305, 0x05, flip(sealed(Security::ChaCha20Poly1305, 0x05, 100), 20),
       kReadChunkLimit, "cipher: message authentication failed"},
      {"forged authenticated length", Security::Aes128Gcm, 0x15, flip(sealed(Security::Aes128Gcm, 0x15, 100), 3),
       kReadChunkLimit, "cipher: message authentication failed"},
      {"legacy checksum", Security::Aes128Cfb, 0x01, flip(sealed(Security::Aes128Cfb, 0x01, 100), 40), kReadChunkLimit,
       "vmess: invalid chunk checksum"},
      {"stream ends inside a chunk", Security::Aes128Gcm, 0x05, cut(sealed(Security::Aes128Gcm, 0x05, 100), 1),
       kReadChunkLimit, "unexpected EOF"},
      {"empty chunk ends the body", Security::None, 0x01, zeroLen, kReadChunkLimit, ""},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    RunTask(io, [&]() -> Task<> {
      transporttest::MemConn conn(co_await asio::this_coro::executor);
      // Bytes behind the wire show what the reader leaves unread.
      conn.input = Str(c.wire) + (c.want.empty() ? "more" : "");
      BodyReader r(c.limit);
      EXPECT_TRUE(r.Start({c.sec, c.option, key, iv, key, iv}).has_value());
      auto p = co_await r.Next(conn);
      EXPECT_FALSE(p.has_value()) << c.name;
      // There is no error to look at when a payload came back, so the case stops here after the
      // failed expectation.
      if (p) co_return;
      if (c.want.empty()) {
        EXPECT_TRUE(p.error().Is(net::ErrEOF())) << c.name;
        // The end is the body's: the stream behind it is left unread.
        EXPECT_EQ(conn.input.size() + r.Buffered().size(), 4u) << c.name;
      } else {
        EXPECT_EQ(p.error().Message(), c.want) << c.name;
      }
    });
  }
}

// Pins the option byte for each security name. Padding adds 0x08 and the authenticated length 0x10
// to the 0x05 of the AEAD kinds, so both together give 0x1d. The CFB kind stays at 0x01 even with
// both switched on. "none" and "zero" use a bare stream for TCP but 0x01 for UDP, where chunk
// borders separate the datagrams.
TEST(VmessClient, SecurityNamesAndOptionBytes) {
  struct Case {
    const char* name;
    bool padding, authLen;
    uint8_t tcp, udp;
  };
  for (auto c : {Case{"aes-128-cfb", true, true, 0x01, 0x01}, Case{"aes-128-gcm", false, false, 0x05, 0x05},
                 Case{"auto", true, false, 0x0d, 0x0d}, Case{"chacha20-poly1305", true, true, 0x1d, 0x1d},
                 Case{"none", true, true, 0x00, 0x01}, Case{"zero", false, false, 0x00, 0x01}}) {
    auto cl = VmessClient::New("b831381d-6324-4d53-ad4f-8cda48b30811", c.name, 0, {c.padding, c.authLen, {}, {}});
    ASSERT_TRUE(cl.has_value()) << c.name;
    EXPECT_EQ((*cl)->OptionFor(Command::Tcp), c.tcp) << c.name;
    EXPECT_EQ((*cl)->OptionFor(Command::Udp), c.udp) << c.name;
  }
  // Names must match exactly, including case. The user text "x" is no UUID, but UserId takes any
  // text, so the security name is what fails.
  for (const char* bad : {"", "AES-128-GCM", "aes-256-gcm"}) {
    auto cl = VmessClient::New("x", bad, 0);
    ASSERT_FALSE(cl.has_value());
    EXPECT_EQ(cl.error().Message(), std::string("vmess: unsupported security type: ") + bad);
  }
}

// ---- a minimal reader of the request side, for round trips --------------------------------------

bool gcmOpen(const Bytes16& key, std::span<const std::byte, 12> nonce, std::span<const std::byte> aad,
             std::span<std::byte> data) {
  // data is the ciphertext followed by its 16-byte tag, so it must hold at least 16 bytes. m is
  // the length without the tag.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int l = 0, m = int(data.size() - 16);
  EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, u8(key.data()), u8(nonce.data()));
  // A null output pointer marks this input as additional data: it is authenticated but not
  // decrypted.
  EVP_DecryptUpdate(c, nullptr, &l, u8(aad.data()), int(aad.size()));
  // Decryption happens in place and before the tag is checked, so the contents of data mean
  // nothing when the function returns false.
  EVP_DecryptUpdate(c, u8(data.data()), &l, u8(data.data()), m);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, data.data() + m);
  // The tag has to be set before this call, which compares it and returns 1 only on a match.
  bool ok = EVP_DecryptFinal_ex(c, u8(data.data()) + l, &l) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// Reads big-endian: 01 bb gives 443. Beyond eight bytes the first ones are shifted out.
uint64_t be(std::span<const std::byte> b) {
  uint64_t v = 0;
  for (auto x : b) v = v << 8 | std::to_integer<uint64_t>(x);
  return v;
}

// What the test server learned from a request. In the AEAD form the time is taken from the
// decrypted auth id; in the legacy form it is the now passed in, as that header holds only an HMAC
// of the time.
struct Seen {
  int64_t time = 0;
  Bytes16 authId{};
  std::vector<std::byte> nonce;
  std::vector<std::byte> plain;  // the plain header
  std::string dest;
  size_t padding = 0;
};

// Reads one request header (the form the test knows the request has), checks its FNV-1a sum and
// leaves r at the body.
Task<Result<Seen>> readRequest(net::Conn& c, BodyReader& r, const Bytes16& cmdKey, bool legacy, int64_t now) {
  Seen s;
  size_t off = 0;
  if (!legacy) {
    // 42 bytes are the fixed front of an AEAD request: 16 of auth id, 18 of sealed length and 8 of
    // nonce.
    if (auto n = co_await r.Need(c, 42); !n) co_return Fail(n.error());
    auto b = r.Buffered();
    std::memcpy(s.authId.data(), b.data(), 16);
    // A copy is decrypted, because the auth id as received is still needed below, both as key
    // derivation input and as additional data.
    Bytes16 id = s.authId;
    Aes128Block(Kdf16(cmdKey, {AsBytes("AES Auth ID Encryption")}), id.data(), true);
    // The decrypted block is 8 bytes of time, 4 random bytes and a CRC-32 over those 12. A wrong
    // command key shows up here first.
    if (Crc32({id.data(), 12}) != be({id.data() + 12, 4})) co_return Fail(Error::New("auth id"));
    s.time = int64_t(be({id.data(), 8}));
    s.nonce.assign(b.data() + 34, b.data() + 42);
    std::byte len[18];
    std::memcpy(len, b.data() + 16, 18);
    std::span<const std::byte> aid(s.authId), nonce(s.nonce);
    // Key and nonce are derived from the command key with the auth id and nonce of this request,
    // so each request has its own pair. The labels here differ from those of the header below.
    if (!gcmOpen(Kdf16(cmdKey, {AsBytes("VMess Header AEAD Key_Length"), aid, nonce}),
                 Kdf12(cmdKey, {AsBytes("VMess Header AEAD Nonce_Length"), aid, nonce}), aid, len)) {
      co_return Fail(Error::New("length"));
    }
    size_t l = be({len, 2});
    if (auto n = co_await r.Need(c, 42 + l + 16); !n) co_return Fail(n.error());
    // The buffer is asked for again, since b covers only what had come before the length was
    // known.
    std::span<std::byte> h = r.Buffered().subspan(42, l + 16);
    if (!gcmOpen(Kdf16(cmdKey, {AsBytes("VMess Header AEAD Key"), aid, nonce}),
                 Kdf12(cmdKey, {AsBytes("VMess Header AEAD Nonce"), aid, nonce}), aid, h)) {
      co_return Fail(Error::New("header"));
    }
    s.plain.assign(h.begin(), h.begin() + l);
    // Takes the fixed front, the header and its tag, so that the next byte in r is the first of
    // the body.
    r.Consume(42 + l + 16);
  } else {
    s.time = now;
    if (auto n = co_await r.Need(c, 16); !n) co_return Fail(n.error());
    std::memcpy(s.authId.data(), r.Buffered().data(), 16);
    // The auth id goes over the wire outside the cipher, so it must be consumed before the
    // keystream is set for what follows.
    r.Consume(16);
    std::byte ts[8];
    for (int i = 0; i < 8; ++i) ts[i] = std::byte(uint64_t(now) >> (56 - 8 * i));
    // The IV is the MD5 of the big-endian time written four times. Both sides must therefore work
    // with the same second, which the fixed clock ensures.
    r.SetKeystream(*sscrypto::NewKeystream(sscrypto::StreamKind::AesCfb, cmdKey, Md5({ts, ts, ts, ts}), true));
    // The header's length shows only as it is parsed.
    auto need = [&](size_t n) -> Task<Result<std::span<std::byte>>> {
      if (auto x = co_await r.Need(c, n); !x) co_return Fail(x.error());
      co_return r.Buffered();
    };
    // 41 bytes reach up to the address type: 38 fixed bytes, two of port and one of type. Even a
    // command-3 header, which has no address, is at least 38 + 4 long, so this never waits for
    // bytes that don't come.
    auto b = co_await need(41);
    if (!b) co_return Fail(b.error());
    off = 41;
    // off grows to the end of the address. Command 3 stops at 38; otherwise IPv4 adds 4, IPv6 adds
    // 16, and a name adds its length byte and its text. For "example.com" that is 41 + 1 + 11 =
    // 53.
    if (std::to_integer<int>((*b)[37]) == 3)
      off = 38;
    else if (std::to_integer<int>((*b)[40]) == 1)
      off += 4;
    else if (std::to_integer<int>((*b)[40]) == 3)
      off += 16;
    else if (auto d = co_await need(42); d)
      off += 1 + std::to_integer<size_t>((*d)[41]);
    // The high four bits of byte 35 are the padding length. With 5 of padding, the 53 above
    // becomes 58, and the checksum brings the header to 62 bytes.
    off += std::to_integer<size_t>((*b)[35]) >> 4;
    auto all = co_await need(off + 4);
    if (!all) co_return Fail(all.error());
    s.plain.assign(all->begin(), all->begin() + off + 4);
    r.Consume(off + 4);
  }
  auto& p = s.plain;
  // The checksum covers everything before it, padding included, and is stored big-endian in the
  // last four bytes.
  if (Fnv1a32({p.data(), p.size() - 4}) != be({p.data() + p.size() - 4, 4})) co_return Fail(Error::New("fnv"));
  s.padding = std::to_integer<size_t>(p[35]) >> 4;
  // A command-3 header has no port or address, so dest stays empty for it.
  if (std::to_integer<int>(p[37]) != 3) {
    size_t port = be({p.data() + 38, 2});
    int type = std::to_integer<int>(p[40]);
    if (type == 2)
      s.dest = std::string(reinterpret_cast<const char*>(p.data() + 42), std::to_integer<size_t>(p[41]));
    else if (type == 1)
      s.dest = IPAddr::V4({uint8_t(p[41]), uint8_t(p[42]), uint8_t(p[43]), uint8_t(p[44])}).String();
    s.dest += ":" + std::to_string(port);
  }
  co_return s;
}

// Serves one request on c: reads the header, then echoes every payload back behind the response.
Task<Result<Seen>> echoServer(net::ConnPtr c, Bytes16 cmdKey, bool legacy, int64_t now) {
  // One reader serves both header and body, so that body bytes which came in along with the header
  // are not lost.
  BodyReader r;
  auto seen = co_await readRequest(*c, r, cmdKey, legacy, now);
  if (!seen) {
    (void)c->Close();
    co_return seen;
  }
  auto& p = seen->plain;
  // In the plain header the IV is at 1 to 16, the key at 17 to 32, the check byte at 33 and the
  // option byte at 34. Byte 35 has the security in its low four bits.
  Bytes16 iv, key;
  std::memcpy(iv.data(), p.data() + 1, 16);
  std::memcpy(key.data(), p.data() + 17, 16);
  auto sec = Security(std::to_integer<int>(p[35]) & 15);
  uint8_t opt = std::to_integer<uint8_t>(p[34]);
  if (auto st = r.Start({sec, opt, key, iv, key, iv}); !st) co_return Fail(st.error());
  auto rk = ResponseKeysFor(key, iv, legacy);
  // The client compares the first byte with the check byte it sent. The two zeros say that no
  // command follows.
  std::vector<std::byte> head = {p[33], p[34], std::byte{0}, std::byte{0}};
  sscrypto::KeystreamPtr cfb;
  if (legacy) {
    // A legacy response enciphers its header with CFB whatever the body's security is. Only a CFB
    // body goes on with that same keystream, so it is handed to the sealer in that case and
    // dropped in the others.
    cfb = *sscrypto::NewKeystream(sscrypto::StreamKind::AesCfb, rk.key, rk.iv, false);
    cfb->XOR(head.data(), head.data(), head.size());
    if (sec != Security::Aes128Cfb) cfb.reset();
  } else {
    head = SealAeadResponse(rk, head);
  }
  auto w = ChunkSealer::New({sec, opt, rk.key, rk.iv, key, iv}, nullptr, std::move(cfb));
  if (!w) co_return Fail(w.error());
  bool first = true;
  for (;;) {
    auto data = co_await r.Next(*c);
    // The loop stops on the end of the body and on a read error alike; the header seen is returned
    // in both cases.
    if (!data) break;
    // The response header travels in front of the first echoed payload, so a client that sends
    // nothing gets no response header.
    std::vector<std::byte> out = first ? head : std::vector<std::byte>{};
    first = false;
    for (size_t off = 0; off < data->size();) {
      size_t n = std::min(data->size() - off, w->MaxPayload());
      // Chunks are appended one behind another. Each gets the largest room it could need, and then
      // out is cut back to what Seal used, so no gap is left between chunks.
      size_t at = out.size();
      out.resize(at + w->Front() + n + w->Rear());
      std::memcpy(out.data() + at + w->Front(), data->data() + off, n);
      out.resize(at + w->Seal(out.data() + at, n));
      off += n;
    }
    if (auto wr = co_await c->Write(out); !wr) co_return Fail(wr.error());
  }
  (void)c->Close();
  co_return seen;
}

// One fixed second for client and server. The legacy form needs it for its IV, and the time check
// after each round trip compares with it.
constexpr int64_t kNow = 1'800'000'123;
std::chrono::system_clock::time_point fixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
}
const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Sends data through a real loopback connection to echoServer and expects it back unchanged, for
// each mix of security, header form, early start and options.
TEST(VmessClient, RoundTripsEverySecurity) {
  struct Case {
    const char* security;
    int alterId;
    bool early, padding, authLen;
  };
  // An alterId above 0 selects the legacy header; 0 selects the AEAD one.
  std::vector<Case> cases = {
      {"aes-128-gcm", 0, false, false, false},
      {"auto", 0, true, true, false},
      {"chacha20-poly1305", 0, false, true, true},
      {"aes-128-gcm", 0, true, false, true},
      {"aes-128-cfb", 4, false, false, false},
      {"aes-128-cfb", 0, true, false, false},
      {"none", 0, false, false, false},
      {"none", 4, true, false, false},
      {"chacha20-poly1305", 4, true, true, false},
  };
  // Long enough to need several chunks, as a chunk holds at most 15000 bytes in the framed kinds.
  auto data = pattern(40000);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.security) + (c.alterId ? " legacy" : " aead") + (c.early ? " early" : ""));
    auto cl = VmessClient::New(kUser, c.security, c.alterId, {c.padding, c.authLen, fixedNow, {}});
    ASSERT_TRUE(cl.has_value());
    asio::io_context io;
    RunTask(io, [&]() -> Task<> {
      auto pair = co_await net::nettest::TcpPair();
      auto ex = co_await asio::this_coro::executor;
      // Shared with the completion handler, which may run after this coroutine has finished. The
      // empty optional means that the server is still running.
      auto served = std::make_shared<std::optional<Result<Seen>>>();
      asio::co_spawn(ex, echoServer(pair.second, CmdKey(UserId(kUser)), c.alterId > 0, kNow),
                     [served](std::exception_ptr, Result<Seen> r) { served->emplace(std::move(r)); });
      NetAddr dest{"tcp", {}, "example.com", 443};
      auto conn = co_await (*cl)->OpenTcpRequest(pair.first, dest, c.early);
      CO_ASSERT_TRUE(conn.has_value());
      EXPECT_EQ((*conn)->NeedHandshake(), c.early);
      // A plain write, a large one, and a buffer written in place in the room the connection asks
      // for (first in the early form, so that the header goes into that room too).
      auto inPlace = [&]() -> Task<bool> {
        // The payload is written behind front bytes and with rear bytes left over, so the
        // connection has the room it asked for on both sides.
        size_t front = (*conn)->FrontHeadroom(), rear = (*conn)->RearHeadroom();
        auto bb = buf::Buffer::WithHeadroom(front, front + 3000 + rear);
        bb.Write(std::span(data).first(3000));
        auto w = co_await (*conn)->WriteBuffer(std::move(bb));
        co_return w.has_value();
      };
      std::string want = "hello" + Str(data);
      if (c.early) {
        // The early case writes the buffer first and the other writes it last, so want must gain
        // the 3000 bytes at the matching end.
        CO_ASSERT_TRUE(co_await inPlace());
        want = Str(std::span(data).first(3000)) + want;
      }
      auto w1 = co_await (*conn)->Write(net::nettest::Bytes("hello"));
      CO_ASSERT_TRUE(w1.has_value());
      auto w2 = co_await (*conn)->Write(data);
      CO_ASSERT_TRUE(w2.has_value());
      if (!c.early) {
        CO_ASSERT_TRUE(co_await inPlace());
        want += Str(std::span(data).first(3000));
      }
      std::string got;
      std::byte tmp[7000];
      // Reads until the expected number of bytes has come, not to the end of the stream. The
      // 7000-byte buffer is smaller than a full chunk, so leftovers must be kept between reads.
      while (got.size() < want.size()) {
        auto r = co_await (*conn)->Read(tmp);
        if (!r) {
          ADD_FAILURE() << r.error().Message();
          break;
        }
        got.append(reinterpret_cast<const char*>(tmp), *r);
      }
      EXPECT_TRUE(got == want);
      (void)(*conn)->Close();
      // The server ends only after it sees the close. The wait is limited to 1000 steps of 10 ms,
      // about ten seconds, so a stuck server fails the test instead of hanging it.
      for (int i = 0; i < 1000 && !served->has_value(); ++i) co_await Sleep(std::chrono::milliseconds(10));
      CO_ASSERT_TRUE(served->has_value());
      auto& seen = **served;
      CO_ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(seen->time, kNow);
      EXPECT_EQ(seen->dest, "example.com:443");
      // Byte 34 is the option byte as sent and byte 37 the command, where 1 is TCP.
      EXPECT_EQ(std::to_integer<uint8_t>(seen->plain[34]), (*cl)->OptionFor(Command::Tcp));
      EXPECT_EQ(std::to_integer<int>(seen->plain[37]), 1);
    });
  }
}

// Immediate form: the header alone at open. Early form: nothing until the first write, which
// carries the header and the payload together. Two requests in one second differ in auth id and
// nonce; a legacy request starts with the HMAC of the time.
TEST(VmessClient, HeaderTimingAndFreshness) {
  auto cl = VmessClient::New(kUser, "aes-128-gcm", 0, {false, false, fixedNow, {}});
  auto legacy = VmessClient::New(kUser, "aes-128-gcm", 4, {false, false, fixedNow, {}});
  ASSERT_TRUE(cl && legacy);
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    // The memory connections keep each write apart, which lets the test count writes as well as
    // measure them.
    auto m1 = std::make_shared<transporttest::MemConn>(ex);
    auto m2 = std::make_shared<transporttest::MemConn>(ex);
    auto m3 = std::make_shared<transporttest::MemConn>(ex);
    auto dest = NetAddr::Tcp(*AddrPort::Parse("1.2.3.4:80"));
    auto now = co_await (*cl)->OpenTcpRequest(m1, dest, false);
    CO_ASSERT_TRUE(now.has_value());
    CO_ASSERT_EQ(m1->writes.size(), 1u);
    size_t headerLen = m1->writes[0].size();
    // 16 + 18 + 8 + (38 + 7 + P + 4) + 16
    EXPECT_GE(headerLen, 107u);
    // The padding length fits in four bits, so it adds at most 15: 107 + 15 = 122.
    EXPECT_LE(headerLen, 122u);
    auto early = co_await (*cl)->OpenTcpRequest(m2, dest, true);
    CO_ASSERT_TRUE(early.has_value());
    EXPECT_TRUE(m2->writes.empty());
    auto w = co_await (*early)->Write(net::nettest::Bytes("0123456789"));
    CO_ASSERT_TRUE(w.has_value());
    // The count returned is that of the payload, without the header sent along with it.
    EXPECT_EQ(*w, 10u);
    CO_ASSERT_EQ(m2->writes.size(), 1u);
    EXPECT_FALSE((*early)->NeedHandshake());
    // Header, then one chunk: 2 + 10 + 16 (AES-128-GCM, masked, no padding).
    size_t h2 = m2->writes[0].size() - 28;
    EXPECT_GE(h2, 107u);
    EXPECT_LE(h2, 122u);
    // The clock is fixed, so only random bytes can make the two auth ids differ. The nonce sits
    // behind the auth id and the sealed length, at 16 + 18 = 34.
    EXPECT_NE(m1->writes[0].substr(0, 16), m2->writes[0].substr(0, 16));
    EXPECT_NE(m1->writes[0].substr(34, 8), m2->writes[0].substr(34, 8));

    auto old = co_await (*legacy)->OpenTcpRequest(m3, dest, false);
    CO_ASSERT_TRUE(old.has_value());
    std::byte ts[8];
    for (int i = 0; i < 8; ++i) ts[i] = std::byte(uint64_t(kNow) >> (56 - 8 * i));
    // The legacy auth field is keyed with the alternative id, not with the user's own, and covers
    // the eight big-endian bytes of the time.
    auto mac = HmacMd5(AlterKey(UserId(kUser)), ts);
    EXPECT_EQ(m3->writes[0].substr(0, 16), Str(mac));
    // 16 + 38 + 7 + P + 4: no length field.
    EXPECT_GE(m3->writes[0].size(), 65u);
    // Again 15 above the lower bound of 65, for the largest padding.
    EXPECT_LE(m3->writes[0].size(), 80u);
  });
}

// The response side the client reads: the generator's legacy response, a wrong check byte, a
// forged AEAD response header, and an empty chunk ending the body without closing anything.
TEST(VmessClient, ResponseHeaders) {
  auto resp = vectors("response");
  ASSERT_EQ(resp.size(), 2u);
  // Fixed randomness: request key = resp[*][2], IV = resp[*][3], check byte 0x55.
  auto fixed = [&](std::span<std::byte> b) {
    static const auto key = unhex(resp[0][2]), iv = unhex(resp[0][3]);
    static int call = 0;
    // Draws of 16 bytes alternate between key and IV. The counter is static and runs on across
    // cases, so each request must make an even number of such draws, key first, or the next case
    // would get the two swapped.
    if (b.size() == 16)
      std::memcpy(b.data(), (call++ % 2 == 0 ? key : iv).data(), 16);
    else
      std::fill(b.begin(), b.end(), b.size() == 1 ? std::byte{0x55} : std::byte{0});
  };
  struct Case {
    const char* name;
    int alterId;
    std::string input;
    std::string want;  // payload read, or the error
  };
  auto aeadWire = Str(unhex(resp[0][5]));
  auto legacyWire = Str(unhex(resp[1][5]));
  auto forged = aeadWire;
  // Byte 25 lies behind the 18 bytes of sealed length, so the length still opens and the header
  // itself fails.
  forged[25] ^= 1;
  auto badCheck = legacyWire;
  // The header is enciphered with CFB, where a changed ciphertext bit changes the same bit of the
  // plaintext. The client therefore decrypts a check byte that is off by one bit, with the rest of
  // this short header intact.
  badCheck[0] ^= 1;
  // After the AEAD header, a "none" body without chunk stream is the bare stream.
  std::vector<Case> cases = {
      {"aead", 0, aeadWire + "payload", "payload"},
      {"legacy", 4, legacyWire + "payload", "payload"},
      {"legacy check byte", 4, badCheck + "payload", "bad response header"},
      {"forged aead header", 0, forged + "payload", "cipher: message authentication failed"},
      {"cut header", 0, aeadWire.substr(0, 20), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto cl = VmessClient::New(kUser, "none", c.alterId, {false, false, fixedNow, fixed});
    ASSERT_TRUE(cl.has_value());
    asio::io_context io;
    RunTask(io, [&]() -> Task<> {
      auto m = std::make_shared<transporttest::MemConn>(co_await asio::this_coro::executor);
      m->input = c.input;
      auto dest = NetAddr::Tcp(*AddrPort::Parse("1.2.3.4:80"));
      auto conn = co_await (*cl)->OpenTcpRequest(m, dest, false);
      CO_ASSERT_TRUE(conn.has_value());
      std::byte b[64];
      // The response header is read as part of the first Read, so a bad one shows up here and not
      // when the request is opened.
      auto r = co_await (*conn)->Read(b);
      if (r)
        EXPECT_EQ(Str({b, *r}), c.want) << c.name;
      else
        EXPECT_EQ(r.error().Message(), c.want) << c.name;
    });
  }
}

// The client against v2ray's VMess server (users with alterId 0 and 4) for every security: an HTTP
// request to a local server, whose 100000-byte answer comes back in v2ray's chunks (masked and
// padded as the option byte asks) and ends when the target closes.
TEST(VmessV2Ray, ClientThroughV2RayServer) {
  const char* aeadUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const char* legacyUser = "6d1a0c3e-9c3e-4f3a-9a41-4b0cbd2c7e55";
  // Starts v2ray as a VMess server with both users on one port and a direct outbound, so it
  // connects to the local target itself.
  auto peer = testing::StartV2Ray([&](uint16_t port, const std::string&, const std::string&) {
    return "{\"log\": {\"loglevel\": \"warning\"}, \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
           std::to_string(port) + ", \"protocol\": \"vmess\", \"settings\": {\"clients\": [{\"id\": \"" + aeadUser +
           "\", \"alterId\": 0}, {\"id\": \"" + legacyUser +
           "\", \"alterId\": 4}]}}], \"outbounds\": [{\"protocol\": \"freedom\"}]}";
  });
  // Without a usable v2ray the test is skipped, with the reason given, and does not fail.
  if (!peer) GTEST_SKIP() << peer.skipReason;
  testing::HttpServer target(std::string(100000, 'v'));
  struct Case {
    const char* security;
    bool legacy, early, padding;
  };
  std::vector<Case> cases = {
      {"aes-128-gcm", false, false, false},
      {"chacha20-poly1305", false, true, true},
      {"auto", false, false, true},
      {"aes-128-cfb", false, false, false},
      {"none", false, true, false},
      {"aes-128-gcm", true, false, false},
      {"aes-128-cfb", true, true, false},
      {"none", true, false, false},
      {"chacha20-poly1305", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.security) + (c.legacy ? " legacy" : " aead") + (c.early ? " early" : ""));
    // The clock is left at its default here, because v2ray refuses requests whose time is far from
    // its own.
    auto cl =
        VmessClient::New(c.legacy ? legacyUser : aeadUser, c.security, c.legacy ? 4 : 0, {c.padding, false, {}, {}});
    ASSERT_TRUE(cl.has_value());
    asio::io_context io;
    RunTask(io, [&]() -> Task<> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::socket s(ex);
      auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), peer.port}, kUseTuple);
      CO_ASSERT_FALSE(ec);
      net::ConnPtr tcp = net::TcpConn::New(std::move(s));
      auto dest = NetAddr::Tcp(*AddrPort::Parse("127.0.0.1:" + std::to_string(target.Port())));
      auto conn = co_await (*cl)->OpenTcpRequest(tcp, dest, c.early);
      CO_ASSERT_TRUE(conn.has_value());
      auto w = co_await (*conn)->Write(net::nettest::Bytes("GET / HTTP/1.1\r\nHost: target\r\n\r\n"));
      CO_ASSERT_TRUE(w.has_value());
      std::string got;
      std::byte b[16384];
      for (;;) {
        auto r = co_await (*conn)->Read(b);
        if (!r) {
          // The answer has to finish with a regular end of stream. A body cut off inside a chunk
          // would give a different error and fail here.
          EXPECT_TRUE(r.error().Is(net::ErrEOF())) << r.error().Message();
          break;
        }
        got.append(reinterpret_cast<const char*>(b), *r);
      }
      EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
      // The body follows HTTP headers, so it is searched for instead of compared whole. A failure
      // prints the size received, not 100000 characters.
      EXPECT_NE(got.find(std::string(100000, 'v')), std::string::npos) << got.size();
      (void)(*conn)->Close();
    });
  }
}

}  // namespace
}  // namespace vantorel::vmess
