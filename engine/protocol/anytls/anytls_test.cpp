// AnyTLS pieces on in-memory pipes: the settings text, the padding scheme and the record shaper,
// each end of a session against a scripted peer, and the client pool against our server end.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/asio.h"
#include "common/net/forward_conn.h"
#include "common/net/pipe.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "protocol/anytls/pool.h"
#include "protocol/anytls/session.h"
#include "tests/support/mem_conn.h"
#include "tests/support/net_util.h"
#include "transport/socks5/socks5.h"

namespace vantorel::anytls {
namespace {

using net::nettest::Bytes;
using net::nettest::RunTask;
using net::nettest::Str;
using namespace session;

TEST(AnyTLSStringMap, Parse) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"v=2\nclient", {{"v", "2"}}},
      {"v=2=3", {{"v", "2=3"}}},
      {"a=1\r\nb= x ", {{"a", "1\r"}, {"b", " x "}}},
      {"k=1\nk=2\n=e", {{"k", "2"}, {"", "e"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto m = StringMapFromBytes(c.text);
    EXPECT_EQ(m.Size(), c.want.size()) << c.text;
    for (const auto& [k, v] : c.want) EXPECT_EQ(m.Get(k), v) << c.text;
  }
  StringMap m;
  m.Set("v", "2");
  m.Set("client", "x");
  EXPECT_EQ(m.ToBytes(), "client=x\nv=2");
  EXPECT_EQ(m.Get("missing"), "");
}

TEST(AnyTLSPadding, DefaultScheme) {
  auto f = padding::NewPaddingFactory(padding::DefaultPaddingScheme);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Stop, 8u);
  EXPECT_EQ(f->GenerateRecordPayloadSizes(0), std::vector<int>{30});
  auto p2 = f->GenerateRecordPayloadSizes(2);
  ASSERT_EQ(p2.size(), 9u);
  EXPECT_GE(p2[0], 400);
  EXPECT_LT(p2[0], 500);
  for (size_t i = 1; i < p2.size(); i += 2) {
    EXPECT_EQ(p2[i], padding::CheckMark);
    EXPECT_GE(p2[i + 1], 500);
    EXPECT_LT(p2[i + 1], 1000);
  }
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(8).empty());
  EXPECT_EQ(f->Md5.size(), 32u);
}

TEST(AnyTLSPadding, Items) {
  struct Case {
    const char* line;
    int lo, hi;  // the one value expected lies in [lo, hi]; lo 0: none
  } cases[] = {
      {"1000-500", 500, 999},
      {"0-10", 0, 0},
      {"-5-10", 0, 0},
      {"5-5", 5, 5},
      {"x", 0, 0},
      {"5-", 0, 0},
      {"70000-70000", 0, 0},
      {"60000-90000", 60000, 65534},
  };
  for (const auto& c : cases) {
    auto f = padding::NewPaddingFactory("stop=3\n1=" + std::string(c.line));
    ASSERT_TRUE(f) << c.line;
    auto s = f->GenerateRecordPayloadSizes(1);
    if (c.lo == 0) {
      EXPECT_TRUE(s.empty()) << c.line;
    } else {
      ASSERT_EQ(s.size(), 1u) << c.line;
      EXPECT_GE(s[0], c.lo) << c.line;
      EXPECT_LE(s[0], c.hi) << c.line;
    }
  }
  // A line of a server's scheme gives at most 64 items.
  std::string many = "stop=3\n1=1-1";
  for (int i = 0; i < 100; ++i) many += ",c";
  EXPECT_EQ(padding::NewPaddingFactory(many)->GenerateRecordPayloadSizes(1).size(), padding::kMaxItems);

  padding::Holder h;
  EXPECT_FALSE(padding::UpdatePaddingScheme("stop=x", h));
  EXPECT_FALSE(padding::UpdatePaddingScheme("", h));
  EXPECT_FALSE(padding::UpdatePaddingScheme("0=30-30", h));
  EXPECT_EQ(h.Load(), nullptr);
  EXPECT_TRUE(padding::UpdatePaddingScheme("stop=3", h));
  EXPECT_EQ(h.Load()->Stop, 3u);
  EXPECT_TRUE(h.Load()->GenerateRecordPayloadSizes(1).empty());
}

// ---- a scripted peer on the other end of a pipe ----

struct Frame {
  uint8_t cmd = 0;
  uint32_t sid = 0;
  std::string data;
};

Frame parseOne(std::string_view& b) {
  Frame f;
  f.cmd = uint8_t(b[0]);
  f.sid = uint32_t(uint8_t(b[1])) << 24 | uint32_t(uint8_t(b[2])) << 16 | uint32_t(uint8_t(b[3])) << 8 | uint8_t(b[4]);
  size_t len = size_t(uint8_t(b[5])) << 8 | uint8_t(b[6]);
  f.data = std::string(b.substr(7, len));
  b.remove_prefix(7 + len);
  return f;
}

