// Salamander and gecko: the published Salamander example, the shape of what gecko sends, its
// reassembly limits, two gecko sockets back to back and QUIC over them.

#include "protocol/hysteria2/gecko/gecko.h"

#include <gtest/gtest.h>

#include <set>

#include "common/runtime.h"
#include "common/sync.h"
#include "protocol/hysteria2/gecko/salamander.h"
#include "tests/support/net_util.h"
#include "transport/quic/io_test_support.h"

namespace vantorel::hysteria2 {
namespace {

using net::nettest::RunTask;
using namespace std::chrono_literals;

std::vector<std::byte> FromHex(std::string_view h) {
  std::vector<std::byte> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    v.push_back(std::byte(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return v;
}
std::span<const std::byte> Text(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::vector<std::byte> Packet(size_t n, uint8_t first, uint8_t seed = 1) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<uint8_t>(seed + i * 7 + i / 251));
  if (n) v[0] = std::byte{first};
  return v;
}

// The worked example of the protocol's own note (password "test", salt 00..07, "hello, world").
TEST(SalamanderTest, PublishedExample) {
  SalamanderObfuscator o(Text("test"));
  auto salt = FromHex("0001020304050607");
  std::array<std::byte, 32> mask;
  o.Mask(std::span<const std::byte, 8>(salt.data(), 8), mask);
  EXPECT_EQ(std::vector<std::byte>(mask.begin(), mask.end()),
            FromHex("d4621a0bf09894dcf78a777ba036d11dd2c140848785b063877259b32f48ce4a"));
  auto d = FromHex("0001020304050607bc0776679fb4b4ab98f81b1f");
  ASSERT_TRUE(o.Deobfuscate(d));
  EXPECT_EQ(net::nettest::Str(std::span(d).subspan(8)), "hello, world");
  std::vector<std::byte> tiny(7);
  EXPECT_FALSE(o.Deobfuscate(tiny));
}

TEST(GeckoTest, PacketSizeSettings) {
  struct Case {
    int min, max;
    std::optional<std::pair<int, int>> want;
  } cases[] = {
      {0, 0, std::pair{512, 1200}}, {600, 0, std::pair{600, 1200}},
      {1300, 0, std::nullopt},      {100, 2048, std::pair{100, 2048}},
      {-1, 1200, std::nullopt},     {512, 2049, std::nullopt},
      {800, 700, std::nullopt},     {1200, 1200, std::pair{1200, 1200}},
  };
  for (auto& c : cases) {
    auto r = GeckoPacketSizes(c.min, c.max);
    SCOPED_TRACE(::testing::Message() << c.min << " " << c.max);
    if (c.want) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "gecko: invalid packet size range");
    }
  }
}

TEST(GeckoTest, FragmentHeaderChecks) {
  struct Case {
    std::string hex;
    bool ok;
  } cases[] = {
      {"80010200", false},         // shorter than the header
      {"8001020000aa", true},      // index 0 of 2, no padding
      {"800109000000", false},     // count 9
      {"800101000000", false},     // count 1
      {"800133000000", false},     // index 3 of 3
      {"800123000000", true},      // index 2 of 3
      {"8001020003aabb", false},   // padding past the end
      {"8001020002aabbcc", true},  // padding then one data byte
  };
  for (auto& c : cases) {
    auto d = FromHex(c.hex);
    EXPECT_EQ(ParseGeckoFragment(d).has_value(), c.ok) << c.hex;
  }
  auto f = ParseGeckoFragment(FromHex("8007120002aabbcc"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->msgID, 7);
  EXPECT_EQ(f->index, 1);
  EXPECT_EQ(f->count, 2);
  EXPECT_EQ(f->dataOffset, 7u);
}

using Clock = std::chrono::steady_clock;

std::vector<std::byte> B(std::string_view s) {
  auto t = Text(s);
  return {t.begin(), t.end()};
}

TEST(GeckoTest, ReassemblyOrderDuplicatesAndCounts) {
  auto t0 = Clock::now();
  GeckoReassembly r(t0);
  // Reverse order, with a repeat and a fragment claiming another count in between.
  EXPECT_FALSE(r.Add("a", 1, 2, 3, B("cc"), t0));
  EXPECT_FALSE(r.Add("a", 1, 2, 3, B("XX"), t0));
  EXPECT_FALSE(r.Add("a", 1, 0, 4, B("YY"), t0));
  EXPECT_FALSE(r.Add("a", 1, 1, 3, B("b"), t0));
  auto got = r.Add("a", 1, 0, 3, B("aaa"), t0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, B("aaabcc"));
  EXPECT_EQ(r.Messages(), 0u);
  // The same id from another sender is another message.
  EXPECT_FALSE(r.Add("a", 2, 0, 2, B("1"), t0));
  EXPECT_FALSE(r.Add("b", 2, 1, 2, B("2"), t0));
  EXPECT_EQ(r.Messages(), 2u);
}

TEST(GeckoTest, ReassemblyLimits) {
  auto t0 = Clock::now();
  {
    // A ninth message from one sender is dropped while eight are incomplete; others still count.
    GeckoReassembly r(t0);
    for (uint8_t id = 0; id < 8; ++id) EXPECT_FALSE(r.Add("a", id, 0, 2, B("x"), t0));
    EXPECT_FALSE(r.Add("a", 8, 0, 2, B("x"), t0));
    EXPECT_FALSE(r.Add("a", 8, 1, 2, B("y"), t0));  // no entry was made for it
    EXPECT_EQ(r.Messages(), 8u);
    EXPECT_TRUE(r.Add("b", 8, 0, 2, B("x"), t0) == std::nullopt);
    EXPECT_TRUE(r.Add("a", 0, 1, 2, B("y"), t0));  // completing one frees a place
    EXPECT_FALSE(r.Add("a", 9, 0, 2, B("x"), t0));
    EXPECT_EQ(r.Messages(), 9u);
  }
  {
    // The last fragment 9 s after the first: the sweep has removed the message.
    GeckoReassembly r(t0);
    EXPECT_FALSE(r.Add("a", 1, 0, 2, B("x"), t0));
    EXPECT_FALSE(r.Add("a", 1, 1, 2, B("y"), t0 + 9s));
    EXPECT_EQ(r.Messages(), 1u);  // only the late fragment's new entry
    // Within 8 s the message completes.
    GeckoReassembly r2(t0);
    EXPECT_FALSE(r2.Add("a", 1, 0, 2, B("x"), t0));
    EXPECT_TRUE(r2.Add("a", 1, 1, 2, B("y"), t0 + 7s));
  }
  {
    // At 4,096 messages the one with the earliest deadline goes.
    GeckoReassembly r(t0);
    for (size_t i = 0; i < kGeckoMaxMessages; ++i) {
      EXPECT_FALSE(r.Add("s" + std::to_string(i), 0, 0, 2, B("x"), t0 + std::chrono::milliseconds(i % 3000)));
    }
    EXPECT_EQ(r.Messages(), kGeckoMaxMessages);
    EXPECT_FALSE(r.Add("new", 0, 0, 2, B("x"), t0 + 3s));
    EXPECT_EQ(r.Messages(), kGeckoMaxMessages);
    EXPECT_FALSE(r.Add("s0", 0, 1, 2, B("y"), t0 + 3s)) << "the oldest message should be gone";
    EXPECT_TRUE(r.Add("s1", 0, 1, 2, B("y"), t0 + 3s));
  }
  {
    // A message that could not be one datagram is given up.
    GeckoReassembly r(t0);
    std::vector<std::byte> big(40000);
    EXPECT_FALSE(r.Add("a", 1, 0, 2, big, t0));
    EXPECT_FALSE(r.Add("a", 1, 1, 2, big, t0));
    EXPECT_EQ(r.Messages(), 0u);
  }
}

// The raw datagrams of one packet arriving on a plain socket: one unfragmented datagram, or as
// many fragments as the first one's header announces.
Task<std::vector<std::vector<std::byte>>> Drain(net::PacketConn& raw, bool fragmented = true) {
  std::vector<std::vector<std::byte>> out;
  size_t want = 1;
  while (out.size() < want) {
    (void)raw.SetReadDeadline(Clock::now() + 10s);
    auto r = co_await raw.WaitReadFrom();
    if (!r) break;
    auto b = r->data.Bytes();
    out.emplace_back(b.begin(), b.end());
    if (fragmented && out.size() == 1 && (static_cast<uint8_t>(b[0]) & 0x80) && b.size() > 2) {
      want = static_cast<uint8_t>(b[2]) & 0x0f;
    }
  }
  (void)raw.SetReadDeadline(net::kNoDeadline);
  co_return out;
}

TEST(GeckoTest, WhatGoesOnTheWire) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto rawA = quic::iotest::LoopbackUdp(ex), rawB = quic::iotest::LoopbackUdp(ex);
    auto to = rawB->LocalAddr();
    // Through Salamander: a short-header packet is one datagram of its length plus the salt.
    auto g = NewGeckoConn(rawA, Text("pw"), 512, 1200);
    auto shortPkt = Packet(100, 0x45);
    CO_ASSERT_TRUE(co_await g->WriteTo(shortPkt, to));
    auto got = co_await Drain(*rawB, false);
    CO_ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 108u);

