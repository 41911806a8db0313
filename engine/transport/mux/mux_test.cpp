// The multiplexer's wire: preface, padding layer, stream request and response, and the address
// forms shared with UDP-over-TCP.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/asio.h"
#include "common/net/dial_mutex.h"
#include "common/net/pipe.h"
#include "common/runtime.h"
#include "tests/support/mem_conn.h"
#include "tests/support/net_util.h"
#include "transport/mux/client.h"
#include "transport/mux/protocol.h"
#include "transport/uot/uot.h"

namespace vantorel::mux {
namespace {

using net::nettest::Kept;

using net::nettest::RunTask;
using transporttest::MemConn;

std::string hexOf(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}
std::string str(const std::vector<std::byte>& v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

TEST(MuxWire, Preface) {
  EXPECT_EQ(hexOf(str(EncodePreface(Protocol::Smux, false))), "0000");
  EXPECT_EQ(hexOf(str(EncodePreface(Protocol::H2Mux, false))), "0002");
  for (int i = 0; i < 20; ++i) {
    auto p = EncodePreface(Protocol::Yamux, true);
    ASSERT_GE(p.size(), 5u);
    EXPECT_EQ(hexOf(str(p).substr(0, 3)), "010101");
    size_t n = (uint8_t(p[3]) << 8) | uint8_t(p[4]);
    EXPECT_GE(n, 256u);
    EXPECT_LE(n, 767u);
    EXPECT_EQ(p.size(), 5 + n);
  }
  asio::io_context io;
  struct Case {
    std::string wire, err;
    uint8_t protocol;
    bool padding;
  } cases[] = {
      {std::string("\x00\x01", 2), "", 1, false},
      {std::string("\x01\x00\x01\x00\x03\x00\x00\x00", 8), "", 0, true},
      {std::string("\x01\x02\x00", 3), "", 2, false},
      {std::string("\x02\x00", 2), "unsupported version: 2", 0, false},
      {std::string("\x01\x00\x01\x00\x09\x00", 6), "EOF", 0, true},
  };
  for (const auto& c : cases) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    mem->input = c.wire;
    auto r = RunTask(io, [&]() -> Task<Result<Preface>> { co_return co_await ReadPreface(*mem); });
    if (c.err.empty()) {
      ASSERT_TRUE(r) << hexOf(c.wire);
      EXPECT_EQ(r->protocol, c.protocol);
      EXPECT_EQ(r->padding, c.padding);
      EXPECT_TRUE(mem->input.empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << r.error().Message();
    }
  }
  EXPECT_EQ(ParseProtocol("").value(), Protocol::H2Mux);
  EXPECT_EQ(ParseProtocol("SMUX").error().Message(), "unknown protocol: SMUX");
}

TEST(MuxWire, PaddingLayerFramesSixteenWritesEachWay) {
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  auto pad = NewPaddingConn(mem);
  std::string all;
  RunTask(io, [&]() -> Task<> {
    for (int i = 0; i < 18; ++i) {
      std::string w = "w" + std::to_string(i);
      all += w;
      EXPECT_TRUE(co_await pad->Write(std::as_bytes(std::span(w))));
    }
  });
  ASSERT_EQ(mem->writes.size(), 18u);
  for (int i = 0; i < 16; ++i) {
    const auto& w = mem->writes[i];
    size_t len = (uint8_t(w[0]) << 8) | uint8_t(w[1]), padLen = (uint8_t(w[2]) << 8) | uint8_t(w[3]);
    EXPECT_EQ(len, i < 10 ? 2u : 3u);
    EXPECT_GE(padLen, 256u);
    EXPECT_LE(padLen, 767u);
    EXPECT_EQ(w.size(), 4 + len + padLen);
    EXPECT_EQ(w.substr(4 + len), std::string(padLen, '\0'));
  }
  // The 17th write goes out without a header.
  EXPECT_EQ(mem->writes[16], "w16");
  // Read back through a padding layer, in small pieces.
  auto in = std::make_shared<MemConn>(io.get_executor());
  in->input = mem->All();
  in->readStep = 7;
  auto rd = NewPaddingConn(in);
  std::string got;
  RunTask(io, [&]() -> Task<> {
    std::byte b[5];
    for (;;) {
      auto n = co_await rd->Read(b);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(b), *n);
    }
  });
  EXPECT_EQ(got, all);
}

TEST(MuxWire, StreamRequestsAndAddresses) {
  struct Case {
    StreamRequest req;
    std::string want;  // hex, or the error
  } cases[] = {
      {{0, {"tcp", {}, "example.com", 443}}, "0000030b6578616d706c652e636f6d01bb"},
      {{3, {"udp", *AddrPort::Parse("1.2.3.4:53"), {}, 0}},
       "0003010102030400"
       "35"},
      {{1, {"udp", *AddrPort::Parse("[2001:db8::1]:80"), {}, 0}}, "00010420010db80000000000000000000000010050"},
      {{0, {"tcp", {}, "bad host", 1}}, "unsupported address"},
      {{0, {"tcp", {}, std::string(256, 'a'), 1}}, "fqdn too long"},
  };
  for (const auto& c : cases) {
    auto r = EncodeStreamRequest(c.req);
    if (r) {
      EXPECT_EQ(hexOf(str(*r)), c.want);
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // The UDP-over-TCP forms of an 11-byte name with port 443.
  std::byte out[300];
  auto n = uot::WritePacketAddr({"udp", {}, "example.com", 443}, out);
  EXPECT_EQ(hexOf({reinterpret_cast<const char*>(out), *n}), "020b6578616d706c652e636f6d01bb");
  auto h = uot::EncodeUotHeader(false, socks5::ParseAddr("example.com:443"));
  EXPECT_EQ(hexOf(str(*h)), "00030b6578616d706c652e636f6d01bb");

  asio::io_context io;
  struct Read {
    std::string wire;
    std::string want;  // the destination's text, or the error
  } reads[] = {
      {"0000030b6578616d706c652e636f6d01bb", "example.com:443"},
      {"000003093132372e302e302e310050", "127.0.0.1:80"},  // an IP literal as a name
      {"00000304612062630001", "a bc:0"},                  // not a host name: no port follows
      {"000007", "unknown address family: 7"},
      {"000001010203", "read ipv4 address"},
  };
  for (const auto& c : reads) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    for (size_t i = 0; i + 1 < c.wire.size(); i += 2) mem->input += char(std::stoi(c.wire.substr(i, 2), nullptr, 16));
    auto r = RunTask(io, [&]() -> Task<Result<StreamRequest>> { co_return co_await ReadStreamRequest(*mem); });
    if (r) {
      EXPECT_EQ(r->destination.String(), c.want);
    } else {
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    }
  }
  // A refusal reads as the peer's message.
  auto mem = std::make_shared<MemConn>(io.get_executor());
  mem->input = str(EncodeErrorResponse(std::string(200, 'x')));
  auto r = RunTask(io, [&]() -> Task<Result<void>> { co_return co_await ReadStreamResponse(*mem); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "remote error: " + std::string(200, 'x'));
}

}  // namespace
}  // namespace vantorel::mux

namespace vantorel::mux {
namespace {

// A new underlying connection: an in-memory pipe whose far end a server session serves, keeping
// the sessions and every stream it accepts (held open, as a server busy with them would).
net::ConnPtr servePipe(asio::io_context& io, std::vector<std::shared_ptr<Session>>& servers,
                       std::vector<net::ConnPtr>& accepted) {
  auto [a, b] = net::Pipe(io.get_executor());
  Spawn(io.get_executor(), Kept([&, b = b]() -> Task<> {
          auto p = co_await ReadPreface(*b);
          if (!p) co_return;
          auto s = NewServerSession(b, Protocol(p->protocol));
          servers.push_back(*s);
          for (;;) {
            auto st = co_await (*s)->Accept();
            if (!st) co_return;
            accepted.push_back(*st);
          }
        }));
  return a;
}

// The session pool's choice, against servers at the far end of in-memory pipes, for each session
// layer.
TEST(MuxClient, SessionChoice) {
  struct Case {
    int maxConnections, minStreams, maxStreams;
    int open;          // streams opened (all kept open)
    int wantSessions;  // sessions made
  } cases[] = {
      {0, 0, 0, 3, 3},   // every stream that finds its session busy makes a new one
      {2, 4, 0, 4, 1},   // stacked until the session carries 4
      {2, 4, 0, 10, 2},  // then a second, and never more than two
      {0, 0, 3, 7, 3},   // at most 3 streams a session
  };
  for (Protocol protocol : {Protocol::Smux, Protocol::Yamux, Protocol::H2Mux}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "protocol " << int(protocol) << ", " << c.maxConnections << "/"
                                        << c.minStreams << "/" << c.maxStreams);
      asio::io_context io;
      std::vector<std::shared_ptr<Session>> servers;
      std::vector<net::ConnPtr> accepted;  // held open, as a server busy with them would
      ClientOptions o;
      o.protocol = protocol;
      o.MaxConnections = c.maxConnections;
      o.MinStreams = c.minStreams;
      o.MaxStreams = c.maxStreams;
      o.Dial = [&](Context) -> Task<Result<net::ConnPtr>> { co_return servePipe(io, servers, accepted); };
      auto client = std::make_shared<Client>(o);
      std::vector<net::ConnPtr> streams;
      RunTask(io, [&]() -> Task<> {
        for (int i = 0; i < c.open; ++i) {
          NetAddr dest{"tcp", *AddrPort::Parse("10.0.0.1:80"), {}, 0};
          auto s = co_await client->DialContext(Context::Background(), dest);
          EXPECT_TRUE(s) << s.error().Message();
          if (s) streams.push_back(*s);
        }
      });
      EXPECT_EQ(client->NumSessions(), c.wantSessions);
      // A session whose streams have all closed takes the next stream.
      if (c.maxConnections == 0 && c.maxStreams == 0) {
        for (auto& s : streams) (void)s->Close();
        for (auto& s : accepted) (void)s->Close();
        io.run_for(std::chrono::milliseconds(50));
        RunTask(io, [&]() -> Task<> {
          NetAddr dest{"tcp", *AddrPort::Parse("10.0.0.1:80"), {}, 0};
          (void)co_await client->DialContext(Context::Background(), dest);
        });
        EXPECT_EQ(client->NumSessions(), c.wantSessions);
      }
      (void)client->Close();
      EXPECT_EQ(client->NumSessions(), 0);
      // Everything ends before the loop goes: a stream still in a pending hand-off would otherwise
      // be dropped while the loop tears its services down.
      for (auto& s : accepted) (void)s->Close();
      accepted.clear();
      for (auto& s : servers) (void)s->Close();
      io.run_for(std::chrono::milliseconds(50));
      while (io.poll() > 0) {
      }
    }
  }
}

// Streams asked for at once while no session exists wait for the one being dialled, however slow
// its dial: with max-connections 1 a burst of first streams makes one connection; with a stream
// limit each session takes no more than its limit, though the streams already chosen for it are
// still opening when the next one chooses.
TEST(MuxClient, BurstOfFirstStreamsWaitsForTheSessionBeingDialled) {
  struct Case {
    Protocol protocol;
    int maxConnections, maxStreams;
    int wantSessions;
  } cases[] = {
      {Protocol::Smux, 1, 0, 1},  {Protocol::Smux, 0, 1, 8}, {Protocol::Yamux, 0, 1, 8},
      {Protocol::H2Mux, 0, 1, 8}, {Protocol::Smux, 0, 3, 3},
  };
  constexpr int kBurst = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "protocol " << int(c.protocol) << ", " << c.maxConnections << "/"
                                      << c.maxStreams);
    asio::io_context io;
    std::vector<std::shared_ptr<Session>> servers;
    std::vector<net::ConnPtr> accepted;
    int dials = 0;
    ClientOptions o;
    o.protocol = c.protocol;
    o.MaxConnections = c.maxConnections;
    o.MaxStreams = c.maxStreams;
    o.Dial = [&](Context) -> Task<Result<net::ConnPtr>> {
      ++dials;
      asio::steady_timer slow(io, std::chrono::milliseconds(30));
      co_await slow.async_wait(asio::use_awaitable);
      co_return servePipe(io, servers, accepted);
    };
    auto client = std::make_shared<Client>(o);
    std::vector<net::ConnPtr> streams;
    int done = 0;
    for (int i = 0; i < kBurst; ++i) {
      Spawn(io.get_executor(), Kept([&]() -> Task<> {
              NetAddr dest{"tcp", *AddrPort::Parse("10.0.0.1:80"), {}, 0};
              auto s = co_await client->DialContext(Context::Background(), dest);
              EXPECT_TRUE(s) << s.error().Message();
              if (s) streams.push_back(*s);
              ++done;
            }));
    }
    for (int i = 0; i < 400 && done < kBurst; ++i) io.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(done, kBurst);
    EXPECT_EQ(dials, c.wantSessions);
    EXPECT_EQ(client->NumSessions(), c.wantSessions);
    (void)client->Close();
    for (auto& s : streams) (void)s->Close();
    for (auto& s : accepted) (void)s->Close();
    for (auto& s : servers) (void)s->Close();
    io.run_for(std::chrono::milliseconds(50));
    while (io.poll() > 0) {
    }
  }
}

