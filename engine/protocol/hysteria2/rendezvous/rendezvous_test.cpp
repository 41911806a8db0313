// The rendezvous client: punch packets and STUN answers against bytes of an independent script
// (testdata/vectors.py), candidate expansion, STUN server entries, the connect request against a
// small realm service, punching on loopback, discovery against coturn and a whole offer.

#include "protocol/hysteria2/rendezvous/rendezvous.h"

#include <gtest/gtest.h>

#include <set>

#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "component/dialer/dialer.h"
#include "component/http/client.h"
#include "component/http/dial.h"
#include "component/http/test_server.h"
#include "protocol/hysteria2/rendezvous/stun.h"
#include "protocol/hysteria2/rendezvous/testdata/vectors.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/rendezvous_fixtures.h"

namespace vantorel::hysteria2::rendezvous {
namespace {

using net::nettest::RunTask;
using namespace std::chrono_literals;
namespace vec = rendezvous_vectors;
using namespace rendezvous::testing;

// Keeps the array's length in the span, so a vector's size comes from its declaration and need not
// be repeated in the tests.
template <size_t N>
std::span<const std::byte> S(const uint8_t (&a)[N]) {
  return std::as_bytes(std::span(a));
}

// The secret behind the stored packets. Decoding them works only with these bytes, and RealmTest
// spells the same bytes out in hex.
PunchMetadata VectorSecret() {
  PunchMetadata m;
  std::memcpy(m.Nonce.data(), vec::kNonce, 16);
  std::memcpy(m.ObfuscationKey.data(), vec::kKey, 32);
  return m;
}

// Dereferences the parse result unchecked, so it is for literals known to be valid.
AddrPort AP(std::string_view s) { return *AddrPort::Parse(s); }

// Port 0 lets the system pick a free port; the tests read it back through LocalAddr.
std::shared_ptr<net::UdpConn> Udp(asio::any_io_executor ex, const char* ip = "127.0.0.1") {
  return net::UdpConn::New(asio::ip::udp::socket(ex, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0)));
}

// Decodes stored packets instead of the encoder's own output, so a mistake made alike in encoder
// and decoder cannot hide. The rows cover each error text the decoder has.
TEST(PunchPacketTest, DecodesIndependentBytes) {
  auto m = VectorSecret();
  // 1,058 zero bytes, one over the limit. The length check refuses them before the content is
  // looked at.
  std::vector<std::byte> tooLong(kPunchMaxLen + 1);
  struct Case {
    const char* name;
    std::span<const std::byte> pkt;
    // 0 can mark an error because the two valid types are 1 and 2.
    int type;  // 0: error
    std::string err;
  } cases[] = {
      {"probe", S(vec::kProbe), kPunchProbe, ""},
      {"answer with padding", S(vec::kAnswerPadded), kPunchAnswer, ""},
      {"longest", S(vec::kLongest), kPunchProbe, ""},
      {"type 3", S(vec::kTypeThree), 0, "unknown punch type: 3"},
      {"other nonce", S(vec::kOtherNonce), 0, "nonce mismatch"},
      {"other magic", S(vec::kOtherMagic), 0, "magic mismatch"},
      {"short", S(vec::kProbe).first(32), 0, "packet too short"},
      {"long", tooLong, 0, "packet too long"},
  };
  for (auto& c : cases) {
    auto r = DecodePunchPacket(c.pkt, m);
    if (c.type) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.type) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    }
  }
  // Makes sure the "longest" row really sits on the upper limit of 1,057 bytes.
  EXPECT_EQ(sizeof vec::kLongest, kPunchMaxLen);
  auto other = m;
  // One flipped key bit changes the whole SHA-256 mask. The magic is the first field compared, so
  // the error is a magic mismatch and not a nonce mismatch.
  other.ObfuscationKey[0] ^= std::byte{1};
  auto r = DecodePunchPacket(S(vec::kProbe), other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "magic mismatch");
}