    // The gecko layer alone shows its headers: a 1,200-byte Initial with sizes 512 and 1,200.
    auto layer = NewGeckoLayer(rawA, 512, 1200);
    std::set<size_t> counts;
    for (int round = 0; round < 20; ++round) {
      auto initial = Packet(1200, 0xc3, uint8_t(round));
      auto w = co_await layer->WriteTo(initial, to);
      CO_ASSERT_TRUE(w && *w == 1200);
      auto frags = co_await Drain(*rawB);
      CO_ASSERT_TRUE(frags.size() >= 2 && frags.size() <= 8);
      counts.insert(frags.size());
      size_t n = 1200 / frags.size();
      std::vector<std::byte> joined;
      for (size_t i = 0; i < frags.size(); ++i) {
        auto& f = frags[i];
        auto h = ParseGeckoFragment(f);
        CO_ASSERT_TRUE(h);
        EXPECT_EQ(h->msgID, round + 1);
        EXPECT_EQ(h->index, i);
        EXPECT_EQ(h->count, frags.size());
        size_t data = f.size() - h->dataOffset;
        EXPECT_EQ(data, i + 1 == frags.size() ? 1200 - n * i : n);
        // UDP payload with the salt: between max(512, unpadded) and 1,200.
        size_t payload = f.size() + kSalamanderSaltLen;
        EXPECT_GE(payload, std::max<size_t>(512, data + 13));
        EXPECT_LE(payload, 1200u);
        joined.insert(joined.end(), f.begin() + h->dataOffset, f.end());
      }
      EXPECT_EQ(joined, initial);
    }
    EXPECT_GT(counts.size(), 1u) << "the fragment count should vary";

