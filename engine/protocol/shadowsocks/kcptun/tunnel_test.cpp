// The tunnel's layers above the packet ciphers: FEC groups rebuilt after losses, the snappy
// framing (CRC-32C check value, chunk kinds, malformed streams), the multiplexer settings' checks,
// our client against our server over loopback UDP (every cipher, FEC on and off, compression on
// and off, smux versions, a path losing every 20th datagram), the listener's session cap and the
// client pool's dials, errors and Close.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "protocol/shadowsocks/kcptun/client.h"
#include "protocol/shadowsocks/kcptun/fec.h"
#include "protocol/shadowsocks/kcptun/snappy_stream.h"
#include "tests/support/net_util.h"

namespace vantorel::kcptun {
namespace {

using net::nettest::RunTask;

// Lets the tasks of closed sessions and sockets wind down before the context goes (its
// destruction would otherwise drop them mid-way).
void tunnelWindDown(asio::io_context& io) {
  io.restart();
  io.run_for(std::chrono::milliseconds(300));
}

std::vector<uint8_t> tunnelPattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1664525 + 1013904223;
    b = uint8_t(seed >> 24);
  }
  return v;
}

TEST(KcpTunnelFec, LostDataShardsAreRebuilt) {
  auto rs = std::shared_ptr<ReedSolomon>(std::move(*ReedSolomon::New(3, 2)));
  FecEncoder enc(rs);
  FecDecoder dec(rs);
  // Two groups of datagrams of different sizes; in each, up to two shards go missing.
  std::vector<std::vector<uint8_t>> sent;  // every datagram, parity included, in order
  std::vector<std::vector<uint8_t>> data;  // each data datagram's bytes after the FEC header
  for (int i = 0; i < 6; ++i) {
    auto body = tunnelPattern(40 + size_t(i) * 13, uint32_t(i));
    std::vector<uint8_t> pkt(kFecHeaderSizePlus2 + body.size());
    std::copy(body.begin(), body.end(), pkt.begin() + kFecHeaderSizePlus2);
    enc.Encode(pkt, [&](std::span<uint8_t> p) { sent.emplace_back(p.begin(), p.end()); });
    sent.insert(sent.end() - (i % 3 == 2 ? 2 : 0), pkt);
    data.emplace_back(pkt.begin() + kFecHeaderSize, pkt.end());
  }
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(FecType(sent[0]), kFecTypeData);
  EXPECT_EQ(FecType(sent[3]), kFecTypeParity);
  // Group 1 loses data 0 and 2; group 2 loses data 1 and parity 0; a duplicate comes twice.
  std::vector<std::vector<uint8_t>> rebuilt;
  uint32_t now = 1000;
  for (int i : {1, 3, 4, 1, 5, 7, 9, 6}) {
    for (auto& r : dec.Decode(sent[size_t(i)], now)) rebuilt.push_back(std::move(r));
  }
  ASSERT_EQ(rebuilt.size(), 3u);
  // A rebuilt datagram is zero-padded to the group's longest: its size field tells its length.
  std::vector<std::vector<uint8_t>> want = {data[0], data[2], data[4]};
  for (size_t k = 0; k < 3; ++k) {
    size_t sz = size_t(rebuilt[k][0] | rebuilt[k][1] << 8);
    ASSERT_LE(sz, rebuilt[k].size());
    EXPECT_EQ(std::vector<uint8_t>(rebuilt[k].begin(), rebuilt[k].begin() + ptrdiff_t(sz)), want[k]) << k;
  }
  // Garbage and far-apart sequence numbers never hold more than three groups.
  for (uint32_t s = 0; s < 200; ++s) {
    std::vector<uint8_t> p(20, 0);
    uint32_t seq = s * 7919;
    for (int b = 0; b < 4; ++b) p[size_t(b)] = uint8_t(seq >> (8 * b));
    p[4] = 0xf2;
    dec.Decode(p, now);
    EXPECT_LE(dec.Held(), 15u);
  }
  // Entries older than a minute go (from the front, once a later one comes).
  std::vector<uint8_t> late(20, 0);
  uint32_t seq = 200 * 7919;
  for (int b = 0; b < 4; ++b) late[size_t(b)] = uint8_t(seq >> (8 * b));
  late[4] = 0xf2;
  dec.Decode(late, now + 61000);
  EXPECT_EQ(dec.Held(), 1u);
}

