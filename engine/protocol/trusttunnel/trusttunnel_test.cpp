// TrustTunnel: the UDP records against vectors from testdata/record_vectors.py, the Basic
// parser, our client against our service over HTTP/2 (TLS and in clear), HTTP/3 and HTTP/1.1,
// the pool's spreading, the health check on a hand-driven clock, a tunnel closed before its
// answer, and deadlines.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/net/buffered_conn.h"
#include "common/net/listener.h"
#include "common/net/tcp_conn.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "component/ca/keypair.h"
#include "component/ca/server_tls.h"
#include "component/ca/test_certs.h"
#include "component/ca/tls_conn.h"
#include "component/http/h2conn.h"
#include "component/tls/server.h"
#include "protocol/trusttunnel/client.h"
#include "protocol/trusttunnel/packet.h"
#include "protocol/trusttunnel/protocol.h"
#include "protocol/trusttunnel/service.h"
#include "tests/support/mem_conn.h"
#include "tests/support/net_util.h"
#include "transport/http3/http3.h"
#include "transport/quic/io_test_support.h"

namespace vantorel::trusttunnel {
namespace {

using namespace std::chrono_literals;
using net::nettest::Bytes;
using net::nettest::Str;

// Blocks the calling thread until the coroutine finishes on one of the runtime's executors, and
// rethrows what it throws. Call it from the test thread, never from inside a coroutine: there it
// could block the very thread that has to run t.
template <class T>
T ttAwait(Task<T> t) {
  return asio::co_spawn(Runtime::Default().Next(), std::move(t), asio::use_future).get();
}

std::string ttUnhex(std::string_view h) {
  // Takes two hex digits per byte. An odd last digit is dropped and empty input gives an empty
  // string, while a pair that does not start as a number makes std::stoi throw and so fails the
  // test.
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// An in-memory body that yields the given bytes, then end of stream.
class ttBytesConn final : public net::Conn {
 public:
  explicit ttBytesConn(std::string d) : d_(std::move(d)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (pos_ == d_.size()) co_return Fail(net::ErrEOF());
    // Hands out as much as fits, so a reader sees short reads near the end: with 40 bytes left and
    // a 64-byte span it gets 40, and the next call gets EOF.
    size_t n = std::min(b.size(), d_.size() - pos_);
    std::memcpy(b.data(), d_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // Each call becomes an element of its own instead of being joined to the last one, so that the
    // tests can count the writes as well as compare the bytes.
    written.emplace_back(Str(b));
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  asio::any_io_executor Executor() const override { return Runtime::Default().Next(); }
  std::vector<std::string> written;

 private:
  std::string d_;
  size_t pos_ = 0;
};

// The address is text, while payload and record are hex. The kind "up" selects the uplink format,
// and whatever else stands there is treated as downlink.
struct ttVector {
  const char* kind;
  const char* ip;
  int port;
  const char* payload;
  const char* record;
};
// Output of testdata/record_vectors.py (record_vectors.txt).
const ttVector kTTVectors[] = {
#include "protocol/trusttunnel/testdata/record_vectors.txt"
};

TEST(TrustTunnelRecords, MatchIndependentVectorsBothWays) {
  for (const auto& v : kTTVectors) {
    SCOPED_TRACE(std::string(v.kind) + " " + v.ip);
    bool up = std::string_view(v.kind) == "up";
    auto payload = ttUnhex(v.payload);
    auto record = ttUnhex(v.record);
    AddrPort ap{*IPAddr::Parse(v.ip), uint16_t(v.port)};
    // Written by the end that sends it, in one write when the payload has room in front.
    auto tunnel = std::make_shared<ttBytesConn>("");
    // The same fake is both the writer and the body, so what PacketConn sends ends up in
    // tunnel->written without any HTTP exchange.
    auto hc = std::make_shared<HttpConn>(Runtime::Default().Next());
    hc->SetWriter(tunnel);
    hc->Setup(tunnel, std::nullopt);
    // The flag says which end this is: false is the client, which writes uplink records, and true
    // the service, which writes downlink ones. Hence the negation, as an "up" vector has to be
    // written by the client.
    PacketConn pc(hc, !up);
    // The headroom is counted in the total size too, so the payload has its full length behind the
    // space kept for the header. Without that space the header would go out separately and the
    // check for a single write would fail.
    auto b = buf::Buffer::WithHeadroom(pc.FrontHeadroom(), pc.FrontHeadroom() + payload.size());
    b.Write(Bytes(payload));
    ASSERT_TRUE(ttAwait(pc.WritePacket(std::move(b), NetAddr::Udp(ap))));
    ASSERT_EQ(tunnel->written.size(), 1u);
    EXPECT_EQ(tunnel->written[0], record);
    // Read by the other end.
    auto in = std::make_shared<ttBytesConn>(record);
    // Vector payloads must fit in these 64 bytes, since the readers refuse a longer one instead of
    // cutting it.
    std::array<std::byte, 64> buf;
    auto r = up ? ttAwait(ReadUplinkRecord(*in, buf)) : ttAwait(ReadDownlinkRecord(*in, buf));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Str(std::span(buf).first(r->first)), payload);
    EXPECT_EQ(r->second, ap);
  }
}

TEST(TrustTunnelRecords, HeadroomAndAddressEdges) {
  // Without room in front the header goes first, in a write of its own.
  auto tunnel = std::make_shared<ttBytesConn>("");
  auto hc = std::make_shared<HttpConn>(Runtime::Default().Next());
  hc->SetWriter(tunnel);
  hc->Setup(tunnel, std::nullopt);
  PacketConn client(hc, false);
  auto b = buf::Buffer::New(8);
  b.Write(Bytes("12345678"));
  auto to = NetAddr::Udp(*AddrPort::Parse("1.2.3.4:53"));
  ASSERT_TRUE(ttAwait(client.WritePacket(std::move(b), to)));
  ASSERT_EQ(tunnel->written.size(), 2u);
  // The uplink header is a 4-byte length, 36 fixed bytes, a name length of 1 byte and the name.
  // With 8 bytes of payload that makes 49, so a total of 58 means a name of 9 bytes.
  EXPECT_EQ(tunnel->written[0].size() + tunnel->written[1].size(), 58u);
  // A host name cannot be written.
  NetAddr byName{"udp", {}, "example.com", 53};
  auto w = ttAwait(client.WriteTo(Bytes("x"), byName));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "only support IP");

  // Sixteen bytes carry both address families. Twelve leading zeros mean that the last four are
  // IPv4, with one exception: a final value of 1 is read as the IPv6 loopback and not as 0.0.0.1.
  std::array<std::byte, 16> f{};
  EXPECT_EQ(DecodeAddress(f).String(), "0.0.0.0");
  f[15] = std::byte{2};
  EXPECT_EQ(DecodeAddress(f).String(), "0.0.0.2");
  f[15] = std::byte{1};
  EXPECT_EQ(DecodeAddress(f).String(), "::1");
}

TEST(TrustTunnelRecords, ReaderChecksLengths) {
  // Big-endian, as the records have it: 292 is 0x124 and becomes the bytes 0, 0, 1, 0x24.
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  struct Case {
    bool up;
    std::string record;
    std::string err;  // "" reads
  };
  std::string zeros36(36, '\0');
  std::string name255(255, 'n');
  // The length counts what follows it. Downlink needs at least 36: 36 is an empty payload, 136
  // leaves 100 bytes for a 64-byte buffer, and 40 promises 4 bytes where 2 follow. Uplink adds a
  // name length and the name, so 292 is 36 + 1 + 255 with no payload, and 10 is below the fixed
  // part. The largest 32-bit length must be refused for its size, before the reader runs into the
  // end of the data.
  const Case cases[] = {
      {false, be32(35) + zeros36, "invalid udp length: 35"},
      {false, be32(36) + zeros36, ""},
      {false, be32(36 + 100) + zeros36 + std::string(100, 'x'), "does not fit"},
      {false, be32(40) + zeros36 + "ab", "EOF"},
      {true, be32(292) + std::string(36, '\0') + char(255) + name255, ""},
      {true, be32(10) + std::string(36, '\0') + char(0), "invalid udp length: 10"},
      {true, be32(0xffffffff) + std::string(36, '\0') + char(0), "does not fit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto in = std::make_shared<ttBytesConn>(c.record);
    std::array<std::byte, 64> buf;
    auto r = c.up ? ttAwait(ReadUplinkRecord(*in, buf)) : ttAwait(ReadDownlinkRecord(*in, buf));
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->first, 0u);
    } else {
      ASSERT_FALSE(r);
      // Looks for a part of the message, so the wording around it may change without breaking the
      // table.
      EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << r.error().Message();
    }
  }
}

TEST(TrustTunnelBasic, ParserTable) {
  struct Case {
    std::string header;
    bool ok;
    std::string user, password;
  };
  const Case cases[] = {
      {"Basic dXNlcjpwYXNz", true, "user", "pass"},
      {"basic dXNlcjpwYXNz", true, "user", "pass"},
      {"BASIC dXNlcjpwYXNz", true, "user", "pass"},
      {"Basic dTpwOmM6ZA==", true, "u", "p:c:d"},  // only the first colon splits
      {"Basic Og==", true, "", ""},
      {"Basic dXNlcnBhc3M=", false},   // no colon
      {"Basic dXNlcjpwYXNz=", false},  // bad padding
      {"Basic dXNlcjpw!XNz", false},   // not Base64
      {"Bearer dXNlcjpwYXNz", false},
      {"Basic", false},
      {"", false},
      {"Basic " + std::string(kMaxAuthorizationSize, 'A'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.substr(0, 40));
    auto r = ParseBasicAuth(c.header);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!r) continue;
    EXPECT_EQ(r->user, c.user);
    EXPECT_EQ(r->password, c.password);
  }
  EXPECT_EQ(BasicAuthorization("", ""), "Basic Og==");
  EXPECT_EQ(BasicAuthorization("user", "pass"), "Basic dXNlcjpwYXNz");
}

const ca::testing::TestCert& ttCert() {
  // Made on first use and then shared, so the servers of all tests present the same certificate
  // and the returned reference stays valid for the rest of the run.
  static const auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  return cert;
}

// The handler behind the test service: TCP tunnels echo, UDP sessions echo each datagram back
// from the destination it was sent to. It notes what it was given.
class ttEcho final : public Handler {
 public:
  Task<Result<void>> NewConnection(Context ctx, net::ConnPtr conn, std::string protocol, NetAddr,
                                   NetAddr destination) override {
    // Noted before the first read, so a test that has received an echo can rely on the entry being
    // in Seen().
    note(ctx, protocol, destination);
    std::array<std::byte, 16384> b;
    for (;;) {
      // The loop has no other end than a failed read or write, so the handler stays inside it for
      // as long as the tunnel is open. That is what the test of the service's bounded Close relies
      // on.
      auto n = co_await conn->Read(b);
      if (!n) break;
      if (!co_await conn->Write(std::span(b).first(*n))) break;
    }
    co_return Result<void>{};
  }
  Task<Result<void>> NewPacketConnection(Context ctx, net::PacketConnPtr pc, std::string protocol, NetAddr,
                                         NetAddr destination) override {
    note(ctx, protocol, destination);
    std::array<std::byte, 2048> b;
    for (;;) {
      auto r = co_await pc->ReadFrom(b);
      if (!r) break;
      // A datagram of length 0 is echoed like any other; only an error ends the session. The
      // address that came with the datagram goes back with it, so the client sees the reply come
      // from where it sent the query.
      if (!co_await pc->WriteTo(std::span(b).first(r->first), r->second)) break;
    }
    co_return Result<void>{};
  }
  std::vector<std::string> Seen() {
    // Handlers run on runtime threads while the test thread reads, so this returns a copy made
    // under the lock.
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void note(const Context& ctx, const std::string& protocol, const NetAddr& d) {
    std::string user;
    // The value stored under kUserContextKey has to be a std::string, because the pointer form of
    // any_cast yields null for another type. Without a user the entry starts with a space.
    if (const std::any* v = ctx.Value(std::string(kUserContextKey))) user = *std::any_cast<std::string>(v);
    std::lock_guard lk(mu_);
    seen_.push_back(user + " " + protocol + " " + d.String());
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

struct ttServer {
  explicit ttServer(bool tls = true) {
    echo = std::make_shared<ttEcho>();
    ServiceOptions o;
    o.Users = {{"user", "pa:ss"}, {"other", "x"}};
    o.Handler = echo;
    svc = Service::New(o);
    auto l = net::TcpListener::Listen(Runtime::Default().Next(), *AddrPort::Parse("127.0.0.1:0"));
    EXPECT_TRUE(l);
    tcp = *l;
    udp = quic::iotest::LoopbackUdp(Runtime::Default().Next());
    ServiceTLS st;
    if (tls) {
      auto t = ca::ServerTLS::New(
          {.Certificate = ttCert().certPEM, .PrivateKey = ttCert().keyPEM, .NextProtos = {"h2", "http/1.1"}});
      EXPECT_TRUE(t);
      auto srv = *t;
      st.Secure = [srv](Context ctx, net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
        auto r = co_await srv->Accept(ctx, c);
        if (!r) {
          (void)c->Close();
          co_return Fail(r.error());
        }
        co_return net::ConnPtr(*r);
      };
      auto loader = ca::NewTLSKeyPairLoader(ttCert().certPEM, ttCert().keyPEM);
      auto qc = std::make_shared<tls::ServerConfig>();
      qc->Certificate = *(*loader)();
      st.QUIC = qc;
    }
    auto r = svc->Start(tcp, tls ? udp : nullptr, st);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  }
  ~ttServer() { (void)svc->Close(); }
  uint16_t TcpPort() const { return tcp->Addr().ap.port; }
  uint16_t UdpPort() const { return udp->LocalAddr().ap.port; }

  std::shared_ptr<ttEcho> echo;
  ServicePtr svc;
  net::ListenerPtr tcp;
  std::shared_ptr<net::UdpConn> udp;
};

// The defaults match the first user of ttServer; another password gets the client refused.
// Certificate checks are off because the test certificate is made on the spot and no root vouches
// for it.
ClientOptions ttOptions(uint16_t port, bool quic, std::string password = "pa:ss") {
  ClientOptions o;
  o.Dialer = std::make_shared<dialer::Dialer>();
  o.Server = "127.0.0.1:" + std::to_string(port);
  o.Username = "user";
  o.Password = std::move(password);
  o.TLSConfig.Host = "localhost";
  o.TLSConfig.SkipCertVerify = true;
  o.QUIC = quic;
  return o;
}

// Writes msg in a task of its own while reading the echo, so that flow control cannot stall it.
Task<Result<std::string>> ttRoundTrip(net::ConnPtr c, std::string msg) {
  auto wrote = std::make_shared<std::optional<bool>>();
  auto data = std::make_shared<std::string>(msg);
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](net::ConnPtr c, std::shared_ptr<std::string> d, std::shared_ptr<std::optional<bool>> out) -> Task<> {
        *out = (co_await c->Write(Bytes(*d))).has_value();
      }(c, data, wrote),
      asio::detached);
  std::string got;
  std::array<std::byte, 16384> b;
  while (got.size() < msg.size()) {
    auto n = co_await c->Read(b);
    if (!n) co_return Fail(n.error());
    got += Str(std::span(b).first(*n));
  }
  while (!wrote->has_value()) co_await Sleep(5ms);
  if (!**wrote) co_return Fail(Error::New("write failed"));
  co_return got;
}

TEST(TrustTunnelEndToEnd, TcpUdpAndCheckOverH2AndH3) {
  ttServer server;
  for (bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "h3" : "h2");
    auto client = NewClient(Context::Background(), ttOptions(quic ? server.UdpPort() : server.TcpPort(), quic));
    ASSERT_TRUE(client) << client.error().Message();
    ttAwait([](ClientPtr c) -> Task<> {
      auto ex = co_await asio::this_coro::executor;
      auto conn = c->Dial(ex, "example.com:443");
      // One MiB is at least 64 fills of the 16 KiB buffers on both sides, so the tunnel has to
      // keep moving in both directions at once.
      auto big = std::string(1 << 20, 'z');
      auto got = co_await ttRoundTrip(conn, big);
      CO_ASSERT_TRUE(got);
      // A plain comparison keeps a failure from printing two strings of a megabyte each.
      EXPECT_TRUE(*got == big);
      // A second tunnel shares the connection.
      auto conn2 = c->Dial(ex, "[::1]:80");
      auto got2 = co_await ttRoundTrip(conn2, "second");
      CO_ASSERT_TRUE(got2);
      EXPECT_EQ(c->Count(), 2);
      (void)conn->Close();
      (void)conn->Close();
      // The tunnel was closed twice but counts down once, from 2 to 1. A second decrement would
      // give 0 here while conn2 is still open.
      EXPECT_EQ(c->Count(), 1);
      (void)conn2->Close();
      auto pc = c->ListenPacket(ex);
      auto to = NetAddr::Udp(*AddrPort::Parse("9.9.9.9:53"));
      CO_ASSERT_TRUE(co_await pc->WriteTo(Bytes("query"), to));
      // An empty datagram must arrive as a datagram of its own, which the second ReadFrom below
      // checks; it must neither vanish nor end the session.
      CO_ASSERT_TRUE(co_await pc->WriteTo(Bytes(""), to));
      std::array<std::byte, 100> b;
      auto r = co_await pc->ReadFrom(b);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(Str(std::span(b).first(r->first)), "query");
      EXPECT_EQ(r->second, to);
      auto r2 = co_await pc->ReadFrom(b);
      CO_ASSERT_TRUE(r2);
      EXPECT_EQ(r2->first, 0u);
      (void)pc->Close();
      auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
      auto hc = co_await c->HealthCheck(ctx);
      cancel();
      EXPECT_TRUE(hc) << (hc ? "" : hc.error().Message());
      (void)c->Close();
    }(*client));
  }
  auto seen = server.echo->Seen();
  // Three tunnels for each of the two protocols. The health checks do not show up, as the service
  // answers them without calling the handler. The order is fixed because each tunnel has had its
  // echo before the next one is used.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], "user trusttunnel example.com:443");
  EXPECT_EQ(seen[1], "user trusttunnel [::1]:80");
  // ListenPacket was given no address, so this destination can come only from the first datagram
  // sent.
  EXPECT_EQ(seen[2], "user trusttunnel 9.9.9.9:53");
}

TEST(TrustTunnelEndToEnd, RefusedCredentialsAndUnreachableServer) {
  ttServer server;
  for (bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "h3" : "h2");
    auto client = NewClient(Context::Background(), ttOptions(quic ? server.UdpPort() : server.TcpPort(), quic, "bad"));
    ASSERT_TRUE(client);
    ttAwait([](ClientPtr c) -> Task<> {
      auto conn = c->Dial(co_await asio::this_coro::executor, "example.com:443");
      std::array<std::byte, 10> b;
      // Dial returns a tunnel before the server has answered, so a refusal comes out at the first
      // read, and writes fail from then on too.
      auto r = co_await conn->Read(b);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "unexpected status code: 407");
      EXPECT_FALSE(co_await conn->Write(Bytes("x")));
      (void)conn->Close();
      EXPECT_EQ(c->Count(), 0);
    }(*client));
  }
  // Nobody listens: the first read reports it.
  uint16_t dead = 0;
  {
    // Lets the system pick a free port and gives it up again, so that the client below finds no
    // listener there.
    auto l = net::TcpListener::Listen(Runtime::Default().Next(), *AddrPort::Parse("127.0.0.1:0"));
    dead = (*l)->Addr().ap.port;
    (void)(*l)->Close();
  }
  auto client = NewClient(Context::Background(), ttOptions(dead, false));
  ASSERT_TRUE(client);
  ttAwait([](ClientPtr c) -> Task<> {
    auto conn = c->Dial(co_await asio::this_coro::executor, "example.com:443");
    std::array<std::byte, 10> b;
    EXPECT_FALSE(co_await conn->Read(b));
    (void)conn->Close();
  }(*client));
}