std::vector<Frame> parseAll(std::string_view b) {
  std::vector<Frame> out;
  while (b.size() >= 7) out.push_back(parseOne(b));
  EXPECT_TRUE(b.empty());
  return out;
}

std::string frame(uint8_t cmd, uint32_t sid, std::string_view data = {}) {
  std::vector<std::byte> b;
  PutFrame(b, cmd, sid, Bytes(data));
  return Str(b);
}

Task<Frame> readFrame(net::Conn& c) {
  std::array<std::byte, 7> h;
  Frame f;
  if (!co_await socks5::ReadFull(c, h)) {
    f.cmd = 255;
    co_return f;
  }
  f.cmd = uint8_t(h[0]);
  f.sid = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | uint32_t(h[4]);
  std::vector<std::byte> d(size_t(h[5]) << 8 | size_t(h[6]));
  if (!d.empty()) (void)co_await socks5::ReadFull(c, d);
  f.data = Str(d);
  co_return f;
}

// Collects the frames the other end writes (the pipe is synchronous: somebody must read).
struct Collector {
  explicit Collector(asio::any_io_executor ex, std::shared_ptr<net::PipeConn> c) : ch(ex, 256), conn(std::move(c)) {
    Spawn(ex, [this]() -> Task<> {
      for (;;) {
        auto f = co_await readFrame(*conn);
        (void)co_await ch.Send(f);
        if (f.cmd == 255) co_return;
      }
    });
  }
  // The next frame; command 255 once the other end has closed (or after 10 s).
  Task<Frame> next() {
    auto r = co_await WithTimer(ch.Receive(), std::chrono::seconds(10));
    if (!r || !*r) co_return Frame{255, 0, {}};
    co_return **r;
  }
  Channel<Frame> ch;
  std::shared_ptr<net::PipeConn> conn;
};

// The sizes of the next writes: each Read on a pipe takes exactly one write when the buffer holds it.
Task<std::vector<size_t>> writeSizes(net::Conn& c, size_t total, std::string* bytes = nullptr) {
  std::vector<size_t> out;
  std::vector<std::byte> b(200000);
  size_t got = 0;
  while (got < total) {
    auto n = co_await c.Read(b);
    if (!n) break;
    out.push_back(*n);
    got += *n;
    if (bytes) *bytes += Str(std::span(b).first(*n));
  }
  co_return out;
}

padding::HolderPtr holderOf(std::string_view scheme) {
  auto h = std::make_shared<padding::Holder>();
  EXPECT_TRUE(padding::UpdatePaddingScheme(scheme, *h));
  return h;
}

TEST(AnyTLSSession, ClientFirstPacketCarriesSettingsOpenAndData) {
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto [a, b] = net::Pipe(io.get_executor());
    auto h = holderOf(padding::DefaultPaddingScheme);
    auto s = Session::NewClient(a, h, 1, nullptr);
    s->Run();
    auto st = co_await s->OpenStream();
    CO_ASSERT_TRUE(st);
    EXPECT_EQ((*st)->ID(), 1u);
    std::string dest =
        "\x03\x07"
        "example\x01\xbb";
    std::string raw;
    Spawn(io.get_executor(), [st = *st, dest]() -> Task<> { (void)co_await st->Write(Bytes(dest)); });
    // Packet 1 of the default scheme: one size in [100, 400), padded up to it or cut at it.
    auto f = padding::NewPaddingFactory(padding::DefaultPaddingScheme);
    std::string settings = "client=" + ClientName() + "\npadding-md5=" + f->Md5 + "\nv=2";
    size_t total = 7 + settings.size() + 7 + 7 + dest.size();
    auto sizes = co_await writeSizes(*b, total, &raw);
    CO_ASSERT_TRUE(!sizes.empty());
    EXPECT_GE(sizes[0], 100u);
    auto frames = parseAll(raw);
    CO_ASSERT_TRUE(frames.size() >= 3);
    EXPECT_EQ(frames[0].cmd, cmdSettings);
    EXPECT_EQ(frames[0].sid, 0u);
    EXPECT_EQ(frames[0].data, settings);
    EXPECT_EQ(frames[1].cmd, cmdOpen);
    EXPECT_EQ(frames[1].sid, 1u);
    EXPECT_EQ(frames[2].cmd, cmdData);
    EXPECT_EQ(frames[2].data, dest);
    for (size_t i = 3; i < frames.size(); ++i) EXPECT_EQ(frames[i].cmd, cmdPadding);
    (void)s->Close();
  });
}

