// The simple outbounds against real peers on loopback (dante, tinyproxy, stunnel) and the
// factory, option records and shared-ownership rules they are built with.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "adapter/outbound/direct.h"
#include "adapter/outbound/dns.h"
#include "adapter/outbound/ech_reality.h"
#include "adapter/parser.h"
#include "common/asio.h"
#include "common/structure/value.h"
#include "component/tls/fingerprint.h"
#include "protocol/http/outbound.h"
#include "protocol/socks/outbound.h"
#include "tests/support/peers.h"

namespace vantorel::outbound {
namespace {

using testing::HttpServer;
using testing::UdpEcho;

// Drives one coroutine to its end on a private io_context in the calling thread. The context is
// destroyed on return, so connections bound to it should be closed inside the coroutine.
template <class T>
T run(std::function<Task<T>()> f) {
  asio::io_context io;
  // f stays alive until run returns, which keeps the lambda's captures valid across each
  // suspension. An exception thrown in the coroutine comes out of fut.get().
  auto fut = asio::co_spawn(io, f(), asio::use_future);
  io.run();
  return fut.get();
}

Result<constant::ProxyPtr> parse(const std::string& yaml, std::vector<adapter::ProxyOptionSetter> opts = {}) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  // m points into v, so v has to stay in scope until ParseProxy has read the map.
  const auto* m = v->If<structure::ValueMap>();
  if (!m) return Fail(Error::New("not a map"));
  return adapter::ParseProxy(*m, opts);
}

// Without a host the target is 127.0.0.1. With one, only the name is set and DstIP stays unset, so
// the name is what reaches the proxy.
constant::Metadata dest(uint16_t port, std::string host = "") {
  constant::Metadata m;
  if (host.empty()) {
    m.DstIP = IPAddr::V4(std::array<uint8_t, 4>{127, 0, 0, 1});
  } else {
    m.Host = host;
  }
  m.DstPort = port;
  return m;
}

// A GET through the adapter; the body of the answer, or the error.
Result<std::string> httpGet(constant::ProxyAdapter& a, const constant::Metadata& m) {
  return run<Result<std::string>>([&]() -> Task<Result<std::string>> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto c = co_await a.DialContext(ctx, m);
    cancel();
    if (!c) co_return Fail(c.error());
    std::string req = "GET / HTTP/1.1\r\nHost: target\r\nConnection: close\r\n\r\n";
    auto w = co_await (*c)->Write(std::as_bytes(std::span(req)));
    if (!w) co_return Fail(w.error());
    std::string resp;
    std::array<std::byte, 4096> buf{};
    for (;;) {
      auto r = co_await (*c)->Read(buf);
      if (!r) break;
      resp.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    (void)(*c)->Close();
    auto body = resp.find("\r\n\r\n");
    if (resp.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos)
      co_return Fail(Error::New("bad answer: " + resp));
    co_return resp.substr(body + 4);
  });
}

// One datagram to the echo server and back through the adapter.
Result<std::string> udpEcho(constant::ProxyAdapter& a, uint16_t port, const std::string& payload) {
  return run<Result<std::string>>([&]() -> Task<Result<std::string>> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto m = dest(port);
    m.NetWork = constant::NetWork::UDP;
    auto pc = co_await a.ListenPacketContext(ctx, m);
    cancel();
    if (!pc) co_return Fail(pc.error());
    auto to = NetAddr::Udp(AddrPort{m.DstIP, port});
    auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(payload)), to);
    if (!w) co_return Fail(w.error());
    (void)(*pc)->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
    // The read deadline set above turns a lost datagram into an error; without it the coroutine
    // would wait for ever.
    std::array<std::byte, 2048> buf{};
    auto r = co_await (*pc)->ReadFrom(buf);
    (void)(*pc)->Close();
    // Checked after Close, so the packet connection is closed on a failed read too.
    if (!r) co_return Fail(r.error());
    // The source must be the echo server and not the proxy's relay address, which shows that the
    // address inside the SOCKS datagram was used.
    if (r->second.ap != to.ap) co_return Fail(Error::New("answer from " + r->second.String()));
    co_return std::string(reinterpret_cast<const char*>(buf.data()), r->first);
  });
}

