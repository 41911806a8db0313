// The stream security of the local listeners (shared with the protocol servers) against real clients: curl
// through a mixed port with TLS in each client-certificate mode; our ECH client; our REALITY
// client accepted while curl without the REALITY token gets the page of `dest` (openssl s_server
// -www), relayed through the tunnel.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <future>

#include "common/asio.h"
#include "common/net/listener.h"
#include "component/ca/test_certs.h"
#include "component/ech/key.h"
#include "component/ech/test_keys.h"
#include "component/http/dial.h"
#include "component/tls/client.h"
#include "component/tls/messages.h"
#include "component/tls/reality.h"
#include "frame/frame.h"
#include "inbound/access.h"
#include "listener/auth/auth.h"
#include "listener/mixed/mixed.h"
#include "tests/support/curl_upload.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/mem_conn.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "transport/v2ray/gun.h"
#include "transport/v2ray/websocket.h"

namespace vantorel::listener {
namespace {

using namespace std::chrono_literals;

// Runs one coroutine to its end on a private io_context and hands back its result; f.get() also
// rethrows whatever the coroutine threw. Callers pass a lambda that is invoked on the spot, and
// its closure lives until the call returns, so capturing locals by reference is fine there. A
// coroutine still pending on this context when the main one ends is dropped with the context.
template <class T>
T runFrameTask(Task<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  while (f.wait_for(0s) != std::future_status::ready) io.run_one_for(50ms);
  return f.get();
}

// Each test gets its own tunnel, while the listener is created by start(). The TLS loop calls
// start() several times, so it has to close and drop mixed_ between rounds; TearDown only closes
// what is still held.
class ServerFrameE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The allowed list is set through a free function and not on the listener, so it would outlive
    // the fixture; TearDown puts the empty list back.
    vantorel::inbound::SetAllowedIPs({*vantorel::inbound::ParsePrefix("0.0.0.0/0")});
    tunnel_ = std::make_shared<testutil::DirectTunnel>();
  }
  void TearDown() override {
    if (mixed_) (void)mixed_->Close();
    vantorel::inbound::SetAllowedIPs({});
  }
  // A mixed listener on a free port with cfg's security; false when it did not start.
  Result<void> start(AuthServer cfg) {
    cfg.Enable = true;
    // Port 0 lets the system choose, which is why the real port has to be read back from Address()
    // after the start.
    cfg.Listen = "127.0.0.1:0";
    auto l = mixed::Listener::NewWithConfig(cfg, tunnel_, {});
    if (!l) return Fail(l.error());
    mixed_ = *l;
    port_ = mixed_->Address().substr(mixed_->Address().rfind(':') + 1);
    return {};
  }
  // A plain HTTP request through the proxy over an established secure stream; the reply text.
  static Task<std::string> proxyGet(net::ConnPtr c, uint16_t target) {
    // The request line carries the whole URL because the peer is a proxy. "Connection: close"
    // matters as well: the loop below reads until the stream ends and does not look at
    // Content-Length.
    auto req = fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n",
                           target, target);
    // A failed write gives an empty text, which fails the caller's search for the page body.
    if (!co_await c->Write(std::as_bytes(std::span(req)))) co_return "";
    std::string got;
    std::array<std::byte, 4096> buf;
    for (;;) {
      // An error and an orderly end are treated alike; what arrived before it is still returned,
      // so a truncated reply shows up in the test's message.
      auto n = co_await c->Read(buf);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    (void)c->Close();
    co_return got;
  }

  std::shared_ptr<testutil::DirectTunnel> tunnel_;
  mixed::ListenerPtr mixed_;
  std::string port_;
};