// The shaper by a scheme with fixed sizes; each stream write is 7 + n bytes.
TEST(AnyTLSSession, RecordShaping) {
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto [a, b] = net::Pipe(io.get_executor());
    auto h = holderOf("stop=8\n2=100-100\n3=100-100\n4=9-9,c,50-50\n5=20-20,c,40-40\n6=10-10,30-30");
    auto s = Session::NewClient(a, h, 1, nullptr);
    s->Run();
    auto st = co_await s->OpenStream();
    CO_ASSERT_TRUE(st);
    struct Case {
      size_t n;
      std::vector<size_t> want;
    } cases[] = {
        {1, {}},            // packet 1: no line, unshaped (settings, open and this data)
        {80, {100}},        // padded up to the size
        {90, {97}},         // 0 < l - |R| <= 7: written alone, shorter
        {1, {8}},           // then the check mark ends the walk
        {60, {20, 40, 7}},  // the rest after the list in one write
        {3, {10, 37}},      // a size with nothing left: a padding frame alone
        {5, {12}},          // packet 7: no line
        {300, {307}},       // packet 8: stop
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
      std::string data(cases[i].n, 'x');
      Spawn(io.get_executor(), [st = *st, data]() -> Task<> { (void)co_await st->Write(Bytes(data)); });
      size_t total = 0;
      for (auto w : cases[i].want) total += w;
      if (i == 0) {
        auto sizes = co_await writeSizes(*b, 1);
        EXPECT_EQ(sizes.size(), 1u);
        continue;
      }
      auto sizes = co_await writeSizes(*b, total);
      EXPECT_EQ(sizes, cases[i].want) << "packet " << i + 1;
    }
    (void)s->Close();
  });
}

// A server session on one end; the test speaks the client's side.
struct ServerFixture {
  asio::io_context io;
  std::shared_ptr<net::PipeConn> peer;
  std::unique_ptr<Collector> got;
  SessionPtr server;
  std::vector<StreamPtr> opened;
  bool served = false;

  ~ServerFixture() {
    if (peer) (void)peer->Close();
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }
  void start(padding::HolderPtr h) {
    auto [a, b] = net::Pipe(io.get_executor());
    peer = b;
    got = std::make_unique<Collector>(io.get_executor(), b);
    server = Session::NewServer(
        a,
        [this](StreamPtr s) -> Task<> {
          opened.push_back(s);
          (void)co_await s->HandshakeSuccess();
        },
        std::move(h));
    Spawn(io.get_executor(), [this]() -> Task<> {
      co_await server->Serve();
      served = true;
    });
  }
};

TEST(AnyTLSSession, ServerRefusesOpenBeforeSettings) {
  ServerFixture f;
  f.start(holderOf(padding::DefaultPaddingScheme));
  RunTask(f.io, [&]() -> Task<> {
    std::string b = frame(cmdOpen, 1);
    (void)co_await f.peer->Write(Bytes(b));
    auto a = co_await f.got->next();
    EXPECT_EQ(a.cmd, cmdAlert);
    EXPECT_EQ(a.data, "client did not send its settings");
    auto end = co_await f.got->next();
    EXPECT_EQ(end.cmd, 255);  // closed
  });
  EXPECT_TRUE(f.opened.empty());
}

TEST(AnyTLSSession, ServerSettingsAnswers) {
  auto h = holderOf(padding::DefaultPaddingScheme);
  const std::string md5 = h->Load()->Md5;
  struct Case {
    std::string settings;
    std::vector<uint8_t> want;  // commands answered before the open result
    bool openResult;
  } cases[] = {
      {"v=2\npadding-md5=00", {cmdUpdatePaddingScheme, cmdServerSettings}, true},
      {"v=2\npadding-md5=" + md5, {cmdServerSettings}, true},
      {"v=1\npadding-md5=" + md5, {}, false},
  };
  for (const auto& c : cases) {
    ServerFixture f;
    f.start(h);
    RunTask(f.io, [&]() -> Task<> {
      std::string b = frame(cmdSettings, 0, c.settings) + frame(cmdOpen, 1) + frame(cmdHeartbeatRequest, 7);
      (void)co_await f.peer->Write(Bytes(b));
      std::vector<uint8_t> got;
      for (;;) {
        auto fr = co_await f.got->next();
        if (fr.cmd == cmdHeartbeatResponse) {
          EXPECT_EQ(fr.sid, 7u);
          EXPECT_TRUE(fr.data.empty());
          break;
        }
        if (fr.cmd == cmdUpdatePaddingScheme) {
          EXPECT_EQ(fr.data, padding::DefaultPaddingScheme);
        }
        if (fr.cmd == cmdServerSettings) {
          EXPECT_EQ(fr.data, "v=2");
        }
        CO_ASSERT_TRUE(fr.cmd != 255);
        got.push_back(fr.cmd);
      }
      std::vector<uint8_t> want = c.want;
      if (c.openResult) want.push_back(cmdOpenResult);
      EXPECT_EQ(got, want) << c.settings;
      (void)f.server->Close();
    });
    EXPECT_EQ(f.opened.size(), 1u);
  }
}