TEST(KcpTunnelSnappy, FramingRoundTripAndMalformedStreams) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc32c(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())), 0xE3069283u);
  // The published 32-byte vectors (whole words only), the ascending one with a 3-byte tail, none.
  EXPECT_EQ(Crc32c(std::vector<uint8_t>(32, 0x00)), 0x8A9136AAu);
  EXPECT_EQ(Crc32c(std::vector<uint8_t>(32, 0xFF)), 0x62A8AB43u);
  std::vector<uint8_t> ascending(35);
  for (size_t i = 0; i < ascending.size(); ++i) ascending[i] = uint8_t(i);
  EXPECT_EQ(Crc32c(std::span<const uint8_t>(ascending).first(32)), 0x46DD794Eu);
  EXPECT_EQ(Crc32c(ascending), 0x5F1EB74Fu);
  EXPECT_EQ(Crc32c(std::span<const uint8_t>(ascending).first(0)), 0u);

  SnappyFrameWriter w;
  std::vector<uint8_t> wire;
  auto random = tunnelPattern(70000, 5);
  std::vector<uint8_t> repetitive(100000, 'x');
  w.Encode(random, wire);
  w.Encode(repetitive, wire);
  // The stream identifier, then a stored chunk for the random block.
  ASSERT_GT(wire.size(), 14u);
  EXPECT_EQ(std::string(wire.begin(), wire.begin() + 10), std::string("\xff\x06\x00\x00sNaPpY", 10));
  EXPECT_EQ(wire[10], 0x01);
  EXPECT_LT(wire.size(), random.size() + 20000);  // the repetitive blocks were compressed

  // Fed in small pieces, the reader gives back the same bytes.
  SnappyFrameReader r;
  std::vector<uint8_t> got, chunk;
  for (size_t off = 0; off < wire.size(); off += 777) {
    r.Feed(std::span(wire).subspan(off, std::min<size_t>(777, wire.size() - off)));
    for (;;) {
      auto n = r.Next(chunk);
      ASSERT_TRUE(n) << n.error().Message();
      if (!*n) break;
      got.insert(got.end(), chunk.begin(), chunk.end());
    }
  }
  std::vector<uint8_t> want = random;
  want.insert(want.end(), repetitive.begin(), repetitive.end());
  EXPECT_TRUE(got == want);

  // A stream framed by an independent script (testdata/fuzz_seeds.py, the fuzz target's seed): a
  // stored chunk and a compressed one.
  {
    const std::string seed(
        "\xff\x06\x00\x00\x73\x4e\x61\x50\x70\x59\x01\x15\x00\x00\x42\x8e\xb6\xcb\x73\x74\x6f\x72\x65\x64\x20\x63\x68"
        "\x75\x6e\x6b\x20\x64\x61\x74\x61\x00\x27\x00\x00\x9d\x99\x21\xf7\x21\x80\x6f\x6e\x65\x20\x6c\x69\x74\x65\x72"
        "\x61\x6c\x20\x6f\x66\x20\x61\x20\x63\x6f\x6d\x70\x72\x65\x73\x73\x65\x64\x20\x63\x68\x75\x6e\x6b",
        78);
    SnappyFrameReader sr;
    sr.Feed(std::span(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()));
    std::string text;
    for (;;) {
      auto n = sr.Next(chunk);
      ASSERT_TRUE(n) << n.error().Message();
      if (!*n) break;
      text.append(chunk.begin(), chunk.end());
    }
    EXPECT_EQ(text, "stored chunk dataone literal of a compressed chunk");
  }

  auto stored = [](std::string body, uint32_t crc) {
    std::string c("\xff\x06\x00\x00sNaPpY", 10);
    size_t n = body.size() + 4;
    c += char(0x01);
    c += char(n & 0xff);
    c += char(n >> 8 & 0xff);
    c += char(n >> 16);
    for (int i = 0; i < 4; ++i) c += char(crc >> (8 * i));
    return c + body;
  };
  std::string abc = "abc";
  uint32_t good = MaskedCrc32c(std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()));
  struct Case {
    std::string what, bytes, err;
  };
  std::vector<Case> cases = {
      {"stored chunk", stored("abc", good), ""},
      {"no stream identifier", std::string("\x01\x07\x00\x00", 4) + "xxxxabc", "missing stream identifier"},
      {"bad checksum", stored("abc", good ^ 1), "checksum mismatch"},
      {"unskippable type", std::string("\xff\x06\x00\x00sNaPpY\x02\x01\x00\x00z", 15), "unknown chunk type"},
      {"chunk past the bound", std::string("\xff\x06\x00\x00sNaPpY\xfe\xff\xff\xff", 14), "chunk too long"},
      {"skippable then data",
       std::string("\xff\x06\x00\x00sNaPpY\x80\x02\x00\x00zz", 16) + stored("abc", good).substr(10), ""},
      {"bad compressed data", std::string("\xff\x06\x00\x00sNaPpY\x00\x06\x00\x00\x00\x00\x00\x00\xff\xff", 20),
       "bad compressed length"},
  };
  for (const auto& c : cases) {
    SnappyFrameReader cr;
    cr.Feed(std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    std::vector<uint8_t> out;
    auto n = cr.Next(out);
    if (c.err.empty()) {
      ASSERT_TRUE(n) << c.what << ": " << n.error().Message();
      EXPECT_TRUE(*n) << c.what;
      EXPECT_EQ(std::string(out.begin(), out.end()), "abc") << c.what;
    } else {
      ASSERT_FALSE(n) << c.what;
      EXPECT_EQ(n.error().Message(), "snappy: corrupt input: " + c.err) << c.what;
    }
  }
}

