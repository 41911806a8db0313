// The VMess service: our client against it over loopback for every security and form (TCP, UDP,
// XUDP), its refusals with an injected clock, the mux session's frame handling, the UDP forms'
// bytes, and v2ray's client (mux off and on) against it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "frame/handler.h"
#include "inbound/addition.h"
#include "protocol/vmess/server.h"
#include "protocol/vmess/udp.h"
#include "protocol/vmess/user.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/shadowsocks_vectors.h"

namespace vantorel::vmess::servicetest {
using namespace vantorel::vmess;
namespace {

using net::nettest::Bytes;
using net::nettest::RunTask;
using net::nettest::Str;

std::string userOf(const Context& ctx) {
  constant::Metadata m;
  if (const std::any* v = ctx.Value(std::string(frame::kAdditionsKey))) {
    if (const auto* a = std::any_cast<vantorel::inbound::Additions>(v)) vantorel::inbound::ApplyAdditions(m, *a);
  }
  return m.InUser;
}

// Echoes streams and datagrams, and records what it saw.
class EchoHandler final : public mux::ServerHandler {
 public:
  Task<Result<void>> NewConnection(Context ctx, net::ConnPtr conn, NetAddr, NetAddr dest) override {
    note(ctx, dest, dynamic_cast<RequestConn*>(conn.get()) == nullptr);
    std::byte b[8192];
    for (;;) {
      auto r = co_await conn->Read(b);
      if (!r) break;
      if (auto w = co_await conn->Write(std::span(b, *r)); !w) break;
    }
    (void)conn->Close();
    co_return Result<void>{};
  }
  Task<Result<void>> NewPacketConnection(Context ctx, net::PacketConnPtr pc, NetAddr, NetAddr dest) override {
    note(ctx, dest, false);
    for (;;) {
      auto p = co_await pc->WaitReadFrom();
      if (!p) break;
      {
        std::lock_guard l(mu);
        sizes.push_back(p->data.Len());
      }
      if (auto w = co_await pc->WriteTo(p->data.Bytes(), p->from); !w) break;
    }
    (void)pc->Close();
    co_return Result<void>{};
  }
  void NewError(const Context&, const Error& e) override {
    std::lock_guard l(mu);
    errors.push_back(e.Message());
  }
  void note(const Context& ctx, const NetAddr& dest, bool viaMux) {
    std::lock_guard l(mu);
    dests.push_back(dest.String());
    users.push_back(userOf(ctx));
    if (viaMux) ++muxStreams;
  }
  std::mutex mu;
  std::vector<std::string> dests, users, errors;
  std::vector<size_t> sizes;
  int muxStreams = 0;
};

constexpr int64_t kNow = 1'800'000'123;
const char* kAead = "b831381d-6324-4d53-ad4f-8cda48b30811";
const char* kLegacy = "6d1a0c3e-9c3e-4f3a-9a41-4b0cbd2c7e55";

// A clock tests move.
struct TestClock {
  std::shared_ptr<std::atomic<int64_t>> t = std::make_shared<std::atomic<int64_t>>(kNow);
  ClockFunc Func(int64_t skew = 0) const {
    return [t = t, skew] { return std::chrono::system_clock::time_point(std::chrono::seconds(t->load() + skew)); };
  }
};

std::shared_ptr<VmessService> newService(EchoHandler& h, const TestClock& clock, bool protection = true) {
  auto s = VmessService::New(&h, {clock.Func(), !protection});
  EXPECT_TRUE(s->UpdateUsers({"alice", "bob"}, {kAead, kLegacy}, {0, 4}));
  return s;
}

// Serves one connection with the service in a task of its own; the result lands in *out.
void serve(std::shared_ptr<VmessService> svc, net::ConnPtr c, std::shared_ptr<std::optional<Result<void>>> out) {
  Spawn(c->Executor(), [svc, c, out]() -> Task<> {
    Context ctx = Context::Background();
    NetAddr src{"tcp", *AddrPort::Parse("192.0.2.7:5000"), {}, 0};
    auto r = co_await svc->NewConnection(ctx, c, src);
    (void)c->Close();
    out->emplace(std::move(r));
  });
}

Task<std::string> waitResult(std::shared_ptr<std::optional<Result<void>>> out) {
  for (int i = 0; i < 1500 && !out->has_value(); ++i) co_await Sleep(std::chrono::milliseconds(10));
  if (!out->has_value()) co_return "still running";
  co_return **out ? std::string("ok") : (*out)->error().Message();
}

// A TCP request to example.com:443 over a loopback pair whose other end the service serves (its
// result lands in `out`); `wrap`, when set, stands between the client and its end.
struct Served {
  net::ConnPtr raw;  // the client's end of the pair
  Result<net::ConnPtr> conn = Fail(Error::New("not opened"));
  std::shared_ptr<std::optional<Result<void>>> out = std::make_shared<std::optional<Result<void>>>();
};
Task<Served> openServed(std::shared_ptr<VmessService> svc, const VmessClient& cl, bool early,
                        std::function<net::ConnPtr(net::ConnPtr)> wrap = nullptr) {
  Served s;
  auto [a, b] = co_await net::nettest::TcpPair();
  serve(std::move(svc), b, s.out);
  s.raw = a;
  net::ConnPtr c = wrap ? wrap(a) : a;
  NetAddr to{"tcp", {}, "example.com", 443};
  s.conn = co_await cl.OpenTcpRequest(c, to, early);
  co_return s;
}

TEST(VmessService, OurClientEverySecurityAndForm) {
  struct Case {
    const char* security;
    bool legacy, early, padding, authLen;
  };
  std::vector<Case> cases = {
      {"aes-128-gcm", false, false, false, false},
      {"auto", false, true, true, false},
      {"chacha20-poly1305", false, false, true, true},
      {"aes-128-gcm", false, true, false, true},
      {"aes-128-cfb", false, false, false, false},
      {"none", false, true, false, false},
      {"aes-128-gcm", true, false, true, false},
      {"aes-128-cfb", true, true, false, false},
      {"none", true, false, false, false},
      {"chacha20-poly1305", true, true, false, false},
  };
  auto data = std::vector<std::byte>(40000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = std::byte(i * 7 + i / 251);
  TestClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.security) + (c.legacy ? " legacy" : " aead") + (c.early ? " early" : ""));
    auto cl = VmessClient::New(c.legacy ? kLegacy : kAead, c.security, c.legacy ? 4 : 0,
                               {c.padding, c.authLen, clock.Func(), {}});
    ASSERT_TRUE(cl.has_value());
    EchoHandler h;
    asio::io_context io;
    auto svc = newService(h, clock);
    RunTask(io, [&]() -> Task<> {
      // TCP: 40000 bytes out and back.
      {
        auto [a, b] = co_await net::nettest::TcpPair();
        auto out = std::make_shared<std::optional<Result<void>>>();
        serve(svc, b, out);
        NetAddr to{"tcp", {}, "example.com", 443};
        auto conn = co_await (*cl)->OpenTcpRequest(a, to, c.early);
        CO_ASSERT_TRUE(conn.has_value());
        CO_ASSERT_TRUE(co_await (*conn)->Write(data));
        auto back = co_await net::nettest::ReadN(**conn, data.size());
        EXPECT_TRUE(back == Str(data)) << back.size();
        (void)(*conn)->Close();
        EXPECT_EQ(co_await waitResult(out), "ok");
      }
      // UDP (command 2): a 20000-byte datagram and a small one; the AEAD kinds split the large one.
      {
        auto [a, b] = co_await net::nettest::TcpPair();
        auto out = std::make_shared<std::optional<Result<void>>>();
        serve(svc, b, out);
        auto dest = NetAddr::Udp(*AddrPort::Parse("198.51.100.9:53"));
        auto pc = co_await OpenUdpRequest(**cl, a, dest, c.early);
        CO_ASSERT_TRUE(pc.has_value());
        CO_ASSERT_TRUE(co_await (*pc)->WriteTo(std::span(data).first(20000), dest));
        CO_ASSERT_TRUE(co_await (*pc)->WriteTo(Bytes("ping"), dest));
        size_t total = 0;
        while (total < 20004) {
          auto p = co_await (*pc)->WaitReadFrom();
          CO_ASSERT_TRUE(p.has_value());
          EXPECT_EQ(p->from.String(), "198.51.100.9:53");
          total += p->data.Len();
        }
        (void)(*pc)->Close();
        EXPECT_EQ(co_await waitResult(out), "ok");
        std::lock_guard l(h.mu);
        bool split = std::string(c.security) != "none";
        EXPECT_EQ(h.sizes, split ? std::vector<size_t>({15000, 5000, 4}) : std::vector<size_t>({20000, 4}));
      }
      // XUDP (command 3) with a global id: the packet session echoes with the datagram's address.
      {
        auto [a, b] = co_await net::nettest::TcpPair();
        auto out = std::make_shared<std::optional<Result<void>>>();
        serve(svc, b, out);
        auto dest = NetAddr::Udp(*AddrPort::Parse("198.51.100.9:53"));
        auto other = NetAddr::Udp(*AddrPort::Parse("[2001:db8::1]:5353"));
        Bytes16 key{};
        auto gid = GlobalIdOf(key, NetAddr::Udp(*AddrPort::Parse("10.0.0.2:999")));
        auto pc = co_await OpenXudpRequest(**cl, a, dest, gid, c.early);
        CO_ASSERT_TRUE(pc.has_value());
        CO_ASSERT_TRUE(co_await (*pc)->WriteTo(Bytes("first"), dest));
        CO_ASSERT_TRUE(co_await (*pc)->WriteTo(Bytes("second"), other));
        for (auto want : {std::pair{"first", "198.51.100.9:53"}, std::pair{"second", "[2001:db8::1]:5353"}}) {
          auto p = co_await (*pc)->WaitReadFrom();
          CO_ASSERT_TRUE(p.has_value());
          EXPECT_EQ(Str(p->data.Bytes()), want.first);
          EXPECT_EQ(p->from.String(), want.second);
        }
        (void)(*pc)->Close();
        auto r = co_await waitResult(out);
        EXPECT_TRUE(r.starts_with("mux connection closed")) << r;
      }
    });
    // The packet-address encoding: a UDP request to the special name whose datagrams carry their
    // own addresses; the handler gets each datagram without its address, and its answer goes back
    // with the address it is from.
    RunTask(io, [&]() -> Task<> {
      auto [a, b] = co_await net::nettest::TcpPair();
      auto out = std::make_shared<std::optional<Result<void>>>();
      serve(svc, b, out);
      NetAddr special{"udp", {}, std::string(kPacketAddrDomain), kPacketAddrPort};
      auto udp = co_await OpenUdpRequest(**cl, a, special, c.early);
      CO_ASSERT_TRUE(udp.has_value());
      PacketAddressConn pc(*udp);
      auto to = NetAddr::Udp(*AddrPort::Parse("[2001:db8::7]:853"));
      if (std::string(c.security) != "none") {
        // With its address it would not stay one chunk: refused, nothing sent.
        std::vector<std::byte> big(15000);
        auto w = co_await pc.WriteTo(big, to);
        CO_ASSERT_FALSE(w.has_value());
        EXPECT_TRUE(w.error().Message().starts_with("packetaddr: datagram of 15000 bytes too long (at most 14981"))
            << w.error().Message();
      }
      CO_ASSERT_TRUE(co_await pc.WriteTo(Bytes("addressed"), to));
      auto p = co_await pc.WaitReadFrom();
      CO_ASSERT_TRUE(p.has_value());
      EXPECT_EQ(Str(p->data.Bytes()), "addressed");
      EXPECT_EQ(p->from.String(), "[2001:db8::7]:853");
      {
        std::lock_guard l(h.mu);
        EXPECT_EQ(h.sizes.back(), 9u);  // "addressed", no address in front
      }
      (void)pc.Close();
      EXPECT_EQ(co_await waitResult(out), "ok");
    });
    std::lock_guard l(h.mu);
    EXPECT_EQ(h.dests, std::vector<std::string>(
                           {"example.com:443", "198.51.100.9:53", "198.51.100.9:53", "sp.packet-addr.v2fly.arpa:443"}));
    EXPECT_EQ(h.users, std::vector<std::string>(4, c.legacy ? "bob" : "alice"));
  }
}

