#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <span>
#include <thread>

#include "common/asio.h"
#include "component/ca/config.h"
#include "component/ca/fingerprint.h"
#include "component/ca/keypair.h"
#include "component/ca/server_tls.h"
#include "component/ca/test_certs.h"
#include "component/ca/tls_conn.h"
#include "component/http/dial.h"
#include "constant/path.h"
#include "ntp/clock.h"
#include "tests/support/net_util.h"

namespace vantorel::ca {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MakeCert;
using testing::TestCert;

template <class T>
T run(Task<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// --- pool and switches ---

TEST(CertPoolTest, SwitchesReadTruthValuesOnly) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"T", true}, {"True", true}, {"yes", false}, {"on", false}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    setenv("DISABLE_SYSTEM_CA", c.value, 1);
    setenv("DISABLE_EMBED_CA", c.value, 1);
    auto s = detail::ReadSwitches();
    EXPECT_EQ(s.DisableSystemCA, c.on) << c.value;
    EXPECT_EQ(s.DisableEmbedCA, c.on) << c.value;
  }
  unsetenv("DISABLE_SYSTEM_CA");
  unsetenv("DISABLE_EMBED_CA");
  EXPECT_FALSE(detail::ReadSwitches().DisableSystemCA);
}

TEST(CertPoolTest, RootPoolFollowsSwitchesAndEmptyBundleAddsNothing) {
  ASSERT_FALSE(SystemRoots().empty()) << "the system's CA bundle is needed";
  EXPECT_EQ(detail::NewRootPool({false, false})->Len(), SystemRoots().size());
  EXPECT_EQ(detail::NewRootPool({false, true})->Len(), SystemRoots().size());
  EXPECT_EQ(detail::NewRootPool({true, false})->Len(), 0u);
  // The built-in bundle is empty: zero trust leaves a configuration without roots of its own.
  EXPECT_EQ(detail::EmbedPool(), nullptr);
  auto cfg = GetTLSConfig(Option{.ZeroTrust = true});
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)->RootCAs, nullptr);
  EXPECT_EQ((*cfg)->Roots(), SystemCertPool());
}

TEST(CertPoolTest, AddAndResetCertificates) {
  ResetCertificate();
  auto ca = MakeCert("Pool Test CA", "", nullptr, true);
  auto ca2 = MakeCert("Pool Test CA 2", "", nullptr, true);
  auto before = GetCertPool();
  size_t base = before->Len();

  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"", "certificate is empty"},
      {"not a certificate", "add certificate failed"},
      {ca.certPEM, ""},
      {ca2.der, ""},  // raw DER
  };
  for (const auto& c : cases) {
    auto r = AddCertificate(c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  EXPECT_EQ(before->Len(), base + 2);
  EXPECT_TRUE(AddCertificate(ca.certPEM));  // no duplicate
  EXPECT_EQ(before->Len(), base + 2);

  // A configuration trusts the shared pool of each handshake: made before a reset (proxies are
  // built while a profile is parsed, the apply resets the pool after), it trusts what the apply
  // adds and no longer what the reset dropped.
  auto cfg = GetTLSConfig({});
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)->Roots(), before);
  ResetCertificate();
  EXPECT_NE(GetCertPool(), before);
  EXPECT_EQ(GetCertPool()->Len(), base);
  EXPECT_EQ((*cfg)->Roots(), GetCertPool());
  EXPECT_TRUE(AddCertificate(ca2.certPEM));
  EXPECT_EQ((*cfg)->Roots()->Len(), base + 1);
  ResetCertificate();
}

// --- fingerprints ---