// A round trip with a fresh secret, alternating both types, that also checks that salt and length
// change from packet to packet.
TEST(PunchPacketTest, EncodedPacketsVaryAndDecode) {
  auto m = PunchMetadata::Generate();
  ASSERT_TRUE(m);
  std::set<std::vector<std::byte>> salts;
  std::set<size_t> sizes;
  for (int i = 0; i < 200; ++i) {
    auto p = EncodePunchPacket(i % 2 ? kPunchAnswer : kPunchProbe, *m);
    ASSERT_TRUE(p);
    ASSERT_GE(p->size(), kPunchMinLen);
    ASSERT_LE(p->size(), kPunchMaxLen);
    sizes.insert(p->size());
    // The first 8 bytes are the salt, which travels unmasked and can be compared directly.
    salts.insert(std::vector<std::byte>(p->begin(), p->begin() + 8));
    auto t = DecodePunchPacket(*p, *m);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, i % 2 ? kPunchAnswer : kPunchProbe);
  }
  // Among 200 random 64-bit salts a repeat is practically impossible, so one here would mean the
  // salt is not drawn anew for each packet.
  EXPECT_EQ(salts.size(), 200u);
  // 200 draws from 1,025 possible lengths give about 180 different ones on average, so 50 leaves a
  // wide margin against chance failures.
  EXPECT_GT(sizes.size(), 50u);
}

// Checks the request byte for byte and then the reading of answers. Several rows decode well but
// carry different address forms, so the mapped address is compared apart from success.
TEST(StunTest, RequestAndAnswers) {
  stun::TransactionID id;
  std::memcpy(id.data(), vec::kTxID, 12);
  auto req = stun::BindingRequest(id);
  EXPECT_TRUE(std::equal(req.begin(), req.end(), S(vec::kBindingRequest).begin(), S(vec::kBindingRequest).end()));

  struct Case {
    const char* name;
    std::span<const std::byte> msg;
    bool ok;
    // Empty together with ok set means a well-formed message that carries no address.
    std::optional<AddrPort> mapped;
  } cases[] = {
      {"v4 after other attributes", S(vec::kBindingV4), true, AP("203.0.113.7:40000")},
      {"v6", S(vec::kBindingV6), true, AP("[2001:db8::5]:3478")},
      {"padded attribute", S(vec::kBindingPadded), true, AP("10.0.0.1:1")},
      {"length past the datagram", S(vec::kBindingTruncated), false, std::nullopt},
      {"request: no address", S(vec::kBindingRequest), true, std::nullopt},
      {"header cut", S(vec::kBindingRequest).first(19), false, std::nullopt},
  };
  for (auto& c : cases) {
    auto m = stun::Decode(c.msg);
    ASSERT_EQ(m.has_value(), c.ok) << c.name;
    // Messages that must not decode end here; there is no content to compare.
    if (!m) continue;
    EXPECT_EQ(m->id, id) << c.name;
    EXPECT_EQ(m->xorMapped, c.mapped) << c.name;
  }
  // A wrong cookie is not STUN.
  std::vector<std::byte> bad(S(vec::kBindingV4).begin(), S(vec::kBindingV4).end());
  // Byte 4 is the first byte of the magic cookie in the STUN header, after two bytes of type and
  // two of length.
  bad[4] ^= std::byte{1};
  EXPECT_FALSE(stun::Decode(bad));
}