// Requests the service must refuse, each on a connection of its own, with a clock the test moves.
TEST(VmessService, RefusesWithInjectedClock) {
  TestClock clock;
  EchoHandler h;
  asio::io_context io;
  auto svc = newService(h, clock);
  // Fixed randomness: two clients built alike send the same auth id.
  auto fixed = [](std::span<std::byte> b) {
    for (size_t i = 0; i < b.size(); ++i) b[i] = std::byte(i + 1);
  };
  auto attempt = [&](const char* user, int alterId, int64_t skew, RandomFunc rnd = nullptr) -> std::string {
    auto cl = VmessClient::New(user, "aes-128-gcm", alterId, {false, false, clock.Func(skew), rnd});
    return RunTask(io, [&]() -> Task<std::string> {
      auto [a, b] = co_await net::nettest::TcpPair();
      auto out = std::make_shared<std::optional<Result<void>>>();
      serve(svc, b, out);
      NetAddr to{"tcp", {}, "example.com", 80};
      auto conn = co_await (*cl)->OpenTcpRequest(a, to, false);
      if (!conn) co_return "open: " + conn.error().Message();
      (void)co_await (*conn)->Write(Bytes("x"));
      std::byte one[1];
      (void)co_await (*conn)->Read(one);
      (void)(*conn)->Close();
      co_return co_await waitResult(out);
    });
  };
  EXPECT_EQ(attempt(kAead, 0, 0, fixed), "ok");
  EXPECT_EQ(attempt(kAead, 0, 0, fixed), "replayed request");
  EXPECT_EQ(attempt(kAead, 0, -119), "ok");
  EXPECT_EQ(attempt(kAead, 0, 119), "ok");
  EXPECT_EQ(attempt(kAead, 0, -121), "bad timestamp");
  EXPECT_EQ(attempt(kAead, 0, 121), "bad timestamp");
  EXPECT_EQ(attempt("00000000-0000-0000-0000-000000000001", 0, 0), "bad request");
  // A legacy client 100 s behind, before and across refreshes of the table; 30 s later it has
  // fallen out of the window.
  EXPECT_EQ(attempt(kLegacy, 4, -100), "ok");
  clock.t->fetch_add(10);
  svc->RefreshLegacy();
  EXPECT_EQ(attempt(kLegacy, 4, -100), "ok");
  EXPECT_EQ(attempt(kLegacy, 4, 115), "ok");  // a second only the refresh added
  clock.t->fetch_add(30);
  svc->RefreshLegacy();
  EXPECT_EQ(attempt(kLegacy, 4, -100), "ok");
  EXPECT_EQ(attempt(kLegacy, 4, -125), "bad request");
}