// Dante checks passwords against system accounts, so the test creates this user and then gives the
// same pair to the adapter.
constexpr const char* kSocksUser = "vtsocks";
constexpr const char* kSocksPass = "vt-socks-pw-7c1";

TEST(Socks5OutboundTest, DanteConnectAndUdp) {
  if (auto why = testing::EnsureSystemUser(kSocksUser, kSocksPass)) GTEST_SKIP() << *why;
  auto dante = testing::StartDante(kSocksUser);
  if (!dante) GTEST_SKIP() << dante.skipReason;
  HttpServer target;
  UdpEcho echo;

  auto good =
      parse(fmt::format("{{name: s, type: socks5, server: 127.0.0.1, port: {}, username: {}, password: {}, udp: true}}",
                        dante.port, kSocksUser, kSocksPass));
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ((*good)->Type(), constant::AdapterType::Socks5);
  EXPECT_TRUE((*good)->SupportUDP());

  auto body = httpGet(**good, dest(target.Port()));
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, target.Body());
  // By name: the server resolves it.
  body = httpGet(**good, dest(target.Port(), "localhost"));
  ASSERT_TRUE(body) << body.error().Message();

  auto echoed = udpEcho(**good, echo.Port(), "ping over socks");
  ASSERT_TRUE(echoed) << echoed.error().Message() << "\n" << dante.proc->Log();
  EXPECT_EQ(*echoed, "ping over socks");

  auto bad = parse(fmt::format("{{name: s, type: socks5, server: 127.0.0.1, port: {}, username: {}, password: wrong}}",
                               dante.port, kSocksUser));
  ASSERT_TRUE(bad);
  auto refused = httpGet(**bad, dest(target.Port()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(socks5::ErrRejectedUserPass())) << refused.error().Message();

  // No credentials offered: the server insists on method 2.
  auto none = parse(fmt::format("{{name: s, type: socks5, server: 127.0.0.1, port: {}, password: only}}", dante.port));
  ASSERT_TRUE(none);
  auto needAuth = httpGet(**none, dest(target.Port()));
  ASSERT_FALSE(needAuth);
  EXPECT_TRUE(needAuth.error().Is(socks5::ErrNeedAuth())) << needAuth.error().Message();

  // A refused destination is an error, not a dead stream.
  auto closedPort = testing::FreePort();
  auto dead = httpGet(**good, dest(closedPort));
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().Is(socks5::ErrRequestFailed())) << dead.error().Message();
}

TEST(Socks5OutboundTest, TLSThroughStunnel) {
  auto dante = testing::StartDante();
  if (!dante) GTEST_SKIP() << dante.skipReason;
  auto tls = testing::StartStunnel(dante.port);
  if (!tls) GTEST_SKIP() << tls.skipReason;
  HttpServer target;

  auto a = parse(fmt::format(
      "{{name: st, type: socks5, server: 127.0.0.1, port: {}, tls: true, skip-cert-verify: true}}", tls.port));
  ASSERT_TRUE(a) << a.error().Message();
  auto body = httpGet(**a, dest(target.Port()));
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, target.Body());

  // Verification on: the self-signed certificate is not trusted.
  auto strict = parse(fmt::format("{{name: st, type: socks5, server: 127.0.0.1, port: {}, tls: true}}", tls.port));
  ASSERT_TRUE(strict);
  auto refused = httpGet(**strict, dest(target.Port()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find(fmt::format("127.0.0.1:{} connect error: ", tls.port)), std::string::npos)
      << refused.error().Message();
}