TEST(KcpTunnelSmux, SettingsAreChecked) {
  struct Case {
    Config c;
    std::string err;
  };
  auto base = [] {
    Config c{.Key = "k"};
    FillDefaults(c);
    return c;
  };
  std::vector<Case> cases;
  auto add = [&](auto edit, std::string err) {
    Config c = base();
    edit(c);
    cases.push_back({c, std::move(err)});
  };
  add([](Config&) {}, "");
  add([](Config& c) { c.SmuxVer = 0; }, "unsupported protocol version");
  add([](Config& c) { c.KeepAlive = 0; }, "keep-alive interval must be positive");
  add([](Config& c) { c.FrameSize = -1; }, "max frame size must be positive");
  add([](Config& c) { c.FrameSize = 65536; }, "max frame size must not be larger than 65535");
  add([](Config& c) { c.SmuxBuf = -5; }, "max receive buffer must be positive");
  add([](Config& c) { c.StreamBuf = 0; }, "max stream buffer must be positive");
  add([](Config& c) { c.StreamBuf = c.SmuxBuf + 1; }, "max stream buffer must not be larger than max receive buffer");
  for (const auto& c : cases) {
    auto r = SmuxConfig(c.c);
    if (c.err.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->KeepAliveTimeout, std::chrono::seconds(30));
    } else {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  Config slow = base();
  slow.KeepAlive = 40;
  EXPECT_EQ(SmuxConfig(slow)->KeepAliveTimeout, std::chrono::seconds(120));
}

// Drops every nth datagram it sends.
class KcpLossyConn final : public net::PacketConn {
 public:
  KcpLossyConn(net::PacketConnPtr pc, int every) : pc_(std::move(pc)), every_(every) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override { return pc_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    if (every_ > 0 && ++count_ % every_ == 0) co_return b.size();
    co_return co_await pc_->WriteTo(b, to);
  }
  Task<Result<net::Packet>> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  Result<void> Close() override { return pc_->Close(); }
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  asio::any_io_executor Executor() const override { return pc_->Executor(); }

 private:
  net::PacketConnPtr pc_;
  int every_;
  int count_ = 0;
};

std::shared_ptr<net::UdpConn> tunnelUdp(asio::io_context& io) {
  return net::UdpConn::New(asio::ip::udp::socket(io, {asio::ip::address_v4::loopback(), 0}));
}

// An echo server behind our Serve on a loopback socket.
struct EchoTunnel {
  EchoTunnel(asio::io_context& io, Config c, int lossEvery) : pc(tunnelUdp(io)) {
    auto s = Server::New(c);
    EXPECT_TRUE(s) << s.error().Message();
    server = *s;
    net::PacketConnPtr served = lossEvery ? net::PacketConnPtr(std::make_shared<KcpLossyConn>(pc, lossEvery)) : pc;
    Spawn(io.get_executor(), [srv = server, served]() -> Task<> {
      co_await srv->Serve(served, [](net::ConnPtr c) -> Task<> {
        std::vector<std::byte> b(32768);
        for (;;) {
          auto n = co_await c->Read(b);
          if (!n) break;
          if (!co_await c->Write(std::span(b).first(*n))) break;
        }
        (void)c->Close();
      });
    });
  }
  ~EchoTunnel() { (void)pc->Close(); }
  std::shared_ptr<net::UdpConn> pc;
  ServerPtr server;
};

DialFunc tunnelDialer(asio::io_context& io, uint16_t port, int lossEvery, int* dials = nullptr) {
  return [&io, port, lossEvery, dials](const Context&) -> Task<Result<Dialed>> {
    if (dials) ++*dials;
    net::PacketConnPtr pc = tunnelUdp(io);
    if (lossEvery) pc = std::make_shared<KcpLossyConn>(pc, lossEvery);
    co_return Dialed{pc, NetAddr::Udp({IPAddr::V4({127, 0, 0, 1}), port})};
  };
}

// Writes `total` bytes on a stream in one task and reads the echo in this one.
Task<bool> tunnelEcho(net::ConnPtr st, size_t total) {
  auto sent = std::make_shared<std::vector<uint8_t>>(tunnelPattern(total, 9));
  auto ex = co_await asio::this_coro::executor;
  Spawn(ex, [st, sent]() -> Task<> {
    for (size_t off = 0; off < sent->size(); off += 10000) {
      auto part = std::span(*sent).subspan(off, std::min<size_t>(10000, sent->size() - off));
      if (!co_await st->Write(std::as_bytes(part))) co_return;
    }
  });
  std::vector<uint8_t> got;
  std::vector<std::byte> b(65536);
  while (got.size() < total) {
    auto n = co_await st->Read(b);
    if (!n) break;
    auto u = reinterpret_cast<const uint8_t*>(b.data());
    got.insert(got.end(), u, u + *n);
  }
  co_return got == *sent;
}

TEST(KcpTunnelLoopback, OurClientAgainstOurServer) {
  struct Case {
    std::string what;
    Config c;
    int loss;
  };
  std::vector<Case> cases;
  for (std::string crypt : {"aes-128-gcm", "null", "aes", "none", "xor"}) {
    cases.push_back({"crypt " + crypt, Config{.Key = "k", .Crypt = crypt}, 0});
  }
  cases.push_back({"no FEC, no compression, smux v2",
                   Config{.Key = "k", .DataShard = -1, .ParityShard = -1, .NoComp = true, .SmuxVer = 2}, 0});
  cases.push_back({"every 20th datagram lost", Config{.Key = "k", .Mode = "fast3"}, 20});
  cases.push_back({"every 20th datagram lost, no FEC", Config{.Key = "k", .DataShard = -1, .ParityShard = -1}, 20});
  for (auto& c : cases) {
    asio::io_context io;
    EchoTunnel echo(io, c.c, c.loss);
    auto client = Client::New(c.c);
    ASSERT_TRUE(client) << c.what;
    bool ok = RunTask(io, [&]() -> Task<bool> {
      auto st =
          co_await (*client)->OpenStream(Context::Background(), tunnelDialer(io, echo.pc->LocalAddr().ap.port, c.loss));
      EXPECT_TRUE(st) << c.what << ": " << st.error().Message();
      if (!st) co_return false;
      bool same = co_await tunnelEcho(*st, 600000);
      (void)(*st)->Close();
      co_return same;
    });
    EXPECT_TRUE(ok) << c.what;
    (*client)->Close();
    (void)echo.pc->Close();
    tunnelWindDown(io);
  }
}

TEST(KcpTunnelClient, PoolDialsErrorsAndClose) {
  asio::io_context io;
  Config c{.Key = "k", .Conn = 3};
  EchoTunnel echo(io, c, 0);
  auto client = *Client::New(c);
  int dials = 0;
  auto dial = tunnelDialer(io, echo.pc->LocalAddr().ap.port, 0, &dials);
  RunTask(io, [&]() -> Task<> {
    // Five streams over three slots: three sessions, each dialled once.
    std::vector<net::ConnPtr> streams;
    for (int i = 0; i < 5; ++i) {
      auto st = co_await client->OpenStream(Context::Background(), dial);
      EXPECT_TRUE(st);
      if (st) streams.push_back(*st);
    }
    EXPECT_EQ(dials, 3);
    EXPECT_EQ(client->NumSessions(), 3u);
    // A failing dial is returned as it is, and the slot dials again next time.
    auto bad = co_await client->OpenStream(
        Context::Background(), [&](const Context&) -> Task<Result<Dialed>> { co_return Fail(Error::New("no route")); });
    EXPECT_TRUE(bad);  // slot 2 holds a live session: no dial
    client->Close();
    auto after = co_await client->OpenStream(Context::Background(), dial);
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(after.error().Message(), "kcptun client closed");
    }
    EXPECT_EQ(client->NumSessions(), 0u);
    // Close closed the sessions: their streams end.
    std::byte b[8];
    auto r = co_await streams[0]->Read(b);
    EXPECT_FALSE(r);
  });

  auto fresh = *Client::New(c);
  RunTask(io, [&]() -> Task<> {
    int calls = 0;
    auto failing = [&](const Context&) -> Task<Result<Dialed>> {
      ++calls;
      co_return Fail(Error::New("no route"));
    };
    auto a = co_await fresh->OpenStream(Context::Background(), failing);
    EXPECT_FALSE(a);
    if (!a) {
      EXPECT_EQ(a.error().Message(), "no route");
    }
    auto b = co_await fresh->OpenStream(Context::Background(), failing);
    EXPECT_FALSE(b);
    EXPECT_EQ(calls, 2);
  });
  fresh->Close();

  Config bad{.Key = "k", .Conn = 70000};
  EXPECT_FALSE(Client::New(bad));
  bad = Config{.Key = "k", .KeepAlive = -1};
  EXPECT_FALSE(Server::New(bad));
  (void)echo.pc->Close();
  tunnelWindDown(io);
}