// Hand-built requests: raw bytes, so that fields a correct client never sends can be set.
TEST(VmessService, RefusesBadHeaders) {
  TestClock clock;
  auto cmdKey = CmdKey(UserId(kAead));
  auto aead = [&](RequestParams p, size_t cut = 0) {
    auto plain = *PlainHeader(p);
    std::byte rnd[4] = {}, nonce[8] = {std::byte{9}};
    static uint8_t n = 0;
    rnd[0] = std::byte(++n);
    auto wire = SealAeadHeader(cmdKey, plain, AuthId(cmdKey, kNow, rnd), nonce);
    if (cut) wire.resize(cut);
    return wire;
  };
  RequestParams base;
  base.option = kOptChunkStream | kOptChunkMasking;
  base.dest = NetAddr{"tcp", {}, "example.com", 443};
  auto udpNoChunks = base;
  udpNoChunks.command = Command::Udp;
  udpNoChunks.option = 0;
  udpNoChunks.security = Security::None;
  auto badSecurity = base;
  badSecurity.security = static_cast<Security>(7);
  // An oversized length: a header of 400 bytes, of which only the first 100 are sent.
  std::vector<std::byte> big(400, std::byte{1});
  std::byte rnd[4] = {std::byte{0x55}}, nonce[8] = {};
  auto oversized = SealAeadHeader(cmdKey, big, AuthId(cmdKey, kNow, rnd), nonce);
  oversized.resize(100);
  // A legacy header whose checksum was altered (the CFB stream keeps the change in place).
  auto legacyPlain = *PlainHeader(base);
  legacyPlain.back() ^= std::byte{1};
  auto legacy = SealLegacyHeader(CmdKey(UserId(kLegacy)), AlterKey(UserId(kLegacy)), legacyPlain, kNow);

  struct Case {
    const char* name;
    std::vector<std::byte> wire;
    bool protection;
    std::string want;
  } cases[] = {
      {"udp without chunk stream", aead(udpNoChunks), true, "bad packet connection"},
      {"unknown security", aead(badSecurity), true, "unexpected security type"},
      {"oversized length", oversized, true, "bad header: length 400"},
      {"60-byte first segment", aead(base, 60), true, "bad header"},
      {"legacy checksum", legacy, true, "bad header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoHandler h;
    asio::io_context io;
    auto svc = newService(h, clock, c.protection);
    auto got = RunTask(io, [&]() -> Task<std::string> {
      auto [a, b] = co_await net::nettest::TcpPair();
      auto out = std::make_shared<std::optional<Result<void>>>();
      serve(svc, b, out);
      (void)co_await a->Write(c.wire);
      // The connection stays open: a service waiting for more would not answer.
      auto r = co_await waitResult(out);
      (void)a->Close();
      co_return r;
    });
    EXPECT_EQ(got, c.want);
  }
  // Without header protection the same 60 bytes are only a start: the rest completes the request.
  EchoHandler h;
  asio::io_context io;
  auto svc = newService(h, clock, false);
  auto wire = aead(base);
  auto got = RunTask(io, [&]() -> Task<std::string> {
    auto [a, b] = co_await net::nettest::TcpPair();
    auto out = std::make_shared<std::optional<Result<void>>>();
    serve(svc, b, out);
    (void)co_await a->Write(std::span(wire).first(60));
    co_await Sleep(std::chrono::milliseconds(50));
    EXPECT_FALSE(out->has_value());
    (void)co_await a->Write(std::span(wire).subspan(60));
    for (int i = 0; i < 1000 && h.dests.empty(); ++i) co_await Sleep(std::chrono::milliseconds(10));
    (void)a->Close();
    co_return co_await waitResult(out);
  });
  EXPECT_EQ(got, "ok");
  EXPECT_EQ(h.dests, std::vector<std::string>({"example.com:443"}));
}

// The response header leaves with the first response data, not when the request is accepted.
TEST(VmessService, ResponseWaitsForFirstWrite) {
  TestClock clock;
  struct Quiet final : mux::ServerHandler {
    Task<Result<void>> NewConnection(Context, net::ConnPtr c, NetAddr, NetAddr) override {
      co_await Sleep(std::chrono::milliseconds(200));
      (void)co_await c->Write(Bytes("late"));
      co_return Result<void>{};
    }
    Task<Result<void>> NewPacketConnection(Context, net::PacketConnPtr, NetAddr, NetAddr) override {
      co_return Result<void>{};
    }
    void NewError(const Context&, const Error&) override {}
  } quiet;
  auto svc = VmessService::New(&quiet, {clock.Func()});
  ASSERT_TRUE(svc->UpdateUsers({"alice"}, {kAead}, {0}));
  auto cl = VmessClient::New(kAead, "aes-128-gcm", 0, {false, false, clock.Func(), {}});
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto s = co_await openServed(svc, **cl, false);
    auto& a = s.raw;
    auto& out = s.out;
    CO_ASSERT_TRUE(s.conn.has_value());
    std::byte tmp[64];
    auto early = co_await WithTimer(a->Read(tmp), std::chrono::milliseconds(100));
    EXPECT_FALSE(early.has_value()) << "response before any data";
    auto rest = co_await net::nettest::ReadN(*a, 38 + 2 + 4 + 16);
    EXPECT_EQ(rest.size(), 38u + 2 + 4 + 16);  // the sealed response header, then one chunk of "late"
    (void)a->Close();
    (void)co_await waitResult(out);
  });
}

