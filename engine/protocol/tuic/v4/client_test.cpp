// The version 4 client against the server frame with the version 4 handler, over real QUIC on
// loopback: TCP and UDP in both relay modes, the response byte, fast open, authentication
// failures, the stream limit and dissociation.

#include "protocol/tuic/v4/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/sync.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"
#include "protocol/tuic/service.h"
#include "protocol/tuic/test_support.h"
#include "transport/quic/io_test_support.h"

namespace vantorel::tuic::v4 {
namespace {

using namespace std::chrono_literals;
using quic::iotest::ClientTLS;
using quic::iotest::IoThread;
using quic::iotest::LoopbackUdp;
using quic::iotest::ServerTLS;
using tuic::testing::B;
using tuic::testing::EchoConn;
using tuic::testing::S;

constant::Metadata Dest(std::string host, uint16_t port) {
  constant::Metadata m;
  m.Host = std::move(host);
  m.DstPort = port;
  return m;
}

// Echoes TCP streams (refusing the host "refuse.test") and UDP packets, replying from the
// packet's destination.
struct Fixture {
  // Declared first and so destroyed last, after the server and the recorded connections that use
  // its executor.
  IoThread io;
  ServerPtr srv;
  std::shared_ptr<quic::Config> clientQuic = std::make_shared<quic::Config>();
  std::mutex mu;
  std::shared_ptr<constant::UDPPacket> lastPacket;  // kept when keepPackets
  bool keepPackets = false;

  explicit Fixture(std::chrono::nanoseconds authTimeout = 3s) {
    tuic::ServerOption o;
    o.TlsConfig = ServerTLS({"h3"});
    auto qc = std::make_shared<quic::Config>();
    qc->EnableDatagrams = true;
    qc->MaxIncomingStreams = 1000;
    qc->MaxIncomingUniStreams = 1000;
    o.QuicConfig = qc;
    o.Tokens = {GenTKN("other"), GenTKN("secret")};
    o.AuthenticationTimeout = authTimeout;
    o.HandleTcpFn = [](net::ConnPtr c, socks5::Addr dst, Additions) -> Task<Result<void>> {
      if (dst.Host() == "refuse.test") co_return Fail(Error::New("refused"));
      asio::co_spawn(c->Executor(), EchoConn(c), asio::detached);
      co_return Result<void>{};
    };
    o.HandleUdpFn = [this](socks5::Addr dst, std::shared_ptr<constant::UDPPacket> p, Additions) -> Task<Result<void>> {
      if (keepPackets) {
        std::lock_guard g(mu);
        lastPacket = p;
        co_return Result<void>{};
      }
      auto data = std::string(S(p->Data()));
      auto w = co_await p->WriteBack(B(data), dst.ToNetAddr());
      p->Drop();
      if (!w) co_return Fail(w.error());
      co_return Result<void>{};
    };
    clientQuic->EnableDatagrams = true;
    srv = *NewServer(std::move(o), LoopbackUdp(io.io.get_executor()));
    asio::co_spawn(
        io.io, [s = srv]() -> Task<> { (void)co_await s->Serve(); }, asio::detached);
  }
  ~Fixture() { (void)srv->Close(); }

  // Every QUIC connection the clients dialled.
  std::shared_ptr<std::vector<quic::ConnectionPtr>> dialled = std::make_shared<std::vector<quic::ConnectionPtr>>();

