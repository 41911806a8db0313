// Our version 5 client against our version 5 server handler over a loopback QUIC connection: a
// small frame in the test routes streams and datagrams to the handler as the server frame does,
// TCP is echoed and UDP answered from the destination address.

#include <gtest/gtest.h>

#include <mutex>

#include "common/asio.h"
#include "common/net/buffered_conn.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"
#include "protocol/tuic/v5/client.h"
#include "protocol/tuic/v5/protocol.h"
#include "protocol/tuic/v5/server.h"
#include "tests/support/net_util.h"
#include "transport/quic/io_test_support.h"
#include "transport/quic/stream_conn.h"

namespace vantorel::tuic::v5 {
namespace {

using net::nettest::RunTask;
using namespace std::chrono_literals;

// Byte i is seed + 7 * i modulo 256, so payload(10, 2) starts 2, 9, 16. Neighbouring bytes differ,
// and lost or swapped data shows up when compared.
std::vector<std::byte> payload(size_t n, uint8_t seed) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(uint8_t(seed + i * 7));
  return v;
}

const std::array<uint8_t, 16> kUser = {0x6f, 0x1e, 0x2a, 0x33, 0x44, 0x55, 0x46, 0x77,
                                       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// Must name the same identity as kUser, since the tests compare it with the InUser the server
// reports.
const char* kUserText = "6f1e2a33-4455-4677-8899-aabbccddeeff";

// What the server side saw.
struct Seen {
  // Guards the lists below. It is held for short copies and checks and released before a co_await.
  std::mutex mu;
  // The TCP and UDP handlers both append to users; tcpDst and udpDst are kept apart.
  std::vector<std::string> tcpDst, udpDst, users, sources;
  // Packets are kept after they are answered, so that a test can try a reply once the association
  // is gone.
  std::vector<std::shared_ptr<constant::UDPPacket>> packets;
};

// The test's server: one listener, a version 5 handler per connection, TCP echoed and UDP sent
// back from where it went.
struct Server {
  std::shared_ptr<net::UdpConn> sock;
  quic::ListenerPtr listener;
  // Shared with each handler made in accept(). A test may change it after Start, but does so
  // before its client dials.
  std::shared_ptr<ServerOption> option = std::make_shared<ServerOption>();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::vector<ServerHandlerPtr> handlers;  // test thread only (one io_context)

  // The accept task holds this, so the Server has to stay in place for as long as the io_context
  // runs.
  Result<void> Start(asio::any_io_executor ex) {
    option->Users[kUser] = "secret";
    option->MaxUdpRelayPacketSize = 1200;
    // The handlers capture the shared record and not this, so it lives as long as they do.
    auto s = seen;
    option->HandleTcpFn = [s](net::ConnPtr c, socks5::Addr dst, Additions adds) -> Task<Result<void>> {
      constant::Metadata m;
      // InUser is filled in by the additions, so they are applied before m is read.
      for (auto& a : adds) a(m);
      {
        std::lock_guard lk(s->mu);
        s->tcpDst.push_back(dst.String());
        s->users.push_back(m.InUser);
      }
      // The echo runs as a task of its own, so the handler returns while the stream is still in
      // use; c is captured by value because the task outlives this call.
      Spawn(c->Executor(), [c]() -> Task<> {
        std::vector<std::byte> b(16384);
        for (;;) {
          auto r = co_await c->Read(b);
          if (!r) break;
          if (!co_await c->Write(std::span(b).first(*r))) break;
        }
        (void)c->Close();
      });
      co_return Result<void>{};
    };
    option->HandleUdpFn = [s](socks5::Addr dst, std::shared_ptr<constant::UDPPacket> p,
                              Additions adds) -> Task<Result<void>> {
      constant::Metadata m;
      for (auto& a : adds) a(m);
      {
        std::lock_guard lk(s->mu);
        s->udpDst.push_back(dst.String());
        s->users.push_back(m.InUser);
        s->sources.push_back(p->LocalAddr().host);
        s->packets.push_back(p);
      }
      std::vector<std::byte> data(p->Data().begin(), p->Data().end());
      // The reply names the packet's destination as its source, which is why the tests expect
      // ReadFrom to report the address they wrote to.
      auto from = dst.ToNetAddr();
      auto w = co_await p->WriteBack(data, from);
      if (!w) co_return Fail(w.error());
      co_return Result<void>{};
    };
    sock = quic::iotest::LoopbackUdp(ex);
    auto cfg = std::make_shared<quic::Config>();
    cfg->EnableDatagrams = true;
    // The UDP test depends on this too: its 1400-byte payload has to be too large for one
    // datagram.
    cfg->DisablePathMTUDiscovery = true;  // datagrams stay near 1,200 bytes
    // The protocol name must match the one in Dialer::Func, or the TLS handshake finds no common
    // protocol and the dial fails.
    auto l = quic::Listen(sock, quic::iotest::ServerTLS({"h3"}), cfg);
    if (!l) return Fail(l.error());
    listener = *l;
    Spawn(ex, [this]() -> Task<> { co_await accept(); });
    return {};
  }

  // Runs until Accept fails, which Close() brings about. Each connection gets three loops, for
  // bidirectional streams, unidirectional streams and datagrams, and each loop ends when its own
  // accept or receive call fails. All three feed the same handler, which holds the connection's
  // authentication state.
  Task<> accept() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto c = co_await listener->Accept(Context::Background());
      if (!c) co_return;
      auto conn = *c;
      auto h = NewServerHandler(option, conn, utils::NewUUIDV4());
      // Appended in the order of acceptance; the tests pick a connection's handler by its
      // position.
      handlers.push_back(h);
      Spawn(ex, [conn, h]() -> Task<> {
        for (;;) {
          auto s = co_await conn->AcceptStream(Context::Background());
          if (!s) co_return;
          auto sc = quic::NewQuicStreamConn(*s, conn->LocalAddr(), conn->RemoteAddr(), kStreamResetCode);
          // One task per stream: HandleStream may hold a stream until authentication is decided,
          // and the loop has to go on accepting meanwhile.
          Spawn(conn->Executor(), [h, b = net::NewBufferedConn(sc)]() -> Task<> {
            // Waits for the first byte without consuming it, so the handler still reads the stream
            // from its start.
            auto pk = co_await b->Peek(1);
            if (pk.err) {
              (void)b->Close();
              co_return;
            }
            (void)co_await h->HandleStream(b);
          });
        }
      });
      Spawn(ex, [conn, h]() -> Task<> {
        for (;;) {
          auto s = co_await conn->AcceptUniStream(Context::Background());
          if (!s) co_return;
          auto st = *s;
          Spawn(conn->Executor(), [h, st]() -> Task<> {
            auto b = net::NewBufferedConn(st);
            auto pk = co_await b->Peek(1);
            if (!pk.err) (void)co_await h->HandleUniStream(b);
            // Reached after a failed peek as well; whatever is left unread is given up.
            st->CancelRead(0);
          });
        }
      });
      Spawn(ex, [conn, h]() -> Task<> {
        for (;;) {
          auto d = co_await conn->ReceiveDatagram(Context::Background());
          if (!d) co_return;
          // The datagram is moved into storage the task shares, because d ends with this pass of
          // the loop.
          Spawn(conn->Executor(), [h, d = std::make_shared<buf::Buffer>(std::move(*d))]() mutable -> Task<> {
            (void)co_await h->HandleMessage(std::move(*d));
          });
        }
      });
    }
  }

