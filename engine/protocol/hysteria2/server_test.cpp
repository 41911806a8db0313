// The Hysteria2 server inbound: what it gives its service (a fake one here) and what it refuses,
// the masquerade handlers driven directly, the realm resolver, our outbound end to end (TCP, UDP,
// Salamander), and Debian's gtlsclient, unauthenticated, getting the masquerade page.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "adapter/parser.h"
#include "common/asio.h"
#include "common/structure/value.h"
#include "component/ca/test_certs.h"
#include "component/resolver/resolver.h"
#include "component/tls/server.h"
#include "constant/metadata.h"
#include "protocol/hysteria2/outbound.h"
#include "protocol/hysteria2/server.h"
#include "protocol/hysteria2_realm/server.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/echo_check.h"
#include "tests/support/peers.h"
#include "tests/support/rendezvous_fixtures.h"
#include "tests/support/tunnel_doubles.h"

namespace vantorel::hysteria2::server {
namespace {

using namespace std::chrono_literals;

// Notes what it was built with, copied and started on; serves nothing.
struct FakeRecord {
  // Stays empty until a factory stores its argument here. The refusal cases use a factory that
  // drops its options, so only a test whose factory assigns this field may dereference it.
  std::optional<ServiceOptions> options;
  std::map<std::string, std::string> users;
  int copies = 0;
  // Local address of each socket handed to Start. The test polls this list while services may
  // still be starting, so both sides take mu around it.
  std::vector<NetAddr> started;
  std::mutex mu;
};

class FakeService final : public Service {
 public:
  explicit FakeService(std::shared_ptr<FakeRecord> r) : r_(std::move(r)) {}
  void UpdateUsers(std::map<std::string, std::string> m) override { r_->users = std::move(m); }
  ServicePtr Copy() const override {
    r_->copies++;
    return std::make_shared<FakeService>(r_);
  }
  Task<Result<void>> Start(std::vector<net::PacketConnPtr> sockets) override {
    {
      std::lock_guard lk(r_->mu);
      for (const auto& s : sockets) r_->started.push_back(s->LocalAddr());
    }
    co_return Result<void>{};
  }
  Result<void> Close() override { return {}; }