  // The returned function owns copies of what it needs and shares only the dialled list, so it
  // does not refer to the fixture. Each call opens its own UDP socket, and only successful dials
  // are recorded.
  DialFunc Dialer() {
    auto addr = srv->Addr();
    auto dialled = this->dialled;
    auto cfg = clientQuic;
    auto ex = io.io.get_executor();
    auto tlsConfig = ClientTLS({"h3"});
    return [addr, cfg, ex, tlsConfig, dialled](const Context& ctx) -> Task<Result<quic::ConnectionPtr>> {
      auto pc = LoopbackUdp(ex);
      auto c = co_await quic::Dial(ctx, pc, true, addr, tlsConfig, cfg, false);
      if (c) dialled->push_back(*c);
      co_return c;
    };
  }
  ClientPtr NewV4(ClientOption o, bool udp = false) {
    return NewClient(std::make_shared<ClientOption>(o), udp, Dialer());
  }
  static ClientOption Opt(std::string_view token = "secret") {
    ClientOption o;
    o.Token = GenTKN(token);
    // Bounds the wait for the response, so a server that stays silent fails the test instead of
    // hanging it.
    o.RequestTimeout = 20s;
    return o;
  }
};

// Sends the message and reads until at least as many bytes have come back, since a stream may
// return it in pieces. Callers compare the text, which also catches surplus bytes in front of the
// echo.
Task<Result<std::string>> EchoOnce(net::Conn& c, std::string_view msg) {
  auto w = co_await c.Write(B(msg));
  if (!w) co_return Fail(w.error());
  std::string got;
  std::array<std::byte, 4096> b{};
  while (got.size() < msg.size()) {
    auto r = co_await c.Read(b);
    if (!r) co_return Fail(r.error());
    got += S(std::span(b).first(*r));
  }
  co_return got;
}

// Runs the same TCP and UDP exchange once per relay mode. Each round uses two clients, because
// only one made with udp set starts a loop for incoming packets.
TEST(TuicV4Client, TcpAndUdpInBothRelayModes) {
  Fixture f;
  for (auto mode : {UdpRelayMode::Native, UdpRelayMode::QUIC}) {
    auto o = Fixture::Opt();
    o.RelayMode = mode;
    auto tcp = f.NewV4(o);
    auto udp = f.NewV4(o, true);
    f.io.Run([&]() -> Task<> {
      auto c = co_await tcp->DialContext(Context::Background(), Dest("echo.test", 80));
      EXPECT_TRUE(c);
      // The coroutines check with EXPECT and co_return because the ASSERT macros contain a plain
      // return, which a coroutine does not allow.
      if (!c) co_return;
      auto got = co_await EchoOnce(**c, "hello through tuic");
      EXPECT_TRUE(got && *got == "hello through tuic");
      (void)(*c)->Close();

      auto pc = co_await udp->ListenPacket(Context::Background(), Dest("dns.test", 53));
      EXPECT_TRUE(pc);
      if (!pc) co_return;
      (void)(*pc)->SetReadDeadline(Clock::now() + 20s);
      // One destination of each address kind: IPv4, IPv6, a domain name and an IPv4-mapped IPv6
      // address. The server replies from the packet's destination, so the source read back shows
      // whether the address survived both directions.
      struct Case {
        NetAddr to;
        size_t size;
      } cases[] = {
          {NetAddr::Udp(*AddrPort::Parse("192.0.2.1:53")), 5},
          {NetAddr::Udp(*AddrPort::Parse("[2001:db8::1]:443")), 1000},
          {NetAddr{"udp", {}, "dns.test", 5353}, 10},
          // Mapped addresses go out (and come back) as IPv4.
          {NetAddr::Udp(*AddrPort::Parse("[::ffff:192.0.2.7]:9")), 1},
      };
      for (const auto& c : cases) {
        std::string payload(c.size, 'u');
        auto w = co_await (*pc)->WriteTo(B(payload), c.to);
        EXPECT_TRUE(w) << c.to.String();
        std::array<std::byte, 2048> b{};
        auto r = co_await (*pc)->ReadFrom(b);
        EXPECT_TRUE(r) << c.to.String() << (r ? "" : r.error().Message());
        if (!r) continue;
        EXPECT_EQ(S(std::span(b).first(r->first)), payload);
        NetAddr want = c.to;
        if (want.ap.IsValid()) want.ap.addr = want.ap.addr.Unmap();
        EXPECT_EQ(r->second.String(), want.String());
      }
      // Native mode refuses what one datagram cannot carry; quic mode carries it.
      std::string big(o.MaxUdpRelayPacketSize + 1, 'b');
      // With the default limit of 1252 this is 1253 bytes. Native mode has to fail with an error
      // naming 1252, while over streams the packet must return whole, in a single read.
      auto w = co_await (*pc)->WriteTo(B(big), NetAddr::Udp(*AddrPort::Parse("192.0.2.1:53")));
      if (mode == UdpRelayMode::Native) {
        EXPECT_FALSE(w);
        if (!w) {
          auto* d = w.error().As<quic::DatagramTooLargeError>();
          EXPECT_TRUE(d && d->MaxDatagramPayloadSize == int64_t(o.MaxUdpRelayPacketSize));
        }
      } else {
        EXPECT_TRUE(w);
        std::array<std::byte, 4096> b{};
        auto r = co_await (*pc)->ReadFrom(b);
        EXPECT_TRUE(r && r->first == big.size());
      }
      (void)(*pc)->Close();
    });
  }
}

TEST(TuicV4Client, ResponseAndFastOpen) {
  Fixture f;
  auto plain = f.NewV4(Fixture::Opt());
  auto o = Fixture::Opt();
  o.FastOpen = true;
  auto fast = f.NewV4(o);
  f.io.Run([&]() -> Task<> {
    // Without fast open the dial itself waits for the response, so the refusal is the result of
    // DialContext and no stream is handed out.
    auto c = co_await plain->DialContext(Context::Background(), Dest("refuse.test", 80));
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().Message(), "connect failed");
    }
    // Fast open hands the stream back at once; the refusal shows at the first read.
    auto e = co_await fast->DialContext(Context::Background(), Dest("refuse.test", 80));
    EXPECT_TRUE(e);
    if (!e) co_return;
    std::array<std::byte, 16> b{};
    // Nothing has been written by the test: the Connect command went out during the dial, and this
    // read is what waits for the response.
    auto r = co_await (*e)->Read(b);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Message(), "connect failed");
    }
    // The same client again, showing that a refused request costs its stream and not the client.
    auto ok = co_await fast->DialContext(Context::Background(), Dest("echo.test", 80));
    EXPECT_TRUE(ok);
    if (ok) {
      // Here the message is written before the response has been read. The first read must consume
      // that response, or the echo would start with foreign bytes and the comparison would fail.
      auto got = co_await EchoOnce(**ok, "early data");
      EXPECT_TRUE(got && *got == "early data");
    }
  });
}