TEST(HttpOutboundTest, TinyproxyConnect) {
  HttpServer target;
  auto proxy = testing::StartTinyproxy(target.Port(), "tpuser", "tp-pw-41");
  if (!proxy) GTEST_SKIP() << proxy.skipReason;

  auto good = parse(fmt::format(
      "{{name: h, type: http, server: 127.0.0.1, port: {}, username: tpuser, password: tp-pw-41, udp: true}}",
      proxy.port));
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_FALSE((*good)->SupportUDP());
  auto body = httpGet(**good, dest(target.Port()));
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, target.Body());

  struct Case {
    std::string entry;
    uint16_t port;
    std::string err;
  };
  auto base = fmt::format("name: h, type: http, server: 127.0.0.1, port: {}", proxy.port);
  std::vector<Case> cases = {
      {base, target.Port(), "HTTP need auth"},
      {base + ", username: tpuser", target.Port(), "HTTP need auth"},  // no header without a password
      {base + ", username: tpuser, password: tp-pw-41", uint16_t(target.Port() + 1),
       "can not connect remote err code: 403"},
  };
  for (const auto& c : cases) {
    auto a = parse("{" + c.entry + "}");
    ASSERT_TRUE(a) << a.error().Message();
    auto r = httpGet(**a, dest(c.port));
    ASSERT_FALSE(r) << c.entry;
    EXPECT_EQ(r.error().Message(), c.err) << c.entry;
  }

  // A context that never ends, and one that ends while the proxy stays silent.
  auto plain = run<Result<void>>([&]() -> Task<Result<void>> {
    auto bg = Context::Background();
    auto m = dest(target.Port());
    auto c = co_await (*good)->DialContext(bg, m);
    if (!c) co_return Fail(c.error());
    co_return (*c)->Close();  // on its own executor, before that goes
  });
  ASSERT_TRUE(plain) << plain.error().Message();
  asio::io_context silentIo;
  asio::ip::tcp::acceptor silent(silentIo, {asio::ip::make_address("127.0.0.1"), 0});  // never accepts
  auto mute =
      parse(fmt::format("{{name: m, type: http, server: 127.0.0.1, port: {}}}", silent.local_endpoint().port()));
  ASSERT_TRUE(mute);
  auto timedOut = run<Result<constant::ConnPtr>>([&]() -> Task<Result<constant::ConnPtr>> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto m = dest(target.Port());
    auto r = co_await (*mute)->DialContext(ctx, m);
    cancel();
    co_return r;
  });
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is(ErrDeadlineExceeded())) << timedOut.error().Message();

  auto udp = run<Result<constant::PacketConnPtr>>([&]() -> Task<Result<constant::PacketConnPtr>> {
    auto bg = Context::Background();
    auto m = dest(1);
    co_return co_await (*good)->ListenPacketContext(bg, m);
  });
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Message(), "no support");
}

TEST(HttpOutboundTest, TLSThroughStunnel) {
  HttpServer target;
  auto proxy = testing::StartTinyproxy(target.Port());
  if (!proxy) GTEST_SKIP() << proxy.skipReason;
  auto tls = testing::StartStunnel(proxy.port);
  if (!tls) GTEST_SKIP() << tls.skipReason;

  // The certificate names "localhost"; sni selects the name checked, here with verification off.
  auto a = parse(fmt::format(
      "{{name: hs, type: http, server: 127.0.0.1, port: {}, tls: true, sni: localhost, skip-cert-verify: true}}",
      tls.port));
  ASSERT_TRUE(a) << a.error().Message();
  auto body = httpGet(**a, dest(target.Port()));
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, target.Body());

  // With a process-wide client fingerprint the engine's own TLS client speaks to the proxy.
  for (const char* fp : {"chrome", "firefox", "safari"}) {
    tls::SetGlobalFingerprint(fp);
    auto shaped = httpGet(**a, dest(target.Port()));
    ASSERT_TRUE(shaped) << fp << ": " << shaped.error().Message();
    EXPECT_EQ(*shaped, target.Body());
  }
  auto strict =
      parse(fmt::format("{{name: hs, type: http, server: 127.0.0.1, port: {}, tls: true, sni: localhost}}", tls.port));
  ASSERT_TRUE(strict);
  auto refused = httpGet(**strict, dest(target.Port()));
  tls::SetGlobalFingerprint("");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("tls: failed to verify certificate: x509: "), std::string::npos)
      << refused.error().Message();
}