 private:
  std::shared_ptr<FakeRecord> r_;
};

Result<Hysteria2Server> settingsOf(const std::string& yaml) {
  auto v = structure::FromYAML(
      "{type: hysteria2, name: h, listen: 127.0.0.1, port: 0, certificate: '', "
      "private-key: '', " +
      yaml + "}");
  if (!v) return Fail(v.error());
  Hysteria2Option o;
  structure::Decoder dec({"inbound", true, &structure::UnderscoreToHyphen});
  if (auto r = dec.Decode(*v->If<structure::ValueMap>(), &o); !r) return Fail(r.error());
  return Hysteria2ServerOf(o, "127.0.0.1:0");
}

TEST(Hysteria2Server, WhatTheServiceIsGiven) {
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  struct Refused {
    std::string yaml, error;
  } refused[] = {
      {"obfs: salamander", "missing obfs password"},
      {"obfs: Salamander, obfs-password: x", "unknown obfs type: Salamander"},
      {"masquerade: 'ftp://example.com/'", "unknown masquerade URL scheme: ftp"},
      {"masquerade: 'http://[::1'", "parse masquerade URL: "},
  };
  for (const auto& c : refused) {
    auto s = settingsOf(c.yaml);
    ASSERT_TRUE(s) << c.yaml << ": " << s.error().Message();
    auto rec = std::make_shared<FakeRecord>();
    auto l =
        New(*s, tunnel, {}, [rec](ServiceOptions) -> Result<ServicePtr> { return std::make_shared<FakeService>(rec); });
    ASSERT_FALSE(l) << c.yaml;
    EXPECT_EQ(l.error().Message().substr(0, c.error.size()), c.error) << c.yaml << ": " << l.error().Message();
  }

  // The real service checks the gecko range, and that a realm can learn our addresses.
  for (const auto& [yaml, error] : std::vector<std::pair<std::string, std::string>>{
           {"obfs: gecko, obfs-password: x, obfs-min-packet-size: 1300, obfs-max-packet-size: 1200",
            "gecko: invalid packet size range"},
           {"realm-opts: {enable: true, server-url: 'https://realm.test', token: t, realm-id: r}",
            "create realm server: STUN servers are required"}}) {
    auto s = settingsOf(yaml);
    ASSERT_TRUE(s);
    auto l = New(*s, tunnel, {});
    ASSERT_FALSE(l) << yaml;
    EXPECT_EQ(l.error().Message(), error);
  }

  auto s = settingsOf(
      "users: {alice: pa, bob: pb}, obfs: gecko, obfs-password: gp, up: 10 Mbps, down: 20 Mbps, "
      "masquerade: 'file:///srv/site', initial-stream-receive-window: 1000, max-connection-receive-window: 4000, "
      "realm-opts: {enable: true, server-url: 'https://realm.test', token: tok, realm-id: home, "
      "stun-servers: ['stun.test:3478'], sni: realm.test}");
  ASSERT_TRUE(s) << s.error().Message();
  s->Listen = "127.0.0.1:0,127.0.0.1:0";
  auto rec = std::make_shared<FakeRecord>();
  auto l = New(*s, tunnel, {}, [rec](ServiceOptions o) -> Result<ServicePtr> {
    rec->options = std::move(o);
    return std::make_shared<FakeService>(rec);
  });
  ASSERT_TRUE(l) << l.error().Message();
  const auto& o = *rec->options;
  EXPECT_EQ(o.GeckoPassword, "gp");
  EXPECT_EQ(o.GeckoMinPacketSize, 0);  // the service fills 512 and 1200
  EXPECT_TRUE(o.SalamanderPassword.empty());
  EXPECT_EQ(o.SendBPS, 1250000u);
  EXPECT_EQ(o.ReceiveBPS, 2500000u);
  EXPECT_EQ(o.UDPMTU, 1197u);
  EXPECT_TRUE(o.UDP);
  EXPECT_EQ(o.UDPTimeout.count(), 0);
  EXPECT_EQ(o.QUICConfig->InitialStreamReceiveWindow, 1000u);
  EXPECT_EQ(o.QUICConfig->MaxStreamReceiveWindow, 0u);  // the service's default
  EXPECT_EQ(o.QUICConfig->MaxConnectionReceiveWindow, 4000u);
  EXPECT_EQ(o.TLSConfig->NextProtos, std::vector<std::string>{"h3"});
  EXPECT_TRUE(o.Masquerade);
  EXPECT_TRUE(o.InstallBBR);
  ASSERT_TRUE(o.Handler);
  EXPECT_EQ(o.Handler->Config().Type, constant::Type::HYSTERIA2);
  ASSERT_TRUE(o.Realm);
  EXPECT_EQ(o.Realm->ServerURL, "https://realm.test");
  EXPECT_EQ(o.Realm->Token, "tok");
  EXPECT_EQ(o.Realm->RealmID, "home");
  EXPECT_EQ(o.Realm->STUNServers, std::vector<std::string>{"stun.test:3478"});
  EXPECT_TRUE(o.Realm->HTTPClient);
  EXPECT_TRUE(o.Realm->Resolver);
  EXPECT_EQ(rec->users, (std::map<std::string, std::string>{{"pa", "alice"}, {"pb", "bob"}}));
  // One socket per address, in order, and one service copy serving them all.
  auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(rec->copies, 1);
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(rec->mu);
      if (rec->started.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lk(rec->mu);
    ASSERT_EQ(rec->started.size(), 2u);
    EXPECT_EQ(rec->started[0], addrs[0]);
    EXPECT_EQ(rec->started[1], addrs[1]);
  }
  EXPECT_TRUE((*l)->Close());

  auto alpn = settingsOf("alpn: [h3-29, h3], udp-mtu: 1300, obfs: salamander, obfs-password: sp");
  ASSERT_TRUE(alpn);
  auto rec2 = std::make_shared<FakeRecord>();
  auto l2 = New(*alpn, tunnel, {}, [rec2](ServiceOptions o) -> Result<ServicePtr> {
    rec2->options = std::move(o);
    return std::make_shared<FakeService>(rec2);
  });
  ASSERT_TRUE(l2);
  EXPECT_EQ(rec2->options->TLSConfig->NextProtos, (std::vector<std::string>{"h3-29", "h3"}));
  EXPECT_EQ(rec2->options->UDPMTU, 1300u);
  EXPECT_EQ(rec2->options->SalamanderPassword, "sp");
  EXPECT_FALSE(rec2->options->Realm);
  EXPECT_TRUE((*l2)->Close());
}

// ---- The realm resolver ----------------------------------------------------------------------------
class MixedResolver final : public resolver::Resolver {
 public:
  std::vector<std::string> asked;
  Task<Result<resolver::IPs>> LookupIP(const Context&, std::string) override {
    // Records which lookup was chosen. The answers are the same for all three, so only this log
    // can show that the right one was asked.
    asked.push_back("both");
    co_return all();
  }
  Task<Result<resolver::IPs>> LookupIPv4(const Context&, std::string) override {
    asked.push_back("v4");
    co_return all();  // a careless resolver: the function must still give one family
  }
  Task<Result<resolver::IPs>> LookupIPv6(const Context&, std::string) override {
    asked.push_back("v6");
    co_return all();
  }
  bool Invalid() const override { return true; }