TEST(TuicV4Client, AuthenticationFailures) {
  // A shorter time-out than the default of three seconds, to keep the second half of the test
  // quick.
  Fixture f(1s);
  // A wrong token: the server closes with 0xfffffff1, and the waiting request fails with it.
  auto wrong = f.NewV4(Fixture::Opt("wrong"));
  f.io.Run([&]() -> Task<> {
    auto c = co_await wrong->DialContext(Context::Background(), Dest("echo.test", 80));
    EXPECT_FALSE(c);
    if (!c) {
      // The error must be the connection's own close, with code and reason, and not the "connect
      // failed" of a refused stream.
      auto* a = c.error().As<quic::ApplicationError>();
      EXPECT_TRUE(a && a->Code == kCloseCodeAuthFailed && a->Reason == kAuthFailedReason) << c.error().Message();
    }
  });
  // No authentication at all: closed with 0xfffffff2 once the time-out passed.
  f.io.Run([&]() -> Task<> {
    // Dials directly and bypasses the client, which would send its Authenticate command by itself.
    auto dial = f.Dialer();
    auto conn = co_await dial(Context::Background());
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto s = co_await (*conn)->OpenStream();
    auto b = buf::NewSize(64);
    // A well-formed request, so that the missing authentication is the only thing wrong with this
    // connection.
    Connect{*NewAddress(Dest("echo.test", 80))}.WriteTo(b);
    (void)co_await (*s)->Write(b.Bytes());
    std::array<std::byte, 8> rb{};
    auto r = co_await (*s)->Read(rb);
    EXPECT_FALSE(r);
    // The failed read shows that the stream ended; the connection's context tells why, so the code
    // is checked there.
    auto err = (*conn)->Ctx().Err();
    EXPECT_TRUE(err.has_value());
    if (err) {
      auto* a = err->As<quic::ApplicationError>();
      EXPECT_TRUE(a && a->Code == kCloseCodeAuthTimeout && a->Reason == kAuthTimeoutReason) << err->Message();
    }
  });
}