// Chunked bodies of each kind: an authenticated length, padding, the legacy header with CFB.
struct FramedCase {
  const char* security;
  bool legacy, padding, authLen;
};
const FramedCase kFramedCases[] = {
    {"aes-128-gcm", false, false, true},
    {"chacha20-poly1305", false, true, false},
    {"aes-128-cfb", true, false, false},
};

// A read cut short by a read deadline (the tunnel's wait for a client's first bytes does that)
// leaves both ends able to read on: on the client before the response header and between body
// chunks, on the service before the first request chunk.
TEST(VmessService, ReadsGoOnAfterADeadline) {
  struct Patient final : mux::ServerHandler {
    Task<Result<void>> NewConnection(Context, net::ConnPtr c, NetAddr, NetAddr) override {
      std::byte b[256];
      (void)c->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
      auto first = co_await c->Read(b);
      timedOut = !first && first.error().Is(net::ErrDeadlineExceeded());
      (void)c->SetReadDeadline(net::kNoDeadline);
      for (;;) {
        auto r = co_await c->Read(b);
        if (!r) break;
        if (auto w = co_await c->Write(std::span(b, *r)); !w) break;
      }
      co_return Result<void>{};
    }
    Task<Result<void>> NewPacketConnection(Context, net::PacketConnPtr, NetAddr, NetAddr) override {
      co_return Result<void>{};
    }
    void NewError(const Context&, const Error&) override {}
    std::atomic<bool> timedOut{false};
  };
  std::vector<FramedCase> cases(std::begin(kFramedCases), std::end(kFramedCases));
  cases.push_back({"none", true, false, false});  // an unframed body
  TestClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.security) + (c.legacy ? " legacy" : " aead"));
    Patient h;
    auto svc = VmessService::New(&h, {clock.Func()});
    ASSERT_TRUE(svc->UpdateUsers({"alice", "bob"}, {kAead, kLegacy}, {0, 4}));
    auto cl = VmessClient::New(c.legacy ? kLegacy : kAead, c.security, c.legacy ? 4 : 0,
                               {c.padding, c.authLen, clock.Func(), {}});
    ASSERT_TRUE(cl.has_value());
    asio::io_context io;
    RunTask(io, [&]() -> Task<> {
      auto s = co_await openServed(svc, **cl, false);
      CO_ASSERT_TRUE(s.conn.has_value());
      auto& rc = **s.conn;
      auto& out = s.out;
      std::byte tmp[64];
      for (const char* word : {"one", "two"}) {
        // Nothing to read yet: before the response header, then between chunks.
        CO_ASSERT_TRUE(rc.SetReadDeadline(Clock::now() + std::chrono::milliseconds(100)));
        auto cut = co_await rc.Read(tmp);
        CO_ASSERT_FALSE(cut.has_value());
        EXPECT_TRUE(cut.error().Is(net::ErrDeadlineExceeded())) << cut.error().Message();
        CO_ASSERT_TRUE(rc.SetReadDeadline(net::kNoDeadline));
        CO_ASSERT_TRUE(co_await rc.Write(Bytes(word)));
        auto back = co_await net::nettest::ReadN(rc, 3);
        EXPECT_EQ(back, word);
      }
      EXPECT_TRUE(h.timedOut.load()) << "the service's first read did not meet its deadline";
      (void)rc.Close();
      EXPECT_EQ(co_await waitResult(out), "ok");
    });
  }
}

