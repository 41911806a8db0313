#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>
#include <csignal>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/asio.h"
#include "common/sync.h"
#include "component/ca/test_certs.h"
#include "component/http/dial.h"
#include "component/sniffer/tls.h"
#include "component/tls/certcompress.h"
#include "component/tls/client.h"
#include "component/tls/constants.h"
#include "component/tls/messages.h"
#include "ntp/clock.h"
#include "tests/support/hello_shape.h"
#include "tests/support/peers.h"

namespace vantorel::tls {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ca::testing::MakeCert;
using ca::testing::SServer;
using ca::testing::TestCert;

// Drives one coroutine to its end on a private event loop in the calling thread. io.run() returns
// once the loop has no work left, so f.get() finds the result ready; an exception thrown by the
// task is rethrown there.
template <class T>
T run(Task<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

// A ticket as a NewSessionTicket would have left it, received now.
ClientSessionPtr ticketOf(uint16_t suite, Bytes ticket, Bytes psk, std::vector<ca::X509Ptr> certs,
                          uint32_t ageAdd = 0) {
  auto s = std::make_shared<ClientSession>();
  s->suite = suite;
  s->ticket = std::move(ticket);
  s->psk = std::move(psk);
  s->ageAdd = ageAdd;
  s->received = std::chrono::steady_clock::now();
  s->expires = s->received + 1h;
  s->peerCertificates = std::move(certs);
  return s;
}

// What one exchange with a server showed.
struct Outcome {
  // Taken after the last read and before Close, so it also reflects what arrived after the
  // handshake.
  ConnectionState state;
  std::string firstLine;  // of the answer to "GET /"
  std::string answer;
  bool cleanEOF = false;  // the answer ended with end of stream
};

// Read in two places: config() uses serverName and alpn, exchange() the other fields. A test that
// sets fields of both kinds has to hand the same Opts to both calls.
struct Opts {
  std::string serverName = "localhost";
  // Unset, the connection sends the engine's own hello; set, it sends that style's, and an unknown
  // name fails the exchange.
  std::optional<std::string> fingerprint;
  std::vector<std::string> alpn;
  bool keyUpdate = false;  // ask the server for new keys before the request
  // Without it exchange() stops at the first line break, and cleanEOF stays false unless the
  // stream ended before one came.
  bool readToEnd = false;
  std::function<void(Conn&)> beforeHandshake;
};

// The directory and the CA are static and live from SetUpTestSuite to TearDownTestSuite. The tests
// share these files and must leave them unchanged.
class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(ca::testing::TempDir("tlseng"));
    // No issuer, so it signs itself. Its validity opens 30 days back, which keeps it valid when
    // CertificateChecks moves the clock back by five.
    ca_ = new TestCert(MakeCert("Vantorel TLS Test CA", "", nullptr, true, -86400 * 30, 86400 * 365));
    auto write = [](const std::string& name, const TestCert& c) {
      ca::testing::WriteFile(*dir_ / (name + ".crt"), c.certPEM);
      ca::testing::WriteFile(*dir_ / (name + ".key"), c.keyPEM);
    };
    write("ca", *ca_);
    write("good", MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", ca_, false));
    // Valid from ten days ago until two days ago: expired by the real clock, yet inside its window
    // at an engine time five days back.
    write("expired", MakeCert("localhost", "DNS:localhost", ca_, false, -86400 * 10, -86400 * 2));
    write("client", MakeCert("client", "", ca_, false));
    // An RSA server certificate for the RSA suites, self-signed and trusted as its own root.
    std::string rsaKey = file("rsa.key"), rsaCrt = file("rsa.crt");
    // -nodes writes the key without a passphrase, so s_server can load it unattended. The
    // redirection hides openssl's messages, and a failure shows only as the exit status checked
    // below.
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + rsaKey + " -out " + rsaCrt +
                      " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete ca_;
  }
  // Runs after a failed test too, so a shifted clock cannot reach the next one.
  void TearDown() override { ntp::SetOffset(0ns); }

  // Dereferences dir_, so it can be called only between suite setup and teardown.
  static std::string file(const std::string& name) { return (*dir_ / name).string(); }

  // The pool starts empty and receives only the certificates of rootFile. Naming the other root is
  // therefore how a test makes a good certificate untrusted.
  static std::shared_ptr<Config> config(const Opts& o, const std::string& rootFile = "ca.crt") {
    auto c = std::make_shared<Config>();
    c->Base.ServerName = o.serverName;
    c->Base.NextProtos = o.alpn;
    c->Base.RootCAs = std::make_shared<ca::CertPool>();
    std::ifstream in(file(rootFile));
    std::stringstream ss;
    ss << in.rdbuf();
    c->Base.RootCAs->AppendCertsFromPEM(ss.str());
    return c;
  }

  // Connects, handshakes, sends one GET and collects the answer; the first step that fails ends it
  // with that step's error. The 20-second context bounds the dial and the handshake, while the
  // writes and reads after them do not receive it.
  static Result<Outcome> exchange(int port, ConfigPtr cfg, const Opts& o) {
    // The values go in as parameters, not captures: the coroutine frame then owns its copies and
    // does not depend on the lambda object.
    return run([](int port, ConfigPtr cfg, Opts o) -> Task<Result<Outcome>> {
      auto ctx = WithTimeout(Context::Background(), 20s).first;
      auto tcp = co_await http::DialDirect(ctx, "127.0.0.1:" + std::to_string(port));
      if (!tcp) co_return Fail(tcp.error());
      std::optional<Fingerprint> fp;
      if (o.fingerprint) {
        fp = GetFingerprint(*o.fingerprint);
        if (!fp) co_return Fail(Error::New("no such fingerprint"));
      }
      // Neither call handshakes yet, which leaves room for the hook below to change the connection
      // first.
      ConnPtr c = fp ? UClient(*tcp, cfg, *fp) : Client(*tcp, cfg);
      if (o.beforeHandshake) o.beforeHandshake(*c);
      if (auto r = co_await c->HandshakeContext(ctx); !r) co_return Fail(r.error());
      if (o.keyUpdate) {
        // Sent ahead of the request, so the GET already travels under the client's next keys, and
        // the server's own update has to be handled while the answer is read. Key updates exist
        // only in TLS 1.3.
        if (auto r = co_await c->SendKeyUpdate(true); !r) co_return Fail(r.error());
      }
      // HTTP/1.0 without keep-alive: the server closes after its answer, which gives readToEnd an
      // end to reach.
      std::string req = "GET / HTTP/1.0\r\n\r\n";
      if (auto w = co_await c->Write(std::as_bytes(std::span(req))); !w) co_return Fail(w.error());
      Outcome out;
      std::string got;
      std::array<std::byte, 4096> buf;
      for (;;) {
        // Searches all bytes collected so far, so a line break split between two reads is still
        // found.
        if (!o.readToEnd && got.find("\r\n") != std::string::npos) break;
        auto r = co_await c->Read(buf);
        if (!r) {
          // Only a proper end of stream counts as clean; another read error, such as a cut
          // connection, fails the whole exchange.
          if (r.error().Is(net::ErrEOF())) {
            out.cleanEOF = true;
            break;
          }
          co_return Fail(r.error());
        }
        got.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
      out.state = c->State();
      // If no line break came, find() gives npos and the whole answer becomes the first line.
      out.firstLine = got.substr(0, got.find("\r\n"));
      out.answer = got;
      (void)c->Close();
      co_return out;
    }(port, std::move(cfg), o));
  }

  static fs::path* dir_;
  static TestCert* ca_;
};
fs::path* TLSTest::dir_;
TestCert* TLSTest::ca_;

// --- against openssl s_server ---

TEST_F(TLSTest, VersionsSuitesAndGroups) {
  struct Case {
    std::vector<std::string> args;
    std::string cert;
    uint16_t version, suite, group;
    bool retry = false;
  } cases[] = {
      {{"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"}, "good", kVersionTLS13, 0x1301, kX25519},
      {{"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "good", kVersionTLS13, 0x1302, kX25519},
      {{"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, "good", kVersionTLS13, 0x1303, kX25519},
      {{"-tls1_3", "-groups", "P-256"}, "good", kVersionTLS13, 0x1301, kSecp256r1, true},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, "good", kVersionTLS12, 0xc02b, kX25519},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"}, "good", kVersionTLS12, 0xc02c, kX25519},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, "good", kVersionTLS12, 0xcca9, kX25519},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, "rsa", kVersionTLS12, 0xc02f, kX25519},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-groups", "P-384"},
       "rsa",
       kVersionTLS12,
       0xc030,
       kSecp384r1},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, "rsa", kVersionTLS12, 0xcca8, kX25519},
      {{"-tls1_3"}, "rsa", kVersionTLS13, 0x1301, kX25519},
  };
  for (const auto& c : cases) {
    std::string trace = c.cert;
    for (const auto& a : c.args) trace += " " + a;
    SCOPED_TRACE(trace);
    SServer server(file(c.cert + ".crt"), file(c.cert + ".key"), c.args);
    auto out = exchange(server.Port(), config({}, c.cert == "rsa" ? "rsa.crt" : "ca.crt"), {.readToEnd = true});
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->firstLine, "HTTP/1.0 200 ok");
    EXPECT_TRUE(out->cleanEOF);
    EXPECT_EQ(out->state.Version, c.version);
    EXPECT_EQ(out->state.CipherSuite, c.suite);
    EXPECT_EQ(out->state.CurveID, c.group);
    EXPECT_EQ(out->state.DidHelloRetryRequest, c.retry);
    EXPECT_EQ(out->state.PeerCertificates.size(), 1u);
  }
}

TEST_F(TLSTest, HelloRetryKeyUpdateAndALPN) {
  // Only P-384 is acceptable: our X25519 share is refused and the server asks again.
  SServer server(file("good.crt"), file("good.key"), {"-tls1_3", "-groups", "P-384", "-alpn", "h2,http/1.1"});
  // The server accepts two protocols and the client offers one of them, which leaves a single
  // possible outcome.
  Opts o{.alpn = {"http/1.1"}, .keyUpdate = true};
  auto out = exchange(server.Port(), config(o), o);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->state.DidHelloRetryRequest);
  EXPECT_EQ(out->state.CurveID, kSecp384r1);
  EXPECT_EQ(out->state.NegotiatedProtocol, "http/1.1");
  EXPECT_EQ(out->firstLine, "HTTP/1.0 200 ok");
  // Styles retry too: the second hello keeps its GREASE, ECH and order, with one P-384 share.
  for (const char* fp : {"chrome", "firefox", "safari"}) {
    // No ALPN is set here, so the style's own list is sent.
    Opts f{.fingerprint = fp, .keyUpdate = true};
    auto styled = exchange(server.Port(), config(f), f);
    ASSERT_TRUE(styled) << fp << ": " << styled.error().Message();
    EXPECT_TRUE(styled->state.DidHelloRetryRequest);
    EXPECT_EQ(styled->state.CurveID, kSecp384r1);
  }
}