TEST(FingerprintTest, ParsesPins) {
  std::string hex = CalculateFingerprint("abc");
  std::string colons;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) colons += ':';
    colons += hex.substr(i, 2);
  }
  for (auto& c : colons) c = char(std::toupper((unsigned char)c));
  struct Case {
    std::string pin;
    std::string err;  // prefix; empty: accepted
  } cases[] = {
      {hex, ""},
      {" " + colons + "\n", ""},
      {hex.substr(0, 40), "fingerprint string length error,need sha256 fingerprint"},
      {"chrome",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, "
       "use `client-fingerprint`"},
      {"randomized", "`fingerprint` is used for TLS certificate pinning."},
      {"chrome120", "fingerprint string decode error: "},
      {hex + "0", "fingerprint string decode error: "},
  };
  for (const auto& c : cases) {
    auto v = NewFingerprintVerifier(c.pin, nullptr);
    if (c.err.empty()) {
      EXPECT_TRUE(v) << c.pin;
    } else {
      ASSERT_FALSE(v) << c.pin;
      EXPECT_EQ(v.error().Message().rfind(c.err, 0), 0u) << v.error().Message();
    }
  }
  EXPECT_EQ(CalculateFingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FingerprintTest, LeafPinAcceptsAnythingIssuerPinChecksChainAtClockTime) {
  auto root = MakeCert("Root", "", nullptr, true, -86400 * 30, 86400 * 365);
  auto inter = MakeCert("Intermediate", "", &root, true, -86400 * 30, 86400 * 365);
  auto leaf = MakeCert("leaf", "DNS:example.test", &inter, false, -86400 * 10, 86400 * 10);
  auto expired = MakeCert("old", "DNS:example.test", &inter, false, -86400 * 10, -86400 * 2);
  auto stranger = MakeCert("Stranger", "", nullptr, true);
  std::vector<X509Ptr> chain{leaf.cert, inter.cert, root.cert};
  std::vector<X509Ptr> oldChain{expired.cert, inter.cert};
  auto now = [] { return std::chrono::system_clock::now(); };
  auto fiveDaysAgo = [] { return std::chrono::system_clock::now() - 24h * 5; };

  auto verify = [](const std::string& pin, auto clock, const std::vector<X509Ptr>& ch, const std::string& name) {
    auto v = NewFingerprintVerifier(pin, clock);
    EXPECT_TRUE(v);
    return (*v)(ch, name);
  };
  // The pinned leaf itself: no name, date or chain check.
  EXPECT_TRUE(verify(CalculateFingerprint(expired.der), now, oldChain, "other.test"));
  // A pinned issuer: the leaf must validate below it for the name at the clock's time.
  EXPECT_TRUE(verify(CalculateFingerprint(inter.der), now, chain, "example.test"));
  EXPECT_TRUE(verify(CalculateFingerprint(root.der), now, chain, "example.test"));
  EXPECT_FALSE(verify(CalculateFingerprint(inter.der), now, chain, "other.test"));
  EXPECT_FALSE(verify(CalculateFingerprint(inter.der), now, oldChain, "example.test"));
  EXPECT_TRUE(verify(CalculateFingerprint(inter.der), fiveDaysAgo, oldChain, "example.test"));

  auto miss = verify(CalculateFingerprint(stranger.der), now, chain, "example.test");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Message(), "certificate fingerprints do not match");
  EXPECT_FALSE(verify(CalculateFingerprint(leaf.der), now, {}, "example.test"));
}

// --- key pairs ---

class KeyPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::TempDir("cahome");
    oldHome_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.string());
  }
  void TearDown() override {
    constant::Path().SetHomeDir(oldHome_);
    fs::remove_all(home_);
  }
  fs::path home_;
  std::string oldHome_;
};

TEST_F(KeyPairTest, RandomPairsByKeyType) {
  struct Case {
    const char* type;
    int id;
    int bits;
  } cases[] = {{"rsa", EVP_PKEY_RSA, 2048},
               {"p256", EVP_PKEY_EC, 256},
               {"p384", EVP_PKEY_EC, 384},
               {"ed25519", EVP_PKEY_ED25519, 0},
               {"ecdsa", EVP_PKEY_RSA, 2048}};
  for (const auto& c : cases) {
    auto p = NewRandomTLSKeyPair(c.type);
    ASSERT_TRUE(p) << c.type;
    auto pair = X509KeyPair(p->Certificate, p->PrivateKey);
    ASSERT_TRUE(pair) << c.type << ": " << pair.error().Message();
    EXPECT_EQ(EVP_PKEY_get_base_id((*pair)->PrivateKey.get()), c.id) << c.type;
    if (c.bits) {
      EXPECT_EQ(EVP_PKEY_get_bits((*pair)->PrivateKey.get()), c.bits) << c.type;
    }
    EXPECT_EQ(p->Fingerprint, CalculateFingerprint(CertificateDER((*pair)->Leaf.get())));
    EXPECT_NE(p->PrivateKey.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    // A year either side of now.
    int days = 0, secs = 0;
    ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter((*pair)->Leaf.get()));
    EXPECT_NEAR(days, 365, 1);
    ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore((*pair)->Leaf.get()));
    EXPECT_NEAR(days, -365, 1);
  }
}

