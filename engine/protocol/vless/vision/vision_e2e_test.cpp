// Vision end to end: our VLESS client with the Vision flow to the test-side VLESS server, which
// dials `openssl s_server -www`; an inner TLS client fetches the status page through it. The outer
// layer is our TLS server, REALITY, or VLESS encryption. Inner TLS 1.3 must switch both sides to
// direct copy; inner TLS 1.2 ends padding without it.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/wrappers.h"
#include "common/runtime.h"
#include "component/ca/test_certs.h"
#include "component/http/dial.h"
#include "component/tls/client.h"
#include "component/tls/conn.h"
#include "component/tls/messages.h"
#include "component/tls/reality.h"
#include "component/tls/server.h"
#include "protocol/vless/encryption/encryption.h"
#include "protocol/vless/vision/vision.h"
#include "protocol/vless/vless.h"
#include "tests/support/net_util.h"
#include "tests/support/vless_server.h"

namespace vantorel::vless::vision {
namespace {

using namespace std::chrono_literals;

// Counts log lines with a text while it lives.
class LogCount {
 public:
  // Subscribing in the initialiser list comes before the thread starts, so the thread has a
  // subscription to read from. The constructor returns once a probe came back or after 100 rounds
  // of 50 ms, about 5 seconds.
  explicit LogCount(std::string text) : text_(std::move(text)), sub_(log::Subscribe()) {
    // Started in the body, when all members exist: the lambda uses stop_, n_ and live_, which are
    // declared after sub_.
    t_ = std::thread([this] {
      while (!stop_) {
        // The wait is bounded so that the outer loop gets to look at stop_. While lines keep
        // coming less than 50 ms apart, the inner loop goes on draining them.
        while (auto ev = sub_->ReceiveFor(50ms)) {
          // The whole line must equal the text; a line that merely contains it is not counted.
          if (ev->Payload == text_) ++n_;
          if (ev->Payload == kProbe) live_ = true;
        }
      }
    });
    // Lines logged before the subscription is live would be missed: wait until a probe arrives.
    for (int i = 0; i < 100 && !live_; ++i) {
      // Sent again each round, as a probe logged too early is lost. Two counters alive at once see
      // each other's probes, which leaves n_ alone because a probe is not the text they count.
      log::Debugln(kProbe);
      std::this_thread::sleep_for(50ms);
    }
  }
  ~LogCount() {
    stop_ = true;
    // The join comes before UnSubscribe because the thread receives from sub_ until it ends.
    t_.join();
    log::UnSubscribe(sub_);
  }
  // The count once it reached want (or after a generous wait), then after the stragglers.
  int Count(int want) {
    // Waits up to 5 seconds for want lines. With want 0 the loop ends at once and only the 200 ms
    // below pass, which is the time a line that should not be there has to show up.
    for (int i = 0; i < 100 && n_ < want; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(200ms);
    return n_;
  }

 private:
  std::string text_;
  log::Subscription sub_;
  std::atomic<bool> stop_{false};
  static constexpr const char* kProbe = "vision test: log probe";
  std::atomic<int> n_{0};
  std::atomic<bool> live_{false};
  std::thread t_;
};

// Certificates and client settings for one test run. One CA signs one leaf for vision.test, and
// that leaf serves both as the outer TLS server's certificate and as the inner site's, so the
// single client config verifies either.
struct Env {
  Env() {
    // A name before :: is looked up among namespaces and types only, so ca:: still means the
    // namespace although a member is called ca as well.
    ca = ca::testing::MakeCert("Vision E2E CA", "", nullptr, true);
    leaf = ca::testing::MakeCert("vision.test", "DNS:vision.test", &ca, false);
    dir = ca::testing::TempDir("vision");
    // The site is a separate openssl process and takes its certificate and key as files; the outer
    // TLS server uses the same pair from memory through keyPair.
    ca::testing::WriteFile(dir / "leaf.crt", leaf.certPEM);
    ca::testing::WriteFile(dir / "leaf.key", leaf.keyPEM);
    auto kp = std::make_shared<ca::KeyPair>();
    kp->Certificate = {leaf.cert};
    kp->Leaf = leaf.cert;
    kp->PrivateKey = leaf.key;
    keyPair = kp;
    auto c = std::make_shared<tls::Config>();
    c->Base.ServerName = "vision.test";
    auto roots = std::make_shared<ca::CertPool>();
    roots->AddCert(ca.cert);
    c->Base.RootCAs = roots;
    client = c;
  }
  ~Env() { std::filesystem::remove_all(dir); }
  ca::testing::TestCert ca, leaf;
  std::filesystem::path dir;
  ca::KeyPairPtr keyPair;
  tls::ConfigPtr client;
};

// The outer layer on both ends.
struct Outer {
  std::string name;
  // Runs on the server's end of a new connection, and dial on the client's end. Both return the
  // finished layer as a plain connection. Their captures live in the function object, not in the
  // coroutine, so the object must outlive a handshake it started.
  testing::VlessServer::AcceptFunc accept;
  std::function<Task<Result<net::ConnPtr>>(net::ConnPtr)> dial;
};

Outer tlsOuter(const Env& env) {
  auto sc = std::make_shared<tls::ServerConfig>();
  sc->Certificate = env.keyPair;
  sc->SessionTicketsDisabled = true;
  tls::ServerConfigPtr server = sc;
  auto client = env.client;
  return {"tls",
          [server](net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
            auto t = std::make_shared<tls::Conn>(c, server);
            if (auto r = co_await t->HandshakeContext(Context::Background()); !r) co_return Fail(r.error());
            co_return net::ConnPtr(t);
          },
          [client](net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
            auto t = tls::Client(c, client);
            if (auto r = co_await t->HandshakeContext(Context::Background()); !r) co_return Fail(r.error());
            co_return net::ConnPtr(t);
          }};
}

Outer realityOuter() {
  auto key = std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
  size_t len = 32;
  std::array<uint8_t, 32> pub{};
  EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len);
  auto clientKey =
      std::shared_ptr<EVP_PKEY>(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32), EVP_PKEY_free);
  auto cfg = std::make_shared<tls::RealityConfig>();
  cfg->PublicKey = clientKey;
  cfg->ShortID = {0x0a, 0x1b, 0, 0, 0, 0, 0, 0};
  tls::RealityConfigPtr rc = cfg;
  return {"reality",
          [key](net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
            // The hello record first: its session ID carries the token.
            std::vector<uint8_t> first;
            std::array<std::byte, 4096> buf;
            while (first.size() < 5 || first.size() < 5 + (size_t(first[3]) << 8 | first[4])) {
              auto n = co_await c->Read(buf);
              if (!n) co_return Fail(n.error());
              auto* p = reinterpret_cast<const uint8_t*>(buf.data());
              first.insert(first.end(), p, p + *n);
            }
            std::vector<uint8_t> hello(first.begin() + 5, first.begin() + 5 + long(size_t(first[3]) << 8 | first[4]));
            auto token = tls::OpenRealityToken(hello, key.get());
            if (!token) co_return Fail(Error::New("no REALITY token"));
            auto sc = std::make_shared<tls::ServerConfig>();
            sc->SignEd25519Unoffered = true;
            sc->SessionTicketsDisabled = true;
            std::vector<uint8_t> authKey = token->authKey;
            sc->GetCertificate = [authKey](const tls::ClientHelloRequest& r) {
              return tls::RealityCertificate(authKey, r.info.serverName);
            };
            auto replay = net::NewCachedConn(c, std::as_bytes(std::span(first)));
            auto t = std::make_shared<tls::Conn>(replay, tls::ServerConfigPtr(sc));
            if (auto r = co_await t->HandshakeContext(Context::Background()); !r) co_return Fail(r.error());
            co_return net::ConnPtr(t);
          },
          [rc](net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
            auto fp = tls::GetFingerprint("chrome");
            auto t = co_await tls::GetRealityConn(Context::Background(), c, *fp, "real.test", rc);
            if (!t) co_return Fail(t.error());
            co_return net::ConnPtr(*t);
          }};
}

Outer encryptionOuter(asio::any_io_executor ex) {
  auto keys = encryption::GenerateX25519Pair();
  auto server = encryption::NewServer("mlkem768x25519plus.native.600-600." + keys.serverKey, ex);
  auto client = encryption::NewClient("mlkem768x25519plus.native.1rtt." + keys.clientKey);
  // Tests both the result and the pointer in it. It is EXPECT because ASSERT returns without a
  // value, which a function returning Outer cannot do.
  EXPECT_TRUE(server && *server && client && *client);
  auto s = *server;
  auto cl = *client;
  return {"encryption",
          [s](net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
            auto r = co_await s->Handshake(c);
            if (!r) co_return Fail(r.error());
            co_return net::ConnPtr(*r);
          },
          [cl](net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
            auto r = co_await cl->Handshake(c);
            if (!r) co_return Fail(r.error());
            co_return net::ConnPtr(*r);
          }};
}

// One fetch of "/" from s_server through VLESS + Vision over the outer layer.
Result<std::string> fetch(const Env& env, const Outer& outer, uint16_t vlessPort, uint16_t sitePort) {
  UserId id;
  // Gives 0x30 to 0x3F, the same id the test registers with the server; change both together.
  for (size_t i = 0; i < id.size(); ++i) id[i] = std::byte(0x30 + i);
  vless::Client client{id, std::make_shared<vless::Addons>(vless::Addons{std::string(vless::kFlowVision), {}})};
  asio::io_context io;
  return net::nettest::RunTask(io, [&]() -> Task<Result<std::string>> {
    auto ctx = WithTimeout(Context::Background(), 30s).first;
    auto tcp = co_await http::DialDirect(ctx, "127.0.0.1:" + std::to_string(vlessPort));
    if (!tcp) co_return Fail(tcp.error());
    auto o = co_await outer.dial(*tcp);
    if (!o) co_return Fail(o.error());
    auto dst = vless::DstAddrOf(NetAddr::Tcp(*AddrPort::Parse("127.0.0.1:" + std::to_string(sitePort))), false, false);
    if (!dst) co_return Fail(dst.error());
    // The stack from the top is inner TLS, Vision, VLESS, outer layer, TCP. Vision gets the VLESS
    // stream to write frames to and the outer layer separately as the lower connection.
    auto vc = std::make_shared<vless::Conn>(*o, client, *dst);
    auto v = NewConn(vc, *o, id);
    if (!v) co_return Fail(v.error());
    auto inner = tls::Client(*v, env.client);
    if (auto r = co_await inner->HandshakeContext(ctx); !r) co_return Fail(r.error());
    // An HTTP/1.0 request without keep-alive: the site closes after the page, and that ends
    // ReadAll.
    std::string get = "GET / HTTP/1.0\r\n\r\n";
    if (auto w = co_await inner->Write(net::nettest::Bytes(get)); !w) co_return Fail(w.error());
    auto page = co_await net::nettest::ReadAll(*inner);
    (void)inner->Close();
    co_return page;
  });
}

TEST(VisionE2E, InnerTLSThroughEachOuterLayer) {
  if (::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
  Env env;
  if (getenv("VISION_DEBUG")) log::SetLevel(log::LogLevel::Debug);
  // The encryption server's ticket task runs on an engine loop, which outlives every connection
  // that may still hold the server when the test ends.
  std::vector<Outer> outers = {tlsOuter(env), realityOuter(), encryptionOuter(Runtime::Default().Next())};
  struct Version {
    std::string flag;
    int direct;  // sides that switch to direct copy
    std::string protocol;
  };
  for (auto& outer : outers) {
    testing::VlessServer::Options o;
    o.users = {{[] {
                  UserId id;
                  for (size_t i = 0; i < id.size(); ++i) id[i] = std::byte(0x30 + i);
                  return id;
                }(),
                std::string(vless::kFlowVision)}};
    o.accept = outer.accept;
    // The server end runs the same Vision code in this process, so the log lines counted below
    // come from both sides.
    o.vision = [](net::ConnPtr upper, net::ConnPtr lower, const UserId& id) { return NewConn(upper, lower, id); };
    testing::VlessServer server(std::move(o));
    ASSERT_NE(server.Port(), 0);
    for (auto& v : std::vector<Version>{{"-tls1_3", 2, "TLSv1.3"}, {"-tls1_2", 0, "TLSv1.2"}}) {
      // The flag limits the site to one TLS version, which decides whether the switch may happen.
      ca::testing::SServer site((env.dir / "leaf.crt").string(), (env.dir / "leaf.key").string(), {v.flag});
      // Made anew for each fetch so that counts start at zero, and before it so that no line is
      // missed.
      LogCount writes("XTLS Vision direct write start"), reads("XTLS Vision direct read start");
      auto page = fetch(env, outer, server.Port(), uint16_t(site.Port()));
      ASSERT_TRUE(page) << outer.name << " " << v.flag << ": " << page.error().Message();
      EXPECT_NE(page->find("HTTP/1.0 200 ok"), std::string::npos) << outer.name << " " << v.flag;
      // The status page names the protocol of its own connection, which shows that the inner TLS
      // really used the version meant.
      EXPECT_NE(page->find(v.protocol), std::string::npos) << outer.name << " " << v.flag;
      // Both sides switch their writes. The server side reads the request past the switch; the
      // client may have its whole answer (and the close) inside the last frame and stop reading.
      EXPECT_EQ(writes.Count(v.direct), v.direct) << outer.name << " " << v.flag;
      // Asks for one line only under TLS 1.3: waiting for a second that may never come would cost
      // the full 5 seconds. One that does come within the last 200 ms is still counted, hence 1 or
      // 2.
      int r = reads.Count(v.direct ? 1 : 0);
      EXPECT_TRUE(v.direct ? r >= 1 && r <= 2 : r == 0) << outer.name << " " << v.flag << " " << r;
    }
  }
}

}  // namespace
}  // namespace vantorel::vless::vision