// A session dial that leads back to the same client (its server reached through a group that
// holds this very proxy) fails at once instead of waiting for the session it is dialling; a
// stream waiting behind a dial that never ends gives up at its own deadline.
TEST(MuxClient, SessionDialThatComesBackFailsAndWaitersKeepTheirDeadline) {
  asio::io_context io;
  NetAddr dest{"tcp", *AddrPort::Parse("10.0.0.1:80"), {}, 0};
  std::shared_ptr<Client> client;
  int dials = 0;
  ClientOptions o;
  o.protocol = Protocol::Smux;
  o.Dial = [&](Context ctx) -> Task<Result<net::ConnPtr>> {
    ++dials;
    auto inner = co_await client->DialContext(ctx, dest);
    if (!inner) co_return Fail(inner.error());
    co_return Fail(Error::New("the loop went through"));
  };
  client = std::make_shared<Client>(o);
  RunTask(io, [&]() -> Task<> {
    auto s = co_await client->DialContext(Context::Background(), dest);
    CO_ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(net::ErrDialLoop())) << s.error().Message();
  });
  EXPECT_EQ(dials, 2);  // once per attempt; each inner dial failed without dialling
  EXPECT_EQ(client->NumSessions(), 0);

  auto [hold, release] = WithCancel(Context::Background());
  ClientOptions stuck;
  stuck.protocol = Protocol::Smux;
  stuck.Dial = [hold = hold](Context) -> Task<Result<net::ConnPtr>> {
    co_await hold.Wait();  // a dial that does not end by itself
    co_return Fail(Error::New("released"));
  };
  client = std::make_shared<Client>(stuck);
  bool first = false;
  Spawn(io.get_executor(), Kept([&]() -> Task<> {
          (void)co_await client->DialContext(Context::Background(), dest);
          first = true;
        }));
  RunTask(io, [&]() -> Task<> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
    auto start = Clock::now();
    auto s = co_await client->DialContext(ctx, dest);
    cancel();
    CO_ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(ErrDeadlineExceeded())) << s.error().Message();
    EXPECT_LT(Clock::now() - start, Client::kOpenTimeout);
  });
  release();
  for (int i = 0; i < 100 && !first; ++i) io.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(first);
  (void)client->Close();
}