// A half-close ends the request body with its end chunk before the transport's own half-close,
// so the service sees the end even where the transport's half-close says nothing (here: one that
// does nothing at all). The echo then ends too.
TEST(VmessService, CloseWriteEndsTheBody) {
  struct NoHalfClose final : net::ForwardConn<> {
    using ForwardConn::ForwardConn;
    Result<void> CloseWrite() override { return {}; }
  };
  TestClock clock;
  for (const auto& c : kFramedCases) {
    SCOPED_TRACE(c.security);
    EchoHandler h;
    auto svc = newService(h, clock);
    auto cl = VmessClient::New(c.legacy ? kLegacy : kAead, c.security, c.legacy ? 4 : 0,
                               {c.padding, c.authLen, clock.Func(), {}});
    ASSERT_TRUE(cl.has_value());
    asio::io_context io;
    RunTask(io, [&]() -> Task<> {
      auto s = co_await openServed(
          svc, **cl, true, [](net::ConnPtr a) -> net::ConnPtr { return std::make_shared<NoHalfClose>(std::move(a)); });
      auto& conn = s.conn;
      auto& out = s.out;
      CO_ASSERT_TRUE(conn.has_value());
      CO_ASSERT_TRUE(co_await (*conn)->Write(Bytes("last words")));
      CO_ASSERT_TRUE((*conn)->CloseWrite());
      EXPECT_EQ(co_await net::nettest::ReadN(**conn, 10), "last words");
      std::byte more[16];
      auto reading = (*conn)->Read(more);
      auto end = co_await WithTimer(std::move(reading), std::chrono::seconds(10));
      EXPECT_TRUE(end.has_value()) << "the service never saw the body end";
      CO_ASSERT_TRUE(end.has_value());
      EXPECT_FALSE(end->has_value());
      (void)(*conn)->Close();
      EXPECT_EQ(co_await waitResult(out), "ok");
    });
  }
}