// With autoexpire a slot's session is replaced for new streams once expired, keeps its streams,
// and is closed by the scavenger after the scavenge TTL (within one 5-second tick).
TEST(KcpTunnelClient, ExpiredSessionsAreReplacedThenScavenged) {
  asio::io_context io;
  Config c{.Key = "k", .AutoExpire = 1, .ScavengeTTL = 1};
  EchoTunnel echo(io, c, 0);
  auto client = *Client::New(c);
  int dials = 0;
  auto dial = tunnelDialer(io, echo.pc->LocalAddr().ap.port, 0, &dials);
  RunTask(io, [&]() -> Task<> {
    auto first = co_await client->OpenStream(Context::Background(), dial);
    EXPECT_TRUE(first);
    if (!first) co_return;
    asio::steady_timer t(io);
    t.expires_after(std::chrono::milliseconds(1200));
    co_await t.async_wait(kUseTuple);
    auto second = co_await client->OpenStream(Context::Background(), dial);
    EXPECT_TRUE(second);
    EXPECT_EQ(dials, 2);
    // The replaced session still carries its stream.
    EXPECT_TRUE(co_await tunnelEcho(*first, 1000));
    // Then the scavenger closes it: the stream's read ends with the session, well before 15 s.
    (void)(*first)->SetReadDeadline(Clock::now() + std::chrono::seconds(15));
    std::byte b[16];
    auto r = co_await (*first)->Read(b);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_FALSE(r.error().Is(net::ErrDeadlineExceeded())) << r.error().Message();
    }
    // The same tick found the second session past its time too.
    EXPECT_EQ(client->NumSessions(), 0u);
  });
  client->Close();
  (void)echo.pc->Close();
  tunnelWindDown(io);
}