// A command above 10 carries no data: its length bytes are not skipped.
TEST(AnyTLSSession, UnknownCommandIsNotSkipped) {
  ServerFixture f;
  f.start(holderOf(padding::DefaultPaddingScheme));
  RunTask(f.io, [&]() -> Task<> {
    std::string b = frame(11, 0) + frame(cmdHeartbeatRequest, 9);
    b[5] = '\x00';
    b[6] = '\x07';  // claims 7 bytes: they are read as the next header
    (void)co_await f.peer->Write(Bytes(b));
    auto r = co_await f.got->next();
    EXPECT_EQ(r.cmd, cmdHeartbeatResponse);
    EXPECT_EQ(r.sid, 9u);
    (void)f.server->Close();
  });
}

// Writes what the channel brings, in order, until it closes.
Task<> writeAllOf(std::shared_ptr<net::PipeConn> peer, std::shared_ptr<Channel<std::string>> in) {
  while (auto b = co_await in->Receive()) (void)co_await peer->Write(Bytes(*b));
}

// Data frames wait in their stream for its reader, up to a bound: a stream nobody reads holds up
// the others only once it holds more than kStreamBufferLimit bytes, and it gives its data back in
// order. A stream closed here drops what it held and frees the connection at once.
TEST(AnyTLSSession, ServerStreamInputIsBoundedPerStream) {
  struct Case {
    const char* name;
    bool closeFirst;  // close stream 1 instead of reading it
  } cases[] = {{"read", false}, {"closed here", true}};
  for (const auto& c : cases) {
    ServerFixture f;
    f.start(holderOf(padding::DefaultPaddingScheme));
    RunTask(f.io, [&]() -> Task<> {
      // One writer, so that the frames leave in order while some of them wait.
      auto ex = co_await asio::this_coro::executor;
      auto out = std::make_shared<Channel<std::string>>(ex, 16);
      Spawn(ex, [peer = f.peer, out]() { return writeAllOf(peer, out); });
      auto send = [&](std::string b) { EXPECT_TRUE(out->TrySend(std::move(b))); };
      send(frame(cmdSettings, 0, "v=2") + frame(cmdOpen, 1) + frame(cmdOpen, 2));
      for (int i = 0; i < 500 && f.opened.size() < 2; ++i) co_await Sleep(std::chrono::milliseconds(2));
      CO_ASSERT_EQ(f.opened.size(), 2u);
      auto s1 = f.opened[0], s2 = f.opened[1];
      auto readWithin = [](StreamPtr s, std::chrono::milliseconds d) -> Task<std::string> {
        (void)s->SetReadDeadline(Clock::now() + d);
        std::byte b[64];
        auto n = co_await s->Read(b);
        (void)s->SetReadDeadline(net::kNoDeadline);
        co_return n ? Str(std::span(b).first(*n)) : "error: " + n.error().Message();
      };
      // Below the bound: stream 2 is served while stream 1's data waits.
      std::string sent;
      auto fill = [&](size_t bytes) {
        std::string b;
        for (size_t at = 0; at < bytes; at += 50000) {
          std::string piece(50000, char('a' + sent.size() / 50000 % 26));
          sent += piece;
          b += frame(cmdData, 1, piece);
        }
        send(std::move(b));
      };
      fill(kStreamBufferLimit - 60000);
      send(frame(cmdData, 2, "first"));
      EXPECT_EQ(co_await readWithin(s2, std::chrono::seconds(5)), "first") << c.name;
      // Over it: the connection waits for stream 1.
      fill(100000);
      send(frame(cmdData, 2, "second"));
      EXPECT_EQ(co_await readWithin(s2, std::chrono::milliseconds(200)), "error: i/o timeout") << c.name;
      if (c.closeFirst) {
        (void)s1->Close();
        std::byte b[16];
        EXPECT_FALSE(co_await s1->Read(b)) << c.name;
      } else {
        std::vector<std::byte> got(sent.size());
        CO_ASSERT_TRUE(co_await socks5::ReadFull(*s1, got));
        EXPECT_TRUE(Str(got) == sent) << c.name;
      }
      EXPECT_EQ(co_await readWithin(s2, std::chrono::seconds(5)), "second") << c.name;
      out->Close();
      (void)f.server->Close();
    });
  }
}

// A client session whose server the test plays, its settings frame already taken.
struct ClientFixture {
  asio::io_context io;
  std::shared_ptr<net::PipeConn> peer;
  std::unique_ptr<Collector> got;
  SessionPtr client;
  Task<StreamPtr> open() {
    auto s = co_await client->OpenStream();
    EXPECT_TRUE(s);
    co_return s ? *s : nullptr;
  }
  ~ClientFixture() {
    if (peer) (void)peer->Close();
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }
  void start() {
    auto [a, b] = net::Pipe(io.get_executor());
    peer = b;
    got = std::make_unique<Collector>(io.get_executor(), b);
    client = Session::NewClient(a, holderOf("stop=0"), 1, nullptr);
    client->Run();
  }
};