TEST(TrustTunnelEndToEnd, ClearTextH2AndDeadlines) {
  ttServer server(false);
  // h2c with prior knowledge: a CONNECT stream straight on the TCP connection.
  ttAwait([](uint16_t port) -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUseTuple);
    CO_ASSERT_TRUE(!ec);
    auto h2 = http::NewH2ClientConn(net::TcpConn::New(std::move(s)));
    CO_ASSERT_TRUE(h2);
    http::H2Request req;
    req.Method = "CONNECT";
    req.Authority = "10.0.0.1:22";
    req.Header = {{"proxy-authorization", BasicAuthorization("other", "x")}};
    // Asks for the response body as a two-way stream, which is then used as the tunnel. The later
    // requests turn it off, as they look at the status alone.
    req.StreamBody = true;
    auto r = co_await (*h2)->RoundTrip(Context::Background(), req);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->first.Status, 200);
    auto got = co_await ttRoundTrip(r->second, "clear");
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, "clear");
    // The same request is reused, so its valid credentials stay in place for the next two steps:
    // 405 and 501 are answers to a user who is logged in. The header is cleared last, to show that
    // even "_check" needs a login.
    req.Method = "GET";
    req.Path = "/";
    req.StreamBody = false;
    auto g = co_await (*h2)->RoundTrip(Context::Background(), req);
    CO_ASSERT_TRUE(g);
    EXPECT_EQ(g->first.Status, 405);
    req.Method = "CONNECT";
    req.Authority = "_icmp";
    auto i = co_await (*h2)->RoundTrip(Context::Background(), req);
    CO_ASSERT_TRUE(i);
    EXPECT_EQ(i->first.Status, 501);
    req.Authority = "_check";
    req.Header = {};
    auto n = co_await (*h2)->RoundTrip(Context::Background(), req);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(n->first.Status, 407);
    (void)(*h2)->Close();
  }(server.TcpPort()));
  EXPECT_EQ(server.echo->Seen().at(0), "other trusttunnel 10.0.0.1:22");
}