// The first stream of a client with autoexpire starts the scavenger on the runtime's next I/O
// context; when that is the caller's own, the scavenger runs at once and takes the client's lock.
// It used to be started with that lock held, and the caller's thread waited on itself.
TEST(KcpTunnelClient, ScavengerStartedOnTheCallersOwnContext) {
  auto& rt = Runtime::Default();
  auto& ctx = rt.NextContext();
  // Round robin: after Size() - 1 more picks the next is ctx again.
  for (size_t i = 1; i < rt.Size(); ++i) (void)rt.Next();
  auto client = *Client::New(Config{.Key = "k", .AutoExpire = 1});
  auto opened = asio::co_spawn(
      ctx,
      [&]() -> Task<bool> {
        auto s = co_await client->OpenStream(Context::Background(), [](const Context&) -> Task<Result<Dialed>> {
          co_return Fail(Error::New("no route"));
        });
        co_return bool(s);
      },
      asio::use_future);
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(opened.get());
  client->Close();
}

// Any UDP sender opens a session: past the cap new senders are ignored.
TEST(KcpTunnelListener, SessionsPerListenerAreCapped) {
  asio::io_context io;
  auto pc = tunnelUdp(io);
  auto l = Listener::Serve(pc, nullptr, 0, 0, 4);
  for (uint16_t port = 1000; port < 1010; ++port) {
    // One PUSH segment, sn 0, of conv 7.
    std::vector<uint8_t> seg(kKcpOverhead + 3, 0);
    seg[0] = 7;
    seg[4] = kCmdPush;
    seg[20] = 3;
    l->PacketInput(seg, NetAddr::Udp({IPAddr::V4({127, 0, 0, 1}), port}));
    // Truncated and foreign datagrams change nothing.
    std::vector<uint8_t> shortSeg(10, 0);
    l->PacketInput(shortSeg, NetAddr::Udp({IPAddr::V4({127, 0, 0, 2}), port}));
  }
  EXPECT_EQ(l->NumSessions(), 4u);
  l->Close();
  EXPECT_EQ(l->NumSessions(), 0u);
  (void)pc->Close();
  tunnelWindDown(io);
}

}  // namespace
}  // namespace vantorel::kcptun