TEST(AnyTLSSession, ClientStreamEnds) {
  ClientFixture f;
  f.start();
  RunTask(f.io, [&]() -> Task<> {
    auto s1 = co_await f.open();
    CO_ASSERT_TRUE(s1);
    (void)co_await s1->Write(Bytes("a"));
    auto settings = co_await f.got->next();
    EXPECT_EQ(settings.cmd, cmdSettings);
    EXPECT_EQ((co_await f.got->next()).cmd, cmdOpen);
    EXPECT_EQ((co_await f.got->next()).cmd, cmdData);

    // A refused open fails only that stream, which then sends its close.
    std::string b = frame(cmdOpenResult, 1, "refused");
    (void)co_await f.peer->Write(Bytes(b));
    std::byte buf[16];
    auto r = co_await s1->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "remote: refused");
    auto c1 = co_await f.got->next();
    EXPECT_EQ(c1.cmd, cmdClose);
    EXPECT_EQ(c1.sid, 1u);

    // Closed here: exactly one close frame. Closed by the peer: none, and Close reports it.
    auto s2 = co_await f.open();
    CO_ASSERT_TRUE(s2);
    EXPECT_EQ((co_await f.got->next()).sid, 2u);
    (void)s2->Close();
    EXPECT_FALSE(s2->Close());
    auto c2 = co_await f.got->next();
    EXPECT_EQ(c2.cmd, cmdClose);
    EXPECT_EQ(c2.sid, 2u);
    auto s3 = co_await f.open();
    CO_ASSERT_TRUE(s3);
    EXPECT_EQ((co_await f.got->next()).sid, 3u);
    std::string data = frame(cmdData, 3, "hi") + frame(cmdClose, 3) + frame(cmdHeartbeatRequest, 1);
    (void)co_await f.peer->Write(Bytes(data));
    auto n = co_await s3->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(Str(std::span(buf).first(*n)), "hi");
    auto hb = co_await f.got->next();  // the next frame sent is the heartbeat answer, no close
    EXPECT_EQ(hb.cmd, cmdHeartbeatResponse);
    auto e = s3->Close();
    CO_ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Is(net::ErrClosed()));

    // An alert ends the session; its streams fail with the closed-connection error.
    auto s4 = co_await f.open();
    CO_ASSERT_TRUE(s4);
    std::string alert = frame(cmdAlert, 0, "go away");
    (void)co_await f.peer->Write(Bytes(alert));
    auto r4 = co_await s4->Read(buf);
    CO_ASSERT_FALSE(r4);
    EXPECT_TRUE(r4.error().Is(net::ErrClosed()));
    EXPECT_TRUE(f.client->IsClosed());
    auto again = f.client->Close();
    CO_ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(net::ErrClosedPipe()));
    EXPECT_FALSE(co_await f.client->OpenStream());
  });
}

// A session waiting for its peer holds no input buffer: its receive loop and a stream's reader
// wait for the connection to become readable rather than in a read, and the peer's next frame
// ends both waits.
TEST(AnyTLSSession, AnIdleSessionWaitsWithoutAReadBuffer) {
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    using namespace std::chrono_literals;
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = co_await net::nettest::TcpPair();
    auto gauged = std::make_shared<net::nettest::Gauged>(a);
    auto client = Session::NewClient(gauged, holderOf("stop=0"), 1, nullptr);
    client->Run();
    auto opened = co_await client->OpenStream();
    CO_ASSERT_TRUE(opened);
    auto s = *opened;
    (void)co_await s->Write(Bytes("a"));
    for (uint8_t cmd : {cmdSettings, cmdOpen, cmdData}) EXPECT_EQ((co_await readFrame(*b)).cmd, cmd);
    // A first frame: the socket is found empty by the read that takes it.
    std::byte buf[16];
    std::string first = frame(cmdData, 1, "x");
    (void)co_await b->Write(Bytes(first));
    auto n = co_await s->Read(buf);
    EXPECT_TRUE(n && *n == 1);
    for (std::string_view data : {"hi", "later"}) {
      auto ready = std::make_shared<std::optional<Result<void>>>();
      Spawn(ex, [s, ready]() -> Task<> { *ready = co_await s->WaitReadable(); });
      co_await Sleep(30ms);
      EXPECT_FALSE(ready->has_value()) << data;
      EXPECT_EQ(gauged->reading.load(), 0) << data;
      EXPECT_EQ(gauged->waiting.load(), 1) << data;
      std::string f = frame(cmdData, 1, data);
      (void)co_await b->Write(Bytes(f));
      for (int i = 0; i < 100 && !ready->has_value(); ++i) co_await Sleep(10ms);
      CO_ASSERT_TRUE(ready->has_value());
      EXPECT_TRUE(**ready);
      n = co_await s->Read(buf);
      CO_ASSERT_TRUE(n);
      EXPECT_EQ(Str(std::span(buf).first(*n)), data);
    }
    (void)client->Close();
    (void)b->Close();
  });
}