TEST_F(KeyPairTest, LoaderFromTextsPathsAndNothing) {
  auto random = NewTLSKeyPairLoader("", "");
  ASSERT_TRUE(random);
  auto rp = (*random)();
  ASSERT_TRUE(rp);
  EXPECT_EQ(EVP_PKEY_get_base_id((*rp)->PrivateKey.get()), EVP_PKEY_RSA);

  auto a = MakeCert("a", "DNS:a.test", nullptr, false);
  auto inlineLoader = NewTLSKeyPairLoader(a.certPEM, a.keyPEM);
  ASSERT_TRUE(inlineLoader);
  EXPECT_EQ(X509_cmp((*(*inlineLoader)())->Leaf.get(), a.cert.get()), 0);

  testing::WriteFile(home_ / "a.crt", a.certPEM);
  testing::WriteFile(home_ / "a.key", a.keyPEM);
  auto fileLoader = NewTLSKeyPairLoader("a.crt", (home_ / "a.key").string());
  ASSERT_TRUE(fileLoader) << fileLoader.error().Message();
  EXPECT_EQ(X509_cmp((*(*fileLoader)())->Leaf.get(), a.cert.get()), 0);

  auto outside = testing::TempDir("caoutside");
  testing::WriteFile(outside / "a.crt", a.certPEM);
  auto unsafe = NewTLSKeyPairLoader((outside / "a.crt").string(), "a.key");
  fs::remove_all(outside);
  ASSERT_FALSE(unsafe);
  const auto& msg = unsafe.error().Message();
  EXPECT_EQ(msg.rfind("parse certificate failed, maybe format error:", 0), 0u) << msg;
  EXPECT_TRUE(contains(msg, ", or path error: path is not subpath of home directory or SAFE_PATHS: ")) << msg;

  // A mismatched inline key never shows up in the error, though it was also tried as a path.
  auto b = MakeCert("b", "", nullptr, false);
  auto mismatch = NewTLSKeyPairLoader(a.certPEM, b.keyPEM);
  ASSERT_FALSE(mismatch);
  EXPECT_FALSE(contains(mismatch.error().Message(), "PRIVATE KEY")) << mismatch.error().Message();
}

TEST_F(KeyPairTest, WatchedFilesReload) {
  auto a = MakeCert("a", "", nullptr, false);
  auto b = MakeCert("b", "", nullptr, false);
  std::string crt = (home_ / "s.crt").string(), key = (home_ / "s.key").string();
  testing::WriteFile(crt, a.certPEM);
  testing::WriteFile(key, a.keyPEM);

  // Garbage in the key file keeps the pair (the hook tells when the reload attempt is over).
  std::promise<bool> attempt;
  auto attemptFuture = attempt.get_future();
  std::atomic<bool> first{true};
  auto initial = LoadX509KeyPair(crt, key);
  ASSERT_TRUE(initial);
  auto loader = detail::NewReloadingLoader(crt, key, *initial, [&](bool ok) {
    if (first.exchange(false)) attempt.set_value(ok);
  });
  KeyPairPtr held = *loader();
  testing::WriteFile(key, "garbage");
  ASSERT_EQ(attemptFuture.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(attemptFuture.get());
  EXPECT_EQ(X509_cmp((*loader())->Leaf.get(), a.cert.get()), 0);

  // A valid new pair replaces it; a pair handed out before stays as it was.
  auto pub = NewTLSKeyPairLoader(crt, key);
  ASSERT_FALSE(pub);  // the files do not match now
  testing::WriteFile(crt, b.certPEM);
  testing::WriteFile(key, b.keyPEM);
  for (int i = 0; i < 2000 && X509_cmp((*loader())->Leaf.get(), b.cert.get()) != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(X509_cmp((*loader())->Leaf.get(), b.cert.get()), 0);
  EXPECT_EQ(X509_cmp(held->Leaf.get(), a.cert.get()), 0);
}

TEST_F(KeyPairTest, LoadCertificates) {
  auto ca = MakeCert("CA", "", nullptr, true);
  auto inlinePool = LoadCertificates(ca.certPEM);
  ASSERT_TRUE(inlinePool);
  EXPECT_EQ((*inlinePool)->Len(), 1u);

  testing::WriteFile(home_ / "ca.pem", ca.certPEM + ca.certPEM);
  auto filePool = LoadCertificates("ca.pem");
  ASSERT_TRUE(filePool);
  EXPECT_EQ((*filePool)->Len(), 1u);

  testing::WriteFile(home_ / "empty.pem", "nothing here");
  auto empty = LoadCertificates("empty.pem");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->Len(), 0u);

  auto missing = LoadCertificates("missing.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().Message().rfind(
          "parse certificate failed, maybe format error:invalid certificate: missing.pem, or path error: open ", 0),
      0u)
      << missing.error().Message();

  auto unsafe = LoadCertificates("/etc/hostname");
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(contains(unsafe.error().Message(), "path is not subpath of home directory")) << unsafe.error().Message();
}