TEST(PunchTest, Candidates) {
  auto range = [](const char* ip, int lo, int hi) {
    std::vector<std::string> v;
    for (int p = lo; p <= hi; ++p) v.push_back(std::string(ip) + ":" + std::to_string(p));
    return v;
  };
  auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<std::string> peers;
    std::vector<std::string> want;  // in order
  } cases[] = {
      {"sequential ports expand",
       {"1.2.3.4:40000", "1.2.3.4:40002", "1.2.3.4:40004"},
       cat({"1.2.3.4:40000", "1.2.3.4:40002", "1.2.3.4:40004"},
           {"1.2.3.4:40001", "1.2.3.4:40003", "1.2.3.4:40005", "1.2.3.4:40006", "1.2.3.4:40007", "1.2.3.4:40008"})},
      {"gap too large", {"1.2.3.4:40000", "1.2.3.4:40010"}, {"1.2.3.4:40000", "1.2.3.4:40010"}},
      {"one port", {"1.2.3.4:40000"}, {"1.2.3.4:40000"}},
      {"zero port and repeats dropped", {"1.2.3.4:0", "5.6.7.8:9", "5.6.7.8:9"}, {"5.6.7.8:9"}},
      {"IPv6 never expands", {"[2001:db8::1]:100", "[2001:db8::1]:102"}, {"[2001:db8::1]:100", "[2001:db8::1]:102"}},
      {"at most 32 added", cat(range("9.9.9.9", 1000, 1000), range("9.9.9.9", 1004, 1004)),
       cat({"9.9.9.9:1000", "9.9.9.9:1004"}, {"9.9.9.9:1001", "9.9.9.9:1002", "9.9.9.9:1003", "9.9.9.9:1005",
                                              "9.9.9.9:1006", "9.9.9.9:1007", "9.9.9.9:1008"})},
      {"near the top port", {"1.2.3.4:65533", "1.2.3.4:65535"}, {"1.2.3.4:65533", "1.2.3.4:65535", "1.2.3.4:65534"}},
  };
  for (auto& c : cases) {
    std::vector<AddrPort> peers, want;
    for (auto& p : c.peers) peers.push_back(AP(p));
    for (auto& p : c.want) want.push_back(AP(p));
    EXPECT_EQ(PunchCandidates(peers), want) << c.name;
  }
  // A long sequential run: the expansion stops after 32 new ports.
  std::vector<AddrPort> run;
  for (int p = 2000; p <= 2200; p += 4) run.push_back(AddrPort{IPAddr::V4({7, 7, 7, 7}), uint16_t(p)});
  EXPECT_EQ(PunchCandidates(run).size(), run.size() + 32);
}

TEST(StunServersTest, Entries) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    bool v4, v6;
    std::vector<std::string> want;
    std::string err;  // non-empty: the failure
  } cases[] = {
      {"no port: 3478", {"192.0.2.1"}, true, true, {"192.0.2.1:3478"}, ""},
      {"port kept, order kept",
       {"192.0.2.2:19302", "192.0.2.1"},
       true,
       false,
       {"192.0.2.2:19302", "192.0.2.1:3478"},
       ""},
      {"other family skipped", {"[2001:db8::1]:5", "192.0.2.1:7"}, true, false, {"192.0.2.1:7"}, ""},
      {"mapped literal counts as IPv4", {"[::ffff:192.0.2.9]:7"}, true, false, {"192.0.2.9:7"}, ""},
      {"bad port", {"192.0.2.1:99999"}, true, true, {}, "resolve STUN port: 99999"},
      {"word port", {"192.0.2.1:stun"}, true, true, {}, "resolve STUN port: stun"},
      {"nothing of the family", {"[2001:db8::1]:5"}, true, false, {}, "no STUN servers resolved"},
      {"names through the hook", {"stun.test:5"}, true, true, {"192.0.2.50:5", "[2001:db8::50]:5"}, ""},
      {"failing name", {"fail.test"}, true, true, {}, "resolve STUN server: fail.test: no such host"},
  };
  ResolverFunc resolve = [](const Context&, std::string host, bool v4, bool v6) -> Task<Result<std::vector<IPAddr>>> {
    if (host == "fail.test") co_return Fail(Error::New("no such host"));
    std::vector<IPAddr> out;
    if (v4) out.push_back(*IPAddr::Parse("192.0.2.50"));
    if (v6) out.push_back(*IPAddr::Parse("2001:db8::50"));
    co_return out;
  };
  asio::io_context io;
  for (auto& c : cases) {
    auto r = RunTask(io, [&]() -> Task<Result<std::vector<AddrPort>>> {
      auto ctx = Context::Background();
      co_return co_await ResolveSTUNServers(ctx, c.entries, c.v4, c.v6, resolve);
    });
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    std::vector<AddrPort> want;
    for (auto& w : c.want) want.push_back(AP(w));
    EXPECT_EQ(*r, want) << c.name;
  }
  auto r = RunTask(io, [&]() -> Task<Result<std::vector<AddrPort>>> {
    auto ctx = Context::Background();
    std::vector<std::string> entries{"stun.test"};
    co_return co_await ResolveSTUNServers(ctx, entries, true, true, nullptr);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "realm: resolver is required");
}