  void Close() {
    // Both checks are needed because either member is null when Start has not run or failed early.
    if (listener) (void)listener->Close();
    if (sock) (void)sock->Close();
  }
};

// Dials the server; every connection made is kept for the test to inspect.
struct Dialer {
  NetAddr server;
  std::shared_ptr<std::vector<std::shared_ptr<quic::Connection>>> made =
      std::make_shared<std::vector<std::shared_ptr<quic::Connection>>>();

  // The address and the list are copied into the function, so it does not depend on this Dialer
  // staying alive. Each call dials from a new loopback socket.
  DialFunc Func() {
    auto to = server;
    auto m = made;
    return [to, m](const Context& ctx) -> Task<Result<std::shared_ptr<quic::Connection>>> {
      auto ex = co_await asio::this_coro::executor;
      auto cfg = std::make_shared<quic::Config>();
      cfg->EnableDatagrams = true;
      cfg->DisablePathMTUDiscovery = true;
      auto tlsc = quic::iotest::ClientTLS({"h3"});
      auto r = co_await quic::Dial(ctx, quic::iotest::LoopbackUdp(ex), true, to, tlsc, cfg, false);
      // Failed dials are not recorded, so made->size() counts the connections established and not
      // the attempts.
      if (r) m->push_back(*r);
      co_return r;
    };
  }
};