TEST(ClientAuthTest, FromString) {
  struct Case {
    const char* text;
    ClientAuthType want;
  } cases[] = {{"request", ClientAuthType::RequestClientCert},
               {"require-any", ClientAuthType::RequireAnyClientCert},
               {"verify-if-given", ClientAuthType::VerifyClientCertIfGiven},
               {"require-and-verify", ClientAuthType::RequireAndVerifyClientCert},
               {"Request", ClientAuthType::NoClientCert},
               {"", ClientAuthType::NoClientCert}};
  for (const auto& c : cases) EXPECT_EQ(ClientAuthTypeFromString(c.text), c.want) << c.text;
  EXPECT_EQ(int(ClientAuthType::RequireAndVerifyClientCert), 4);
}

// --- handshakes against openssl s_server ---

class HandshakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(testing::TempDir("cahs"));
    ca_ = new TestCert(MakeCert("Vantorel Test CA", "", nullptr, true, -86400 * 30, 86400 * 365));
    auto write = [](const std::string& name, const TestCert& c) {
      testing::WriteFile(*dir_ / (name + ".crt"), c.certPEM);
      testing::WriteFile(*dir_ / (name + ".key"), c.keyPEM);
    };
    write("ca", *ca_);
    good_ = new TestCert(MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", ca_, false));
    write("good", *good_);
    // Expired two days ago by the system clock; valid five days ago.
    expired_ = new TestCert(MakeCert("localhost", "DNS:localhost", ca_, false, -86400 * 10, -86400 * 2));
    write("expired", *expired_);
    client_ = new TestCert(MakeCert("client", "", ca_, false));
    write("client", *client_);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete ca_;
    delete good_;
    delete expired_;
    delete client_;
  }
  void TearDown() override {
    ResetCertificate();
    ntp::SetOffset(0ns);
  }

  static std::string file(const std::string& name) { return (*dir_ / name).string(); }

  // Handshake with the server, then fetch its status page: the result is the first response line.
  static Result<std::string> fetch(int port, TLSConfigPtr cfg) {
    return run([](int port, TLSConfigPtr cfg) -> Task<Result<std::string>> {
      auto ctx = WithTimeout(Context::Background(), 20s).first;
      auto conn = co_await http::DialDirect(ctx, "127.0.0.1:" + std::to_string(port));
      if (!conn) co_return Fail(conn.error());
      auto tls = co_await Client(ctx, *conn, cfg);
      if (!tls) co_return Fail(tls.error());
      std::string req = "GET / HTTP/1.0\r\n\r\n";
      auto w = co_await (*tls)->Write(std::as_bytes(std::span(req)));
      if (!w) co_return Fail(w.error());
      std::string got;
      std::array<std::byte, 4096> buf;
      while (got.find("\r\n") == std::string::npos) {
        auto r = co_await (*tls)->Read(buf);
        if (!r) co_return Fail(r.error());
        got.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
      (void)(*tls)->Close();
      co_return got.substr(0, got.find("\r\n"));
    }(port, std::move(cfg)));
  }

  static TLSConfigPtr named(const std::string& name) {
    auto cfg = std::make_shared<TLSConfig>();
    cfg->ServerName = name;
    return cfg;
  }

  static fs::path* dir_;
  static TestCert* ca_;
  static TestCert* good_;
  static TestCert* expired_;
  static TestCert* client_;
};
fs::path* HandshakeTest::dir_;
TestCert* HandshakeTest::ca_;
TestCert* HandshakeTest::good_;
TestCert* HandshakeTest::expired_;
TestCert* HandshakeTest::client_;