TEST_F(ServerFrameE2E, ClientAuthModesWithCurl) {
  if (testing::RunShell("curl --version").status != 0) GTEST_SKIP() << "curl is not installed";
  testing::HttpServer target;
  testing::TempDir dir;
  auto server = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  auto clientCA = ca::testing::MakeCert("client ca", "", nullptr, true);
  auto trusted = ca::testing::MakeCert("trusted client", "", &clientCA, false);
  auto stranger = ca::testing::MakeCert("stranger", "", nullptr, false);
  auto trustedCert = dir.Write("trusted.pem", trusted.certPEM), trustedKey = dir.Write("trusted.key", trusted.keyPEM);
  auto strangerCert = dir.Write("stranger.pem", stranger.certPEM),
       strangerKey = dir.Write("stranger.key", stranger.keyPEM);

  enum Client { None, Trusted, Stranger };
  struct Case {
    std::string type;
    bool withCA;
    Client client;
    bool ok;
  };
  const Case cases[] = {
      {"", false, None, true},
      {"", false, Stranger, true},  // not asked for, not looked at
      {"request", false, None, true},
      {"request", false, Stranger, true},
      {"require-any", false, None, false},
      {"require-any", false, Stranger, true},
      {"verify-if-given", true, None, true},
      {"verify-if-given", true, Trusted, true},
      {"verify-if-given", true, Stranger, false},
      {"require-and-verify", true, None, false},
      {"require-and-verify", true, Trusted, true},
      {"require-and-verify", true, Stranger, false},
      // An unknown mode (capitalised) with a CA is require-and-verify.
      {"Request", true, None, false},
      {"Request", true, Trusted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("mode '{}' ca {} client {}", c.type, c.withCA, int(c.client)));
    AuthServer cfg;
    cfg.Certificate = server.certPEM;
    cfg.PrivateKey = server.keyPEM;
    cfg.ClientAuthType = c.type;
    if (c.withCA) cfg.ClientAuthCert = clientCA.certPEM;
    ASSERT_TRUE(start(cfg));
    std::string cert;
    if (c.client == Trusted) cert = " --proxy-cert " + trustedCert + " --proxy-key " + trustedKey;
    if (c.client == Stranger) cert = " --proxy-cert " + strangerCert + " --proxy-key " + strangerKey;
    auto out =
        testing::RunShell(fmt::format("curl -s --max-time 20 --noproxy '' --proxy-insecure -x https://127.0.0.1:{}{} "
                                      "http://127.0.0.1:{}/",
                                      port_, cert, target.Port()));
    EXPECT_EQ(out.out == target.Body(), c.ok) << out.out;
    (void)mixed_->Close();
    mixed_.reset();
  }
}

// The proxy's own refusals over TLS, answered while curl is still sending a request body: each
// answer reaches it.
TEST_F(ServerFrameE2E, ProxyRefusalsReachAClientStillSending) {
  if (testing::RunShell("curl --version").status != 0) GTEST_SKIP() << "curl is not installed";
  testing::TempDir dir;
  const auto body = dir.Write("body.bin", std::string(1 << 20, 'b'));
  auto server = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  AuthServer cfg;
  cfg.Certificate = server.certPEM;
  cfg.PrivateKey = server.keyPEM;
  cfg.AuthStore = auth::NewAuthStore(auth::NewAuthenticator({{"u", "p"}}));
  ASSERT_TRUE(start(cfg));
  struct Case {
    std::string args;
    std::string code;
  } cases[] = {
      {"", "407"},
      {"--proxy-user u:x", "403"},
      {"--proxy-user u:p --request-target /no-authority", "400"},
      {"--proxy-user u:p", "502"},  // nothing listens on the target's port
  };
  const int runs = 20;
  for (const auto& c : cases) {
    auto args = fmt::format("--proxy-insecure -x https://127.0.0.1:{} {} http://127.0.0.1:1/", port_, c.args);
    EXPECT_EQ(testing::CurlUploadCodes(args, body, runs), testing::Repeated(c.code, runs)) << c.args;
  }
}

TEST_F(ServerFrameE2E, ECHWithOurClient) {
  testing::HttpServer target;
  auto server = ca::testing::MakeCert("secret.test", "DNS:secret.test", nullptr, false);
  // "public.test" is the outer name sent in the clear, "secret.test" the one that travels
  // encrypted and that the server's certificate is for.
  auto key = ech::testing::MakeECHKey(7, "public.test");
  AuthServer cfg;
  cfg.Certificate = server.certPEM;
  cfg.PrivateKey = server.keyPEM;
  cfg.EchKey = ech::MarshalECHKeysPEM({key});
  ASSERT_TRUE(start(cfg));

  // The pair holds whether ECH was accepted and then either the reply or the error text, so both
  // expectations below can print what went wrong.
  auto outcome = runFrameTask([&]() -> Task<std::pair<bool, std::string>> {
    // The 20 seconds cover the dial and the handshake, which are given ctx; proxyGet takes no
    // context.
    auto ctx = WithTimeout(Context::Background(), 20s).first;
    auto tcp = co_await vantorel::http::DialDirect(ctx, "127.0.0.1:" + port_);
    if (!tcp) co_return std::pair{false, tcp.error().Message()};
    auto conn = tls::Client(*tcp, ech::testing::ClientConfig("secret.test", server.cert, {key}));
    if (auto r = co_await conn->HandshakeContext(ctx); !r) co_return std::pair{false, r.error().Message()};
    // Has a meaning only after the handshake. A connection can be secure without ECH having been
    // used, so a good reply alone would not prove it.
    bool accepted = conn->State().ECHAccepted;
    co_return std::pair{accepted, co_await proxyGet(conn, target.Port())};
  }());
  EXPECT_TRUE(outcome.first) << outcome.second;
  EXPECT_NE(outcome.second.find(target.Body()), std::string::npos) << outcome.second;
}