// The default password is the one Start registers for kUser. The result is not const, so a test
// can adjust the limits before it hands the option to NewClient.
std::shared_ptr<ClientOption> option(UdpRelayMode mode, std::string password = "secret") {
  auto o = std::make_shared<ClientOption>();
  o->Uuid = kUser;
  o->Password = std::move(password);
  o->UdpRelayMode = mode;
  o->MaxUdpRelayPacketSize = kMaxFragmentSize;
  o->MaxOpenStreams = 90;
  return o;
}

constant::Metadata dest(const std::string& host, uint16_t port) {
  constant::Metadata m;
  if (auto ip = IPAddr::Parse(host)) {
    m.DstIP = *ip;
  } else {
    m.Host = host;
  }
  m.DstPort = port;
  return m;
}

// Waits (generously) until the connection has ended; its application close, if any.
Task<std::optional<quic::ApplicationError>> closedWith(std::shared_ptr<quic::Connection> c) {
  // At most 200 waits of 50 ms, ten seconds in all.
  for (int i = 0; i < 200 && !c->Ctx().Done(); ++i) co_await Sleep(50ms);
  // A connection still open after the wait and one that ended for another reason both give
  // nullopt, so callers test the result before reading its code.
  auto err = c->Ctx().Err();
  if (!err) co_return std::nullopt;
  if (auto* a = err->As<quic::ApplicationError>()) co_return *a;
  co_return std::nullopt;
}

// Writes all of data before reading any of it. The echo must therefore fit in what both directions
// can buffer; beyond that, client and server would each wait in a write.
Task<Result<std::vector<std::byte>>> echoOnce(net::Conn& c, std::span<const std::byte> data) {
  auto w = co_await c.Write(data);
  if (!w) co_return Fail(w.error());
  std::vector<std::byte> back;
  std::vector<std::byte> b(65536);
  // A stream keeps no message boundaries, so one echo may come back in several reads.
  while (back.size() < data.size()) {
    auto r = co_await c.Read(b);
    if (!r) co_return Fail(r.error());
    back.insert(back.end(), b.begin(), b.begin() + *r);
  }
  co_return back;
}

TEST(TuicV5ClientTest, CarriesTcpAfterAuthentication) {
  asio::io_context io;
  Server srv;
  RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    if (auto r = srv.Start(ex); !r) {
      ADD_FAILURE() << r.error().Message();
      co_return;
    }
    Dialer d{srv.sock->LocalAddr()};
    auto client = NewClient(option(UdpRelayMode::Native), false, d.Func());
    // Streams go out at once, before the server has the authentication: it holds them.
    auto meta1 = dest("abc", 443);
    auto meta2 = dest("10.0.0.1", 80);
    // DialContext awaits no reply, so both calls can return before the server has judged the
    // client.
    auto c1 = co_await client->DialContext(Context::Background(), meta1);
    auto c2 = co_await client->DialContext(Context::Background(), meta2);
    EXPECT_TRUE(c1 && c2);
    if (!c1 || !c2) co_return;
    // More than the echo's 16384-byte buffer: 200000 bytes take it at least 13 reads, so the order
    // of the pieces is tested too.
    auto data = payload(200000, 1);
    auto back = co_await echoOnce(**c1, data);
    EXPECT_TRUE(back && *back == data);
    auto small = payload(10, 2);
    auto back2 = co_await echoOnce(**c2, small);
    EXPECT_TRUE(back2 && *back2 == small);
    EXPECT_EQ(d.made->size(), 1u) << "both streams share one connection";
    EXPECT_EQ(client->OpenStreams(), 2);
    (void)(*c1)->Close();
    (void)(*c2)->Close();
    EXPECT_EQ(client->OpenStreams(), 2) << "a closed stream still counts for a while";
    {
      std::lock_guard lk(srv.seen->mu);
      // The two streams are handled by separate tasks and may be recorded in either order, so the
      // list is sorted first.
      std::sort(srv.seen->tcpDst.begin(), srv.seen->tcpDst.end());
      EXPECT_EQ(srv.seen->tcpDst, (std::vector<std::string>{"10.0.0.1:80", "abc:443"}));
      for (auto& u : srv.seen->users) EXPECT_EQ(u, kUserText);
    }
    EXPECT_EQ(srv.handlers.size(), 1u);
    if (srv.handlers.size() != 1) co_return;
    EXPECT_TRUE(srv.handlers[0]->AuthOk());
    srv.handlers[0]->HandleTimeout();  // decided already: nothing happens
    // Held separately, so the connection can still be watched once the client is gone.
    auto conn = d.made->front();
    client.reset();  // the last holder lets go: the client closes its connection
    c1->reset();
    c2->reset();
    auto closed = co_await closedWith(conn);
    EXPECT_TRUE(closed && closed->Code == kCloseCodeClient && closed->Reason == "tuic: client closed");
    srv.Close();
  });
}