TEST(TrustTunnelEndToEnd, DeadlineClosesTheWholeTunnel) {
  ttServer server;
  auto client = NewClient(Context::Background(), ttOptions(server.TcpPort(), false));
  ASSERT_TRUE(client);
  ttAwait([](ClientPtr c) -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = c->Dial(ex, "example.com:443");
    CO_ASSERT_TRUE(co_await ttRoundTrip(conn, "ok"));
    // A write deadline closes reads too.
    EXPECT_TRUE(conn->SetWriteDeadline(Clock::now() + 200ms));
    // The echo has been read in full, so this read has nothing to return and waits until the write
    // deadline ends the tunnel. The count falls to 0 without a call to Close.
    std::array<std::byte, 10> b;
    EXPECT_FALSE(co_await conn->Read(b));
    EXPECT_EQ(c->Count(), 0);
    auto conn2 = c->Dial(ex, "example.com:443");
    EXPECT_TRUE(conn2->SetReadDeadline(Clock::now() - 1s));
    EXPECT_FALSE(co_await conn2->Read(b));
    // A deadline that is dropped does nothing.
    auto conn3 = c->Dial(ex, "example.com:443");
    EXPECT_TRUE(conn3->SetDeadline(Clock::now() + 100ms));
    EXPECT_TRUE(conn3->SetDeadline(net::kNoDeadline));
    // Outlasts the 100 ms deadline that was replaced, so a timer left running would have closed
    // the tunnel before the round trip.
    co_await Sleep(300ms);
    EXPECT_TRUE(co_await ttRoundTrip(conn3, "still"));
    (void)conn3->Close();
    (void)c->Close();
  }(*client));
}