TEST(HttpOutboundTest, RequestShapeAndHeaders) {
  // No peer is needed: the request text is built from the options and the metadata alone.
  HttpOption o;
  o.Name = "h";
  o.Server = "proxy.example";
  o.Port = 8080;
  o.UserName = "u";
  o.Password = "p";
  // User-Agent and Host are headers the adapter would otherwise fill in itself, so these two test
  // replacement and X-Extra tests addition.
  o.Headers = {{"User-Agent", "custom/1"}, {"Host", "other:1"}, {"X-Extra", "v"}};
  auto h = NewHttp(o);
  ASSERT_TRUE(h) << h.error().Message();
  constant::Metadata v6;
  v6.DstIP = *IPAddr::Parse("2001:db8::1");
  v6.DstPort = 443;
  std::string req = (*h)->ConnectRequest(v6);
  // The IPv6 address is bracketed so that its colons cannot be confused with the one before the
  // port. A result of 0 from rfind with start 0 means the text begins with this line.
  EXPECT_EQ(req.rfind("CONNECT [2001:db8::1]:443 HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("User-Agent: custom/1\r\n"), std::string::npos);
  EXPECT_NE(req.find("Host: other:1\r\n"), std::string::npos);
  EXPECT_NE(req.find("X-Extra: v\r\n"), std::string::npos);
  // dTpw is the Base64 form of u:p.
  EXPECT_NE(req.find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos);
  // The profile's Host must replace the default one; a second Host line would make the request
  // ambiguous.
  EXPECT_EQ(req.find("Host: [2001:db8::1]:443"), std::string::npos);

  // Profile headers cannot add lines of their own.
  for (auto bad : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "v\r\nInjected: 1"}, {"X-B", "a\nb"}, {"Bad Name", "v"}, {"X-C", std::string("a\0b", 3)}}) {
    // Starts from options known to be accepted, so the header is the only possible cause of the
    // refusal. The cases are CR LF, a bare LF, a space in the name and a NUL, whose string needs
    // its explicit length.
    HttpOption b = o;
    b.Headers = {{bad.first, bad.second}};
    EXPECT_FALSE(NewHttp(b)) << bad.first;
  }
}

TEST(FactoryTest, TypesAndErrors) {
  struct Case {
    std::string yaml;
    std::string err;  // empty: success
  };
  std::vector<Case> cases = {
      {"{name: d, type: Direct}", "unsupport proxy type: Direct"},
      {"{name: d, type: 5}", "missing type"},
      {"{name: d}", "missing type"},
      {"{type: socks5, server: a, port: 1}", "'' has unset fields: name"},
      {"{name: d, type: direct, smux: true}", ""},
      {"{name: d, type: direct, smux: {enabled: false, max-streams: [1]}}", "*"},
      {"{name: d, type: direct, smux: {enabled: true}}", ""},  // an empty protocol: h2mux
      {"{name: d, type: direct, smux: {enabled: true, protocol: yamux, only-tcp: true}}", ""},
      {"{name: d, type: direct, smux: {enabled: true, protocol: SMUX}}", "unknown protocol: SMUX"},
      {"{name: s, type: socks5, server: a, port: 1, tls: true, fingerprint: zz}", "*"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.yaml);
    if (c.err.empty()) {
      EXPECT_TRUE(p) << c.yaml << ": " << p.error().Message();
    } else {
      ASSERT_FALSE(p) << c.yaml;
      if (c.err != "*") {
        EXPECT_EQ(p.error().Message(), c.err) << c.yaml;
      }
    }
  }

  // The multiplex wrapper reports SMUX; UDP follows the wrapped adapter only with only-tcp.
  for (auto [onlyTcp, udp] : std::vector<std::pair<std::string, bool>>{{"true", false}, {"false", true}}) {
    auto m =
        parse("{name: s, type: socks5, server: a, port: 1, smux: {enabled: true, protocol: smux, only-tcp: " + onlyTcp +
              "}}");
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_TRUE((*m)->ProxyInfo().SMUX);
    EXPECT_EQ((*m)->SupportUDP(), udp) << onlyTcp;
  }

  auto s = parse(
      "{name: s, type: socks5, server: a, port: 1, skip_cert_verify: true, IP-Version: IPV4-Prefer, dialer-proxy: "
      "other}",
      {adapter::WithProviderName("prov")});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE((*s)->SupportUDP());
  EXPECT_EQ((*s)->ProxyInfo().ProviderName, "prov");
  EXPECT_EQ((*s)->ProxyInfo().DialerProxy, "other");
  EXPECT_EQ((*s)->Addr(), "a:1");
  auto r = parse("{name: r, type: reject}", {adapter::WithProviderName("prov")});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->ProxyInfo().ProviderName, "");
  EXPECT_TRUE((*r)->SupportUDP());
  auto j = (*r)->MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->at("type").as_string(), "Reject");
}