TEST_F(HandshakeTest, CustomCertificateIsTrustedOnceAdded) {
  testing::SServer server(file("good.crt"), file("good.key"));
  auto cfg = GetTLSConfig(Option{.TLSConfig = named("localhost")});
  ASSERT_TRUE(cfg);
  auto refused = fetch(server.Port(), *cfg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("tls: failed to verify certificate: x509: ", 0), 0u)
      << refused.error().Message();

  ASSERT_TRUE(AddCertificate(ca_->certPEM));
  // The configuration made earlier holds the same pool and sees the addition.
  auto ok = fetch(server.Port(), *cfg);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "HTTP/1.0 200 ok");

  // An IP literal is checked against the certificate's addresses; a wrong name fails.
  EXPECT_TRUE(fetch(server.Port(), *GetTLSConfig(Option{.TLSConfig = named("127.0.0.1")})));
  EXPECT_FALSE(fetch(server.Port(), *GetTLSConfig(Option{.TLSConfig = named("other.test")})));
}

TEST_F(HandshakeTest, FingerprintPinDecides) {
  testing::SServer server(file("good.crt"), file("good.key"));
  // Untrusted CA, wrong name: the pin alone decides.
  auto pinned = GetTLSConfig(Option{.TLSConfig = named("other.test"), .Fingerprint = CalculateFingerprint(good_->der)});
  ASSERT_TRUE(pinned);
  auto ok = fetch(server.Port(), *pinned);
  ASSERT_TRUE(ok) << ok.error().Message();

  auto wrong = GetTLSConfig(Option{.TLSConfig = named("localhost"), .Fingerprint = CalculateFingerprint("x")});
  ASSERT_TRUE(wrong);
  auto refused = fetch(server.Port(), *wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "certificate fingerprints do not match");
}

TEST_F(HandshakeTest, ExpiryFollowsTheEngineClock) {
  testing::SServer server(file("expired.crt"), file("expired.key"));
  ASSERT_TRUE(AddCertificate(ca_->certPEM));
  auto cfg = GetTLSConfig(Option{.TLSConfig = named("localhost")});
  ASSERT_TRUE(cfg);
  auto refused = fetch(server.Port(), *cfg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "tls: failed to verify certificate: x509: certificate has expired");

  // The NTP service found the system clock a week fast: the certificate is valid at engine time.
  ntp::SetOffset(-std::chrono::duration_cast<std::chrono::nanoseconds>(24h * 5));
  auto ok = fetch(server.Port(), *cfg);
  EXPECT_TRUE(ok) << ok.error().Message();
}

TEST_F(HandshakeTest, ClientCertificateIsSentWhenAsked) {
  testing::SServer server(file("good.crt"), file("good.key"), {"-Verify", "1", "-CAfile", file("ca.crt"), "-tls1_2"});
  ASSERT_TRUE(AddCertificate(ca_->certPEM));
  auto without = fetch(server.Port(), *GetTLSConfig(Option{.TLSConfig = named("localhost")}));
  EXPECT_FALSE(without);
  auto with = GetTLSConfig(
      Option{.TLSConfig = named("localhost"), .Certificate = client_->certPEM, .PrivateKey = client_->keyPEM});
  ASSERT_TRUE(with);
  auto ok = fetch(server.Port(), *with);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "HTTP/1.0 200 ok");

  auto badKey = GetTLSConfig(Option{.Certificate = client_->certPEM, .PrivateKey = "nope"});
  EXPECT_FALSE(badKey);
}

// Our server and our client, handshaken over a and b (server first).
Task<Result<std::pair<TLSConnPtr, TLSConnPtr>>> handshakePair(ServerTLSPtr srv, net::ConnPtr a, net::ConnPtr b) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ctx = WithTimeout(Context::Background(), 30s).first;
  Result<TLSConnPtr> server = Fail(Error::New("not run"));
  Result<TLSConnPtr> client = Fail(Error::New("not run"));
  auto accept = [&]() -> Task<> { server = co_await srv->Accept(ctx, a); };
  auto cfg = std::make_shared<TLSConfig>();
  cfg->InsecureSkipVerify = true;
  auto dial = [&]() -> Task<> { client = co_await Client(ctx, b, cfg); };
  co_await (accept() && dial());
  if (!client) co_return Fail(client.error());
  if (!server) co_return Fail(server.error());
  co_return std::pair{*server, *client};
}