TEST(TrustTunnelPool, SpreadsTunnelsAndKeepsLimits) {
  struct Case {
    int64_t maxConnections, minStreams, maxStreams;
    int tunnels;
    std::vector<int64_t> counts;
  };
  const Case cases[] = {
      {0, 0, 0, 20, {5, 5, 5, 5}},
      {0, 3, 0, 3, {1, 1, 1}},  // no idle client: always a new one
      {2, 1, 0, 5, {3, 2}},     // at the limit the least busy one
      {0, 0, 2, 5, {2, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tunnels);
    // Nothing answers on port 1 in time; the tunnels stay counted until closed.
    auto o = ttOptions(1, false);
    o.MaxConnections = c.maxConnections;
    o.MinStreams = c.minStreams;
    o.MaxStreams = c.maxStreams;
    auto pool = PoolClient::New(Context::Background(), o);
    ASSERT_TRUE(pool);
    std::vector<net::ConnPtr> conns;
    for (int i = 0; i < c.tunnels; ++i) {
      auto t = (*pool)->Dial(Runtime::Default().Next(), "example.com:80");
      ASSERT_TRUE(t);
      conns.push_back(*t);
    }
    std::vector<int64_t> counts;
    for (const auto& cl : (*pool)->Clients()) counts.push_back(cl->Count());
    EXPECT_EQ(counts, c.counts);
    for (auto& t : conns) (void)t->Close();
    for (const auto& cl : (*pool)->Clients()) EXPECT_EQ(cl->Count(), 0);
    EXPECT_TRUE((*pool)->Close());
    EXPECT_TRUE((*pool)->Clients().empty());
  }
  EXPECT_EQ(NewClient(Context::Background(),
                      [] {
                        auto o = ttOptions(1, false);
                        o.TLSConfig.NextProtos = {"http/1.1"};
                        return o;
                      }())
                .error()
                .Message(),
            "require alpn h2");
  EXPECT_EQ(NewClient(Context::Background(),
                      [] {
                        auto o = ttOptions(1, true);
                        o.TLSConfig.NextProtos = {"h2"};
                        return o;
                      }())
                .error()
                .Message(),
            "require alpn h3");
}

// A clock the test moves by hand.
class ttClock final : public HealthClock {
 public:
  Clock::time_point Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  Task<> SleepUntil(const Context& ctx, Clock::time_point until) override {
    std::unique_lock lk(mu_);
    // Advance wakes the waiter, but the end of ctx does not. The wait is therefore cut into slices
    // of 50 ms of real time, after which both conditions are tested again.
    while (now_ < until && !ctx.Done()) {
      co_await w_.Wait(lk, Clock::now() + 50ms);
    }
  }
  void Advance(Clock::duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
    w_.NotifyAll();
  }

 private:
  std::mutex mu_;
  net::Waiters w_;
  Clock::time_point now_ = Clock::time_point(std::chrono::hours(1000));
};

// Waits (in real time, generously) until f holds.
template <class F>
bool ttEventually(F f) {
  // Up to 600 tries 50 ms apart, about 30 s, and one last test after that. It blocks its thread,
  // so it belongs on the test thread and not in a coroutine.
  for (int i = 0; i < 600; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

TEST(TrustTunnelHealthCheck, RunsOnlyAfterSevenQuietSeconds) {
  ttServer server;
  auto clock = std::make_shared<ttClock>();
  auto o = ttOptions(server.TcpPort(), false);
  o.HealthCheck = true;
  o.Clock = clock;
  auto client = NewClient(Context::Background(), o);
  ASSERT_TRUE(client);
  auto c = *client;
  EXPECT_EQ(c->Checks(), 0);
  // The first tunnel starts the timer; its answer re-arms it.
  auto conn = ttAwait([](ClientPtr c) -> Task<net::ConnPtr> {
    auto conn = c->Dial(co_await asio::this_coro::executor, "example.com:1");
    (void)co_await ttRoundTrip(conn, "a");
    co_return conn;
  }(c));
  // Take the time of the first answer as 0: the check is due at 7 and the clock now stands at 6.
  // The real sleep that follows gives a wrong early check time to show itself.
  clock->Advance(6s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c->Checks(), 0);
  // Another answered tunnel moves it on again.
  ttAwait([](ClientPtr c) -> Task<> {
    auto conn = c->Dial(co_await asio::this_coro::executor, "example.com:2");
    (void)co_await ttRoundTrip(conn, "b");
    (void)conn->Close();
  }(c));
  // The second answer came at 6 and moved the check to 13. The clock goes to 12, where nothing may
  // run, and the next step takes it to 14, past the due time.
  clock->Advance(6s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c->Checks(), 0);
  clock->Advance(2s);
  EXPECT_TRUE(ttEventually([&] { return c->Checks() == 1; }));
  // The check re-arms the timer: the next one only 7 s later.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c->Checks(), 1);
  // The check ran at 14, so the next is due at 21, exactly where this lands. The pause before it
  // matters: had the clock moved before the timer was armed again, the due time would be counted
  // from 21 and no second check would come.
  clock->Advance(7s);
  EXPECT_TRUE(ttEventually([&] { return c->Checks() == 2; }));
  (void)conn->Close();
  (void)c->Close();
  clock->Advance(20s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c->Checks(), 2) << "a closed client checks no more";
}

TEST(TrustTunnelClient, ClosedBeforeAnswerCountsDownOnce) {
  // An HTTP/2 server that answers only when told.
  auto t = ca::ServerTLS::New({.Certificate = ttCert().certPEM, .PrivateKey = ttCert().keyPEM, .NextProtos = {"h2"}});
  ASSERT_TRUE(t);
  auto srv = *t;
  auto l = net::TcpListener::Listen(Runtime::Default().Next(), *AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(l);
  auto ln = *l;
  std::promise<void> asked;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  std::atomic<bool> gone{false};
  asio::co_spawn(
      ln->Executor(),
      [&, srv, ln, released]() -> Task<> {
        auto c = co_await ln->Accept();
        if (!c) co_return;
        auto tc = co_await srv->Accept(Context::Background(), *c);
        if (!tc) co_return;
        auto h2 = http::NewH2ServerConn(*tc, {},
                                        [&, released](http::H2ServerRequest, http::H2ServerStreamPtr s) -> Task<void> {
                                          s->OnGone([&] { gone = true; });
                                          asked.set_value();
                                          while (released.wait_for(0s) != std::future_status::ready)
                                            co_await Sleep(20ms);
                                          (void)s->WriteHeader(200);
                                          co_await Sleep(200ms);
                                        });
        if (!h2) co_return;
        auto keep = *h2;
        (void)co_await keep->Serve(Context::Background());
      },
      asio::detached);
  auto client = NewClient(Context::Background(), ttOptions(ln->Addr().ap.port, false));
  ASSERT_TRUE(client);
  auto c = *client;
  auto conn = c->Dial(Runtime::Default().Next(), "example.com:443");
  EXPECT_EQ(c->Count(), 1);
  ASSERT_EQ(asked.get_future().wait_for(30s), std::future_status::ready);
  (void)conn->Close();
  EXPECT_EQ(c->Count(), 0);
  release->set_value();
  EXPECT_TRUE(ttEventually([&] { return gone.load(); })) << "the abandoned request's stream is ended";
  (void)conn->Close();
  EXPECT_EQ(c->Count(), 0);
  std::array<std::byte, 4> b;
  auto r = ttAwait(conn->Read(b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "use of closed network connection");
  (void)c->Close();
  (void)ln->Close();
}

// Over HTTP/3 a tunnel's first bytes leave before the answer: a server that answers only once it
// has read the client's first bytes (a client that speaks first, a server that waits for it)
// gets them, answers, and the tunnel carries on. Had the writes waited for the answer, the 5 s
// answer timer would have ended the tunnel.
TEST(TrustTunnelClient, Http3WritesBeforeTheAnswer) {
  auto sock = quic::iotest::LoopbackUdp(Runtime::Default().Next());
  auto qc = std::make_shared<quic::Config>();
  auto ln = quic::Listen(sock, quic::iotest::ServerTLS({"h3"}), qc);
  ASSERT_TRUE(ln) << ln.error().Message();
  auto srv = http3::NewServer({.Handle = [](http3::ResponseWriterPtr w) -> Task<> {
    std::string first;
    std::array<std::byte, 64> b;
    while (first.size() < 5) {
      auto n = co_await w->Read(b);
      if (!n) co_return;
      first += Str(std::span(b).first(*n));
    }
    const http3::Headers none;
    if (!co_await w->WriteHead(200, none)) co_return;
    (void)co_await w->Write(Bytes("got " + first));
  }});
  ASSERT_TRUE(srv);
  asio::co_spawn(sock->Executor(), (*srv)->Serve(Context::Background(), *ln), asio::detached);
  auto client = NewClient(Context::Background(), ttOptions(sock->LocalAddr().ap.port, true));
  ASSERT_TRUE(client) << client.error().Message();
  auto got = ttAwait([](ClientPtr c) -> Task<std::string> {
    auto conn = c->Dial(co_await asio::this_coro::executor, "example.com:443");
    auto w = co_await conn->Write(Bytes("hello"));
    if (!w) co_return "write: " + w.error().Message();
    std::string out;
    std::array<std::byte, 64> b;
    while (out.size() < 9) {
      auto n = co_await conn->Read(b);
      if (!n) co_return out + " / read: " + n.error().Message();
      out += Str(std::span(b).first(*n));
    }
    (void)conn->Close();
    co_return out;
  }(*client));
  EXPECT_EQ(got, "got hello");
  (void)(*client)->Close();
  (void)(*srv)->Close();
}

TEST(TrustTunnelService, FirstUdpRecordTooShortClosesAndCloseIsBounded) {
  ttServer server;
  auto client = NewClient(Context::Background(), ttOptions(server.TcpPort(), false));
  ASSERT_TRUE(client);
  // A "_udp2" tunnel whose first record declares a length of 10: the service ends it.
  ttAwait([](ClientPtr c) -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    // The cast gives access to the raw tunnel below the packet layer, which would always write a
    // well-formed record.
    auto pc = std::static_pointer_cast<PacketConn>(c->ListenPacket(ex));
    std::string bad = {0, 0, 0, 10};
    // With these 37 zero bytes the fixed part of an uplink record is complete, so the declared
    // length of 10 is what ends the tunnel and not missing data.
    bad += std::string(37, '\0');
    CO_ASSERT_TRUE(co_await pc->Tunnel()->Write(Bytes(bad)));
    std::array<std::byte, 64> b;
    EXPECT_FALSE(co_await pc->ReadFrom(b));
    (void)pc->Close();
  }(*client));
  // Close lets a tunnel under way run for at most 5 s, then reports the time-out.
  auto conn = ttAwait([](ClientPtr c) -> Task<net::ConnPtr> {
    auto conn = c->Dial(co_await asio::this_coro::executor, "example.com:443");
    (void)co_await ttRoundTrip(conn, "open");
    co_return conn;
  }(*client));
  auto start = Clock::now();
  auto r = server.svc->Close();
  auto took = Clock::now() - start;
  EXPECT_FALSE(r);
  // The lower bound leaves a second of slack under the 5 s and shows that Close did wait for the
  // open tunnel. The upper one shows that it does not wait for the client, which closes only
  // afterwards.
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 30s);
  (void)conn->Close();
  (void)(*client)->Close();
}

// An owner may let go of the service right after Start: the accept loop, which runs later on the
// listener's executor, holds the service from the moment it is made, until its listener closes.
TEST(TrustTunnelService, DroppedRightAfterStartLivesUntilItsListenerCloses) {
  ServiceOptions o;
  o.Handler = std::make_shared<ttEcho>();
  auto svc = Service::New(o);
  auto l = net::TcpListener::Listen(Runtime::Default().Next(), *AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(l);
  // The test keeps its own handle on the listener, because closing it is the one way left to end
  // the accept loop once svc is gone.
  net::ListenerPtr tcp = *l;
  ASSERT_TRUE(svc->Start(tcp, nullptr, {}));
  std::weak_ptr<Service> weak = svc;
  svc.reset();
  // The test has given up its only strong reference, so the service can be alive here only because
  // the accept loop holds it.
  EXPECT_FALSE(weak.expired());
  (void)net::CloseAndWait(tcp);
  // The loop lets go of the service on the listener's executor, some time after the close, so the
  // test polls for up to 30 s instead of checking once.
  const auto until = Clock::now() + 30s;
  while (!weak.expired() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vantorel::trusttunnel
