// ShadowsocksR: the plug-ins' frames against vectors made by an independent generator
// (tests/fixtures/shadowsocks/gen_ssr_vectors.py) under the same fixed randomness, their decoding
// checks, and the outbound end to end against the test server (every obfs, protocol and cipher,
// TCP and UDP, directly and through a relay that cuts every segment into one-byte writes).

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "protocol/shadowsocksr/outbound.h"
#include "tests/support/echo_check.h"
#include "tests/support/net_util.h"
#include "tests/support/shadowsocks_vectors.h"
#include "tests/support/ssr_server.h"

namespace vantorel::ssr {
namespace {

using tools::Bytes;
using transporttest::pattern;
using transporttest::toHex;

// The generator's fixed source: bytes (37c + 11) mod 256 over a running counter, integers from a
// 64-bit LCG, the clock at 1700000000.
struct Fixed {
  uint64_t c = 0, x = 0;
  tools::Entropy e{[this](std::span<std::byte> b) {
                     for (auto& v : b) v = std::byte((37 * c++ + 11) & 0xFF);
                   },
                   [this](uint64_t n) {
                     x = x * 6364136223846793005ull + 1442695040888963407ull;
                     return (x >> 11) % n;
                   },
                   [] { return uint32_t{1700000000}; }};
  void Reset() { c = x = 0; }
};

Bytes fromHex(const std::string& h) {
  Bytes b(h.size() / 2);
  for (size_t i = 0; i < b.size(); ++i) b[i] = std::byte(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return b;
}

std::string ssrVector(const std::string& kind, const std::string& name) {
  for (auto& row : transporttest::fixtureRows("ssr_vectors.txt", kind)) {
    if (row.size() == 3 && row[1] == name) return row[2];
  }
  ADD_FAILURE() << "no vector " << kind << " " << name;
  return {};
}

TEST(SSRProtocol, FramesMatchTheGenerator) {
  auto key = shadowsocks::crypto::Kdf("ssr-password", 16);
  auto iv = pattern(16, 100);
  Bytes addr{std::byte{1}, std::byte{10}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0}, std::byte{80}};
  struct Case {
    std::string kind, protocol, param;
    size_t firstLen;
    std::vector<Bytes> server;  // payloads of the generator's server frames
  } cases[] = {
      {"sha1v4", "auth_sha1_v4", "", 100, {}},
      {"aes128md5", "auth_aes128_md5", "", 1500, {pattern(300, 1), pattern(20, 2)}},
      {"aes128sha1", "auth_aes128_sha1", "1234:user-key", 1500, {pattern(300, 1), pattern(20, 2)}},
      {"chaina", "auth_chain_a", "", 3000, {pattern(500, 3), pattern(1, 4), {}, pattern(2000, 5)}},
      {"chainb", "auth_chain_b", "", 3000, {pattern(500, 3), pattern(1, 4), {}, pattern(2000, 5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Fixed fixed;
    protocol::Base base{key, 0, c.param, &fixed.e};
    auto p = protocol::PickProtocol(c.protocol, base);
    ASSERT_TRUE(p);
    auto s = (*p)->Stream(iv);
    Bytes data = addr, out;
    tools::Append(data, pattern(c.firstLen));
    ASSERT_TRUE(s->Encode(out, data));
    EXPECT_EQ(toHex(out), ssrVector(c.kind, "first"));
    if (!c.server.empty()) {
      Bytes in = fromHex(ssrVector(c.kind, "server")), got, want;
      for (const auto& b : c.server) tools::Append(want, b);
      auto used = s->Decode(got, in);
      ASSERT_TRUE(used) << used.error().Message();
      EXPECT_EQ(*used, in.size());
      EXPECT_EQ(got, want);
    }
    if (auto pk = (*p)->Packet()) {
      fixed.Reset();
      Bytes d;
      ASSERT_TRUE(pk->EncodePacket(d, pattern(40)));
      EXPECT_EQ(toHex(d), ssrVector(c.kind, "udp"));
    }
  }
}

TEST(SSRProtocol, DataLengthAndSplitting) {
  Fixed fixed;
  // An IPv4 address of 7 bytes travels whole in the authentication packet however the draw falls.
  Bytes v4{std::byte{1}, std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{0}, std::byte{80}};
  for (int i = 0; i < 50; ++i) EXPECT_EQ(protocol::GetDataLength(v4, fixed.e), 7u);
  EXPECT_EQ(protocol::GetDataLength(Bytes{std::byte{1}}, fixed.e), 1u);

  // 16300 bytes after the first packet: data packets of 8100, 8100 and 100 payload bytes.
  protocol::Base base{shadowsocks::crypto::Kdf("k", 16), 0, "", &fixed.e};
  auto p = *protocol::PickProtocol("auth_sha1_v4", base);
  auto s = p->Stream({});
  Bytes out;
  ASSERT_TRUE(s->Encode(out, v4));
  out.clear();
  ASSERT_TRUE(s->Encode(out, pattern(16300)));
  std::vector<size_t> payloads;
  size_t at = 0;
  while (at < out.size()) {
    size_t l = tools::BE16(out.data() + at);
    size_t pad = uint8_t(out[at + 4]) != 0xFF ? uint8_t(out[at + 4]) : tools::BE16(out.data() + at + 5);
    payloads.push_back(l - 4 - 4 - pad);
    at += l;
  }
  EXPECT_EQ(payloads, (std::vector<size_t>{8100, 8100, 100}));
}

// A stream's decoder on damaged server frames: each failure has its text, and a frame split over
// two reads is decoded once whole.
TEST(SSRProtocol, DecodeChecks) {
  Fixed fixed;
  auto key = shadowsocks::crypto::Kdf("k", 16);
  // A server data packet with a 10-byte padding part.
  auto sha1Frame = [&](size_t n) {
    Bytes f;
    tools::PutBE16(f, static_cast<uint16_t>(n + 10 + 9));
    tools::PutLE16(f, static_cast<uint16_t>(tools::CRC32(std::span(f).first(2)) & 0xFFFF));
    f.push_back(std::byte{11});
    f.resize(f.size() + 10);
    tools::Append(f, pattern(n));
    tools::PutLE32(f, tools::Adler32(f));
    return f;
  };
  struct Case {
    std::string protocol;
    std::function<void(Bytes&)> damage;
    std::string err;
  } cases[] = {
      {"auth_sha1_v4", [](Bytes& f) { f[3] ^= std::byte{1}; }, "auth_sha1_v4 decode data wrong crc32"},
      {"auth_sha1_v4", [](Bytes& f) { f[f.size() - 1] ^= std::byte{1}; }, "auth_sha1_v4 decode data wrong adler32"},
      {"auth_sha1_v4",
       [](Bytes& f) {
         f[0] = std::byte{0x20};  // length 8192, with its CRC mended
         f[1] = std::byte{0};
         tools::Bytes l(f.begin(), f.begin() + 2);
         auto crc = tools::CRC32(l) & 0xFFFF;
         f[2] = std::byte(crc & 0xFF);
         f[3] = std::byte(crc >> 8);
       },
       "auth_sha1_v4 decode data wrong length"},
      {"auth_sha1_v4",
       [](Bytes& f) {
         // A padding length past the payload's end, with the Adler-32 mended.
         f[4] = std::byte{0xF0};
         size_t l = f.size();
         auto a = tools::Adler32(std::span(f).first(l - 4));
         for (int i = 0; i < 4; ++i) f[l - 4 + i] = std::byte((a >> (8 * i)) & 0xFF);
       },
       "auth_sha1_v4 decode data wrong length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    protocol::Base base{key, 0, "", &fixed.e};
    auto s = (*protocol::PickProtocol(c.protocol, base))->Stream({});
    Bytes f = sha1Frame(20);
    c.damage(f);
    Bytes out;
    auto r = s->Decode(out, f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
  }
  // Split frames.
  protocol::Base base{key, 0, "", &fixed.e};
  auto s = (*protocol::PickProtocol("auth_sha1_v4", base))->Stream({});
  Bytes f = sha1Frame(50), out;
  auto r = s->Decode(out, std::span(f).first(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  r = s->Decode(out, f);
  ASSERT_TRUE(r);
  EXPECT_EQ(out, pattern(50));

  // auth_chain: server frames before the authentication packet, and a first server frame
  // shorter than the 2 bytes it drops, are refused.
  auto chain = (*protocol::PickProtocol("auth_chain_a", base))->Stream({});
  Bytes junk(40);
  EXPECT_FALSE(chain->Decode(out, junk));
}

// random_head's head is 8 to 103 bytes whose last 4 complement the CRC-32 of the rest.
TEST(SSRObfs, RandomHeadAndHelloShapes) {
  size_t lo = 1000, hi = 0;
  for (int i = 0; i < 2000; ++i) {
    auto h = obfs::RandomHead(tools::Entropy::System());
    lo = std::min(lo, h.size());
    hi = std::max(hi, h.size());
    ASSERT_EQ(tools::LE32(h.data() + h.size() - 4), 0xFFFFFFFFu - tools::CRC32(std::span(h).first(h.size() - 4)));
  }
  EXPECT_EQ(lo, 8u);
  EXPECT_EQ(hi, 103u);

  // A server given as an IP address: the server name extension is empty.
  Fixed fixed;
  obfs::Base b{"10.0.0.1", 443, shadowsocks::crypto::Kdf("k", 16), 16, "", &fixed.e};
  Bytes id(32);
  auto hello = obfs::TLSClientHello(b, id);
  std::string hex = toHex(hello);
  EXPECT_NE(hex.find("ff01000100"
                     "000000050003000000"
                     "00170000"),
            std::string::npos);
  EXPECT_EQ(tools::BE16(hello.data() + 3) + 5u, hello.size());
  EXPECT_EQ(obfs::TLSMac(b, id, std::span(hello).subspan(11, 22)),
            (std::array<std::byte, 10>{hello[33], hello[34], hello[35], hello[36], hello[37], hello[38], hello[39],
                                       hello[40], hello[41], hello[42]}));
}

TEST(SSRObfs, HTTPRequestHead) {
  Fixed fixed;
  struct Case {
    std::string param;
    int port;
    bool post;
    size_t n;
    std::vector<std::string> want, absent;
  } cases[] = {
      {"a.test,b.test#X-One: 1\nX-Two: 2",
       8080,
       false,
       20,
       {"GET /%", " HTTP/1.1\r\nHost: ", ".test:8080\r\nX-One: 1\r\nX-Two: 2\r\n\r\n"},
       {"User-Agent"}},
      {"",
       80,
       true,
       20,
       {"POST /", "Host: srv.test\r\n",
        "Content-Type: multipart/form-data; boundary=", "DNT: 1\r\nConnection: keep-alive\r\n\r\n"},
       {"srv.test:80"}},
  };
  for (const auto& c : cases) {
    obfs::Base b{"srv.test", c.port, {}, 16, c.param, &fixed.e};
    auto req = obfs::HTTPRequest(b, c.post, pattern(c.n));
    for (const auto& w : c.want) EXPECT_NE(req.find(w), std::string::npos) << w << "\n" << req;
    for (const auto& a : c.absent) EXPECT_EQ(req.find(a), std::string::npos) << a;
    // A short first write is URL-encoded whole: nothing follows the head.
    EXPECT_TRUE(req.ends_with("\r\n\r\n"));
  }
  // A long one: the IV, 30 bytes and up to 64 more in the path, the rest as body.
  obfs::Base b{"srv.test", 80, {}, 16, "", &fixed.e};
  auto req = obfs::HTTPRequest(b, false, pattern(500));
  size_t path = req.find(" HTTP/1.1") - 5;
  EXPECT_EQ(path % 3, 0u);
  EXPECT_GE(path / 3, 46u);
  EXPECT_LE(path / 3, 110u);
  EXPECT_EQ(req.size() - (req.find("\r\n\r\n") + 4), 500 - path / 3);
}

Result<void> build(const std::string& fields) {
  auto v = structure::FromYAML("{name: r, type: ssr, server: 127.0.0.1, port: 443, password: pw, " + fields + "}");
  if (!v) return Fail(v.error());
  auto p = adapter::ParseProxy(*v->If<structure::ValueMap>());
  if (!p) return Fail(p.error());
  return {};
}

TEST(SSROutbound, Construction) {
  struct Case {
    std::string fields, err;
  } cases[] = {
      {"cipher: none, obfs: plain, protocol: origin", ""},
      {"cipher: dummy, obfs: tls1.2_ticket_fastauth, protocol: auth_chain_b", ""},
      {"cipher: NONE, obfs: plain, protocol: origin",
       "ssr 127.0.0.1:443 cipher: NONE initialize error: cipher not supported"},
      {"cipher: aes-128-gcm, obfs: plain, protocol: origin",
       "aes-128-gcm is not none or a supported stream cipher in ssr"},
      {"cipher: rc4-md5, obfs: http, protocol: origin",
       "ssr 127.0.0.1:443 initialize obfs error: Obfs http not supported"},
      {"cipher: rc4-md5, protocol: origin", "ssr 127.0.0.1:443 initialize obfs error: Obfs  not supported"},
      {"cipher: aes-128-ctr, obfs: plain, protocol: auth_chain_c",
       "ssr 127.0.0.1:443 initialize protocol error: protocol auth_chain_c not supported"},
      {"cipher: aes-128-ctr, obfs: plain", "ssr 127.0.0.1:443 initialize protocol error: protocol  not supported"},
  };
  for (const auto& c : cases) {
    auto p = build(c.fields);
    if (c.err.empty()) {
      EXPECT_TRUE(p) << c.fields << ": " << p.error().Message();
    } else {
      ASSERT_FALSE(p) << c.fields;
      EXPECT_EQ(p.error().Message(), c.err);
    }
  }
  auto v6 = structure::FromYAML(
      "{name: r, type: ssr, server: '::1', port: 8, password: p, cipher: none, obfs: plain, protocol: origin}");
  auto p6 = adapter::ParseProxy(*v6->If<structure::ValueMap>());
  ASSERT_TRUE(p6);
  EXPECT_EQ((*p6)->Addr(), "[::1]:8");
}

// One TCP echo and (plain obfs only) one UDP echo through the outbound for a configuration.
Task<> roundTrip(ssrtest::ServerConfig cfg, uint16_t port, size_t n, bool udp, std::string* err) {
  outbound::ShadowSocksROption o;
  o.Name = "r";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = cfg.password;
  o.Cipher = cfg.cipher;
  o.Obfs = cfg.obfs;
  o.ObfsParam = cfg.obfsParam;
  o.Protocol = cfg.protocol;
  o.ProtocolParam = cfg.protocolParam;
  o.UDP = true;
  auto a = outbound::NewShadowSocksR(o);
  if (!a) {
    *err = a.error().Message();
    co_return;
  }
  Context bg = Context::Background();
  constant::Metadata m;
  m.Host = "echo.test";
  m.DstPort = 7;
  auto c = co_await (*a)->DialContext(bg, m);
  if (!c) {
    *err = "dial: " + c.error().Message();
    co_return;
  }
  auto data = pattern(n, 7);
  auto w = co_await (*c)->Write(data);
  if (!w) {
    *err = "write: " + w.error().Message();
    co_return;
  }
  std::string got;
  std::byte buf[4096];
  while (got.size() < n) {
    auto r = co_await (*c)->Read(buf);
    if (!r) {
      *err = "read after " + std::to_string(got.size()) + " bytes: " + r.error().Message();
      co_return;
    }
    got.append(reinterpret_cast<const char*>(buf), *r);
  }
  (void)(*c)->Close();
  if (got != net::nettest::Str(data)) {
    *err = "echo differs";
    co_return;
  }
  if (!udp) co_return;
  *err = co_await testsupport::DatagramEchoError(**a, 300);
}

// Writes data in pieces of 997 bytes, letting the loop run between them.
Task<> writePieces(net::ConnPtr c, const Bytes* data, bool* ok) {
  for (size_t at = 0; at < data->size(); at += 997) {
    auto w = co_await c->Write(std::span(*data).subspan(at, 997));
    if (!w) *ok = false;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// random_head and tls1.2 release held data from the reader while the writer may be writing:
// a writer that keeps going while the first read flushes must still see its bytes arrive in
// order and whole.
TEST(SSROutbound, WritesDuringTheFlushKeepTheirOrder) {
  for (std::string ob : {"random_head", "tls1.2_ticket_auth"}) {
    asio::io_context io;
    std::string err;
    net::nettest::RunTask(io, [&]() -> Task<> {
      ssrtest::ServerConfig cfg;
      cfg.cipher = "aes-128-ctr";
      cfg.obfs = ob;
      cfg.protocol = "auth_chain_a";
      ssrtest::Server server(co_await asio::this_coro::executor, cfg);
      outbound::ShadowSocksROption o;
      o.Name = "r";
      o.Server = "127.0.0.1";
      o.Port = server.Port();
      o.Password = cfg.password;
      o.Cipher = cfg.cipher;
      o.Obfs = ob;
      o.Protocol = cfg.protocol;
      auto a = outbound::NewShadowSocksR(o);
      Context bg = Context::Background();
      constant::Metadata m;
      m.Host = "echo.test";
      m.DstPort = 7;
      auto c = co_await (*a)->DialContext(bg, m);
      CO_ASSERT_TRUE(c);
      auto conn = *c;
      auto data = pattern(60 * 997, 5);
      bool wrote = true;
      asio::co_spawn(co_await asio::this_coro::executor, writePieces(conn, &data, &wrote), asio::detached);
      std::string got;
      std::byte b[4096];
      while (got.size() < data.size()) {
        auto r = co_await conn->Read(b);
        if (!r) {
          err = r.error().Message();
          break;
        }
        got.append(reinterpret_cast<const char*>(b), *r);
      }
      (void)conn->Close();
      server.Stop();
      if (err.empty() && (!wrote || got != net::nettest::Str(data))) err = "echo differs";
    });
    EXPECT_EQ(err, "") << ob;
  }
}

class SSREndToEnd : public ::testing::TestWithParam<bool> {};

TEST_P(SSREndToEnd, EveryObfsProtocolAndCipher) {
  bool relay = GetParam();
  const char* obfses[] = {"plain",       "http_simple",        "http_post",
                          "random_head", "tls1.2_ticket_auth", "tls1.2_ticket_fastauth"};
  const char* protocols[] = {"origin",           "auth_sha1_v4", "auth_aes128_md5",
                             "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};
  const char* ciphers[] = {"none", "rc4-md5", "aes-128-ctr", "chacha20-ietf"};
  asio::io_context io;
  for (auto* ob : obfses) {
    // random_head's server blob has no length: split into segments, its end cannot be found.
    if (relay && std::string(ob) == "random_head") continue;
    for (auto* pr : protocols) {
      for (auto* ci : ciphers) {
        ssrtest::ServerConfig cfg;
        cfg.cipher = ci;
        cfg.obfs = ob;
        cfg.protocol = pr;
        if (std::string(pr).starts_with("auth_aes128")) cfg.protocolParam = "77:user";
        if (std::string(ob).starts_with("http")) cfg.obfsParam = "h1.test,h2.test";
        std::string err;
        net::nettest::RunTask(io, [&]() -> Task<> {
          ssrtest::Server server(co_await asio::this_coro::executor, cfg);
          std::optional<ssrtest::OneByteRelay> r;
          if (relay) r.emplace(co_await asio::this_coro::executor, server.Port());
          // 70000 bytes: with cipher none a tls1.2 write held before the handshake outgrows one record.
          co_await roundTrip(cfg, relay ? r->Port() : server.Port(), relay ? 3000 : 70000,
                             !relay && std::string(ob) == "plain", &err);
          server.Stop();
          if (!err.empty() && !server.stats().lastError.empty()) err += " (server: " + server.stats().lastError + ")";
        });
        EXPECT_EQ(err, "") << ob << " " << pr << " " << ci;
      }
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Direct, SSREndToEnd, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(OneByteWrites, SSREndToEnd, ::testing::Values(true));

}  // namespace
}  // namespace vantorel::ssr