// The realm service's connect: what is sent, and how answers are read.
TEST(RealmTest, Connect) {
  namespace bhttp = http::testing::bhttp;
  struct Answer {
    int status;
    std::string body;
  };
  std::mutex mu;
  Answer answer;
  http::testing::TestServer srv([&](const http::testing::TestRequest&, http::testing::TestResponse& res) {
    std::lock_guard lk(mu);
    res.result(answer.status);
    res.set(bhttp::field::content_type, "application/json");
    res.body() = answer.body;
  });
  std::string base = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/api//";
  asio::io_context io;  // outlives the client, whose idle connections run on it
  auto client = DirectHTTPClient();
  auto proposal = VectorSecret();
  std::string nonceHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  std::string keyHex = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
  struct Case {
    const char* name;
    Answer answer;
    std::string err;  // empty: success
  } cases[] = {
      {"success",
       {200, R"({"addresses":["198.51.100.1:4000","[2001:db8::2]:4001"],"nonce":")" + nonceHex + R"(","obfs":")" +
                 keyHex + R"("})"},
       ""},
      {"error with message",
       {403, R"({"error":"forbidden","message":"bad token"})"},
       "connect: control 403/forbidden: bad token"},
      {"error without message", {404, R"({"error":"realm_not_found"})"}, "connect: control 404/realm_not_found"},
      {"error body not JSON", {502, "<html>bad gateway</html>"}, "connect: control 502/"},
      {"error body huge", {500, std::string(1 << 20, 'x')}, "connect: control 500/"},
      {"nonce not hex",
       {200, R"({"addresses":[],"nonce":"zz","obfs":")" + keyHex + R"("})"},
       "connect: decode connect response metadata: decode nonce: invalid byte in hex string"},
      {"nonce too short",
       {200, R"({"addresses":[],"nonce":"a0a1a2a3","obfs":")" + keyHex + R"("})"},
       "connect: decode connect response metadata: invalid nonce length: 4"},
      {"obfs too long",
       {200, R"({"addresses":[],"nonce":")" + nonceHex + R"(","obfs":")" + keyHex + R"(00"})"},
       "connect: decode connect response metadata: invalid obfs length: 33"},
  };
  for (auto& c : cases) {
    {
      std::lock_guard lk(mu);
      answer = c.answer;
    }
    auto r = RunTask(io, [&]() -> Task<Result<ConnectResult>> {
      auto ctx = Context::Background();
      std::vector<AddrPort> ours{AP("203.0.113.7:40000"), AP("[2001:db8::7]:1")};
      co_return co_await Connect(ctx, *client, base, "s3cret-token", "my realm/1", ours, proposal);
    });
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
      EXPECT_EQ(r.error().Message().find("s3cret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Addresses, (std::vector<AddrPort>{AP("198.51.100.1:4000"), AP("[2001:db8::2]:4001")}));
    EXPECT_EQ(r->Metadata, proposal);
  }
  auto reqs = srv.Requests();
  ASSERT_FALSE(reqs.empty());
  auto& q = reqs.front();
  EXPECT_EQ(q.method(), bhttp::verb::post);
  EXPECT_EQ(std::string(q.target()), "/api/v1/my%20realm%2F1/connect");
  EXPECT_EQ(std::string(q[bhttp::field::authorization]), "Bearer s3cret-token");
  EXPECT_EQ(std::string(q[bhttp::field::content_type]), "application/json");
  EXPECT_EQ(q.body(), R"({"addresses":["203.0.113.7:40000","[2001:db8::7]:1"],"nonce":")" + nonceHex + R"(","obfs":")" +
                          keyHex + R"("})");
}

// A peer that sends probes to `to` and answers what it receives, until stopped.
struct PunchPeer {
  std::shared_ptr<net::UdpConn> sock;
  PunchMetadata m;
  // When false, the peer sends nothing on its own and only reacts to probes.
  bool probe = true;
  std::vector<int> received;  // types that reached the peer

  // Each round sends a probe if enabled and then waits at most 50 ms for one packet. A packet that
  // arrives starts the next round early.
  Task<> Run(AddrPort to, Clock::duration total) {
    auto end = Clock::now() + total;
    while (Clock::now() < end) {
      if (probe) {
        auto p = EncodePunchPacket(kPunchProbe, m);
        auto dest = NetAddr::Udp(to);
        (void)co_await sock->WriteTo(*p, dest);
      }
      (void)sock->SetReadDeadline(Clock::now() + 50ms);
      // Larger than the longest punch packet of 1,057 bytes, so none is cut.
      std::vector<std::byte> b(2048);
      auto r = co_await sock->ReadFrom(b);
      if (!r) {
        // A timeout only starts the next round. Other read errors end the peer, which lets a test
        // stop it by closing its socket.
        if (r.error().Is(net::ErrDeadlineExceeded())) continue;
        co_return;
      }
      auto t = DecodePunchPacket(std::span(b).first(r->first), m);
      // Packets made with another secret are dropped without an answer and are not recorded.
      if (!t) continue;
      received.push_back(*t);
      if (*t == kPunchProbe) {
        auto a = EncodePunchPacket(kPunchAnswer, m);
        (void)co_await sock->WriteTo(*a, r->second);
      }
    }
  }
};