// The bytes of the UDP forms, written from the frame and address layouts by hand.
TEST(VmessUdpForms, FramesAndPacketAddresses) {
  auto to = NetAddr::Udp(*AddrPort::Parse("1.2.3.4:53"));
  GlobalId zero{}, id{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4},
                      std::byte{5}, std::byte{6}, std::byte{7}, std::byte{8}};
  EXPECT_EQ(transporttest::toHex(*XudpFrameHeader(true, to, zero, 3)),
            "000c"
            "0000"
            "01"
            "01"
            "02"
            "0035"
            "01"
            "01020304"
            "0003");
  EXPECT_EQ(transporttest::toHex(*XudpFrameHeader(true, to, id, 3)),
            "0014"
            "0000"
            "01"
            "01"
            "02"
            "0035"
            "01"
            "01020304"
            "0102030405060708"
            "0003");
  EXPECT_EQ(transporttest::toHex(*XudpFrameHeader(false, to, id, 3)),
            "000c"
            "0000"
            "02"
            "01"
            "02"
            "0035"
            "01"
            "01020304"
            "0003");
  std::vector<std::byte> pa;
  ASSERT_TRUE(AppendPacketAddress(pa, NetAddr::Udp(*AddrPort::Parse("[2001:db8::1]:443"))));
  EXPECT_EQ(transporttest::toHex(pa),
            "02"
            "20010db8000000000000000000000001"
            "01bb");
  auto back = ParsePacketAddress(pa);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size, 19u);
  EXPECT_EQ(back->addr.String(), "[2001:db8::1]:443");
  pa.clear();
  auto fqdn = AppendPacketAddress(pa, NetAddr{"udp", {}, "example.com", 53});
  ASSERT_FALSE(fqdn);
  EXPECT_EQ(fqdn.error().Message(), "packetaddr: fqdn unsupported: example.com");
  EXPECT_TRUE(pa.empty());
  // The global id: zero for an unknown source, the keyed hash big-endian otherwise.
  Bytes16 key{};
  EXPECT_EQ(GlobalIdOf(key, NetAddr{}), zero);
  auto g = GlobalIdOf(key, NetAddr::Udp(*AddrPort::Parse("10.0.0.2:999")));
  uint64_t h = MapHash(key, "10.0.0.2:999");
  EXPECT_EQ(std::to_integer<uint64_t>(g[0]), h >> 56);
  EXPECT_EQ(std::to_integer<uint64_t>(g[7]), h & 0xff);
}