 private:
  static resolver::IPs all() {
    return {*IPAddr::Parse("192.0.2.1"), *IPAddr::Parse("2001:db8::1"), *IPAddr::Parse("::ffff:192.0.2.2")};
  }
};

TEST(Hysteria2Server, RealmResolverFamilies) {
  auto r = std::make_shared<MixedResolver>();
  auto fn = RealmResolver(r);
  // The IPv6 switch is process-wide. It is turned off for these cases, which expect IPv6 answers,
  // and put back at the end so that later tests see the former value.
  const bool wasDisabled = resolver::DisableIPv6();
  resolver::SetDisableIPv6(false);
  vantorel::testing::TestLoop loop;
  struct Case {
    bool v4, v6;
    std::string asked;
    std::vector<std::string> got;
  } cases[] = {
      {false, true, "v6", {"2001:db8::1"}},
      {true, false, "v4", {"192.0.2.1", "192.0.2.2"}},
      {true, true, "both", {"192.0.2.1", "2001:db8::1", "::ffff:192.0.2.2"}},
      {false, false, "both", {"192.0.2.1", "2001:db8::1", "::ffff:192.0.2.2"}},
  };
  for (const auto& c : cases) {
    auto ips = loop.Run([&]() -> Task<Result<std::vector<IPAddr>>> {
      co_return co_await fn(Context::Background(), "stun.example", c.v4, c.v6);
    });
    ASSERT_TRUE(ips);
    std::vector<std::string> got;
    for (const auto& ip : *ips) got.push_back(ip.String());
    EXPECT_EQ(got, c.got) << c.v4 << c.v6;
    EXPECT_EQ(r->asked.back(), c.asked);
  }
  resolver::SetDisableIPv6(wasDisabled);
}

// ---- Masquerade handlers, driven directly -------------------------------------------------------
class FakeWriter final : public http3::ResponseWriter {
 public:
  // Stands in for an HTTP/3 stream: the request and body are fixed up front, and what the handler
  // answers is collected in the public fields, so a handler can run without any QUIC connection.
  FakeWriter(asio::any_io_executor ex, http3::Request r, std::string body = {})
      : ex_(std::move(ex)), req_(std::move(r)), in_(std::move(body)) {}
  const http3::Request& Req() const override { return req_; }
  Task<Result<void>> WriteHead(int status, const http3::Headers& h) override {
    status_ = status;
    head_ = h;
    co_return Result<void>{};
  }
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // The body is used up from the front. A buffer smaller than the rest gets a part and the next
    // Read continues there; once nothing is left, or if no body was given, Read reports EOF.
    if (in_.empty()) co_return Fail(net::ErrEOF());
    size_t n = std::min(b.size(), in_.size());
    std::memcpy(b.data(), in_.data(), n);
    in_.erase(0, n);
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // A status of 0 means no head was written yet. Writing body bytes first then implies 200, the
    // usual rule for HTTP response writers.
    if (status_ == 0) status_ = 200;
    out_.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return NetAddr::Udp(*AddrPort::Parse("127.0.0.1:443")); }
  NetAddr RemoteAddr() const override { return NetAddr::Udp(*AddrPort::Parse("127.0.0.1:5555")); }
  asio::any_io_executor Executor() const override { return ex_; }
  quic::StreamID ID() const override { return 0; }
  void CancelWrite(uint64_t) override {}
  void CancelRead(uint64_t) override {}
  Task<Result<void>> SendDatagram(std::span<const std::byte>) override { co_return Fail(Error::New("no datagrams")); }
  Task<Result<buf::Buffer>> ReceiveDatagram(const Context&) override { co_return Fail(Error::New("no datagrams")); }

  int status_ = 0;
  http3::Headers head_;
  std::string out_;