TEST(TuicV5ClientTest, RelaysUdpInBothModesWithFragments) {
  // Each mode gets its own io_context and server, so the records checked below come from one mode
  // alone.
  for (auto mode : {UdpRelayMode::Native, UdpRelayMode::QUIC}) {
    SCOPED_TRACE(mode == UdpRelayMode::Native ? "native" : "quic");
    asio::io_context io;
    Server srv;
    RunTask(io, [&]() -> Task<> {
      auto ex = co_await asio::this_coro::executor;
      if (auto r = srv.Start(ex); !r) co_return;
      Dialer d{srv.sock->LocalAddr()};
      // Above what the path carries: datagrams too large for it take the fragment fallback.
      srv.option->MaxUdpRelayPacketSize = 1400;
      // Matches the server's limit set above, so that replies are cut by the same measure as
      // requests.
      auto o = option(mode);
      o->MaxUdpRelayPacketSize = 1400;
      auto client = NewClient(o, true, d.Func());
      auto meta = dest("10.0.0.1", 53);
      auto pc = co_await client->ListenPacket(Context::Background(), meta);
      EXPECT_TRUE(pc);
      if (!pc) co_return;
      // A small packet, then one above the fragment size (fragments both ways in native mode).
      // A small packet; the largest one that fits a datagram by the overhead measure, to an IPv6
      // address (the fallback in both directions); one of several fragments.
      for (size_t n : {size_t(100), size_t(1400), size_t(3000)}) {
        // The seeds become 100, 120 and 184 (n modulo 256), so a reply to another size cannot pass
        // for this one.
        auto data = payload(n, uint8_t(n));
        auto to = NetAddr::Udp({*IPAddr::Parse(n == 1400 ? "2001:db8::7" : "192.0.2.7"), 5353});
        auto w = co_await (*pc)->WriteTo(data, to);
        EXPECT_TRUE(w && *w == n) << (w ? "" : w.error().Message());
        // Datagrams can be lost; the deadline set next turns a missing reply into a failed read
        // instead of a hang.
        std::vector<std::byte> b(65536);
        (void)(*pc)->SetReadDeadline(Clock::now() + 20s);
        auto r = co_await (*pc)->ReadFrom(b);
        EXPECT_TRUE(r);
        if (!r) co_return;
        EXPECT_EQ(r->first, n);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), b.begin()));
        EXPECT_EQ(r->second.String(), to.String());
      }
      {
        std::lock_guard lk(srv.seen->mu);
        // No sorting here: each reply is awaited before the next packet goes out, which fixes the
        // order.
        EXPECT_EQ(srv.seen->udpDst,
                  (std::vector<std::string>{"192.0.2.7:5353", "[2001:db8::7]:5353", "192.0.2.7:5353"}));
        EXPECT_EQ(srv.seen->sources.size(), 3u);
        if (srv.seen->sources.size() == 3) {
          // Named by the connection and the association.
          EXPECT_EQ(srv.seen->sources[0].rfind("tuic-", 0), 0u);
          EXPECT_EQ(srv.seen->sources[0], srv.seen->sources[1]);
        }
      }
      // A reply from a name is reported with the name, unresolved (its bytes are no IP).
      {
        // Filled in field by field because NetAddr::Udp is given an IP; ap stays invalid and the
        // name travels as it is.
        NetAddr to;
        to.network = "udp";
        to.host = "example.com";
        to.hostPort = 53;
        auto one = payload(8, 3);
        auto w = co_await (*pc)->WriteTo(one, to);
        EXPECT_TRUE(w);
        std::vector<std::byte> b(64);
        auto r = co_await (*pc)->ReadFrom(b);
        EXPECT_TRUE(r);
        if (r) {
          EXPECT_EQ(r->second.host, "example.com");
          EXPECT_FALSE(r->second.ap.IsValid());
          EXPECT_EQ(r->second.String(), "example.com:53");
        }
      }
      // Closing the session dissociates: a reply through a packet seen before then fails.
      std::shared_ptr<constant::UDPPacket> old;
      {
        std::lock_guard lk(srv.seen->mu);
        // Copied under the lock, which is released before the waits below.
        old = srv.seen->packets.back();
      }
      (void)(*pc)->Close();
      bool refused = false;
      // The Dissociate takes time to reach the server, so early replies may still succeed. Up to
      // 100 tries, 50 ms apart, wait for ErrClosed; another error does not count as the refusal.
      for (int i = 0; i < 100 && !refused; ++i) {
        co_await Sleep(50ms);
        auto one = payload(4, 9);
        auto from = NetAddr::Udp({*IPAddr::Parse("192.0.2.7"), 5353});
        auto w = co_await old->WriteBack(one, from);
        refused = !w && w.error().Is(net::ErrClosed());
      }
      EXPECT_TRUE(refused) << "replies after the Dissociate are refused";
      srv.Close();
    });
  }
}