// As the engine runs them, the streams of a burst choose their session on several threads: the
// next one chooses while the stream before it is still opening on the session just dialled, and
// still finds it full.
TEST(MuxClient, StreamLimitHoldsForBurstsOnSeveralThreads) {
  constexpr int kBurst = 6;
  for (Protocol protocol : {Protocol::Smux, Protocol::H2Mux}) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(::testing::Message() << "protocol " << int(protocol) << ", round " << round);
      Runtime rt(4, 1);
      std::mutex mu;
      std::vector<std::shared_ptr<Session>> servers;
      std::vector<net::ConnPtr> held;  // both ends of every stream, kept open
      ClientOptions o;
      o.protocol = protocol;
      o.MaxStreams = 1;
      o.Dial = [&](Context) -> Task<Result<net::ConnPtr>> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer slow(ex, std::chrono::milliseconds(5));
        co_await slow.async_wait(asio::use_awaitable);
        auto [a, b] = net::Pipe(ex);
        Spawn(ex, Kept([&, b = b]() -> Task<> {
                auto p = co_await ReadPreface(*b);
                if (!p) co_return;
                auto s = NewServerSession(b, Protocol(p->protocol));
                if (!s) co_return;
                {
                  std::lock_guard lk(mu);
                  servers.push_back(*s);
                }
                for (;;) {
                  auto st = co_await (*s)->Accept();
                  if (!st) co_return;
                  std::lock_guard lk(mu);
                  held.push_back(*st);
                }
              }));
        co_return a;
      };
      auto client = std::make_shared<Client>(o);
      std::atomic<int> done = 0;
      for (int i = 0; i < kBurst; ++i) {
        Spawn(rt.Next(), Kept([&]() -> Task<> {
                NetAddr dest{"tcp", *AddrPort::Parse("10.0.0.1:80"), {}, 0};
                auto s = co_await client->DialContext(Context::Background(), dest);
                EXPECT_TRUE(s) << s.error().Message();
                if (s) {
                  std::lock_guard lk(mu);
                  held.push_back(*s);
                }
                ++done;
              }));
      }
      for (int i = 0; i < 500 && done < kBurst; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(done, kBurst);
      EXPECT_EQ(client->NumSessions(), kBurst);
      (void)client->Close();
      {
        std::lock_guard lk(mu);
        for (auto& s : held) (void)s->Close();
        for (auto& s : servers) (void)s->Close();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      rt.Stop();
      if (::testing::Test::HasFailure()) break;
    }
  }
}