 private:
  asio::any_io_executor ex_;
  http3::Request req_;
  std::string in_;
};

// Runs the handler to its end on the loop and returns status and body. The writer is shared, so
// its fields can still be read after the handler has let go of it. A status of 0 would mean the
// handler answered nothing. The headers are copied out only when head is given.
std::pair<int, std::string> drive(vantorel::testing::TestLoop& loop, const http3::Handler& h, http3::Request req,
                                  std::string body = {}, http3::Headers* head = nullptr) {
  auto w = std::make_shared<FakeWriter>(loop.Executor(), std::move(req), std::move(body));
  loop.Run([&]() -> Task<> { co_await h(w); });
  if (head) *head = w->head_;
  return {w->status_, w->out_};
}

// Leaves the method at the request's default. The authority matters to the proxy test, which
// expects to find it again as the Host header upstream.
http3::Request get(std::string path) {
  http3::Request r;
  r.Path = std::move(path);
  r.Authority = "site.test";
  return r;
}

void writeFile(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so a handler can read the full content right after.
  std::ofstream(p) << s;
}

TEST(Hysteria2Server, FileMasquerade) {
  vantorel::testing::TempDir dir;
  std::filesystem::path base(dir.Path());
  writeFile(base / "site/index.html", "<p>home</p>");
  writeFile(base / "site/a b.txt", "spaced");
  writeFile(base / "site/sub/index.html", "sub home");
  // Lies beside the served root, not in it. The escape attempts below all aim at this file, so a
  // body of "outside" would show that one got through.
  writeFile(base / "secret.txt", "outside");
  std::filesystem::create_symlink(base / "secret.txt", base / "site/link-out");
  std::filesystem::create_symlink(base / "site/a b.txt", base / "site/link-in");
  // Leads from inside the root to its parent directory, so /dir-out/secret.txt names an ordinary
  // file by a path with no ".." in it.
  std::filesystem::create_directory_symlink(base, base / "site/dir-out");
  // A file masquerade proxies nothing, so it needs no tunnel and null will do here.
  auto h = NewMasquerade("file://" + (base / "site").string(), nullptr);
  ASSERT_TRUE(h) << h.error().Message();
  vantorel::testing::TestLoop loop;
  // Encoded paths show that decoding comes before the check: /%2e%2e/secret.txt and
  // /..%2fsecret.txt both become /../secret.txt. //sub/./index.html cleans to /sub/index.html.
  // /dir-out/secret.txt looks harmless until its links are resolved, and then turns out to be
  // outside the root. /link-in is a link too, but its target is still under the root, so it is
  // served.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/", 200, "<p>home</p>"},
      {"/index.html?x=1", 200, "<p>home</p>"},
      {"/a%20b.txt", 200, "spaced"},
      {"/sub/", 200, "sub home"},
      {"//sub/./index.html", 200, "sub home"},
      {"/link-in", 200, "spaced"},
      {"/../secret.txt", 404, "404 page not found\n"},
      {"/sub/../../secret.txt", 404, "404 page not found\n"},
      {"/%2e%2e/secret.txt", 404, "404 page not found\n"},
      {"/..%2fsecret.txt", 404, "404 page not found\n"},
      {"/link-out", 404, "404 page not found\n"},
      {"/dir-out/secret.txt", 404, "404 page not found\n"},
      {"/missing", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto [status, body] = drive(loop, *h, get(c.path));
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_EQ(body, c.body) << c.path;
  }
  http3::Headers head;
  (void)drive(loop, *h, get("/"), {}, &head);
  // The request was for "/", so the type has to come from the index.html actually served and not
  // from the request path.
  EXPECT_EQ(http3::HeaderValue(head, "content-type").value_or(""), "text/html; charset=utf-8");
  auto post = get("/");
  post.Method = "POST";
  // The path exists and answers a GET, so the 405 is due to the method alone.
  EXPECT_EQ(drive(loop, *h, post).first, 405);
}

// A one-request-per-connection HTTP/1.1 server that answers with the head it was sent.
class HeadEcho {
 public:
  HeadEcho() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // Binding left the port to the system, so it has to be read back with getsockname before
    // Port() can tell it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is already listening. A client that connects before the thread
    // reaches accept waits in the backlog instead of being refused.
    thread_ = std::thread([this] { run(); });
  }
  ~HeadEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The order matters: shutdown wakes the accept call the thread is blocked in, accept then
    // fails and run returns, and only then can join finish.
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  void run() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char b[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        in.append(b, size_t(n));
      }
      auto head = in.substr(0, in.find("\r\n\r\n"));
      std::string out =
          "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nX-Up: 1\r\nConnection: close\r\nContent-Length: " +
          std::to_string(head.size()) + "\r\n\r\n" + head;
      (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(Hysteria2Server, ProxyMasquerade) {
  HeadEcho upstream;
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  vantorel::testing::TestLoop loop;
  // The target brings both a path and a query, so joining and merging are both put to use.
  auto h = NewMasquerade("http://127.0.0.1:" + std::to_string(upstream.Port()) + "/base?k=v", tunnel);
  ASSERT_TRUE(h) << h.error().Message();
  http3::Headers head;
  auto [status, body] = drive(loop, *h, get("/page?q=1"), {}, &head);
  EXPECT_EQ(status, 201);
  // The echoed head shows what was sent upstream: "/base" goes in front of "/page", and the
  // target's "k=v" in front of the request's "q=1".
  EXPECT_EQ(body.substr(0, body.find("\r\n")), "GET /base/page?k=v&q=1 HTTP/1.1");
  EXPECT_NE(body.find("\r\nHost: site.test"), std::string::npos) << body;
  EXPECT_EQ(http3::HeaderValue(head, "x-up").value_or(""), "1");
  // HTTP/3 does not allow connection-specific headers, so the upstream's must not reach the
  // client.
  EXPECT_EQ(http3::HeaderValue(head, "connection"), std::nullopt);
  // Through the tunnel, as the rules decide.
  ASSERT_GE(tunnel->Count(), 1u);
  // The tunnel's record holding the upstream's port shows that the proxy dials through it and
  // opens no connection of its own.
  EXPECT_EQ(tunnel->Last()->DstPort, upstream.Port());

  // Without the target's query the request's stays as it is.
  auto plain = NewMasquerade("http://127.0.0.1:" + std::to_string(upstream.Port()), tunnel);
  ASSERT_TRUE(plain);
  // A query key without "=" must come through as written; parsing and rebuilding the query could
  // turn "y" into "y=".
  auto [s2, b2] = drive(loop, *plain, get("/x?y"));
  EXPECT_EQ(s2, 201);
  EXPECT_EQ(b2.substr(0, b2.find("\r\n")), "GET /x?y HTTP/1.1");

  // An upstream that cannot be reached: 502, empty.
  uint16_t closed = vantorel::testing::FreePort();
  auto gone = NewMasquerade("http://127.0.0.1:" + std::to_string(closed) + "/", tunnel);
  ASSERT_TRUE(gone);
  auto [s3, b3] = drive(loop, *gone, get("/"));
  EXPECT_EQ(s3, 502);
  EXPECT_EQ(b3, "");
}

// An https upstream whose certificate does not verify is not proxied.
TEST(Hysteria2Server, ProxyMasqueradeChecksCertificates) {
  // StartNginx fills in the certificate, and it is not handed on to the masquerade, so the proxy
  // has nothing to verify the upstream against.
  std::string cert;
  uint16_t plain = 0;
  auto nginx = vantorel::testing::StartNginx("location / { return 200 \"from nginx\"; }", &cert, &plain);
  if (!nginx) GTEST_SKIP() << nginx.skipReason;
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  vantorel::testing::TestLoop loop;
  auto h = NewMasquerade("https://127.0.0.1:" + std::to_string(nginx.port) + "/", tunnel);
  ASSERT_TRUE(h);
  // A failed verification looks to the client like an unreachable upstream. Had the request gone
  // through, the status would be 200.
  EXPECT_EQ(drive(loop, *h, get("/")).first, 502);
}

// ---- End to end ------------------------------------------------------------------------------------
Result<std::shared_ptr<outbound::Hysteria2>> client(uint16_t port, const std::string& extra) {
  // The extra settings are spliced into a flow map like those of settingsOf. skip-cert-verify
  // turns off the client's check of the server certificate, so these tests do not depend on it.
  auto v = structure::FromYAML("{name: h, type: hysteria2, server: 127.0.0.1, port: " + std::to_string(port) +
                               ", skip-cert-verify: true, " + extra + "}");
  if (!v) return Fail(v.error());
  outbound::Hysteria2Option o;
  if (auto r = adapter::ProxyDecoder().Decode(*v->If<structure::ValueMap>(), &o); !r) return Fail(r.error());
  return outbound::NewHysteria2(o);
}

// A 100 kB TCP echo, and UDP echoes through t: 1500 bytes (fragmented both ways) and 20000, more
// than a packet buffer holds, which the server's handler and the client's reader take whole.
Task<> echoThrough(outbound::Hysteria2& t, uint16_t tcpPort, uint16_t udpPort) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  constant::Metadata m;
  m.NetWork = constant::NetWork::TCP;
  m.DstIP = *IPAddr::Parse("127.0.0.1");
  m.DstPort = tcpPort;
  auto conn = co_await t.DialContext(ctx, m);
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
  if (conn) {
    std::string data(100000, 'h');
    auto writer = *conn;
    // Named first: g++ 12 copies the captures of a lambda inside a co_await expression bytewise.
    auto ex = co_await asio::this_coro::executor;
    auto write = [writer, &data]() -> Task<> { (void)co_await writer->Write(std::as_bytes(std::span(data))); };
    Spawn(ex, std::move(write));
    std::string got;
    std::vector<std::byte> b(16384);
    while (got.size() < data.size()) {
      auto r = co_await (*conn)->Read(b);
      if (!r) break;
      got.append(reinterpret_cast<const char*>(b.data()), *r);
    }
    EXPECT_TRUE(got == data) << got.size();
    (void)(*conn)->Close();
  }
  constant::Metadata um;
  um.NetWork = constant::NetWork::UDP;
  um.DstIP = *IPAddr::Parse("127.0.0.1");
  um.DstPort = udpPort;
  auto pc = co_await t.ListenPacketContext(ctx, um);
  EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
  if (pc) {
    (void)(*pc)->SetReadDeadline(Clock::now() + 20s);
    std::string payload(1500, 'u');
    auto to = NetAddr::Udp(AddrPort{um.DstIP, um.DstPort});
    auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(payload)), to);
    EXPECT_TRUE(w);
    std::vector<std::byte> b(4096);
    auto r = co_await (*pc)->ReadFrom(b);
    EXPECT_TRUE(r && r->first == payload.size()) << (r ? "" : r.error().Message());
    std::string large(20000, 'w');
    large.replace(16384, 4, "tail");
    EXPECT_TRUE(co_await (*pc)->WriteTo(std::as_bytes(std::span(large)), to));
    auto p = co_await (*pc)->WaitReadFrom();
    EXPECT_TRUE(p && std::string_view(reinterpret_cast<const char*>(p->data.Bytes().data()), p->data.Len()) == large)
        << (p ? std::to_string(p->data.Len()) + " bytes" : p.error().Message());
    (void)(*pc)->Close();
  }
  cancel();
}