// Relays every stream to its destination over TCP.
class RelayHandler final : public mux::ServerHandler {
 public:
  Task<Result<void>> NewConnection(Context ctx, net::ConnPtr conn, NetAddr, NetAddr dest) override {
    if (dynamic_cast<RequestConn*>(conn.get()) == nullptr) ++muxStreams;
    users.push_back(userOf(ctx));
    auto ex = conn->Executor();
    asio::ip::tcp::socket s(ex);
    auto ep =
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), dest.ap.IsValid() ? dest.ap.port : dest.hostPort);
    auto [ec] = co_await s.async_connect(ep, kUseTuple);
    if (ec) co_return Fail(Error::New("dial " + ec.message()));
    net::ConnPtr out = net::TcpConn::New(std::move(s));
    co_await net::Relay(conn, out);
    co_return Result<void>{};
  }
  Task<Result<void>> NewPacketConnection(Context, net::PacketConnPtr, NetAddr, NetAddr) override {
    co_return Fail(Error::New("no UDP here"));
  }
  void NewError(const Context&, const Error& e) override { errors.push_back(e.Message()); }
  std::atomic<int> muxStreams{0};
  std::vector<std::string> users, errors;  // touched on the io thread only
};

std::string runCurl(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char b[65536];
  for (size_t n; (n = fread(b, 1, sizeof b, f)) > 0;) out.append(b, n);
  pclose(f);
  return out;
}