// REALITY keys: the private key as the configuration writes it, the public one for our client.
struct RealityKeys {
  // URL-safe base64 without padding, the form that reality::Build accepts.
  std::string privateB64;
  std::shared_ptr<EVP_PKEY> publicKey;
};
RealityKeys realityKeys() {
  std::shared_ptr<EVP_PKEY> k(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
  std::array<uint8_t, 32> raw{}, pub{};
  size_t len = 32;
  EVP_PKEY_get_raw_private_key(k.get(), raw.data(), &len);
  // The length is both input and output: it goes in as the room in the buffer and comes back as
  // the bytes written, so it is set again before the second call.
  len = 32;
  EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len);
  std::array<unsigned char, 64> b64{};
  // 32 bytes become 44 characters, the last one a '=', plus a terminating zero that n does not
  // count; 64 bytes of room are enough. Stripping the padding leaves 43 characters.
  int n = EVP_EncodeBlock(b64.data(), raw.data(), 32);
  std::string s(reinterpret_cast<char*>(b64.data()), size_t(n));
  while (!s.empty() && s.back() == '=') s.pop_back();
  // EVP_EncodeBlock writes the standard alphabet; the two characters that differ in the URL-safe
  // one are exchanged here.
  for (auto& ch : s) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  // Rebuilt from the raw public bytes, so the key object given to the client has no private half,
  // unlike k.
  return {s, std::shared_ptr<EVP_PKEY>(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32),
                                       EVP_PKEY_free)};
}