TEST(TuicV4Client, StreamLimit) {
  Fixture f;
  // At most limit - 1 at once, and one with a limit of 1 (what every value below 1 becomes): the
  // last one is refused.
  for (int64_t limit : {1, 3}) {
    auto o = Fixture::Opt();
    o.MaxOpenStreams = limit;
    auto c = f.NewV4(o);
    const int64_t fits = std::max<int64_t>(limit - 1, 1);
    f.io.Run([&]() -> Task<> {
      std::vector<net::ConnPtr> open;
      for (int64_t i = 0; i <= fits; i++) {
        auto r = co_await c->DialContext(Context::Background(), Dest("echo.test", 80));
        if (i == fits) {
          EXPECT_FALSE(r) << limit;
          if (!r) {
            EXPECT_TRUE(r.error().Is(ErrTooManyOpenStreams()));
          }
        } else {
          EXPECT_TRUE(r) << limit;
          if (r) open.push_back(*r);
        }
      }
      EXPECT_EQ(c->OpenStreams(), fits);
      for (auto& oc : open) (void)oc->Close();
    });
  }
}

TEST(TuicV4Client, DissociateEndsServerReplies) {
  Fixture f;
  // Set before any client exists, so the first packet is already kept rather than echoed.
  f.keepPackets = true;
  auto c = f.NewV4(Fixture::Opt(), true);
  f.io.Run([&]() -> Task<> {
    auto pc = co_await c->ListenPacket(Context::Background(), Dest("dns.test", 53));
    EXPECT_TRUE(pc);
    if (!pc) co_return;
    auto to = NetAddr::Udp(*AddrPort::Parse("192.0.2.1:53"));
    (void)co_await (*pc)->WriteTo(B("one"), to);
    std::shared_ptr<constant::UDPPacket> first;
    // Polls for up to ten seconds, 200 times 50 ms. The lock is taken after the sleep and ends
    // with each pass, so it is not held while the coroutine is suspended and the handler can store
    // the packet.
    for (int i = 0; i < 200 && !first; i++) {
      co_await Sleep(50ms);
      std::lock_guard g(f.mu);
      first = f.lastPacket;
    }
    EXPECT_TRUE(first);
    if (!first) co_return;
    EXPECT_EQ(S(first->Data()), "one");
    EXPECT_EQ(first->LocalAddr().network, "tuic");
    // The zero position makes rfind a prefix test; what follows "tuic-" varies by connection and
    // is not checked.
    EXPECT_EQ(first->LocalAddr().host.rfind("tuic-", 0), 0u);
    (void)(*pc)->Close();
    // The Dissociate travels on a stream of its own; replies then fail.
    bool refused = false;
    // Early replies may still succeed, as the server has yet to process the Dissociate. Only
    // ErrClosed ends the loop as a pass; another failure is retried.
    for (int i = 0; i < 200 && !refused; i++) {
      co_await Sleep(50ms);
      auto w = co_await first->WriteBack(B("late"), to);
      refused = !w && w.error().Is(net::ErrClosed());
    }
    EXPECT_TRUE(refused);
  });
}

// A closed client keeps its connection while a stream is open, and ends it once the last stream's
// count is given back, five seconds after that stream closed.
TEST(TuicV4Client, CloseWaitsForTheLastStream) {
  Fixture f;
  auto c = f.NewV4(Fixture::Opt());
  f.io.Run([&]() -> Task<> {
    auto s = co_await c->DialContext(Context::Background(), Dest("echo.test", 80));
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_EQ(f.dialled->size(), 1u);
    // The client's only connection, as the size check above shows, so watching it tells when the
    // client lets go.
    auto conn = f.dialled->front();
    c->Close();
    // Long enough for an immediate close to show, had Close not waited for the open stream.
    co_await Sleep(200ms);
    EXPECT_FALSE(conn->Ctx().Done());
    (void)(*s)->Close();
    // One second lies well inside the five-second delay, so the connection must still be up
    // although no stream is open any more.
    co_await Sleep(1s);
    EXPECT_FALSE(conn->Ctx().Done()) << "closed before the stream's count was given back";
    // Waits up to 20 seconds for the roughly four that remain, which leaves room for a slow
    // machine.
    for (int i = 0; i < 400 && !conn->Ctx().Done(); i++) co_await Sleep(50ms);
    EXPECT_TRUE(conn->Ctx().Done());
    auto err = conn->Ctx().Err();
    if (err) {
      auto* a = err->As<quic::ApplicationError>();
      EXPECT_TRUE(a && a->Code == kCloseCodeClient && a->Reason == "tuic: client closed") << err->Message();
    }
  });
}