// The same over a fresh loopback TCP pair.
Task<Result<std::pair<TLSConnPtr, TLSConnPtr>>> handshakePair(ServerTLSPtr srv) {
  auto [a, b] = co_await net::nettest::TcpPair();
  co_return co_await handshakePair(std::move(srv), a, b);
}

// A client that writes many small records before the server reads: one read returns several
// records, all bytes arrive in order, and the end of the stream still shows.
TEST_F(HandshakeTest, SmallRecordsComeTogether) {
  auto srv = ServerTLS::New({.Certificate = good_->certPEM, .PrivateKey = good_->keyPEM});
  ASSERT_TRUE(srv) << srv.error().Message();
  std::string sent;
  for (int i = 0; i < 120; ++i) sent += std::string(size_t(1 + i * 53 % 200), char('a' + i % 26));
  auto got = run([](ServerTLSPtr srv, std::string sent) -> Task<Result<std::pair<std::string, size_t>>> {
    auto [a, b] = co_await net::nettest::TcpPair();
    auto pair = co_await handshakePair(srv, a, b);
    if (!pair) co_return Fail(pair.error());
    auto [server, client] = *pair;
    size_t off = 0;
    for (int i = 0; i < 120; ++i) {
      size_t n = size_t(1 + i * 53 % 200);
      auto w = co_await client->Write(std::as_bytes(std::span(sent.data() + off, n)));
      if (!w) co_return Fail(w.error());
      off += n;
    }
    (void)b->CloseWrite();
    std::string got;
    size_t firstRead = 0;
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto r = co_await server->Read(buf);
      if (!r) break;
      if (firstRead == 0) firstRead = *r;
      got.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    co_return std::pair{got, firstRead};
  }(*srv, sent));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->first, sent);
  EXPECT_GT(got->second, 200u);  // more than the largest single record
}

// A read cut short by its deadline, passed before the read or moved to now while it waits, is
// not the end of the stream: once the deadline is lifted the next read gets the peer's bytes.
TEST_F(HandshakeTest, ReadDeadlineIsNotTheEndOfTheStream) {
  auto srv = ServerTLS::New({.Certificate = good_->certPEM, .PrivateKey = good_->keyPEM});
  ASSERT_TRUE(srv) << srv.error().Message();
  auto r = run([](ServerTLSPtr srv) -> Task<Result<void>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto pair = co_await handshakePair(srv);
    if (!pair) co_return Fail(pair.error());
    auto [server, client] = *pair;
    std::vector<std::byte> buf(4096);
    for (bool whileWaiting : {false, true}) {
      Result<size_t> cut = 0;
      if (whileWaiting) {
        auto read = [&]() -> Task<> { cut = co_await server->Read(buf); };
        auto expire = [&]() -> Task<> {
          (void)server->SetReadDeadline(Clock::now());
          co_return;
        };
        co_await (read() && expire());
      } else {
        (void)server->SetReadDeadline(Clock::now());
        cut = co_await server->Read(buf);
      }
      if (cut || !cut.error().Is(net::ErrDeadlineExceeded())) {
        co_return Fail(Errorf("waiting %v: the read was not cut short by its deadline", whileWaiting));
      }
      (void)server->SetReadDeadline(net::kNoDeadline);
      std::string msg = whileWaiting ? "after a deadline in mid-read" : "after a passed deadline";
      if (auto w = co_await client->Write(std::as_bytes(std::span(msg))); !w) co_return Fail(w.error());
      std::string got;
      while (got.size() < msg.size()) {
        auto n = co_await server->Read(buf);
        if (!n) co_return Fail(Errorf("waiting %v: %w", whileWaiting, n.error()));
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      if (got != msg) co_return Fail(Errorf("waiting %v: read %s", whileWaiting, got));
    }
    co_return Result<void>{};
  }(*srv));
  ASSERT_TRUE(r) << r.error().Message();
}

// Bytes i of a stream: a pattern that shows a lost, repeated or reordered slice.
std::vector<std::byte> pattern(size_t n, unsigned seed) {
  std::vector<std::byte> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = std::byte((i * 131 + seed * 7 + (i >> 12)) & 0xff);
  return b;
}