TEST_F(TLSTest, CertificateChecks) {
  struct Case {
    // The certificate the server shows, the root the client trusts and the name it verifies.
    // Changing one of them at a time gives each failing row a single cause.
    std::string cert, root, name;
    // Otherwise a prefix of the error message; the wording after it is left open.
    std::string want;  // empty: success
  } cases[] = {
      {"good", "ca.crt", "localhost", ""},
      {"good", "ca.crt", "127.0.0.1", ""},
      {"good", "ca.crt", "other.test", "tls: failed to verify certificate: x509: "},
      {"good", "rsa.crt", "localhost", "tls: failed to verify certificate: x509: "},
      {"expired", "ca.crt", "localhost", "tls: failed to verify certificate: x509: certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.root + " " + c.name);
    // Both versions are tried because they deliver the certificate in different message formats
    // and at different points of the handshake.
    for (auto v : {"-tls1_3", "-tls1_2"}) {
      SServer server(file(c.cert + ".crt"), file(c.cert + ".key"), {v});
      auto out = exchange(server.Port(), config({.serverName = c.name}, c.root), {});
      if (c.want.empty()) {
        EXPECT_TRUE(out) << out.error().Message();
      } else {
        ASSERT_FALSE(out) << v;
        EXPECT_TRUE(out.error().Message().starts_with(c.want)) << out.error().Message();
      }
    }
  }
  // Skipping verification accepts anything; the connection check still runs.
  SServer server(file("expired.crt"), file("expired.key"), {"-tls1_3"});
  // This server is now expired, under an untrusted root and wrongly named all at once, so a
  // success shows that none of the three was enforced.
  auto cfg = config({.serverName = "other.test"}, "rsa.crt");
  cfg->Base.InsecureSkipVerify = true;
  EXPECT_TRUE(exchange(server.Port(), cfg, {}));
  cfg->Base.VerifyConnection = [](const ca::ConnectionState& st) -> Result<void> {
    // Refuses only if the state holds one certificate and the configured name. Were either
    // missing, the callback would accept and the ASSERT_FALSE below would fail, so the refusal
    // also checks what the callback is given.
    if (st.PeerCertificates.size() == 1 && st.ServerName == "other.test") return Fail(Error::New("pinned elsewhere"));
    return {};
  };
  auto refused = exchange(server.Port(), cfg, {});
  ASSERT_FALSE(refused);
  // The callback's error arrives unchanged, without the "failed to verify" prefix of the built-in
  // checks.
  EXPECT_EQ(refused.error().Message(), "pinned elsewhere");
  // The certificate is valid at engine time when the NTP offset says the clock runs fast.
  ntp::SetOffset(-std::chrono::duration_cast<std::chrono::nanoseconds>(24h * 5));
  // Five days back lies between the certificate's start ten days ago and its end two days ago. The
  // configuration is the ordinary one, with verification on.
  EXPECT_TRUE(exchange(server.Port(), config({}), {}));
}

TEST_F(TLSTest, ClientCertificates) {
  // The loader takes the PEM texts themselves, so each lambda is called on the spot to read one
  // file into a string.
  auto loader = ca::NewTLSKeyPairLoader(
      [] {
        std::ifstream in(file("client.crt"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
      }(),
      [] {
        std::ifstream in(file("client.key"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
      }());
  ASSERT_TRUE(loader);
  for (auto v : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(v);
    // Capital -Verify makes a client certificate mandatory, where -verify would only ask for one;
    // the 1 is the chain depth.
    SServer server(file("good.crt"), file("good.key"), {v, "-Verify", "1", "-CAfile", file("ca.crt")});
    // Under TLS 1.3 the client can finish its handshake before the server rejects the missing
    // certificate, so the error may first show on a read. exchange() reports either case as a
    // failure.
    auto without = exchange(server.Port(), config({}), {});
    EXPECT_FALSE(without);
    auto cfg = config({});
    cfg->Base.GetClientCertificate = *loader;
    auto with = exchange(server.Port(), cfg, {});
    ASSERT_TRUE(with) << with.error().Message();
    EXPECT_EQ(with->firstLine, "HTTP/1.0 200 ok");
  }
}

TEST_F(TLSTest, EveryStyleHandshakes) {
  SServer v13(file("good.crt"), file("good.key"), {"-tls1_3"});
  SServer v12(file("good.crt"), file("good.key"), {"-tls1_2"});
  for (const char* name : {"chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "chrome120",
                           "firefox120", "safari16", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle",
                           "chrome_pq", "chrome_pq_psk", "randomized", "random"}) {
    SCOPED_TRACE(name);
    auto a = exchange(v13.Port(), config({}), {.fingerprint = name});
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->state.Version, kVersionTLS13);
    auto b = exchange(v12.Port(), config({}), {.fingerprint = name});
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(b->state.Version, kVersionTLS12);
  }
}

TEST_F(TLSTest, ListedButUnimplementedChoicesFailClearly) {
  // Safari lists CBC suites; a server that picks one gets a clear refusal.
  SServer server(file("good.crt"), file("good.key"), {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"});
  auto out = exchange(server.Port(), config({}), {.fingerprint = "safari"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "tls: server chose cipher suite TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA, which this client offers for its "
            "fingerprint but does not implement");
  // The engine's own hello does not list it: the server finds nothing in common.
  EXPECT_FALSE(exchange(server.Port(), config({}), {}));
}

TEST_F(TLSTest, StunnelAndHandshakeErrors) {
  testing::HttpServer target;
  std::string pem;
  // stunnel ends the TLS connection and forwards the plain bytes to target. Its certificate comes
  // back in pem and becomes the only trusted root below.
  auto peer = testing::StartStunnel(target.Port(), &pem);
  if (!peer) GTEST_SKIP() << peer.skipReason;
  auto cfg = std::make_shared<Config>();
  cfg->Base.ServerName = "localhost";
  cfg->Base.RootCAs = std::make_shared<ca::CertPool>();
  cfg->Base.RootCAs->AppendCertsFromPEM(pem);
  auto out = exchange(peer.port, cfg, {.fingerprint = "chrome", .readToEnd = true});
  ASSERT_TRUE(out) << out.error().Message();
  // This status line is the HTTP target's, so it shows that data crossed the tunnel both ways;
  // s_server would answer "HTTP/1.0 200 ok".
  EXPECT_EQ(out->firstLine, "HTTP/1.1 200 OK");

  // A plain HTTP server is no TLS server.
  auto plain = exchange(target.Port(), cfg, {});
  // Only the failure is checked, as its text depends on what the HTTP server sends back to a
  // ClientHello.
  ASSERT_FALSE(plain);
  // Neither a name nor skipping verification: refused before anything is sent.
  auto noName = std::make_shared<Config>();
  // The TCP connection is still made, because exchange() dials first; the refusal comes from the
  // handshake call.
  auto e = exchange(peer.port, noName, {.serverName = ""});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "tls: either ServerName or InsecureSkipVerify must be specified");
}

TEST_F(TLSTest, HTTP2WithNghttpd) {
  std::string bin = testing::FindProgram("nghttpd");
  if (bin.empty()) GTEST_SKIP() << "nghttpd is not installed";
  uint16_t port = testing::FreePort();
  testing::TempDir logs;
  // nghttpd expects the port, then the private key, then the certificate.
  testing::Process server({bin, "-a", "127.0.0.1", std::to_string(port), file("good.key"), file("good.crt")},
                          logs.Path() + "/nghttpd.log");
  ASSERT_TRUE(testing::WaitForPort(port, &server)) << server.Log();
  for (const char* fp : {"chrome", "firefox"}) {
    SCOPED_TRACE(fp);
    auto cfg = config({});
    auto r = run([](uint16_t port, ConfigPtr cfg, std::string fp) -> Task<Result<std::pair<ConnectionState, Bytes>>> {
      auto ctx = WithTimeout(Context::Background(), 20s).first;
      auto tcp = co_await http::DialDirect(ctx, "127.0.0.1:" + std::to_string(port));
      if (!tcp) co_return Fail(tcp.error());
      // Unlike exchange(), this uses the call that creates the connection and completes its
      // handshake in one step. The configuration names no protocols, so "h2" has to come from the
      // style's own list.
      auto c = co_await Handshake(ctx, *tcp, cfg, GetFingerprint(fp));
      if (!c) co_return Fail(c.error());
      // The client preface and an empty SETTINGS frame; the server answers with its SETTINGS.
      std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
      // The frame in preface was built with an explicit length of 9 because a literal holding zero
      // bytes would otherwise end at the first one. It reads as length 0, type 4, flags 0, stream
      // 0.
      if (auto w = co_await (*c)->Write(std::as_bytes(std::span(preface))); !w) co_return Fail(w.error());
      Bytes got;
      std::array<std::byte, 1024> buf;
      // An HTTP/2 frame header has 9 bytes and one Read may return fewer, so the loop goes on
      // until the type byte is sure to be there.
      while (got.size() < 9) {
        auto n = co_await (*c)->Read(buf);
        if (!n) co_return Fail(n.error());
        auto* p = reinterpret_cast<const uint8_t*>(buf.data());
        got.insert(got.end(), p, p + *n);
      }
      auto st = (*c)->State();
      (void)(*c)->Close();
      co_return std::make_pair(st, got);
    }(port, cfg, fp));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->first.NegotiatedProtocol, "h2");
    // The type follows the three length bytes, hence index 3; 4 is SETTINGS.
    EXPECT_EQ(r->second[3], 4) << "first frame is SETTINGS";
  }
}

TEST_F(TLSTest, SessionResumption) {
  // s_server's status page says whether it resumed ("Reused") or not ("New").
  auto resumed = [](const Outcome& o) {
    bool reused = o.answer.find("Reused, TLSv1.3") != std::string::npos;
    EXPECT_EQ(reused, o.state.DidResume) << o.answer;
    EXPECT_EQ(o.state.PeerCertificates.size(), 1u);
    return reused;
  };
  struct Case {
    const char* style;
    // The SHA-384 suite in the second row gives a 48-byte key and binder, where the first row has
    // 32 bytes.
    std::vector<std::string> args;
  } cases[] = {
      {"chrome_psk", {"-tls1_3"}},
      {"chrome_padding_psk_shuffle", {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}},
      // The second hello after the server's retry carries the ticket with a binder over the retry.
      {"chrome_pq_psk", {"-tls1_3", "-groups", "P-384"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    SServer server(file("good.crt"), file("good.key"), c.args);
    auto cfg = config({});
    // Each case has its own cache: the servers share the name "localhost", so one case could
    // otherwise offer a ticket issued to another.
    auto cache = std::make_shared<SessionCache>();
    cfg->ClientSessionCache = cache;
    // Tickets arrive after the handshake, among the data being read, and the status page's
    // "Reused" may come late in it. Reading to the end covers both.
    Opts o{.fingerprint = c.style, .readToEnd = true};
    auto first = exchange(server.Port(), cfg, o);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_FALSE(resumed(*first));
    auto second = exchange(server.Port(), cfg, o);
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_TRUE(resumed(*second));
    // The size test comes first, so the row with a single argument is not indexed out of range.
    // Only the "-groups" row expects a retry.
    EXPECT_EQ(second->state.DidHelloRetryRequest, c.args.size() > 1 && c.args[1] == "-groups");
    EXPECT_EQ(second->firstLine, "HTTP/1.0 200 ok");

    // A ticket the server cannot read: it answers with a full handshake, which succeeds.
    auto t = cache->Take("localhost");
    ASSERT_TRUE(t);
    Bytes tampered = t->ticket;
    // Changing one byte in the middle keeps the length, so the hello stays well formed while the
    // server can no longer authenticate the ticket.
    tampered[tampered.size() / 2] ^= 0x55;
    // Drains the cache, so the altered ticket is the only one left to offer.
    while (cache->Take("localhost")) {
    }
    cache->Put("localhost", ticketOf(t->suite, tampered, t->psk, t->peerCertificates, t->ageAdd));
    auto full = exchange(server.Port(), cfg, o);
    ASSERT_TRUE(full) << full.error().Message();
    EXPECT_FALSE(resumed(*full));
  }

  // This certificate is not signed by the suite's CA, so the configurations below that trust only
  // ca.crt cannot verify it.
  SServer server(file("rsa.crt"), file("rsa.key"), {"-tls1_3"});
  // Shared on purpose by the three configurations that follow: what one stores, the next one
  // finds.
  auto cache = std::make_shared<SessionCache>();
  // A style that does not resume keeps no tickets.
  auto plain = config({}, "rsa.crt");
  plain->ClientSessionCache = cache;
  ASSERT_TRUE(exchange(server.Port(), plain, {.fingerprint = "chrome", .readToEnd = true}));
  EXPECT_FALSE(cache->Take("localhost"));
  // A ticket got without checking the certificate resumes where nothing is checked, but is not
  // offered where the certificate is checked: the full handshake then refuses the server.
  auto lax = config({}, "ca.crt");
  lax->Base.InsecureSkipVerify = true;
  lax->ClientSessionCache = cache;
  ASSERT_TRUE(exchange(server.Port(), lax, {.fingerprint = "chrome_psk", .readToEnd = true}));
  // Uses up a ticket from the run before, while new ones from this connection stay behind for the
  // strict case.
  auto again = exchange(server.Port(), lax, {.fingerprint = "chrome_psk", .readToEnd = true});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->state.DidResume);
  auto strict = config({}, "ca.crt");
  strict->ClientSessionCache = cache;
  auto refused = exchange(server.Port(), strict, {.fingerprint = "chrome_psk", .readToEnd = true});
  // Had a lax ticket been offered and accepted, no certificate would have been sent and the
  // connection would have succeeded. The error therefore shows that a full handshake took place.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("tls: failed to verify certificate")) << refused.error().Message();
}

// One connection to an in-process OpenSSL server that reads until the client's close_notify and,
// when the client only half-closed, answers "bye" before closing its side.
TEST_F(TLSTest, CloseNotifyAndHalfClose) {
  for (bool half : {false, true}) {
    SCOPED_TRACE(half ? "CloseWrite" : "Close");
    // The server thread writes with plain write(2): a client gone first must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
    // With no tickets to send, the server has nothing of its own in flight after the handshake
    // when the client closes.
    SSL_CTX_set_num_tickets(sctx, 0);
    ASSERT_EQ(SSL_CTX_use_certificate_file(sctx, file("good.crt").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(sctx, file("good.key").c_str(), SSL_FILETYPE_PEM), 1);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind and getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening starts before the thread does, so the client can connect even if accept() has not
    // been reached.
    listen(lfd, 1);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    // The server thread writes got and closeNotify, and this thread reads them only after join(),
    // so they need no lock.
    std::string got;
    bool closeNotify = false;
    std::thread server([&] {
      int c = accept(lfd, nullptr, nullptr);
      SSL* s = SSL_new(sctx);
      SSL_set_fd(s, c);
      if (SSL_accept(s) == 1) {
        char buf[256];
        for (;;) {
          int n = SSL_read(s, buf, sizeof buf);
          if (n <= 0) {
            // OpenSSL reports ZERO_RETURN only for a received close_notify. A bare TCP close gives
            // another error, so this tells an orderly end from a cut one.
            closeNotify = SSL_get_error(s, n) == SSL_ERROR_ZERO_RETURN;
            break;
          }
          got.append(buf, size_t(n));
        }
        if (closeNotify && half) {
          // A close_notify ends one direction only, so the server may still write to a client that
          // has merely closed its sending side.
          SSL_write(s, "bye", 3);
          // Sends the server's close_notify, which the client's read loop needs in order to end
          // with ErrEOF.
          SSL_shutdown(s);
        }
      }
      SSL_free(s);
      close(c);
    });
    std::string answer;
    auto r = run([](int port, ConfigPtr cfg, bool half, std::string* answer) -> Task<Result<void>> {
      auto ctx = WithTimeout(Context::Background(), 20s).first;
      auto tcp = co_await http::DialDirect(ctx, "127.0.0.1:" + std::to_string(port));
      if (!tcp) co_return Fail(tcp.error());
      auto c = co_await Handshake(ctx, *tcp, cfg, GetFingerprint("chrome"));
      if (!c) co_return Fail(c.error());
      std::string hello = "hello";
      if (auto w = co_await (*c)->Write(std::as_bytes(std::span(hello))); !w) co_return Fail(w.error());
      if (!half) {
        (void)(*c)->Close();
        // Let the detached close_notify go out before the loop ends.
        co_await Sleep(200ms);
        co_return Result<void>{};
      }
      // From here on the client may only read: the loop below collects the answer until the server
      // closes its side too.
      if (auto cw = (*c)->CloseWrite(); !cw) co_return cw;
      std::array<std::byte, 64> buf;
      for (;;) {
        auto n = co_await (*c)->Read(buf);
        if (!n) {
          if (n.error().Is(net::ErrEOF())) break;
          co_return Fail(n.error());
        }
        answer->append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      (void)(*c)->Close();
      co_return Result<void>{};
    }(port, config({}), half, &answer));
    // Joined before the checks: an ASSERT that returned with the thread still joinable would end
    // the process through std::terminate. The join also has to precede freeing the socket and
    // context the thread uses.
    server.join();
    close(lfd);
    SSL_CTX_free(sctx);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(got, "hello");
    EXPECT_TRUE(closeNotify);
    EXPECT_EQ(answer, half ? "bye" : "");
  }
}

// --- hellos ---

struct BuiltHello {
  Bytes raw;
  ClientHelloInfo info;
};

// Produces a style's hello without a peer and parses it back. configure runs before the connection
// is created and can change what goes into the hello; adjust runs on the state already built and
// must edit it in place.
BuiltHello build(const std::string& name, const std::function<void(Conn&)>& adjust = nullptr,
                 std::vector<std::string> alpn = {}, const std::function<void(Config&)>& configure = nullptr) {
  auto cfg = std::make_shared<Config>();
  cfg->Base.ServerName = "example.com";
  cfg->Base.NextProtos = std::move(alpn);
  if (configure) configure(*cfg);
  auto fp = GetFingerprint(name);
  EXPECT_TRUE(fp) << name;
  asio::io_context io;
  struct NoConn : net::Conn {
    asio::io_context& io;
    explicit NoConn(asio::io_context& i) : io(i) {}
    Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(net::ErrEOF()); }
    Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
    Result<void> Close() override { return {}; }
    NetAddr LocalAddr() const override { return {}; }
    NetAddr RemoteAddr() const override { return {}; }
    asio::any_io_executor Executor() const override { return io.get_executor(); }
  };
  auto c = UClient(std::make_shared<NoConn>(io), cfg, *fp);
  EXPECT_TRUE(c->BuildHandshakeState());
  if (adjust) adjust(*c);
  BuiltHello out;
  out.raw = c->Handshake().Hello().raw;
  uint8_t type = 0;
  View whole, body;
  EXPECT_TRUE(SplitHandshake(out.raw, type, whole, body));
  // Equal sizes mean that raw is exactly one handshake message with nothing after it.
  EXPECT_EQ(whole.size(), out.raw.size());
  // The views point into out.raw, whose storage moves with the result.
  EXPECT_EQ(ParseClientHello(body, out.info), nullptr) << name;
  return out;
}

// Lists extension types in order, with each GREASE value replaced by 0x0a0a. Those values are
// random, so without this two hellos of one style would differ even when their order is the same.
std::vector<uint16_t> types(const ClientHelloInfo& h) {
  std::vector<uint16_t> t;
  for (const auto& e : h.extensions) t.push_back(IsGREASE(e.type) ? 0x0a0a : e.type);
  return t;
}

TEST(HelloTest, StylesReadBack) {
  struct Case {
    const char* name;
    bool grease, padded, mlkem, shuffled;
    size_t suites;
  } cases[] = {
      {"chrome", true, false, true, true, 16},      {"chrome120", true, true, false, true, 16},
      {"chrome_psk", true, true, false, false, 16}, {"firefox", false, false, false, false, 17},
      {"safari", true, true, false, false, 21},     {"ios", true, true, false, false, 21},
      {"android", false, true, false, false, 15},   {"edge", true, true, false, false, 16},
      {"360", true, true, false, false, 16},        {"qq", true, true, false, false, 16},
      {"chrome_pq", true, false, false, true, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = build(c.name);
    // The engine's own sniffer finds the name in the record we send.
    Bytes record = {22, 3, 1, uint8_t(h.raw.size() >> 8), uint8_t(h.raw.size())};
    record.insert(record.end(), h.raw.begin(), h.raw.end());
    auto sni = sniffer::SniffTLS(std::as_bytes(std::span(record)));
    ASSERT_TRUE(sni) << sni.error().Message();
    EXPECT_EQ(*sni, "example.com");
    EXPECT_EQ(h.info.serverName, "example.com");
    EXPECT_EQ(h.info.cipherSuites.size(), c.suites);
    EXPECT_EQ(IsGREASE(h.info.cipherSuites[0]), c.grease);
    EXPECT_EQ(h.info.sessionID.size(), 32u);
    EXPECT_EQ(h.info.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    bool hasPadding = false;
    for (const auto& e : h.info.extensions) hasPadding |= e.type == kExtPadding;
    // Padding appears only for hellos that would be 256-511 bytes long, and brings them to 512;
    // one 508-511 bytes long has no room for the extension's header and takes the one-byte minimum.
    // Whether a shuffled style lands in that range depends on its random GREASE and ECH sizes.
    if (hasPadding) {
      EXPECT_GE(h.raw.size(), 512u);
      EXPECT_LE(h.raw.size(), 515u);
    }
    if (!c.padded) {
      EXPECT_FALSE(hasPadding);
    }
    bool mlkem = std::count(h.info.groups.begin(), h.info.groups.end(), kX25519MLKEM768) == 1;
    EXPECT_EQ(mlkem, c.mlkem);
    for (const auto& k : h.info.keyShares) {
      if (k.group == kX25519MLKEM768) {
        EXPECT_EQ(k.data.size(), 1184u + 32u);
      }
      if (k.group == kX25519) {
        EXPECT_EQ(k.data.size(), 32u);
      }
      if (IsGREASE(k.group)) {
        EXPECT_EQ(k.data.size(), 1u);
      }
    }
    if (c.grease) {
      // GREASE first and last, two distinct values; the group GREASE leads groups and key shares.
      ASSERT_GE(h.info.extensions.size(), 2u);
      EXPECT_TRUE(IsGREASE(h.info.extensions.front().type));
      auto last = h.info.extensions.end() - (hasPadding ? 2 : 1);
      EXPECT_TRUE(IsGREASE(last->type));
      EXPECT_NE(h.info.extensions.front().type, last->type);
      EXPECT_TRUE(IsGREASE(h.info.groups[0]));
      EXPECT_EQ(h.info.keyShares[0].group, h.info.groups[0]);
      EXPECT_TRUE(IsGREASE(h.info.versions[0]));
    }
    if (c.shuffled) {
      // Some of twenty hellos order their extensions differently.
      std::set<std::vector<uint16_t>> orders;
      for (int i = 0; i < 20; ++i) orders.insert(types(build(c.name).info));
      EXPECT_GT(orders.size(), 1u);
    } else {
      EXPECT_EQ(types(build(c.name).info), types(h.info));
    }
  }
}

TEST(HelloTest, Adjustments) {
  // WebSocket: only "http/1.1", in place, also over the configuration's own list.
  auto ws = build("chrome120", [](Conn& c) { ASSERT_TRUE(BuildWebsocketHandshakeState(c)); }, {"h2"});
  EXPECT_EQ(ws.info.alpn, std::vector<std::string>{"http/1.1"});
  // The configuration's protocols replace the style's list otherwise.
  EXPECT_EQ(build("chrome120", nullptr, {"h2"}).info.alpn, std::vector<std::string>{"h2"});

  auto before = build("chrome");
  auto pq = build("chrome", [](Conn& c) { ASSERT_TRUE(BuildRemovedX25519MLKEM768HandshakeState(c)); });
  // Drops the hybrid group and levels GREASE, so that comparing the two lists shows whether
  // another group was lost or moved.
  auto strip = [](std::vector<uint16_t> v) {
    std::erase(v, uint16_t(kX25519MLKEM768));
    for (auto& x : v) x = IsGREASE(x) ? 0x0a0a : x;
    return v;
  };
  EXPECT_EQ(std::count(pq.info.groups.begin(), pq.info.groups.end(), kX25519MLKEM768), 0);
  EXPECT_EQ(strip(pq.info.groups), strip(before.info.groups));
  std::vector<uint16_t> shares;
  for (const auto& k : pq.info.keyShares) shares.push_back(IsGREASE(k.group) ? 0x0a0a : k.group);
  EXPECT_EQ(shares, (std::vector<uint16_t>{0x0a0a, kX25519}));
}

TEST(HelloTest, TicketEndsTheHello) {
  auto cert = MakeCert("example.com", "DNS:example.com", nullptr, false);
  auto cache = std::make_shared<SessionCache>();
  auto useCache = [&](Config& c) {
    c.ClientSessionCache = cache;
    c.Base.InsecureSkipVerify = true;
  };
  // The styles of the browser versions that resumed; "chrome_psk_shuffle" is Chrome 106, which did not.
  std::pair<const char*, bool> styles[] = {{"chrome_psk", true},
                                           {"chrome_padding_psk_shuffle", true},
                                           {"chrome_pq_psk", true},
                                           {"chrome_psk_shuffle", false},
                                           {"chrome", false}};
  for (auto [style, resumes] : styles) {
    SCOPED_TRACE(style);
    // SHA-384: a binder of 48 bytes.
    auto st = ticketOf(0x1302, Bytes(100, 7), Bytes(48, 1), {cert.cert});
    cache->Put("example.com", st);
    auto h = build(style, nullptr, {}, useCache);
    // A style that does not resume leaves the ticket alone.
    EXPECT_EQ(cache->Take("example.com") == nullptr, resumes);
    if (!resumes) {
      for (const auto& e : h.info.extensions) EXPECT_NE(e.type, kExtPreSharedKey);
      continue;
    }
    const auto& last = h.info.extensions.back();
    ASSERT_EQ(last.type, kExtPreSharedKey);
    // One identity (the ticket and its age), one binder; the binder is filled in.
    Reader r(last.data), ids, id, binders, binder;
    uint32_t age = 0;
    ASSERT_TRUE(r.Vec16(ids) && ids.Vec16(id) && ids.U32(age) && ids.Empty());
    EXPECT_EQ(Bytes(id.Rest().begin(), id.Rest().end()), st->ticket);
    ASSERT_TRUE(r.Vec16(binders) && binders.Vec8(binder) && binders.Empty() && r.Empty());
    EXPECT_EQ(binder.Left(), 48u);
    EXPECT_NE(Bytes(binder.Rest().begin(), binder.Rest().end()), Bytes(48, 0));
    // The padding rule counts the ticket in.
    bool padded = std::any_of(h.info.extensions.begin(), h.info.extensions.end(),
                              [](const auto& e) { return e.type == kExtPadding; });
    if (padded) {
      EXPECT_GE(h.raw.size(), 512u);
      EXPECT_LE(h.raw.size(), 515u);
    }
  }
  // A ticket whose certificate this configuration would refuse is not offered.
  cache->Put("example.com", ticketOf(0x1301, Bytes(10, 7), Bytes(32, 1), {cert.cert}));
  auto h = build("chrome_psk", nullptr, {}, [&](Config& c) { c.ClientSessionCache = cache; });
  EXPECT_NE(h.info.extensions.back().type, kExtPreSharedKey);
}

TEST(HelloTest, MatchesBrowserCaptures) {
  for (const auto& c : hellotest::BrowserCaptures()) {
    SCOPED_TRACE(std::string(c.capture) + " / " + c.style);
    Bytes record = hellotest::CapturedRecord(c.capture);
    // A record needs more than its 5-byte header to hold a hello.
    ASSERT_GT(record.size(), 5u) << "missing fixture";
    // The engine's sniffer reads the captured record as it reads any client's.
    auto sni = sniffer::SniffTLS(std::as_bytes(std::span(record)));
    ASSERT_TRUE(sni) << sni.error().Message();
    EXPECT_EQ(*sni, "localhost");
    hellotest::ExpectBrowserShape(c, build(c.style).info);
  }
}

TEST(FingerprintTest, Names) {
  auto chrome = GetFingerprint("chrome");
  ASSERT_TRUE(chrome);
  EXPECT_EQ(chrome->Client, "Chrome");
  EXPECT_EQ(chrome->Version, "133");
  // Names are case-sensitive.
  EXPECT_FALSE(GetFingerprint("Chrome"));
  EXPECT_FALSE(GetFingerprint("none"));
  EXPECT_FALSE(GetFingerprint(""));
  // Sets what the empty name stands for across the process, hence the reset a few lines below;
  // other tests would otherwise see "safari".
  SetGlobalFingerprint("safari");
  auto def = GetFingerprint("");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Version, "16.0");
  SetGlobalFingerprint("");
  // "random" settles on one style and keeps it, so repeated lookups agree.
  EXPECT_EQ(*GetFingerprint("random"), *GetFingerprint("random"));
  auto r = GetFingerprint("randomized");
  ASSERT_TRUE(r && r->Seed && r->Weights);
  // A weight of 1.0 means that a randomized style always offers TLS 1.3, and the 0.0 below that it
  // never leads with a P-256 share.
  EXPECT_EQ(r->Weights->TLSVersMaxSetTLS13, 1.0);
  EXPECT_EQ(r->Weights->FirstKeyShareSetCurveP256, 0.0);
  // Whatever the seed, the TLS 1.2 suites serve servers with either kind of certificate.
  for (uint64_t seed = 0; seed < 500; ++seed) {
    // Weight 1.0 forces the suites to be shuffled, and many seeds are tried because a bad
    // selection might appear for only a few of them.
    auto spec = SpecOf({"Randomized", "0", seed, Weights{.CipherSuitesShuffle = 1.0}});
    auto has = [&](std::initializer_list<uint16_t> any) {
      return std::ranges::any_of(spec.cipherSuites, [&](uint16_t c) { return std::ranges::count(any, c) > 0; });
    };
    EXPECT_TRUE(has({0xc02b, 0xc02c, 0xcca9})) << "no ECDSA suite, seed " << seed;
    EXPECT_TRUE(has({0xc02f, 0xc030, 0xcca8, 0xc013, 0xc014, 0x009c, 0x002f})) << "no RSA suite, seed " << seed;
  }
  // Twelve consecutive indexes cover the weights once: 6 + 3 + 2 + 1 = 12.
  std::map<std::string_view, int> picks;
  for (int i = 0; i < 12; ++i) ++picks[detail::RandomPick(i)];
  EXPECT_EQ(picks, (std::map<std::string_view, int>{{"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}}));
}

// --- server messages ---

TEST(MessagesTest, MalformedServerMessagesAreRefused) {
  auto hex = [](std::string_view s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
      b.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return b;
  };
  std::string random(64, 'a');
  struct Case {
    std::string body;
    bool ok;
  } hellos[] = {
      {"0303" + random + "00" + "1301" + "00", true},                                         // no extensions
      {"0303" + random + "00" + "1301" + "00" + "0006" + "002b00020304", true},               // supported versions
      {"0303" + random + "21" + std::string(66, '0') + "1301" + "00", false},                 // session ID of 33
      {"0303" + random + "00" + "1301" + "00" + "0008" + "002b000203", false},                // extension overruns
      {"0303" + random + "00" + "1301" + "00" + "000c" + "002b00020304002b00020304", false},  // duplicate
      {"0303" + random + "00" + "1301" + "00" + "0006" + "002b00020304" + "ff", false},       // trailing
      {"0303" + random.substr(0, 40), false},                                                 // short random
  };
  for (const auto& c : hellos) {
    ServerHello sh;
    Bytes b = hex(c.body);
    EXPECT_EQ(ParseServerHello(b, sh) == nullptr, c.ok) << c.body;
  }
  CertificateMsg cm;
  Bytes certs =
      hex("00"
          "000005"
          "000002"
          "abcd");  // entry without its extensions
  EXPECT_NE(ParseCertificate(certs, true, cm), nullptr);
  bool requested = false;
  EXPECT_NE(ParseKeyUpdate(hex("02"), requested), nullptr);
  EXPECT_EQ(ParseKeyUpdate(hex("01"), requested), nullptr);
  EXPECT_TRUE(requested);
  ServerKeyExchangeMsg ske;
  EXPECT_NE(ParseServerKeyExchange(hex("01001d0100"), ske), nullptr);  // explicit curve
}

TEST(MessagesTest, CertificateDecompressionIsExact) {
  std::string plain(5000, 'c');
  Bytes packed(compressBound(uLong(plain.size())));
  uLongf n = uLongf(packed.size());
  ASSERT_EQ(compress(packed.data(), &n, reinterpret_cast<const Bytef*>(plain.data()), uLong(plain.size())), Z_OK);
  packed.resize(n);
  struct Case {
    uint16_t algorithm;
    size_t length;
    bool ok;
  } cases[] = {
      {kCertCompressionZlib, plain.size(), true},
      {kCertCompressionZlib, plain.size() - 1, false},  // more data than announced: a bomb is cut short
      {kCertCompressionZlib, plain.size() + 1, false},
      {kCertCompressionBrotli, plain.size(), false},  // not brotli data
      {3, plain.size(), false},                       // zstd: not offered by any style
  };
  for (const auto& c : cases) {
    Bytes out;
    std::string why;
    EXPECT_EQ(DecompressCertificate(c.algorithm, packed, c.length, out, why), c.ok) << c.algorithm << " " << c.length;
    if (c.ok) {
      EXPECT_EQ(std::string(out.begin(), out.end()), plain);
    }
  }
}

}  // namespace
}  // namespace vantorel::tls