// Real sockets on loopback, once with a peer that probes by itself and once with one that only
// answers, so both result types of Punch are covered.
TEST(PunchTest, OnLoopback) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto m = *PunchMetadata::Generate();
    {
      // The peer probes: we answer it with type 2 before returning its address.
      auto ours = Udp(ex);
      // Shared with the spawned coroutine, so the peer outlives this scope if needed and its
      // received list can be read here while it runs.
      auto peer = std::make_shared<PunchPeer>(PunchPeer{Udp(ex), m, true, {}});
      auto peerAddr = peer->sock->LocalAddr().ap;
      Spawn(ex, [peer, to = ours->LocalAddr().ap]() -> Task<> { co_await peer->Run(to, 3s); });
      // The second address stands for a candidate that gives no answer; the punch must succeed
      // through the first all the same.
      std::vector<AddrPort> peers{peerAddr, AP("127.0.0.1:9")};
      auto bg = Context::Background();
      auto r = co_await Punch(bg, ours, peers, m);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->PeerAddr, peerAddr);
      // Punch sends its answer right before it returns, so the peer needs a moment to read and
      // record it.
      co_await Sleep(300ms);
      bool answered = std::find(peer->received.begin(), peer->received.end(), kPunchAnswer) != peer->received.end();
      // Either packet may arrive first: the peer's probe, which obliges us to answer, or its
      // answer to our own probe, in which case none is owed.
      EXPECT_TRUE(answered || r->Type == kPunchAnswer);
      if (r->Type == kPunchProbe) {
        EXPECT_TRUE(answered) << "a probe must be answered";
      }
      (void)peer->sock->Close();
      (void)ours->Close();
    }
    {
      // A silent peer only answers: the result is its answer.
      auto ours = Udp(ex);
      // This peer never probes, so the only packet that can end the punch is an answer, and the
      // type is certain.
      auto peer = std::make_shared<PunchPeer>(PunchPeer{Udp(ex), m, false, {}});
      auto peerAddr = peer->sock->LocalAddr().ap;
      Spawn(ex, [peer, to = ours->LocalAddr().ap]() -> Task<> { co_await peer->Run(to, 3s); });
      std::vector<AddrPort> peers{peerAddr};
      auto bg = Context::Background();
      auto r = co_await Punch(bg, ours, peers, m);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->PeerAddr, peerAddr);
      EXPECT_EQ(r->Type, kPunchAnswer);
      (void)peer->sock->Close();
      (void)ours->Close();
    }
  });
}