// v2ray's client (socks inbound, VMess outbound with alterId 0 or 4, mux off and on) against our
// service behind a small listener; curl fetches a page through v2ray's socks port.
TEST(VmessServiceV2Ray, V2RayClientThroughOurService) {
  if (testing::FindProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
  struct Case {
    const char* security;
    bool legacy, mux;
  } cases[] = {
      {"aes-128-gcm", false, false}, {"chacha20-poly1305", false, true},
      {"aes-128-cfb", true, false},  {"none", true, true},
      {"auto", false, true},         {"aes-128-gcm", true, false},
  };
  testing::HttpServer target(std::string(200000, 't'));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.security) + (c.legacy ? " legacy" : " aead") + (c.mux ? " mux" : ""));
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    RelayHandler h;
    auto svc = VmessService::New(&h);
    ASSERT_TRUE(svc->UpdateUsers({"alice", "bob"}, {kAead, kLegacy}, {0, 4}));
    svc->Start(io.get_executor());
    asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
    uint16_t ours = acc.local_endpoint().port();
    // Set before the peer is stopped: from then on a request may end any way, a reset included
    // (end frames of our sessions can still be on their way to a peer that no longer reads).
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    Spawn(io.get_executor(), [&acc, svc, stopping]() -> Task<> {
      for (;;) {
        auto [ec, s] = co_await acc.async_accept(kUseTuple);
        if (ec) co_return;
        net::ConnPtr conn = net::TcpConn::New(std::move(s));
        Spawn(conn->Executor(), [svc, conn, stopping]() -> Task<> {
          Context ctx = Context::Background();
          NetAddr src = conn->RemoteAddr();
          auto r = co_await svc->NewConnection(ctx, conn, src);
          (void)conn->Close();
          // A mux request ends with its stream's end, reported as the session's cause.
          if (!r && !r.error().Is(net::ErrEOF()) && !stopping->load()) ADD_FAILURE() << r.error().Message();
        });
      }
    });
    std::thread th([&] { io.run(); });
    auto peer = testing::StartV2Ray([&](uint16_t port, const std::string&, const std::string&) {
      return std::string(
                 "{\"log\": {\"loglevel\": \"warning\"}, \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": ") +
             std::to_string(port) + ", \"protocol\": \"socks\", \"settings\": {\"udp\": false}}], \"outbounds\": " +
             "[{\"protocol\": \"vmess\", \"settings\": {\"vnext\": [{\"address\": \"127.0.0.1\", \"port\": " +
             std::to_string(ours) + ", \"users\": [{\"id\": \"" + (c.legacy ? kLegacy : kAead) +
             "\", \"alterId\": " + (c.legacy ? "4" : "0") + ", \"security\": \"" + c.security +
             "\"}]}]}, \"mux\": {\"enabled\": " + (c.mux ? "true" : "false") + ", \"concurrency\": 8}}]}";
    });
    if (peer) {
      std::string url = "http://127.0.0.1:" + std::to_string(target.Port()) + "/";
      // Two fetches in one curl run: with mux they share one VMess request.
      auto got = runCurl("curl -s --max-time 30 --socks5-hostname 127.0.0.1:" + std::to_string(peer.port) + " " + url +
                         " " + url);
      EXPECT_EQ(got, std::string(400000, 't')) << got.size() << " " << peer.proc->Log();
    }
    std::string skip = peer.skipReason;
    stopping->store(true);
    asio::post(io, [&] { acc.close(); });
    svc->Close();
    guard.reset();
    peer = {};
    io.stop();
    th.join();
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_TRUE(std::all_of(h.users.begin(), h.users.end(),
                            [&](const std::string& u) { return u == (c.legacy ? "bob" : "alice"); }));
    EXPECT_EQ(h.muxStreams > 0, c.mux) << h.muxStreams;
  }
}

}  // namespace
}  // namespace vantorel::vmess::servicetest