// The frame leaves the connection alone for streams and datagrams of no version it serves: a
// stream of another version is refused, an empty datagram ignored, and version 4 goes on working.
TEST(TuicServerFrame, OtherVersionsAreRefusedOrIgnored) {
  Fixture f;
  auto c = f.NewV4(Fixture::Opt());
  f.io.Run([&]() -> Task<> {
    auto s = co_await c->DialContext(Context::Background(), Dest("echo.test", 80));
    EXPECT_TRUE(s);
    if (!s) co_return;
    // Borrows the client's own connection, so the foreign streams and datagrams arrive beside a
    // working version 4 stream.
    auto conn = f.dialled->front();
    // Version 5 exists but has no users configured on this server, and 9 is no version it knows.
    // Both must be turned away alike.
    for (uint8_t version : {5, 9}) {
      auto other = co_await conn->OpenStream();
      EXPECT_TRUE(other);
      if (!other) co_return;
      std::array<std::byte, 8> hello{std::byte{version}, std::byte{1}};
      (void)co_await (*other)->Write(hello);
      std::array<std::byte, 8> rb{};
      auto r = co_await (*other)->Read(rb);
      EXPECT_FALSE(r) << int(version);
    }
    // The first byte names version 9, so no handler takes this datagram. The empty one after it
    // has no first byte to route by.
    std::array<std::byte, 3> junk{std::byte{9}, std::byte{2}, std::byte{0}};
    EXPECT_TRUE(co_await conn->SendDatagram(junk));
    EXPECT_TRUE(co_await conn->SendDatagram(std::span<const std::byte>{}));
    // Uses the stream opened before the foreign traffic, which proves that it survived and not
    // merely that a new one could be opened.
    auto got = co_await EchoOnce(**s, "still here");
    EXPECT_TRUE(got && *got == "still here");
    EXPECT_FALSE(conn->Ctx().Done());
  });
}

// A server with only version 5 users serves no version 4 client.
TEST(TuicServerFrame, UsersOnlyServerIgnoresVersion4) {
  IoThread io;
  tuic::ServerOption o;
  o.TlsConfig = ServerTLS({"h3"});
  o.Users[{}] = "password";
  o.HandleTcpFn = [](net::ConnPtr, socks5::Addr, Additions) -> Task<Result<void>> {
    ADD_FAILURE() << "a version 4 stream reached the engine";
    co_return Result<void>{};
  };
  auto srv = NewServer(std::move(o), LoopbackUdp(io.io.get_executor()));
  ASSERT_TRUE(srv);
  asio::co_spawn(
      io.io, [s = *srv]() -> Task<> { (void)co_await s->Serve(); }, asio::detached);
  auto addr = (*srv)->Addr();
  auto tlsConfig = ClientTLS({"h3"});
  auto ex = io.io.get_executor();
  auto c = NewClient(std::make_shared<ClientOption>(Fixture::Opt()), false,
                     [addr, tlsConfig, ex](const Context& ctx) -> Task<Result<quic::ConnectionPtr>> {
                       auto pc = LoopbackUdp(ex);
                       auto cfg = std::make_shared<quic::Config>();
                       co_return co_await quic::Dial(ctx, pc, true, addr, tlsConfig, cfg, false);
                     });
  io.Run([&]() -> Task<> {
    auto s = co_await c->DialContext(Context::Background(), Dest("echo.test", 80));
    EXPECT_FALSE(s);
  });
  (void)(*srv)->Close();
}

}  // namespace
}  // namespace vantorel::tuic::v4