// A server that opens a stream on the client with the id of the client's own first stream, then
// ends the connection: the peer's stream is closed at once, and the session's end still ends the
// client's own stream (its read waited for ever when the peer's close took the id with it).
TEST(AnyTLSSession, PeerOpenWithTheClientsNextIdLeavesItsStreamClosable) {
  // Heartbeats make the client write between the peer's frames, which lets its own open run
  // between the peer's open and that stream's close.
  const std::string beat = frame(cmdHeartbeatRequest, 7), open1 = frame(cmdOpen, 1);
  for (const std::string& ahead : {open1 + beat, beat + open1 + beat, beat + beat + open1 + beat + beat}) {
    asio::io_context io;
    auto ended = RunTask(io, [&]() -> Task<bool> {
      // The default scheme shapes the first packet: the open frame leaves after the peer's frames
      // were read.
      // Each read returns at once, as from a full receive buffer, and then the connection ends.
      auto peer = std::make_shared<transporttest::MemConn>(io.get_executor());
      peer->input = ahead;
      auto client = Session::NewClient(peer, holderOf(padding::DefaultPaddingScheme), 1, nullptr);
      client->Run();
      auto st = co_await client->OpenStream();
      if (!st) co_return true;
      std::byte buf[16];
      auto r = co_await WithTimer((*st)->Read(buf), std::chrono::seconds(5));
      co_return r.has_value();
    });
    EXPECT_TRUE(ended);
  }
}

// A stream written from another thread than its session's: its writes return before the
// connection has sent them, yet every frame leaves in order: a second open goes behind the data
// queued before it, and the close frame comes after the last data. Once the session has closed,
// writes fail.
TEST(AnyTLSSession, WritesFromAnotherThreadKeepTheirOrder) {
  asio::io_context sessionIo, userIo;
  auto work = asio::make_work_guard(sessionIo);
  std::thread sessionThread([&] { sessionIo.run(); });
  auto [a, b] = net::Pipe(sessionIo.get_executor());
  auto got = std::make_unique<Collector>(sessionIo.get_executor(), b);
  auto client = Session::NewClient(a, holderOf("stop=0"), 1, nullptr);
  client->Run();
  std::string sent;
  RunTask(userIo, [&]() -> Task<> {
    auto s1 = co_await client->OpenStream();
    CO_ASSERT_TRUE(s1);
    for (int i = 0; i < 200; ++i) {
      std::string chunk(10000 + i, char('a' + i % 26));
      sent += chunk;
      CO_ASSERT_TRUE(co_await (*s1)->Write(Bytes(chunk)));
    }
    auto s2 = co_await client->OpenStream();
    CO_ASSERT_TRUE(s2);
    (void)(*s1)->Close();
    std::string data;
    std::vector<uint8_t> after;  // what came after stream 1's data began
    bool closed = false;
    while (!closed) {
      auto f = co_await got->next();
      CO_ASSERT_TRUE(f.cmd != 255);
      if (f.cmd == cmdData && f.sid == 1) {
        EXPECT_FALSE(closed);
        data += f.data;
      } else if (!data.empty()) {
        after.push_back(f.cmd);
        closed = f.cmd == cmdClose && f.sid == 1;
      }
    }
    EXPECT_TRUE(data == sent);
    EXPECT_EQ(after, (std::vector<uint8_t>{cmdOpen, cmdClose}));
    (void)client->Close();
    EXPECT_FALSE(co_await (*s2)->Write(Bytes("late")));
  });
  (void)b->Close();
  work.reset();
  sessionThread.join();
}

// The client's connection, whose next write fails when the test says so (and writes nothing).
class failingWrites final : public net::ForwardConn<> {
 public:
  using ForwardConn::ForwardConn;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (failNext.exchange(false)) co_return Fail(Error::New("write refused"));
    co_return co_await conn_->Write(b);
  }
  std::atomic<bool> failNext{false};
};