// Counts closes of the adapter it stands for.
class CountingAdapter final : public Base {
 public:
  // The counter is borrowed and must outlive the adapter, because a close can come as late as the
  // last release.
  explicit CountingAdapter(std::atomic<int>* n) : Base(BaseOption{.Name = "c"}), n_(n) {}
  // Fails on purpose, so that the test can tell whether a second Close hands back the first
  // result.
  Result<void> Close() override {
    ++*n_;
    return Fail(Error::New("close failed"));
  }
  Task<Result<constant::ConnPtr>> DialContext(const Context&, const constant::Metadata&) override {
    auto ex = co_await asio::this_coro::executor;
    // Borrows the connection of a reject adapter, which needs no network. The inner adapter lives
    // only as long as this coroutine.
    auto inner = NewReject();
    auto bg = Context::Background();
    constant::Metadata none;
    auto c = co_await inner->DialContext(bg, none);
    (void)ex;
    if (!c) co_return c;
    // Re-wrapped so that the chain starts with this adapter.
    co_return NewConn(*c, *this);
  }

 private:
  std::atomic<int>* n_;
};

TEST(AutoCloseTest, ClosesOnceWhenLastHolderGoes) {
  std::atomic<int> closes{0};
  {
    asio::io_context io;  // outlives the connection
    auto a = std::make_shared<AutoCloseProxyAdapter>(std::make_shared<CountingAdapter>(&closes));
    auto f = asio::co_spawn(
        io,
        [a]() -> Task<Result<constant::ConnPtr>> {
          auto bg = Context::Background();
          constant::Metadata none;
          co_return co_await a->DialContext(bg, none);
        },
        asio::use_future);
    io.run();
    auto c = f.get();
    ASSERT_TRUE(c);
    a.reset();
    EXPECT_EQ(closes.load(), 0);  // the open connection still holds it
    c->reset();
    EXPECT_EQ(closes.load(), 1);
  }
  auto a = std::make_shared<AutoCloseProxyAdapter>(std::make_shared<CountingAdapter>(&closes));
  auto e1 = a->Close();
  auto e2 = a->Close();
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e1.error(), e2.error());
  a.reset();
  EXPECT_EQ(closes.load(), 2);
}