TEST(TuicV5ClientTest, RefusesAWrongPasswordAndAnAbsentAuthentication) {
  asio::io_context io;
  Server srv;
  RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    if (auto r = srv.Start(ex); !r) co_return;
    Dialer d{srv.sock->LocalAddr()};
    auto client = NewClient(option(UdpRelayMode::Native, "wrong"), false, d.Func());
    auto meta = dest("abc", 80);
    auto c = co_await client->DialContext(Context::Background(), meta);
    EXPECT_TRUE(c) << "no reply is awaited: the dial itself succeeds";
    // Waiting for the close first makes the checks below final: the server has decided by then, so
    // an empty tcpDst is not just an early look.
    auto closed = co_await closedWith(d.made->front());
    EXPECT_TRUE(closed && closed->Code == kCloseCodeAuthFailed && closed->Reason == "AuthenticationFailed");
    if (c) {
      std::vector<std::byte> b(16);
      auto r = co_await (*c)->Read(b);
      EXPECT_FALSE(r) << "the waiting stream was not proxied";
    }
    {
      std::lock_guard lk(srv.seen->mu);
      EXPECT_TRUE(srv.seen->tcpDst.empty());
    }
    // The failed connection is left for a fresh one.
    auto again = co_await client->DialContext(Context::Background(), meta);
    // Dialed straight after the second one, with no wait for that connection to be refused in
    // turn, so the two share it: one failed and one new make 2.
    auto third = co_await client->DialContext(Context::Background(), meta);
    EXPECT_EQ(d.made->size(), 2u);
    (void)again;
    (void)third;

    // A connection that never authenticates is ended when the frame's time-out fires.
    auto raw = co_await d.Func()(Context::Background());
    EXPECT_TRUE(raw);
    if (!raw) co_return;
    // Handlers one and two belong to the client's connections; the raw one, dialed last, becomes
    // the third. The wait is at most two seconds.
    for (int i = 0; i < 100 && srv.handlers.size() < 3; ++i) co_await Sleep(20ms);
    // The raw connection opened no stream; it is accepted once its handshake completes.
    EXPECT_GE(srv.handlers.size(), 3u);
    if (srv.handlers.size() < 3) co_return;
    // Called by hand because this test's accept loops set no timer.
    srv.handlers.back()->HandleTimeout();
    auto timedOut = co_await closedWith(*raw);
    EXPECT_TRUE(timedOut && timedOut->Code == kCloseCodeAuthTimeout && timedOut->Reason == "AuthenticationTimeout");
    EXPECT_FALSE(srv.handlers.back()->AuthOk());
    srv.Close();
  });
}