TEST_F(ServerFrameE2E, RealityOurClientAcceptedOthersGetDest) {
  auto openssl = testing::FindProgram("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
  if (testing::RunShell("curl --version").status != 0) GTEST_SKIP() << "curl is not installed";
  testing::HttpServer target;
  testing::TempDir dir;
  auto site = ca::testing::MakeCert("real.test", "DNS:real.test", nullptr, false);
  auto destPort = testing::FreePort();
  testing::Process dest({openssl, "s_server", "-www", "-accept", std::to_string(destPort), "-cert",
                         dir.Write("site.pem", site.certPEM), "-key", dir.Write("site.key", site.keyPEM)},
                        dir.Path() + "/s_server.log");
  ASSERT_TRUE(testing::WaitForPort(destPort, &dest)) << dest.Log();

  auto keys = realityKeys();
  AuthServer cfg;
  cfg.RealityConfig.Dest = "127.0.0.1:" + std::to_string(destPort);
  cfg.RealityConfig.PrivateKey = keys.privateB64;
  cfg.RealityConfig.ShortID = {"0a1b", ""};
  cfg.RealityConfig.ServerNames = {"real.test"};
  cfg.RealityConfig.MaxTimeDifference = 60'000'000;  // a minute
  // The relayed page passes through the rate limits whole (they start after 100 bytes).
  cfg.RealityConfig.LimitFallbackUpload = {.AfterBytes = 100, .BytesPerSec = 1 << 20, .BurstBytesPerSec = 0};
  cfg.RealityConfig.LimitFallbackDownload = {.AfterBytes = 100, .BytesPerSec = 1 << 20, .BurstBytesPerSec = 0};
  ASSERT_TRUE(start(cfg));

  // Without the token: the real site's page.
  auto page =
      testing::RunShell(fmt::format("curl -sk --max-time 20 --noproxy '' --resolve real.test:{}:127.0.0.1 "
                                    "https://real.test:{}/",
                                    port_, port_));
  EXPECT_NE(page.out.find("s_server"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("</HTML>"), std::string::npos) << page.out;

  struct Try {
    std::array<uint8_t, 8> shortID;
    std::string name;
    bool accepted;
  };
  const Try tries[] = {
      {{0x0a, 0x1b, 0, 0, 0, 0, 0, 0}, "real.test", true},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "real.test", true},          // the empty short id
      {{0x0a, 0x1c, 0, 0, 0, 0, 0, 0}, "real.test", false},   // unknown short id
      {{0x0a, 0x1b, 0, 0, 0, 0, 0, 0}, "other.test", false},  // name not served
  };
  for (const auto& t : tries) {
    SCOPED_TRACE(t.name + " " + std::to_string(t.shortID[1]));
    auto got = runFrameTask([&]() -> Task<Result<std::string>> {
      auto ctx = WithTimeout(Context::Background(), 20s).first;
      auto tcp = co_await vantorel::http::DialDirect(ctx, "127.0.0.1:" + port_);
      if (!tcp) co_return Fail(tcp.error());
      auto rc = std::make_shared<tls::RealityConfig>();
      rc->PublicKey = keys.publicKey;
      rc->ShortID = t.shortID;
      auto fp = tls::GetFingerprint("chrome");
      auto c = co_await tls::GetRealityConn(ctx, *tcp, *fp, t.name, rc);
      if (!c) co_return Fail(c.error());
      co_return co_await proxyGet(*c, target.Port());
    }());
    EXPECT_EQ(got.has_value(), t.accepted) << (got ? *got : got.error().Message());
    if (t.accepted && got) EXPECT_NE(got->find(target.Body()), std::string::npos) << *got;
  }
}

// ---- set-up errors ----------------------------------------------------------------------------

std::string realityBuildError(const frame::reality::Config& c) {
  auto b = frame::reality::Build(c, nullptr);
  return b ? "" : b.error().Message();
}

TEST(RealityBuild, ShortIDsAndKeys) {
  auto good = realityKeys().privateB64;
  auto withIDs = [&](std::vector<std::string> ids) {
    frame::reality::Config c;
    c.PrivateKey = good;
    c.ShortID = std::move(ids);
    return c;
  };
  struct Case {
    frame::reality::Config config;
    std::string err;  // a prefix of the error; empty: builds
  };
  std::string b31(42, 'A'), b33(44, 'A');  // 31 and 33 bytes in URL-safe base64 without padding
  b31[41] = 'A';
  const Case cases[] = {
      {withIDs({"", "0a1b", "0123456789abcdef"}), ""},
      {withIDs({"abc"}), "decode short_id[0] 'abc': encoding/hex: odd length hex string"},
      {withIDs({"", "0123456789abcdef01"}), "invalid short_id[1]: 0123456789abcdef01"},
      {withIDs({"0123456789abcdef0"}), "decode short_id[0] '0123456789abcdef0': encoding/hex: odd length"},
      {withIDs({"zz"}), "decode short_id[0] 'zz': encoding/hex: invalid byte"},
      {frame::reality::Config{.PrivateKey = good + "="}, "decode private key: "},
      {frame::reality::Config{.PrivateKey = "+/" + good.substr(2)}, "decode private key: "},
      {frame::reality::Config{.PrivateKey = b31}, "invalid private key"},
      {frame::reality::Config{.PrivateKey = b33}, "invalid private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto e = realityBuildError(c.config);
    if (c.err.empty()) {
      EXPECT_EQ(e, "");
    } else {
      EXPECT_TRUE(e.starts_with(c.err)) << e;
    }
  }
  // A short id and the same digits padded with zeros are one id; the empty one is all zeros.
  auto b = frame::reality::Build(withIDs({"0123", "0123000000000000", ""}), nullptr);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->Settings().ShortIDs.size(), 2u);
  EXPECT_TRUE((*b)->Settings().ShortIDs.contains(frame::reality::ShortID{1, 0x23, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE((*b)->Settings().ShortIDs.contains(frame::reality::ShortID{}));
  frame::reality::Config minute;
  minute.PrivateKey = good;
  minute.MaxTimeDifference = 60'000'000;
  EXPECT_EQ((*frame::reality::Build(minute, nullptr))->Settings().MaxTimeDifference, std::chrono::seconds(60));
}

TEST(StreamSecurity, SetUpChoicesAndErrors) {
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost", nullptr, false);
  auto ca = ca::testing::MakeCert("client ca", "", nullptr, true);
  auto echPEM = ech::MarshalECHKeysPEM({ech::testing::MakeECHKey(1, "public.test")});
  auto realityKey = realityKeys().privateB64;
  using Kind = frame::StreamSecurity::Kind;
  struct Case {
    std::string name;
    frame::SecurityOptions o;
    Kind kind;
    std::string err;  // a prefix; empty: succeeds with kind
  };
  frame::RealityServerConfig rc{.Dest = "127.0.0.1:1", .PrivateKey = realityKey};
  const Case cases[] = {
      {"nothing", {}, Kind::Plain, ""},
      {"certificate only", {.Certificate = cert.certPEM}, Kind::Plain, ""},
      {"ech without certificate", {.EchKey = echPEM}, Kind::Plain, ""},
      {"tls", {.Certificate = cert.certPEM, .PrivateKey = cert.keyPEM}, Kind::TLS, ""},
      {"ech", {.Certificate = cert.certPEM, .PrivateKey = cert.keyPEM, .EchKey = echPEM}, Kind::ECH, ""},
      {"reality", {.RealityConfig = rc}, Kind::Reality, ""},
      {"bad key pair",
       {.Certificate = cert.certPEM, .PrivateKey = "nonsense"},
       Kind::Plain,
       "parse certificate failed"},
      {"verify-if-given without CA",
       {.Certificate = cert.certPEM, .PrivateKey = cert.keyPEM, .ClientAuthType = "verify-if-given"},
       Kind::Plain,
       "?"},
      {"ech with client certificates",
       {.Certificate = cert.certPEM, .PrivateKey = cert.keyPEM, .ClientAuthCert = ca.certPEM, .EchKey = echPEM},
       Kind::ECH,
       ""},
      {"reality with certificate",
       {.Certificate = cert.certPEM, .PrivateKey = cert.keyPEM, .RealityConfig = rc},
       Kind::Plain,
       "certificate is unavailable in reality"},
      {"reality with client-auth-cert",
       {.ClientAuthCert = ca.certPEM, .RealityConfig = rc},
       Kind::Plain,
       "client-auth is unavailable in reality"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = frame::StreamSecurity::New(c.o, nullptr);
    if (c.err.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ((*s)->kind(), c.kind);
    } else {
      ASSERT_FALSE(s);
      if (c.err != "?") {
        EXPECT_TRUE(s.error().Message().starts_with(c.err)) << s.error().Message();
      }
    }
  }
}

TEST(RealityHelloScan, RecordsAndBounds) {
  // A handshake record of a ClientHello message of `len` body bytes, cut into records of `chunk`.
  auto hello = [](size_t len, size_t chunk, uint8_t type = 1) {
    std::vector<uint8_t> msg = {type, uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
    msg.resize(4 + len, 0x42);
    std::vector<uint8_t> out;
    for (size_t at = 0; at < msg.size(); at += chunk) {
      size_t n = std::min(chunk, msg.size() - at);
      out.insert(out.end(), {22, 3, 1, uint8_t(n >> 8), uint8_t(n)});
      out.insert(out.end(), msg.begin() + long(at), msg.begin() + long(at + n));
    }
    return out;
  };
  using S = frame::reality::HelloScan;
  auto cut = hello(300, 1000);
  cut.resize(cut.size() - 1);
  auto alert = hello(300, 1000);
  alert[0] = 21;
  auto bigRecord = hello(300, 1000);
  bigRecord[3] = 0x42;  // 16896 bytes: over 2^14 + 256
  struct Case {
    std::string name;
    std::vector<uint8_t> in;
    S::Status want;
  };
  const Case cases[] = {
      {"one record", hello(300, 1000), S::Complete},
      {"split over records", hello(300, 100), S::Complete},
      {"cut short", cut, S::NeedMore},
      {"header only", std::vector<uint8_t>{22, 3, 1}, S::NeedMore},
      {"not a handshake record", alert, S::Invalid},
      {"another message", hello(300, 1000, 2), S::Invalid},
      {"record too long", bigRecord, S::Invalid},
      {"hello larger than the bound", hello(frame::reality::kMaxHelloBytes, 16384), S::Invalid},
      {"plain HTTP", std::vector<uint8_t>{'G', 'E', 'T', ' ', '/', ' '}, S::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = frame::reality::ScanClientHello(c.in);
    EXPECT_EQ(got.status, c.want);
    if (got.status == S::Complete) EXPECT_EQ(got.message.size(), 304u);
  }
}

// The site's answer read for its shape: the suite and group of a TLS 1.3 ServerHello, the
// ChangeCipherSpec, the encrypted records' body lengths up to the end of the answer (or another
// record type); nothing from a HelloRetryRequest, a TLS 1.2 answer or an answer without records.
TEST(RealityTargetShape, ReadFromTheSitesAnswer) {
  auto rec = [](uint8_t type, size_t n, uint8_t fill = 0) {
    std::string r = {char(type), 3, 3, char(n >> 8), char(n & 0xFF)};
    return r + std::string(n, char(fill));
  };
  // A ServerHello with supported_versions (TLS 1.3 unless v12) and an x25519 key share.
  auto serverHello = [](bool v12, bool retry) {
    std::string random(32, '\x11');
    if (retry) {
      const auto& r = tls::kHelloRetryRandom;
      random.assign(reinterpret_cast<const char*>(r.data()), r.size());
    }
    std::string ext;
    if (!v12) ext += std::string("\x00\x2b\x00\x02\x03\x04", 6);
    if (retry) {
      ext += std::string("\x00\x33\x00\x02\x00\x1d", 6);
    } else {
      ext += std::string("\x00\x33\x00\x24\x00\x1d\x00\x20", 8) + std::string(32, '\x22');
    }
    std::string body = std::string("\x03\x03", 2) + random + std::string(1, '\x20') + std::string(32, '\x33') +
                       std::string("\x13\x02\x00", 3) + char(ext.size() >> 8) + char(ext.size() & 0xFF) + ext;
    std::string msg = std::string(1, '\x02') + char(0) + char(body.size() >> 8) + char(body.size() & 0xFF) + body;
    std::string r = {char(22), 3, 3, char(msg.size() >> 8), char(msg.size() & 0xFF)};
    return r + msg;
  };
  struct Case {
    const char* name;
    std::string answer;
    bool shaped;
    bool ccs = false;
    std::vector<size_t> records = {};
  } cases[] = {
      {"a flight",
       serverHello(false, false) + rec(20, 1, 1) + rec(23, 23) + rec(23, 700) + rec(23, 97),
       true,
       true,
       {23, 700, 97}},
      {"no ChangeCipherSpec, an alert ends it",
       serverHello(false, false) + rec(23, 40) + rec(21, 2),
       true,
       false,
       {40}},
      {"a HelloRetryRequest", serverHello(false, true) + rec(20, 1, 1), false},
      {"TLS 1.2", serverHello(true, false) + rec(22, 900), false},
      {"no encrypted record", serverHello(false, false) + rec(20, 1, 1), false},
      {"no ServerHello", rec(21, 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = runFrameTask([&]() -> Task<std::optional<frame::reality::TargetShape>> {
      auto conn = std::make_shared<transporttest::MemConn>(co_await asio::this_coro::executor);
      conn->input = c.answer;
      conn->readStep = 100;  // records split over reads
      co_return co_await frame::reality::ReadTargetShape(*conn, std::chrono::milliseconds(50), std::chrono::seconds(2));
    }());
    ASSERT_EQ(got.has_value(), c.shaped);
    if (!got) continue;
    EXPECT_EQ(got->suite, 0x1302);
    EXPECT_EQ(got->group, 0x001d);
    EXPECT_EQ(got->changeCipherSpec, c.ccs);
    EXPECT_EQ(got->records, c.records);
  }
}

// The listener form: only authenticated connections come out of Accept.
TEST(RealityListener, AcceptsOnlyOurClient) {
  auto keys = realityKeys();
  frame::reality::Config cfg;
  cfg.PrivateKey = keys.privateB64;
  cfg.Dest = "127.0.0.1:9";  // never reached: the tunnel is absent, a stranger is just closed
  cfg.ServerNames = {"real.test"};
  cfg.ShortID = {""};
  auto b = frame::reality::Build(cfg, nullptr);
  ASSERT_TRUE(b);
  auto got = runFrameTask([&]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto tcp = net::TcpListener::Listen(ex, *AddrPort::Parse("127.0.0.1:0"));
    if (!tcp) co_return "listen";
    auto l = (*b)->NewListener(*tcp);
    auto addr = l->Addr().ap.String();
    // A stranger first: it must not come out of Accept.
    auto stranger = co_await vantorel::http::DialDirect(Context::Background(), addr);
    if (!stranger) co_return "dial";
    std::string junk = "GET / HTTP/1.1\r\n\r\n";
    (void)co_await (*stranger)->Write(std::as_bytes(std::span(junk)));
    asio::co_spawn(
        ex,
        [addr, pub = keys.publicKey]() -> Task<void> {
          auto c = co_await vantorel::http::DialDirect(Context::Background(), addr);
          if (!c) co_return;
          auto rc = std::make_shared<tls::RealityConfig>();
          rc->PublicKey = pub;
          auto fp = tls::GetFingerprint("chrome");
          auto t = co_await tls::GetRealityConn(Context::Background(), *c, *fp, "real.test", rc);
          if (!t) co_return;
          std::string hi = "hello";
          (void)co_await (*t)->Write(std::as_bytes(std::span(hi)));
          std::array<std::byte, 16> buf;
          (void)co_await (*t)->Read(buf);
          (void)(*t)->Close();
        },
        asio::detached);
    auto conn = co_await l->Accept();
    if (!conn) co_return conn.error().Message();
    std::array<std::byte, 16> buf;
    auto n = co_await (*conn)->Read(buf);
    std::string text = n ? std::string(reinterpret_cast<const char*>(buf.data()), *n) : n.error().Message();
    (void)(*conn)->Close();
    (void)(*stranger)->Close();
    (void)l->Close();
    co_return text;
  }());
  EXPECT_EQ(got, "hello");
}

// ---- the listening frame and the HTTP front ------------------------------------------------------

// Echoes every byte of a stream back.
Task<> echoStream(net::ConnPtr c) {
  std::array<std::byte, 4096> buf;
  for (;;) {
    // Both a failed read and a zero-byte read end the echo; the connection is closed in either
    // case.
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) break;
    if (!co_await c->Write(std::span(buf).first(*n))) break;
  }
  (void)c->Close();
}

// Writes text and reads as many bytes back; the connection stays open.
Task<std::string> frameRoundTripOpen(net::ConnPtr c, std::string text) {
  if (!co_await c->Write(std::as_bytes(std::span(text)))) co_return "";
  std::string got;
  std::array<std::byte, 4096> buf;
  // Loops because the echo may come back in pieces. If the peer ends early the text is simply
  // shorter, and the caller's comparison fails.
  while (got.size() < text.size()) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

// The same exchange for callers that need the connection only once; closing it also ends the echo
// loop on the other side.
Task<std::string> frameRoundTrip(net::ConnPtr c, std::string text) {
  auto got = co_await frameRoundTripOpen(c, std::move(text));
  (void)c->Close();
  co_return got;
}

std::shared_ptr<const frame::StreamSecurity> plainSecurity() { return *frame::StreamSecurity::New({}, nullptr); }

TEST(ServerFrame, SeveralAddressesAndClose) {
  auto f = frame::Frame::Listen("127.0.0.1:0,127.0.0.1:0", plainSecurity(), echoStream);
  ASSERT_TRUE(f) << f.error().Message();
  auto addrs = (*f)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_NE(addrs[0].ap.port, addrs[1].ap.port);
  for (const auto& a : addrs) {
    auto got = runFrameTask([&]() -> Task<std::string> {
      auto c = co_await vantorel::http::DialDirect(Context::Background(), a.ap.String());
      if (!c) co_return c.error().Message();
      co_return co_await frameRoundTrip(*c, "ping " + a.ap.String());
    }());
    EXPECT_EQ(got, "ping " + a.ap.String());
  }
  EXPECT_TRUE((*f)->Close());
  EXPECT_FALSE((*f)->Close());
  auto after = runFrameTask(vantorel::http::DialDirect(Context::Background(), addrs[0].ap.String()));
  EXPECT_FALSE(after);
  // A bad second address fails the whole listen, and the first socket is closed again: its port
  // can be bound at once.
  auto port = std::to_string(testing::FreePort());
  EXPECT_FALSE(frame::Frame::Listen("127.0.0.1:" + port + ",256.1.1.1:0", plainSecurity(), echoStream));
  auto again = frame::Frame::Listen("127.0.0.1:" + port, plainSecurity(), echoStream);
  EXPECT_TRUE(again) << again.error().Message();
  if (again) (void)(*again)->Close();
}

// A client relayed to dest is a visitor of the real site: the handshake's deadline must not cut
// its relay.
TEST(RealityListener, RelayOutlivesHandshakeDeadline) {
  auto site = frame::Frame::Listen("127.0.0.1:0", plainSecurity(), echoStream);
  ASSERT_TRUE(site);
  frame::reality::Config cfg;
  cfg.PrivateKey = realityKeys().privateB64;
  cfg.Dest = (*site)->AddrList()[0].ap.String();
  auto b = frame::reality::Build(cfg, std::make_shared<testutil::DirectTunnel>());
  ASSERT_TRUE(b);
  auto got = runFrameTask([&]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto l = net::TcpListener::Listen(ex, *AddrPort::Parse("127.0.0.1:0"));
    if (!l) co_return "listen";
    auto builder = *b;
    asio::co_spawn(
        ex,
        [l = *l, builder]() -> Task<void> {
          auto raw = co_await l->Accept();
          if (!raw) co_return;
          auto ctx = WithTimeout(Context::Background(), 300ms).first;
          (void)co_await builder->Handshake(ctx, *raw);
        },
        asio::detached);
    auto c = co_await vantorel::http::DialDirect(Context::Background(), (*l)->Addr().ap.String());
    if (!c) co_return "dial";
    auto first = co_await frameRoundTripOpen(*c, "not a hello");
    co_await Sleep(1s);
    auto later = co_await frameRoundTripOpen(*c, " later");
    (void)(*c)->Close();
    (void)(*l)->Close();
    co_return first + later;
  }());
  EXPECT_EQ(got, "not a hello later");
  (void)(*site)->Close();
}

// The front's protocols go into the TLS set-up in the server's order: a client that lists
// "http/1.1" first still gets "h2"; one with only "http/1.1" gets that.
TEST(HTTPFront, ALPNInServerOrderWithOpenSSL) {
  auto openssl = testing::FindProgram("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  auto front = *frame::HTTPFront::New("/ws", "svc", echoStream);
  auto sec = frame::StreamSecurity::New(
      {.Certificate = cert.certPEM, .PrivateKey = cert.keyPEM, .NextProtos = front->NextProtos()}, nullptr);
  ASSERT_TRUE(sec);
  auto f = frame::Frame::Listen("127.0.0.1:0", *sec, [front](net::ConnPtr c) { return front->Serve(c); });
  ASSERT_TRUE(f);
  auto port = (*f)->AddrList()[0].ap.port;
  for (auto [offer, want] : {std::pair{"http/1.1,h2", "h2"}, std::pair{"http/1.1", "http/1.1"}}) {
    auto out = testing::RunShell(
        fmt::format("echo | timeout 20 {} s_client -connect 127.0.0.1:{} -alpn {} 2>&1", openssl, port, offer));
    EXPECT_NE(out.out.find(fmt::format("ALPN protocol: {}\n", want)), std::string::npos) << out.out;
  }
  (void)(*f)->Close();
}

TEST(HTTPFront, PathsAndProtocols) {
  EXPECT_EQ(frame::HTTPFront::ServicePath("svc"), "/svc/Tun");
  EXPECT_EQ(frame::HTTPFront::ServicePath("/a/b"), "/a/b");
  auto both = *frame::HTTPFront::New("/ws", "svc", echoStream);
  EXPECT_EQ(both->NextProtos({"x"}), (std::vector<std::string>{"h2", "http/1.1", "x"}));
  EXPECT_EQ((*frame::HTTPFront::New("", "", echoStream)), nullptr);
  EXPECT_FALSE(frame::HTTPFront::New("ws", "", echoStream));
}

TEST(HTTPFront, WebSocketAndGrpcOnOneSocket) {
  auto front = *frame::HTTPFront::New("/ws", "svc", echoStream);
  auto f = frame::Frame::Listen("127.0.0.1:0", plainSecurity(), [front](net::ConnPtr c) { return front->Serve(c); });
  ASSERT_TRUE(f);
  auto addr = (*f)->AddrList()[0].ap;
  auto port = std::to_string(addr.port);

  auto ws = [&](std::string path) {
    return runFrameTask([&]() -> Task<std::string> {
      auto c = co_await vantorel::http::DialDirect(Context::Background(), addr.String());
      if (!c) co_return "dial";
      v2ray::WebsocketConfig cfg;
      cfg.Host = "127.0.0.1";
      cfg.Port = port;
      cfg.Path = path;
      auto w = co_await v2ray::StreamWebsocketConn(Context::Background(), *c, cfg);
      if (!w) co_return w.error().Message();
      co_return co_await frameRoundTrip(*w, "over websocket");
    }());
  };
  EXPECT_EQ(ws("/ws"), "over websocket");
  EXPECT_NE(ws("/other"), "over websocket");

  auto grpc = runFrameTask([&]() -> Task<std::string> {
    auto dial = [addr](const Context& ctx, const std::string&, const std::string&) {
      return vantorel::http::DialDirect(ctx, addr.String());
    };
    auto t =
        v2ray::gun::NewTransport(dial, std::nullopt, v2ray::gun::Config{.ServiceName = "svc", .Host = "127.0.0.1"});
    auto c = co_await t->Dial();
    if (!c) co_return c.error().Message();
    auto got = co_await frameRoundTrip(*c, "over grpc");
    (void)t->Close();
    co_return got;
  }());
  EXPECT_EQ(grpc, "over grpc");

  if (testing::RunShell("curl --version").status == 0) {
    // Requests the gRPC service does not take fall to the WebSocket route and get 404.
    for (std::string extra : {"", "-X POST -H 'Content-Type: text/plain'"}) {
      auto code =
          testing::RunShell(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' --max-time 20 --noproxy '' "
                                        "--http2-prior-knowledge {} http://127.0.0.1:{}/svc/Tun",
                                        extra, port));
      EXPECT_EQ(code.out, "404") << extra;
    }
  }
  (void)(*f)->Close();
}

// A request for a path the front does not serve gets its 404 while the client is still sending a
// body: the answer reaches it, in the clear and over TLS, every time.
TEST(HTTPFront, NotFoundReachesAClientStillSending) {
  if (testing::RunShell("curl --version").status != 0) GTEST_SKIP() << "curl is not installed";
  testing::TempDir dir;
  const auto body = dir.Write("body.bin", std::string(1 << 20, 'b'));
  auto front = *frame::HTTPFront::New("/ws", "", echoStream);
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  auto tls = frame::StreamSecurity::New(
      {.Certificate = cert.certPEM, .PrivateKey = cert.keyPEM, .NextProtos = front->NextProtos()}, nullptr);
  ASSERT_TRUE(tls);
  struct Case {
    const char* scheme;
    std::shared_ptr<const frame::StreamSecurity> sec;
  } cases[] = {{"http", plainSecurity()}, {"https", *tls}};
  const int runs = 20;
  for (const auto& c : cases) {
    auto f = frame::Frame::Listen("127.0.0.1:0", c.sec, [front](net::ConnPtr conn) { return front->Serve(conn); });
    ASSERT_TRUE(f);
    auto url = fmt::format("{}://127.0.0.1:{}/elsewhere", c.scheme, (*f)->AddrList()[0].ap.port);
    EXPECT_EQ(testing::CurlUploadCodes("-k --http1.1 " + url, body, runs), testing::Repeated("404", runs)) << url;
    (void)(*f)->Close();
  }
}

}  // namespace
}  // namespace vantorel::listener