// A data frame that cannot be written fails its stream only: written from the session's thread,
// its writer gets the error; written from another thread (queued, its writer already gone on),
// the stream ends with the error and sends its close. The session and its other streams go on.
TEST(AnyTLSSession, FailedDataWriteFailsOnlyItsStream) {
  asio::io_context sessionIo, userIo;
  auto work = asio::make_work_guard(sessionIo);
  std::thread sessionThread([&] { sessionIo.run(); });
  auto [a, b] = net::Pipe(sessionIo.get_executor());
  auto conn = std::make_shared<failingWrites>(a);
  auto got = std::make_unique<Collector>(sessionIo.get_executor(), b);
  auto client = Session::NewClient(conn, holderOf("stop=0"), 1, nullptr);
  client->Run();
  // Frames of stream sid that reach the peer until the frame of command `until` for it.
  auto framesOf = [&](uint32_t sid, uint8_t until) -> Task<std::vector<Frame>> {
    std::vector<Frame> out;
    for (;;) {
      auto f = co_await got->next();
      if (f.cmd == 255) co_return out;
      if (f.sid != sid) continue;
      out.push_back(f);
      if (f.cmd == until) co_return out;
    }
  };
  // On the session's thread.
  auto onSession = [&](auto fn) { return asio::co_spawn(sessionIo.get_executor(), fn(), asio::use_future).get(); };
  auto s1 = onSession([&]() -> Task<StreamPtr> { co_return *co_await client->OpenStream(); });
  auto s2 = onSession([&]() -> Task<StreamPtr> { co_return *co_await client->OpenStream(); });
  auto failed = onSession([&]() -> Task<std::string> {
    conn->failNext = true;
    auto w = co_await s1->Write(Bytes("lost"));
    co_return w ? "" : w.error().Message();
  });
  EXPECT_EQ(failed, "write refused");
  EXPECT_FALSE(client->IsClosed());
  RunTask(userIo, [&]() -> Task<> {
    CO_ASSERT_TRUE(co_await s2->Write(Bytes("kept")));
    auto f2 = co_await framesOf(2, cmdData);
    CO_ASSERT_FALSE(f2.empty());
    EXPECT_EQ(f2.back().data, "kept");
    // Queued from this thread: the write returns before the connection fails it.
    conn->failNext = true;
    CO_ASSERT_TRUE(co_await s1->Write(Bytes("queued")));
    auto f1 = co_await framesOf(1, cmdClose);
    CO_ASSERT_FALSE(f1.empty());
    EXPECT_EQ(f1.back().cmd, cmdClose);
    auto later = co_await s1->Write(Bytes("after"));
    CO_ASSERT_FALSE(later);
    EXPECT_EQ(later.error().Message(), "write refused");
    EXPECT_FALSE(client->IsClosed());
    CO_ASSERT_TRUE(co_await s2->Write(Bytes("still")));
    auto again = co_await framesOf(2, cmdData);
    CO_ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.back().data, "still");
    (void)client->Close();
  });
  (void)b->Close();
  work.reset();
  sessionThread.join();
}