TEST(TuicV5ClientTest, CountsOpenStreamsAgainstTheLimit) {
  asio::io_context io;
  Server srv;
  RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    if (auto r = srv.Start(ex); !r) co_return;
    Dialer d{srv.sock->LocalAddr()};
    auto o = option(UdpRelayMode::Native);
    // The count has to stay below 3, which leaves two places. The stream a and the session b take
    // them, and c is refused.
    o->MaxOpenStreams = 3;
    auto client = NewClient(o, true, d.Func());
    // Before the first dial the client reports the default time.
    EXPECT_EQ(client->LastVisited(), VisitTime{});
    auto meta = dest("abc", 80);
    auto a = co_await client->DialContext(Context::Background(), meta);
    auto b = co_await client->ListenPacket(Context::Background(), meta);
    EXPECT_TRUE(a && b);
    auto c = co_await client->DialContext(Context::Background(), meta);
    EXPECT_TRUE(!c && c.error().Is(ErrTooManyOpenStreams()));
    if (a) (void)(*a)->Close();
    auto d2 = co_await client->DialContext(Context::Background(), meta);
    EXPECT_TRUE(!d2 && d2.error().Is(ErrTooManyOpenStreams())) << "a stream closed just now still counts";
    // After the delayed release the place is free again.
    bool freed = false;
    // Up to 15 seconds for the delayed release. A count of 1 means that a is gone and b remains.
    for (int i = 0; i < 300 && !freed; ++i) {
      co_await Sleep(50ms);
      freed = client->OpenStreams() == 1;
    }
    EXPECT_TRUE(freed);
    auto e = co_await client->DialContext(Context::Background(), meta);
    EXPECT_TRUE(e);

    // Closed with streams open: the connection ends once the last one is released.
    auto conn = d.made->front();
    // b and e are still open here, so Close must not end the connection yet; the next check holds
    // it to that.
    client->Close();
    EXPECT_FALSE(conn->Ctx().Done());
    if (b) (void)(*b)->Close();
    if (e) (void)(*e)->Close();
    auto closed = co_await closedWith(conn);
    EXPECT_TRUE(closed && closed->Code == kCloseCodeClient);
    srv.Close();
  });
}

}  // namespace
}  // namespace vantorel::tuic::v5

namespace vantorel::tuic::v5 {
namespace {

// A peer that opens association after association without dissociating holds at most
// kMaxAssociations of them on the server; the least recently used goes first, and replies through
// it are refused.
TEST(TuicV5ServerTest, BoundsAssociationsPerConnection) {
  asio::io_context io;
  Server srv;
  RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    if (auto r = srv.Start(ex); !r) co_return;
    Dialer d{srv.sock->LocalAddr()};
    auto o = option(UdpRelayMode::Native);
    // Well above the number of sessions opened below, so that the server's bound is reached and
    // not the client's own limit.
    o->MaxOpenStreams = 4 * kMaxAssociations;
    auto client = NewClient(o, true, d.Func());
    auto meta = dest("10.0.0.1", 53);
    std::vector<net::PacketConnPtr> sessions;
    auto to = NetAddr::Udp({*IPAddr::Parse("192.0.2.7"), 53});
    // The <= opens one session more than the server keeps, just enough to push out one
    // association.
    for (int i = 0; i <= kMaxAssociations; ++i) {
      auto pc = co_await client->ListenPacket(Context::Background(), meta);
      EXPECT_TRUE(pc);
      if (!pc) co_return;
      auto one = payload(4, uint8_t(i));
      auto w = co_await (*pc)->WriteTo(one, to);
      EXPECT_TRUE(w);
      std::vector<std::byte> b(16);
      (void)(*pc)->SetReadDeadline(Clock::now() + 20s);
      // Awaiting the reply means the server has used this association before the next one opens,
      // so the first session stays the least recently used.
      auto r = co_await (*pc)->ReadFrom(b);
      EXPECT_TRUE(r);
      if (!r) co_return;
      // Keeps the session open to the end; were it released, a Dissociate could explain the
      // refusal below instead of the bound.
      sessions.push_back(*pc);
    }
    std::shared_ptr<constant::UDPPacket> first, last;
    {
      std::lock_guard lk(srv.seen->mu);
      // Each session sent one packet, so the front belongs to the first association and the back
      // to the newest.
      first = srv.seen->packets.front();
      last = srv.seen->packets.back();
    }
    auto one = payload(4, 1);
    auto refused = co_await first->WriteBack(one, to);
    EXPECT_TRUE(!refused && refused.error().Is(net::ErrClosed())) << "the oldest association was dropped";
    // Success here also shows that the connection itself is still up, so the refusal above
    // concerned the one association.
    auto kept = co_await last->WriteBack(one, to);
    EXPECT_TRUE(kept) << "the newest one still answers";
    srv.Close();
  });
}

}  // namespace
}  // namespace vantorel::tuic::v5