// In each row a peer with a foreign secret sends probes to our socket. They reach Punch but do not
// decode, so the expected errors also show that such packets are ignored.
TEST(PunchTest, Failures) {
  asio::io_context io;
  struct Case {
    const char* name;
    std::vector<std::string> peers;  // "PEER": a peer that probes and answers with another secret
    bool cancel;
    std::string err;
  } cases[] = {
      {"no candidates", {"127.0.0.1:0"}, false, "no compatible peer addresses"},
      {"nobody answers", {"127.0.0.1:9"}, false, "punch timeout: context deadline exceeded"},
      {"answers with another secret", {"PEER"}, false, "punch timeout: context deadline exceeded"},
      {"context cancelled", {"127.0.0.1:9"}, true, "punch timeout: context canceled"},
  };
  for (auto& c : cases) {
    RunTask(io, [&]() -> Task<> {
      auto ex = co_await asio::this_coro::executor;
      auto ours = Udp(ex);
      auto m = *PunchMetadata::Generate();
      // Generates a second secret of its own, so neither side can read the other's packets.
      auto peer = std::make_shared<PunchPeer>(PunchPeer{Udp(ex), *PunchMetadata::Generate(), true, {}});
      Spawn(ex, [peer, to = ours->LocalAddr().ap]() -> Task<> { co_await peer->Run(to, 2s); });
      std::vector<AddrPort> peers;
      for (auto& p : c.peers) peers.push_back(p == "PEER" ? peer->sock->LocalAddr().ap : AP(p));
      // The context has no deadline of its own, so the time limit comes from the timings and the
      // cancellation only from the coroutine below.
      auto [ctx, cancel] = WithCancel(Context::Background());
      if (c.cancel) {
        Spawn(ex, [cancel]() -> Task<> {
          co_await Sleep(200ms);
          cancel();
        });
      }
      auto start = Clock::now();
      // The cancelled row gets 30 s, far beyond the 200 ms after which it is cancelled, so its
      // error cannot come from the time limit. The others run out after 700 ms.
      PunchTimings timings{c.cancel ? 30s : 700ms, 100ms};
      auto r = co_await Punch(ctx, ours, peers, m, timings);
      cancel();
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
      // Below the 30 s of the cancelled row, which proves that the cancellation ended the loop.
      EXPECT_LT(Clock::now() - start, 20s) << c.name;
      co_await Sleep(100ms);
      (void)peer->sock->Close();
      (void)ours->Close();
    });
  }
}

TEST(DiscoverTest, AgainstCoturn) {
  auto turn = StartCoturn();
  // Needs a local coturn; without one the test is skipped, not failed.
  if (!turn.peer) GTEST_SKIP() << turn.peer.skipReason;
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto sock = Udp(ex);
    auto silent = Udp(ex);  // a server that never answers does not hold up the answer of the other
    auto start = Clock::now();
    // The silent server comes first, so waiting for the servers one after another would show up as
    // a delay.
    std::vector<AddrPort> servers{silent->LocalAddr().ap, AddrPort{IPAddr::V4({127, 0, 0, 1}), turn.port}};
    auto bg = Context::Background();
    DiscoverTimings halfSecond{{500ms, 500ms, 500ms}};
    auto r = co_await Discover(bg, sock, servers, halfSecond);
    CO_ASSERT_TRUE(r);
    // There is no NAT on loopback, so the address the server sees is the socket's own.
    EXPECT_EQ(*r, std::vector<AddrPort>{sock->LocalAddr().ap});
    EXPECT_LT(Clock::now() - start, 5s);
    // Nothing answers: every round runs out.
    std::vector<AddrPort> silentOnly{silent->LocalAddr().ap};
    // Three windows of 50 ms keep the failing case short.
    DiscoverTimings quick{{50ms, 50ms, 50ms}};
    auto none = co_await Discover(bg, sock, silentOnly, quick);
    CO_ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "no STUN responses received");
    std::vector<AddrPort> noServers;
    // An empty list has an error text of its own, distinct from servers that do not answer.
    auto empty = co_await Discover(bg, sock, noServers);
    CO_ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Message(), "no STUN servers");
    (void)sock->Close();
    (void)silent->Close();
  });
}