TEST(BaseTest, JSONOptionsAndChains) {
  auto pass = NewPass();
  // Compared as a whole, so the order of the keys matters as well as their values.
  EXPECT_EQ(boost::json::serialize(*pass->MarshalJSON()),
            R"({"id":"00000000-0000-0000-0000-000000000000","type":"Pass"})");
  auto d = NewDirect();
  auto j = boost::json::serialize(*d->MarshalJSON());
  // The id is not compared by value; the text only has to begin with it.
  EXPECT_EQ(j.find(R"({"id":")"), 0u) << j;
  EXPECT_TRUE(d->DialOptions().empty());
  EXPECT_TRUE(d->IsL3Protocol(constant::Metadata{}));

  DirectOption o;
  o.Name = "dd";
  o.Interface = "lo";
  o.IPVersion = "IPV6-prefer";
  o.TFO = true;
  auto dd = NewDirectWithOption(o);
  dialer::DialOptions rec;
  // Each option is a function that changes the record. Applying them to an empty one shows what a
  // dial would receive.
  for (auto& opt : dd->DialOptions()) opt(rec);
  EXPECT_EQ(rec.InterfaceName, "lo");
  // IPV6-prefer sets a preference but leaves Network at 0, so IPv4 stays usable. Upper and lower
  // case are treated alike.
  EXPECT_EQ(rec.Prefer, 6);
  EXPECT_EQ(rec.Network, 0);
  EXPECT_TRUE(rec.TFO);
  o.IPVersion = "dual-stack";
  EXPECT_EQ(o.Prefer(), constant::DNSPrefer::DualStack);

  // Reject: end of stream at once; datagrams vanish.
  auto rj = NewReject();
  auto res = run<Result<std::string>>([&]() -> Task<Result<std::string>> {
    auto bg = Context::Background();
    constant::Metadata none;
    auto c = co_await rj->DialContext(bg, none);
    if (!c) co_return Fail(c.error());
    std::array<std::byte, 8> b{};
    auto r = co_await (*c)->Read(b);
    // EXPECT is used because ASSERT expands to a plain return, which a coroutine may not contain.
    EXPECT_FALSE(r);
    auto chain = (*c)->Chains();
    auto pc = co_await rj->ListenPacketContext(bg, none);
    if (!pc) co_return Fail(pc.error());
    NetAddr nowhere;
    // The target is an empty address, yet the full length is reported as written, so a sender sees
    // no error.
    auto w = co_await (*pc)->WriteTo(b, nowhere);
    EXPECT_TRUE(w && *w == b.size());
    co_return chain.String();
  });
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, "REJECT");
  constant::Metadata m;
  m.Host = "x.example";
  // m is captured by reference, because ResolveUDP writes the address into it and the check below
  // reads it.
  run<int>([&]() -> Task<int> {
    auto bg = Context::Background();
    (void)co_await rj->ResolveUDP(bg, m);
    co_return 0;
  });
  // The name gets the unspecified address without a lookup; nothing will be sent there.
  EXPECT_EQ(m.DstIP.String(), "0.0.0.0");
}

TEST(SerializesSocksAddrTest, Kinds) {
  constant::Metadata named;
  named.Host = "example.com";
  named.DstIP = *IPAddr::Parse("1.2.3.4");
  named.DstPort = 80;
  // The host wins over the address when both are set, leaving resolution to the proxy.
  EXPECT_EQ(SerializesSocksAddr(named)->Type(), socks5::AtypDomainName);
  constant::Metadata v4;
  v4.DstIP = *IPAddr::Parse("1.2.3.4");
  EXPECT_EQ(SerializesSocksAddr(v4)->Type(), socks5::AtypIPv4);
  constant::Metadata mapped;
  mapped.DstIP = *IPAddr::Parse("::ffff:1.2.3.4");
  // An IPv4-mapped address keeps its 16-byte form and is not folded into IPv4.
  EXPECT_EQ(SerializesSocksAddr(mapped)->Type(), socks5::AtypIPv6);
  constant::Metadata longName;
  // SOCKS5 stores the name length in one byte, so 255 is the limit and 256 has to fail.
  longName.Host = std::string(256, 'a');
  EXPECT_FALSE(SerializesSocksAddr(longName));
}