// Bytes both ways through each session layer: several streams at once on one session, one of them
// with a write larger than any frame or window.
TEST(MuxClient, StreamsCarryBytesOverEachProtocol) {
  for (Protocol protocol : {Protocol::Smux, Protocol::Yamux, Protocol::H2Mux}) {
    SCOPED_TRACE(int(protocol));
    asio::io_context io;
    auto [a, b] = net::Pipe(io.get_executor());
    auto server = NewServerSession(b, protocol);
    ASSERT_TRUE(server);
    auto client = NewClientSession(a, protocol);
    ASSERT_TRUE(client);
    // The server echoes each stream until its end, then closes it.
    Spawn(io.get_executor(), Kept([s = *server]() -> Task<> {
            for (;;) {
              auto st = co_await s->Accept();
              if (!st) co_return;
              auto ex = co_await asio::this_coro::executor;
              Spawn(ex, Kept([st = *st]() -> Task<> {
                      std::byte buf[8192];
                      for (;;) {
                        auto n = co_await st->Read(buf);
                        if (!n) break;
                        if (!co_await st->Write(std::span(buf, *n))) break;
                      }
                      (void)st->Close();
                    }));
            }
          }));
    std::string big(300000, 'x');
    for (size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
    constexpr int kStreams = 4;
    int done = 0;
    for (int i = 0; i < kStreams; ++i) {
      Spawn(io.get_executor(), Kept([&, i, c = *client]() -> Task<> {
              auto st = co_await c->Open();
              if (!st) {
                ADD_FAILURE() << st.error().Message();
                co_return;
              }
              std::string msg = i == 0 ? big : "stream " + std::to_string(i);
              auto ex = co_await asio::this_coro::executor;
              Spawn(ex, Kept([st = *st, msg]() -> Task<> {
                      EXPECT_TRUE(co_await st->Write(std::as_bytes(std::span(msg))));
                    }));
              auto got = co_await net::nettest::ReadN(**st, msg.size());
              EXPECT_EQ(got.size(), msg.size());
              EXPECT_TRUE(got == msg);
              (void)(*st)->Close();
              ++done;
            }));
    }
    for (int i = 0; i < 400 && done < kStreams; ++i) io.run_for(std::chrono::milliseconds(25));
    EXPECT_EQ(done, kStreams);
    EXPECT_FALSE((*client)->IsClosed());
    (void)(*client)->Close();
    (void)(*server)->Close();
    io.run_for(std::chrono::milliseconds(50));
    while (io.poll() > 0) {
    }
  }
}

}  // namespace
}  // namespace vantorel::mux