TEST(Hysteria2Server, OurOutboundEndToEnd) {
  vantorel::testing::TestLoop loop;
  vantorel::testing::EchoServer tcpEcho(loop.Io());
  vantorel::testing::UDPEchoServer udpEcho(loop.Io());
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  // The first client announces 50 Mbps, so the server sends to it with Brutal. The second names no
  // rate and the server is told to ignore client bandwidth, which leaves BBR, this time under
  // Salamander.
  struct Case {
    std::string server, client;
  } cases[] = {
      {"users: {alice: pa}", "password: pa, up: 50 Mbps, down: 50 Mbps"},
      {"users: {bob: pb}, obfs: salamander, obfs-password: salt, ignore-client-bandwidth: true",
       "password: pb, obfs: salamander, obfs-password: salt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto s = settingsOf(c.server);
    ASSERT_TRUE(s);
    auto l = New(*s, tunnel, {});
    ASSERT_TRUE(l) << l.error().Message();
    auto t = client((*l)->AddrList()[0].ap.port, c.client);
    ASSERT_TRUE(t) << t.error().Message();
    // Both cases share the tunnel, so this marks where the entries of the current one begin. At
    // least two must follow, one for TCP and one for UDP.
    size_t before = tunnel->Count();
    loop.Run([&]() -> Task<> { co_await echoThrough(**t, tcpEcho.Port(), udpEcho.Port()); });
    (void)(*t)->Close();
    auto seen = tunnel->Seen();
    ASSERT_GE(seen.size(), before + 2);
    const std::string user = c.server.find("alice") != std::string::npos ? "alice" : "bob";
    for (size_t i = before; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i]->Type, constant::Type::HYSTERIA2);
      // The listener is called "h" in its settings, but New got no additions here, so the default
      // inbound name applies.
      EXPECT_EQ(seen[i]->InName, "DEFAULT-HYSTERIA2");
      EXPECT_EQ(seen[i]->InUser, user);
    }
    EXPECT_TRUE((*l)->Close());
  }
}