    // Fragments of 1,190 bytes or more exceed 1,200 with their header: no padding at all.
    auto big = Packet(9520, 0xc0);
    CO_ASSERT_TRUE(co_await layer->WriteTo(big, to));
    auto frags = co_await Drain(*rawB);
    for (auto& f : frags) {
      CO_ASSERT_TRUE(f.size() >= 5);
      EXPECT_EQ(f[3], std::byte{0});
      EXPECT_EQ(f[4], std::byte{0});
    }

    // An empty packet sends nothing.
    auto none = co_await layer->WriteTo({}, to);
    CO_ASSERT_TRUE(none && *none == 0);

    // The message id wraps from 255 to 0 after 256 fragmented packets (one was sent above).
    auto small = NewGeckoLayer(rawA, 1, 1);
    std::vector<int> ids;
    for (int i = 0; i < 257; ++i) {
      auto p = Packet(16, 0xc0);
      CO_ASSERT_TRUE(co_await small->WriteTo(p, to));
      auto fs = co_await Drain(*rawB);
      CO_ASSERT_TRUE(!fs.empty());
      ids.push_back(static_cast<int>(fs[0][1]));
    }
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[254], 255);
    EXPECT_EQ(ids[255], 0);
    EXPECT_EQ(ids[256], 1);
    (void)rawA->Close();
    (void)rawB->Close();
  });
}