TEST(EchRealityTest, Parse) {
  // Switched off, the text is not even decoded: the call succeeds and yields a null pointer. The
  // same text fails below once the option is enabled.
  EXPECT_EQ(*Parse(ECHOptions{.Enable = false, .Config = "!!!"}), nullptr);
  EXPECT_EQ(Parse(ECHOptions{.Enable = true, .Config = "!!!"}).error().Message(),
            "base64 decode ech config string failed: illegal base64 data");
  // AAEC decodes to the bytes 0, 1, 2. A configured list is returned as it is, whatever name is
  // asked for.
  auto fixed = Parse(ECHOptions{.Enable = true, .Config = "AAEC"});
  ASSERT_TRUE(fixed && *fixed);
  auto list = run<Result<std::vector<uint8_t>>>([&]() -> Task<Result<std::vector<uint8_t>>> {
    auto bg = Context::Background();
    std::string name = "any";
    co_return co_await (*fixed)->GetEncryptedClientHelloConfigList(bg, name);
  });
  EXPECT_EQ(*list, (std::vector<uint8_t>{0, 1, 2}));

  // 43 characters of 6 bits give 258 bits, that is 32 bytes and 2 spare bits. The first two
  // characters exist only in the URL-safe alphabet.
  std::string key = "-_" + std::string(41, 'A');  // 43 characters: 32 bytes
  struct Case {
    std::string pub, sid, err;
  };
  // Refused are the standard alphabet, a padding sign and 42 characters, which give only 31 bytes.
  // A short id holds at most 8 bytes: 18 digits make 9, 17 are an odd number, and zz is not hex.
  // The two messages differ in the case of id.
  std::vector<Case> cases = {
      {key, "", ""},
      {"+/" + std::string(41, 'A'), "", "invalid REALITY public key"},
      {key + "=", "", "invalid REALITY public key"},
      {std::string(42, 'A'), "", "invalid REALITY public key"},
      {key, std::string(18, 'a'), "invalid REALITY short id"},
      {key, std::string(17, 'a'), "invalid REALITY short ID"},
      {key, "zz", "invalid REALITY short ID"},
  };
  for (const auto& c : cases) {
    auto r = Parse(RealityOptions{.PublicKey = c.pub, .ShortID = c.sid});
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.pub << " " << c.sid;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  auto r = Parse(RealityOptions{.PublicKey = key, .ShortID = "abcd"});
  ASSERT_TRUE(r && *r);
  // The four digits fill the first two bytes and the rest stays zero, so a short value is aligned
  // to the left.
  EXPECT_EQ((*r)->ShortID, (std::array<uint8_t, 8>{0xab, 0xcd, 0, 0, 0, 0, 0, 0}));
  // With no public key REALITY is off, which is reported as success with a null pointer.
  EXPECT_EQ(*Parse(RealityOptions{}), nullptr);
}

TEST(DnsOutboundTest, PacketAndStreamAnswers) {
  // Without a DNS service every query is answered SERVFAIL with its own question.
  std::vector<std::byte> q = {std::byte{0x12}, std::byte{0x34}, std::byte{1}, std::byte{0},   std::byte{0},
                              std::byte{1},    std::byte{0},    std::byte{0}, std::byte{0},   std::byte{0},
                              std::byte{0},    std::byte{0},    std::byte{1}, std::byte{'a'}, std::byte{0},
                              std::byte{0},    std::byte{1},    std::byte{0}, std::byte{1}};
  auto dns = NewDnsWithOption(DnsOption{.Name = "dns"});
  auto res = run<Result<std::string>>([&]() -> Task<Result<std::string>> {
    constant::Metadata m;
    auto bg = Context::Background();
    auto pc = co_await dns->ListenPacketContext(bg, m);
    if (!pc) co_return Fail(pc.error());
    auto to = NetAddr::Udp(*AddrPort::Parse("9.9.9.9:53"));
    (void)co_await (*pc)->WriteTo(q, to);
    std::vector<std::byte> big(kDnsPacketSize + 1);
    auto w = co_await (*pc)->WriteTo(big, to);  // dropped, but reported as written
    EXPECT_TRUE(w && *w == big.size());
    std::array<std::byte, 512> buf{};
    auto r = co_await (*pc)->ReadFrom(buf);
    (void)(*pc)->Close();
    if (!r) co_return Fail(r.error());
    EXPECT_EQ(r->second.String(), "9.9.9.9:53");
    EXPECT_EQ(r->first, q.size());
    EXPECT_EQ(buf[0], std::byte{0x12});
    EXPECT_EQ(uint8_t(buf[3]) & 0x0f, 2);  // SERVFAIL

    auto c = co_await dns->DialContext(bg, m);
    if (!c) co_return Fail(c.error());
    std::vector<std::byte> framed(2 + q.size());
    framed[1] = std::byte(q.size());
    std::copy(q.begin(), q.end(), framed.begin() + 2);
    (void)co_await (*c)->Write(framed);
    std::array<std::byte, 2> len{};
    auto l = co_await socks5::ReadFull(**c, len);
    EXPECT_TRUE(l);
    (void)(*c)->Close();
    co_return std::to_string(size_t(len[1]));
  });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(*res, std::to_string(q.size()));
}

}  // namespace
}  // namespace vantorel::outbound