// The direct tunnel, noting the session each datagram came in (its packet's key).
class SessionTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    return direct_->HandleTCPConn(std::move(conn), std::move(m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu_);
      keys_.push_back(packet->LocalAddr().host);
    }
    direct_->HandleUDPPacket(std::move(packet), std::move(m));
  }
  constant::NatTablePtr NatTable() override { return nullptr; }
  std::vector<std::string> Keys() const {
    std::lock_guard lk(mu_);
    return keys_;
  }

 private:
  std::shared_ptr<listener::testutil::DirectTunnel> direct_ = std::make_shared<listener::testutil::DirectTunnel>();
  mutable std::mutex mu_;
  std::vector<std::string> keys_;
};

// The protocol has no close message: a UDP session that carries nothing for the idle time is
// forgotten (its socket and the handler's side with it), and its id's next message opens a new
// one. One that keeps carrying is kept however long it lives.
TEST(Hysteria2Server, AnIdleUDPSessionIsForgottenAndItsIdOpensANewOne) {
  vantorel::testing::TestLoop loop;
  vantorel::testing::UDPEchoServer udpEcho(loop.Io());
  auto tunnel = std::make_shared<SessionTunnel>();
  auto s = settingsOf("users: {alice: pa}");
  ASSERT_TRUE(s);
  auto l = New(*s, tunnel, {}, [](ServiceOptions o) {
    o.UDPTimeout = 400ms;
    return NewService(std::move(o));
  });
  ASSERT_TRUE(l) << l.error().Message();
  auto t = client((*l)->AddrList()[0].ap.port, "password: pa");
  ASSERT_TRUE(t) << t.error().Message();
  loop.Run([&]() -> Task<> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    constant::Metadata um;
    um.NetWork = constant::NetWork::UDP;
    um.DstIP = *IPAddr::Parse("127.0.0.1");
    um.DstPort = udpEcho.Port();
    auto pc = co_await (*t)->ListenPacketContext(ctx, um);
    EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
    if (!pc) co_return;
    auto to = NetAddr::Udp(AddrPort{um.DstIP, um.DstPort});
    auto echo = [&]() -> Task<bool> {
      (void)(*pc)->SetReadDeadline(Clock::now() + 5s);
      std::string payload(100, 'u');
      if (!co_await (*pc)->WriteTo(std::as_bytes(std::span(payload)), to)) co_return false;
      std::vector<std::byte> b(4096);
      auto r = co_await (*pc)->ReadFrom(b);
      co_return r && r->first == payload.size();
    };
    // Busy for three idle times: one session.
    for (int i = 0; i < 12; ++i) {
      EXPECT_TRUE(co_await echo()) << i;
      co_await Sleep(100ms);
    }
    // Quiet for longer than the idle time: the next message comes in a new session.
    co_await Sleep(1200ms);
    EXPECT_TRUE(co_await echo());
    (void)(*pc)->Close();
  });
  auto keys = tunnel->Keys();
  ASSERT_EQ(keys.size(), 13u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end() - 1).size(), 1u);
  EXPECT_NE(keys.back(), keys.front());
  (void)(*t)->Close();
  EXPECT_TRUE((*l)->Close());
}