TEST(GeckoTest, BackToBack) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto rawA = quic::iotest::LoopbackUdp(ex), rawB = quic::iotest::LoopbackUdp(ex);
    auto a = NewGeckoConn(rawA, Text("secret"), 512, 1200);
    auto b = NewGeckoConn(rawB, Text("secret"), 512, 1200);
    struct Case {
      size_t n;
      uint8_t first;
    } cases[] = {{1, 0x80}, {5, 0xc0}, {1200, 0xc0}, {3000, 0xe0}, {1350, 0x41}, {1, 0x00}};
    for (auto& c : cases) {
      auto p = Packet(c.n, c.first);
      CO_ASSERT_TRUE(co_await a->WriteTo(p, b->LocalAddr()));
      std::vector<std::byte> got(4096);
      (void)b->SetReadDeadline(Clock::now() + 10s);
      auto r = co_await b->ReadFrom(got);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->second, a->LocalAddr());
      got.resize(r->first);
      EXPECT_EQ(got, p) << c.n;
    }
    // A short buffer takes what fits of a joined packet.
    auto p = Packet(3000, 0xc0);
    CO_ASSERT_TRUE(co_await a->WriteTo(p, b->LocalAddr()));
    std::vector<std::byte> part(100);
    auto r = co_await b->ReadFrom(part);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 100u);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), p.begin()));

    // A stray datagram too short for a salt is dropped; the next packet comes through.
    auto junk = std::vector<std::byte>(5);
    CO_ASSERT_TRUE(co_await rawA->WriteTo(junk, b->LocalAddr()));
    auto w = Packet(50, 0x40);
    CO_ASSERT_TRUE(co_await a->WriteTo(w, b->LocalAddr()));
    (void)b->SetReadDeadline(Clock::now() + 10s);
    auto r2 = co_await b->WaitReadFrom();
    CO_ASSERT_TRUE(r2);
    EXPECT_EQ(std::vector<std::byte>(r2->data.Bytes().begin(), r2->data.Bytes().end()), w);
    (void)a->Close();
    (void)b->Close();
  });
}

// Our QUIC client and server with gecko under both ends: handshake packets are fragmented.
TEST(GeckoTest, QuicOverGecko) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto srvSock = NewGeckoConn(quic::iotest::LoopbackUdp(ex), Text("pw"), 512, 1200);
    auto l = quic::Listen(srvSock, quic::iotest::ServerTLS(), std::make_shared<quic::Config>());
    CO_ASSERT_TRUE(l);
    auto listener = *l;
    Spawn(ex, [listener]() -> Task<> {
      auto bg = Context::Background();
      auto c = co_await listener->Accept(bg);
      if (!c) co_return;
      auto s = co_await (*c)->AcceptStream(bg);
      if (!s) co_return;
      co_await quic::iotest::EchoStream(*s);
    });
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    auto cli = NewGeckoConn(quic::iotest::LoopbackUdp(ex), Text("pw"), 512, 1200);
    auto conn = co_await quic::Dial(ctx, cli, true, srvSock->LocalAddr(), quic::iotest::ClientTLS(),
                                    std::make_shared<quic::Config>(), false);
    cancel();
    CO_ASSERT_TRUE(conn);
    auto bg = Context::Background();
    auto s = co_await (*conn)->OpenStreamSync(bg);
    CO_ASSERT_TRUE(s);
    auto data = Packet(200000, 0x11);
    CO_ASSERT_TRUE(co_await (*s)->Write(data));
    (void)(*s)->CloseWrite();
    auto back = co_await quic::iotest::ReadAll(**s);
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
    (void)(*conn)->CloseWithError(0, "");
    (void)listener->Close();
    (void)srvSock->Close();
  });
}

}  // namespace
}  // namespace vantorel::hysteria2