// With a version-2 server, a stream after the first must see its open result within 3 s.
TEST(AnyTLSSession, OpenResultWatchdog) {
  ClientFixture f;
  f.start();
  RunTask(f.io, [&]() -> Task<> {
    auto s1 = co_await f.open();
    CO_ASSERT_TRUE(s1);
    (void)co_await s1->Write(Bytes("a"));
    std::string v2 = frame(cmdServerSettings, 0, "v=2");
    (void)co_await f.peer->Write(Bytes(v2));
    // Answered: the session stays.
    auto s2 = co_await f.open();
    CO_ASSERT_TRUE(s2);
    std::string ok = frame(cmdOpenResult, 2);
    (void)co_await f.peer->Write(Bytes(ok));
    co_await Sleep(std::chrono::seconds(4));
    EXPECT_FALSE(f.client->IsClosed());
    // Not answered: the whole session closes.
    auto s3 = co_await f.open();
    CO_ASSERT_TRUE(s3);
    auto start = Clock::now();
    while (!f.client->IsClosed() && Clock::now() - start < std::chrono::seconds(30)) {
      co_await Sleep(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(f.client->IsClosed());
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(2));
  });
}

// ---- the pool against our server end ----

struct PoolFixture {
  asio::io_context io;
  padding::HolderPtr serverPadding = holderOf(padding::DefaultPaddingScheme);
  std::vector<SessionPtr> servers;
  Clock::time_point now = Clock::now();
  session::ClientPtr pool;
  int dials = 0;

  ~PoolFixture() {
    if (pool) (void)pool->Close();
    for (auto& s : servers) (void)s->Close();
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }
  void start(PoolOptions opt = {}) {
    opt.Now = [this] { return now; };
    auto dial = [this](const Context&) -> Task<Result<net::ConnPtr>> {
      ++dials;
      auto [a, b] = net::Pipe(io.get_executor());
      auto s = Session::NewServer(
          b,
          [](StreamPtr st) -> Task<> {
            // Echo, after the destination's five bytes.
            std::array<std::byte, 5> dst;
            if (!co_await socks5::ReadFull(*st, dst)) co_return;
            (void)co_await st->HandshakeSuccess();
            std::byte buf[256];
            for (;;) {
              auto n = co_await st->Read(buf);
              if (!n) break;
              if (!co_await st->Write(std::span(buf).first(*n))) break;
            }
            (void)st->Close();
          },
          serverPadding);
      servers.push_back(s);
      Spawn(io.get_executor(), [s]() -> Task<> { co_await s->Serve(); });
      co_return net::ConnPtr(a);
    };
    pool = session::Client::New(Context::Background(), dial, holderOf(padding::DefaultPaddingScheme), std::move(opt));
  }

  Task<StreamPtr> stream() {
    auto s = co_await pool->CreateStream(Context::Background());
    EXPECT_TRUE(s);
    if (!s) co_return nullptr;
    (void)co_await (*s)->Write(Bytes("dest!"));
    co_return *s;
  }
  static Task<bool> echo(StreamPtr s, std::string_view text) {
    (void)co_await s->Write(Bytes(text));
    std::vector<std::byte> b(text.size());
    co_return co_await socks5::ReadFull(*s, b) && Str(b) == text;
  }
  Task<> settle(size_t idle) {
    for (int i = 0; i < 500 && pool->IdleCount() != idle; ++i) co_await Sleep(std::chrono::milliseconds(10));
  }
};

TEST(AnyTLSPool, ReusesNewestIdleSession) {
  PoolFixture f;
  f.start();
  RunTask(f.io, [&]() -> Task<> {
    auto s1 = co_await f.stream();
    CO_ASSERT_TRUE(s1);
    EXPECT_EQ(s1->ID(), 1u);
    EXPECT_TRUE(co_await f.echo(s1, "one"));
    (void)s1->Close();
    co_await f.settle(1);
    auto s2 = co_await f.stream();
    CO_ASSERT_TRUE(s2);
    EXPECT_EQ(s2->ID(), 2u);  // session 1 again
    EXPECT_EQ(f.dials, 1);
    EXPECT_TRUE(co_await f.echo(s2, "two"));
    // The open result arrived (version 2 server): the watchdog does not close the session.
    co_await Sleep(std::chrono::seconds(4));
    EXPECT_TRUE(co_await f.echo(s2, "three"));
    // One idle session and two streams at once: the second one needs a session of its own.
    (void)s2->Close();
    co_await f.settle(1);
    auto a = co_await f.stream();
    auto b = co_await f.stream();
    CO_ASSERT_TRUE(a && b);
    EXPECT_EQ(f.dials, 2);
    EXPECT_EQ(f.pool->SessionCount(), 2u);
    EXPECT_TRUE(co_await f.echo(b, "b"));
    (void)a->Close();
    (void)b->Close();
    co_await f.settle(2);

    // After Close, a stream still open keeps working; its session then closes instead of idling.
    auto c = co_await f.stream();
    CO_ASSERT_TRUE(c);
    (void)f.pool->Close();
    EXPECT_TRUE(co_await f.echo(c, "after"));
    EXPECT_FALSE(co_await f.pool->CreateStream(Context::Background()));
    (void)c->Close();
    co_await Sleep(std::chrono::milliseconds(200));
    EXPECT_EQ(f.pool->IdleCount(), 0u);
  });
}

TEST(AnyTLSPool, IdleCleanup) {
  struct Case {
    int minIdle;
    std::vector<int> idleAgo;  // seconds, oldest session first
    std::vector<bool> kept;
  } cases[] = {
      {0, {40, 40, 10}, {false, false, true}},
      {1, {40, 40, 40}, {false, false, true}},
      {2, {40, 40, 10}, {false, true, true}},
  };
  for (const auto& c : cases) {
    PoolFixture f;
    PoolOptions opt;
    opt.MinIdleSession = c.minIdle;
    f.start(opt);
    RunTask(f.io, [&]() -> Task<> {
      std::vector<StreamPtr> streams;
      for (size_t i = 0; i < c.idleAgo.size(); ++i) streams.push_back(co_await f.stream());
      auto base = f.now;
      // Sessions go idle at their own times (oldest session longest ago).
      for (size_t i = 0; i < streams.size(); ++i) {
        f.now = base - std::chrono::seconds(c.idleAgo[i]);
        (void)streams[i]->Close();
        co_await f.settle(i + 1);
      }
      f.now = base;
      f.pool->IdleCleanup();
      const size_t keep = size_t(std::count(c.kept.begin(), c.kept.end(), true));
      EXPECT_EQ(f.pool->IdleCount(), keep) << c.minIdle;
      // A closed session ends its server's side too.
      std::vector<bool> open;
      for (int i = 0; i < 500; ++i) {
        open.clear();
        for (auto& s : f.servers) open.push_back(!s->IsClosed());
        if (open == c.kept) break;
        co_await Sleep(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(open, c.kept) << c.minIdle;
      (void)f.pool->Close();
    });
  }
  // 5 s or less means 30 s; 6 s is kept.
  struct Limits {
    int given, want;
  } limits[] = {{0, 30}, {5, 30}, {6, 6}, {60, 60}};
  for (auto l : limits) {
    PoolFixture f;
    PoolOptions opt;
    opt.IdleSessionTimeout = std::chrono::seconds(l.given);
    opt.IdleSessionCheckInterval = std::chrono::seconds(l.given);
    f.start(opt);
    EXPECT_EQ(f.pool->IdleSessionTimeout(), std::chrono::seconds(l.want));
    EXPECT_EQ(f.pool->IdleSessionCheckInterval(), std::chrono::seconds(l.want));
    (void)f.pool->Close();
  }
}

}  // namespace
}  // namespace vantorel::anytls