// A whole offer on loopback: coturn, a realm service that hands the client's addresses and secret
// to a punching server, and that server.
TEST(OfferTest, OnLoopback) {
  auto turn = StartCoturn();
  if (!turn.peer) GTEST_SKIP() << turn.peer.skipReason;
  asio::io_context io;
  RealmFixture realm;
  RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto server = Udp(ex);
    // Set before the offer starts, because the service hands this address to the client in its
    // connect answer.
    realm.SetServerAddresses({server->LocalAddr().ap});
    // The server answers what decodes with the secret it was handed.
    Spawn(ex, [server, &realm]() -> Task<> {
      std::vector<std::byte> b(2048);
      for (;;) {
        auto r = co_await server->ReadFrom(b);
        if (!r) co_return;
        // Asked again for each packet: the secret exists only once the client's connect request
        // has reached the service, and a later offer brings a new one.
        auto m = realm.Secret();
        if (!m || !DecodePunchPacket(std::span(b).first(r->first), *m)) continue;
        auto a = EncodePunchPacket(kPunchAnswer, *m);
        (void)co_await server->WriteTo(*a, r->second);
      }
    });
    Options o;
    o.ServerURL = realm.URL();
    o.Token = "t";
    o.HTTPClient = DirectHTTPClient();
    o.RealmID = "r1";
    o.STUNServers = {"127.0.0.1:" + std::to_string(turn.port)};
    // The STUN entry is a literal address, so no name has to be resolved.
    o.Resolver = nullptr;
    o.ListenPacket = [](const Context& ctx, std::string network, AddrPort hint) {
      return dialer::ListenPacket(ctx, network, "", hint);
    };
    auto ctx = Context::Background();
    auto r = co_await Offer(ctx, o);
    // Reports the cause first, since the assertion after it would only say that the result is
    // false.
    if (!r) ADD_FAILURE() << r.error().Message();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->PeerAddr, server->LocalAddr().ap);
    // Only IPv4 STUN servers: the "v6" socket learnt nothing and was left out.
    auto ours = realm.ClientAddresses();
    CO_ASSERT_EQ(ours.size(), 1u);
    // With no NAT in between, the address given to the service has the socket's local port, which
    // shows that the returned socket is the one used for discovery.
    EXPECT_EQ(ours[0].port, r->Socket->LocalAddr().ap.port);
    // The socket is ours and still open.
    auto hello = std::vector<std::byte>(3, std::byte{0x41});
    auto peer = NetAddr::Udp(r->PeerAddr);
    // A successful write shows that Offer did not close the socket it handed over.
    EXPECT_TRUE(co_await r->Socket->WriteTo(hello, peer));
    (void)r->Socket->Close();

    // A server that never answers: the punch runs out (shortened here from 10 s).
    auto silent = Udp(ex);
    // This socket is bound, so the address is real, but nothing reads from it or answers.
    realm.SetServerAddresses({silent->LocalAddr().ap});
    o.Punch = PunchTimings{500ms, 100ms};
    auto timedOut = co_await Offer(ctx, o);
    CO_ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().Message(), "realm punch: v4: punch timeout: context deadline exceeded");
    // The service refuses the realm.
    realm.Refuse(401, R"({"error":"unauthorized","message":"bad token"})");
    auto refused = co_await Offer(ctx, o);
    CO_ASSERT_FALSE(refused);
    // Three layers add their part: Offer's "realm connect", Connect's "connect" and the refusal
    // built from the service's JSON body.
    EXPECT_EQ(refused.error().Message(), "realm connect: connect: control 401/unauthorized: bad token");
    (void)silent->Close();
    (void)server->Close();
  });
}

// One row for each early step of Offer: opening the sockets, resolving the STUN servers and
// discovery.
TEST(OfferTest, Failures) {
  asio::io_context io;
  // Fails for both families and names the network, so the joined error shows that both were tried.
  auto failing = [](const Context&, std::string network, AddrPort) -> Task<Result<net::PacketConnPtr>> {
    co_return Fail(Error::New(network + " is off"));
  };
  auto loopback = [](const Context& ctx, std::string network, AddrPort hint) {
    return dialer::ListenPacket(ctx, network, "", hint);
  };
  struct Case {
    const char* name;
    ListenPacketFunc listen;
    std::vector<std::string> stun;
    std::string err;
  } cases[] = {
      {"no sockets", failing, {"127.0.0.1:9"}, "listen UDP for realm: v4: udp4 is off\nv6: udp6 is off"},
      {"bad STUN entry", loopback, {"127.0.0.1:x"}, "resolve STUN servers: resolve STUN port: x"},
      {"no STUN answer", loopback, {"127.0.0.1:9"}, "realm STUN discovery: "},
  };
  for (auto& c : cases) {
    Options o;
    // No service is started and no HTTP client is set, because each row must fail before the
    // connect request.
    o.ServerURL = "http://127.0.0.1:9";
    o.RealmID = "r";
    o.STUNServers = c.stun;
    o.ListenPacket = c.listen;
    o.Discover = DiscoverTimings{{50ms, 50ms, 50ms}};
    auto r = RunTask(io, [&]() -> Task<Result<Offered>> {
      auto ctx = Context::Background();
      co_return co_await Offer(ctx, o);
    });
    ASSERT_FALSE(r) << c.name;
    // Only the beginning is compared, because the discovery row leaves the cause after its prefix
    // open.
    EXPECT_EQ(r.error().Message().substr(0, c.err.size()), c.err) << c.name << ": " << r.error().Message();
  }
}

}  // namespace
}  // namespace vantorel::hysteria2::rendezvous