// Our realm server, coturn as the STUN server, our server registered in the realm and our
// outbound meeting it there: the punched socket carries a TCP and a UDP exchange. Closing the
// server frees the realm.
TEST(Hysteria2Server, ThroughTheRealm) {
  auto turn = rendezvous::testing::StartCoturn();
  if (!turn.peer) GTEST_SKIP() << turn.peer.skipReason;
  vantorel::testing::TestLoop loop;
  vantorel::testing::EchoServer tcpEcho(loop.Io());
  vantorel::testing::UDPEchoServer udpEcho(loop.Io());
  hysteria2_realm::Hysteria2RealmServer rc;
  rc.Listen = "127.0.0.1:0";
  rc.Token = "realm-secret";
  auto realm = hysteria2_realm::New(rc, nullptr, {});
  ASSERT_TRUE(realm) << realm.error().Message();
  auto realmOpts =
      "realm-opts: {enable: true, server-url: 'http://127.0.0.1:" + std::to_string((*realm)->AddrList()[0].ap.port) +
      "', token: realm-secret, realm-id: home, stun-servers: ['127.0.0.1:" + std::to_string(turn.port) + "']}";
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  auto s = settingsOf("users: {alice: pa}, obfs: salamander, obfs-password: salt, " + realmOpts);
  ASSERT_TRUE(s) << s.error().Message();
  auto l = New(*s, tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  auto until = Clock::now() + 30s;
  while ((*realm)->SessionCount() == 0 && Clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_EQ((*realm)->SessionCount(), 1u);

  // The configured server address is not used: the realm names the server.
  auto t = client(9, "password: pa, obfs: salamander, obfs-password: salt, " + realmOpts);
  ASSERT_TRUE(t) << t.error().Message();
  loop.Run([&]() -> Task<> { co_await echoThrough(**t, tcpEcho.Port(), udpEcho.Port()); });
  (void)(*t)->Close();
  size_t proxied = 0;
  for (const auto& m : tunnel->Seen()) {
    if (m->DstPort == tcpEcho.Port() || m->DstPort == udpEcho.Port()) {
      proxied++;
      EXPECT_EQ(m->InUser, "alice");
    }
  }
  EXPECT_GE(proxied, 2u);
  EXPECT_TRUE((*l)->Close());
  until = Clock::now() + 15s;
  while ((*realm)->SessionCount() != 0 && Clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*realm)->SessionCount(), 0u);
  EXPECT_TRUE((*realm)->Close());
}

// Client certificates required and checked against the server's CA: our outbound gets through
// with one it signed, and is refused without one or with one of another CA.
TEST(Hysteria2Server, ClientCertificates) {
  vantorel::testing::TestLoop loop;
  vantorel::testing::EchoServer tcpEcho(loop.Io());
  auto authority = ca::testing::MakeCert("clients", "", nullptr, true);
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  auto s = settingsOf("users: {alice: pa}, client-auth-type: require-and-verify, client-auth-cert: " +
                      ca::testing::PEMScalar(authority.certPEM));
  ASSERT_TRUE(s) << s.error().Message();
  auto l = New(*s, tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  for (const auto& c : ca::testing::ClientCertCases(authority)) {
    SCOPED_TRACE(c.name);
    // The case's options are appended directly after the password, so unless empty they have to
    // begin with their own comma.
    auto t = client((*l)->AddrList()[0].ap.port, "password: pa" + c.options);
    ASSERT_TRUE(t) << t.error().Message();
    // Building the outbound succeeds in every case, as the certificate matters only once it
    // connects. A refusal therefore shows as an echo that never comes back, not as an error from
    // client().
    bool echoed = false;
    loop.Run([&]() -> Task<> { echoed = co_await testsupport::StreamEchoes(**t, tcpEcho.Port()); });
    (void)(*t)->Close();
    EXPECT_EQ(echoed, c.accepted);
  }
  EXPECT_TRUE((*l)->Close());
}

// gtlsclient without credentials (a GET, and a POST to /auth) sees the masquerade page, never the
// authentication answer.
TEST(Hysteria2Server, UnauthenticatedHTTP3GetsTheMasquerade) {
  auto gtls = vantorel::testing::FindProgram("gtlsclient");
  if (gtls.empty()) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
  vantorel::testing::TempDir dir;
  std::filesystem::path base(dir.Path());
  writeFile(base / "site/index.html", "masquerade page");
  writeFile(base / "site/auth", "masquerade auth");
  writeFile(base / "body", "x");
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  auto s = settingsOf("users: {alice: pa}, masquerade: 'file://" + (base / "site").string() + "'");
  ASSERT_TRUE(s);
  auto l = New(*s, tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  auto port = std::to_string((*l)->AddrList()[0].ap.port);
  for (const auto& [extra, path, file, want] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"", "/", "index.html", "masquerade page"},
           {"--data=" + (base / "body").string(), "/auth", "auth", "masquerade auth"}}) {
    auto down = base / ("down" + std::to_string(want.size()));
    std::filesystem::create_directories(down);
    std::string cmd = gtls + " --exit-on-all-streams-close --timeout=10s --download=" + down.string() + " " + extra +
                      " 127.0.0.1 " + port + " https://127.0.0.1:" + port + path + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char b[4096];
      size_t n;
      while ((n = std::fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
      ::pclose(p);
    }
    std::ifstream in(down / file);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, want) << cmd << "\n" << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_EQ(out.find(":status: 233"), std::string::npos);
  }
  EXPECT_EQ(tunnel->Count(), 0u);
  EXPECT_TRUE((*l)->Close());
}

}  // namespace
}  // namespace vantorel::hysteria2::server