// Both ends send a large stream while they read the other's, each end's reading and writing
// interleaved on one thread: every byte arrives in order in both directions.
TEST_F(HandshakeTest, BothDirectionsAtOnce) {
  auto srv = ServerTLS::New({.Certificate = good_->certPEM, .PrivateKey = good_->keyPEM});
  ASSERT_TRUE(srv) << srv.error().Message();
  constexpr size_t kBytes = 6 << 20;
  auto r = run([](ServerTLSPtr srv) -> Task<Result<void>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto pair = co_await handshakePair(srv);
    if (!pair) co_return Fail(pair.error());
    auto [server, c] = *pair;
    auto send = [](TLSConnPtr c, unsigned seed) -> Task<bool> {
      auto data = pattern(kBytes, seed);
      // Uneven writes: some fill the ring, some leave it half empty.
      for (size_t off = 0, step = 1; off < data.size(); step = step * 7 % 200003 + 1) {
        size_t n = std::min(data.size() - off, step);
        auto w = co_await c->Write(std::span(data.data() + off, n));
        if (!w || *w != n) co_return false;
        off += n;
      }
      co_return true;
    };
    auto receive = [](TLSConnPtr c, unsigned seed) -> Task<bool> {
      auto want = pattern(kBytes, seed);
      std::vector<std::byte> got;
      std::vector<std::byte> buf(50000);
      while (got.size() < want.size()) {
        auto n = co_await c->Read(buf);
        if (!n) co_return false;
        got.insert(got.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
      }
      co_return got == want;
    };
    auto [okA, okB, okC, okD] = co_await (send(c, 1) && receive(c, 2) && send(server, 2) && receive(server, 1));
    if (!okA || !okB || !okC || !okD) {
      co_return Fail(
          Errorf("client sent %v, client received %v, server sent %v, server received %v", okA, okB, okC, okD));
    }
    co_return Result<void>{};
  }(*srv));
  ASSERT_TRUE(r) << r.error().Message();
}

// A TLS 1.3 peer (OpenSSL on a blocking socket) asks for a key update in mid-stream: our end
// answers with its own key update and the echo goes on, byte for byte, under the new keys.
TEST_F(HandshakeTest, AnswersAPeersKeyUpdate) {
  auto srv = ServerTLS::New({.Certificate = good_->certPEM, .PrivateKey = good_->keyPEM});
  ASSERT_TRUE(srv) << srv.error().Message();
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  uint16_t port = acc.local_endpoint().port();
  std::atomic<int> updatesSeen{0};
  std::string peerErr;
  std::thread peer([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      peerErr = "connect";
      return;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_msg_callback(ctx, [](int write, int, int type, const void* buf, size_t len, SSL*, void* arg) {
      // A KeyUpdate (handshake message 24) that came from our end.
      if (!write && type == SSL3_RT_HANDSHAKE && len > 0 && static_cast<const uint8_t*>(buf)[0] == 24) {
        ++*static_cast<std::atomic<int>*>(arg);
      }
    });
    SSL_CTX_set_msg_callback_arg(ctx, &updatesSeen);
    SSL* s = SSL_new(ctx);
    SSL_set_fd(s, fd);
    if (SSL_connect(s) != 1) peerErr = "handshake";
    for (int round = 0; peerErr.empty() && round < 6; ++round) {
      if (round == 2 && SSL_key_update(s, SSL_KEY_UPDATE_REQUESTED) != 1) peerErr = "key update";
      auto data = pattern(40000, unsigned(round));
      if (SSL_write(s, data.data(), int(data.size())) != int(data.size())) peerErr = "write";
      std::vector<std::byte> got(data.size());
      for (size_t n = 0; peerErr.empty() && n < got.size();) {
        int k = SSL_read(s, got.data() + n, int(got.size() - n));
        if (k <= 0) peerErr = "read";
        n += size_t(std::max(k, 0));
      }
      if (peerErr.empty() && got != data) peerErr = "echo differs in round " + std::to_string(round);
    }
    SSL_free(s);
    SSL_CTX_free(ctx);
    ::close(fd);
  });
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        auto sock = co_await acc.async_accept(asio::use_awaitable);
        auto tls = co_await (*srv)->Accept(Context::Background(), net::TcpConn::New(std::move(sock)));
        if (!tls) co_return;
        std::vector<std::byte> buf(16384);
        for (;;) {
          auto n = co_await (*tls)->Read(buf);
          if (!n) co_return;
          if (!co_await (*tls)->Write(std::span(buf.data(), *n))) co_return;
        }
      },
      asio::detached);
  io.run();
  peer.join();
  EXPECT_EQ(peerErr, "");
  EXPECT_EQ(updatesSeen.load(), 1);
}

}  // namespace
}  // namespace vantorel::ca
