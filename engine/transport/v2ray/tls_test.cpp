// StreamTLSConn against the engine's own TLS 1.3 server over an in-memory pipe: which hello goes
// out for each fingerprint name, REALITY, ECH, certificate pins, and what is refused before a
// byte is sent. The client's end of the pipe is watched: the bytes it was given and whether
// StreamTLSConn closed it (it never may: the caller owns it).

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "common/asio.h"
#include "common/net/forward_conn.h"
#include "common/net/pipe.h"
#include "common/net/wrappers.h"
#include "component/ca/config.h"
#include "component/ca/fingerprint.h"
#include "component/ca/test_certs.h"
#include "component/ech/test_keys.h"
#include "component/tls/constants.h"
#include "component/tls/fingerprint.h"
#include "component/tls/messages.h"
#include "component/tls/server.h"
#include "transport/socks5/socks5.h"
#include "transport/v2ray/tls.h"

namespace vantorel::v2ray {
namespace stream_tls_test {

using namespace std::chrono_literals;

// The connection handed to StreamTLSConn: counts what is written and notes a Close.
class Watched final : public net::ForwardConn<> {
 public:
  using ForwardConn::ForwardConn;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    written += b.size();
    return conn_->Write(b);
  }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    written += b.Len();
    return conn_->WriteBuffer(std::move(b));
  }
  Result<void> Close() override {
    closed = true;
    return conn_->Close();
  }
  size_t written = 0;
  bool closed = false;
};

// What the server read of a ClientHello.
struct Hello {
  std::string serverName;
  std::vector<uint16_t> suites, versions;
  std::vector<std::string> alpn;
};

Hello copyHello(const tls::ClientHelloInfo& h) { return {h.serverName, h.cipherSuites, h.versions, h.alpn}; }

std::vector<uint16_t> withoutGrease(std::vector<uint16_t> v) {
  std::erase_if(v, tls::IsGREASE);
  return v;
}

// Which hello it was, by its cipher suites: a browser's style or the engine's own.
std::string styleOf(const Hello& h) {
  auto suites = withoutGrease(h.suites);
  if (suites == withoutGrease(tls::SpecOf(*tls::GetFingerprint("chrome")).cipherSuites)) return "chrome";
  if (suites == tls::DefaultSpec().cipherSuites) return "own";
  return "other";
}

bool offers12(const Hello& h) { return std::count(h.versions.begin(), h.versions.end(), tls::kVersionTLS12) > 0; }

ca::KeyPairPtr keyPair(const ca::testing::TestCert& c) {
  auto kp = std::make_shared<ca::KeyPair>();
  kp->Certificate = {c.cert};
  kp->Leaf = c.cert;
  kp->PrivateKey = c.key;
  return kp;
}

// How the server side answers.
struct ServerSide {
  ca::KeyPairPtr certificate;              // the plain server's certificate
  std::vector<tls::ECHServerKey> echKeys;  // ECH served when non-empty
  std::shared_ptr<EVP_PKEY> realityKey;    // set: a REALITY server with this X25519 key
};

struct Outcome {
  Result<std::string> reply = Fail(Error::New("not run"));
  size_t written = 0;           // bytes the client wrote when StreamTLSConn returned
  bool closedByStream = false;  // StreamTLSConn closed the given connection
  std::optional<Hello> outer;   // the hello on the wire
  std::optional<Hello> inner;   // the hello the server answered (the inner one with ECH)
  bool realityToken = false;
  tls::ConnectionState state;
};

// Answers one client: reads its first record, then runs the TLS (or REALITY) server over the
// replayed bytes and answers "ping" with "pong", reading on until the client closes.
Task<void> serve(net::ConnPtr conn, ServerSide side, Outcome* out) {
  tls::Bytes first(5);
  auto whole = [&] { return std::as_writable_bytes(std::span(first)); };
  if (!co_await socks5::ReadFull(*conn, whole())) co_return;
  first.resize(5 + (size_t(first[3]) << 8 | first[4]));
  if (!co_await socks5::ReadFull(*conn, whole().subspan(5))) co_return;
  tls::Bytes message(first.begin() + 5, first.end());
  tls::ClientHelloInfo info;
  if (tls::ParseClientHello(tls::View(message).subspan(4), info)) co_return;
  out->outer = copyHello(info);
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->SessionTicketsDisabled = true;
  cfg->NextProtos = {"h2"};
  if (side.realityKey) {
    auto token = tls::OpenRealityToken(message, side.realityKey.get());
    if (!token) co_return;
    out->realityToken = true;
    cfg->SignEd25519Unoffered = true;
    cfg->GetCertificate = [auth = token->authKey](const tls::ClientHelloRequest& r) {
      return tls::RealityCertificate(auth, r.info.serverName);
    };
  } else {
    cfg->GetCertificate = [out, kp = side.certificate](const tls::ClientHelloRequest& r) -> Result<ca::KeyPairPtr> {
      out->inner = copyHello(r.info);
      return kp;
    };
    if (!side.echKeys.empty()) {
      auto keys = std::make_shared<const std::vector<tls::ECHServerKey>>(side.echKeys);
      cfg->GetEncryptedClientHelloKeys = [keys] { return keys; };
    }
  }
  auto server = std::make_shared<tls::Conn>(net::NewCachedConn(conn, std::as_bytes(std::span(first))), cfg);
  auto bg = Context::Background();
  if (co_await server->HandshakeContext(bg)) {
    std::array<std::byte, 4096> buf;
    auto n = co_await server->Read(buf);
    if (n && *n == 4) {
      std::string pong = "pong";
      (void)co_await server->Write(std::as_bytes(std::span(pong)));
    }
    // Until the client's close_notify: the pipe holds no bytes, so a write waits for its reader.
    while (co_await server->Read(buf)) {
    }
  }
  (void)server->Close();
}

// One StreamTLSConn over a pipe to a server answering as side says.
Outcome run(const TLSConfig& cfg, ServerSide side) {
  Outcome out;
  asio::io_context io;
  auto [a, b] = net::Pipe(io.get_executor());
  auto watched = std::make_shared<Watched>(a);
  asio::co_spawn(io, serve(b, std::move(side), &out), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto ctx = WithTimeout(Context::Background(), 20s).first;
        net::ConnPtr given = watched;
        auto c = co_await StreamTLSConn(ctx, given, cfg);
        out.written = watched->written;
        out.closedByStream = watched->closed;
        if (!c) {
          out.reply = Fail(c.error());
          (void)watched->Close();  // the caller's part
          co_return;
        }
        out.state = tls::GetTLSConnectionState(c->get());
        std::string ping = "ping";
        if (auto w = co_await (*c)->Write(std::as_bytes(std::span(ping))); !w) {
          out.reply = Fail(w.error());
        } else {
          std::array<std::byte, 16> buf;
          auto n = co_await (*c)->Read(buf);
          out.reply = n ? Result<std::string>(std::string(reinterpret_cast<char*>(buf.data()), *n)) : Fail(n.error());
        }
        (void)(*c)->Close();
      },
      asio::detached);
  io.run();
  return out;
}

class StreamTLSConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new ca::testing::TestCert(ca::testing::MakeCert("StreamTLS Test CA", "", nullptr, true));
    auto leaf = ca::testing::MakeCert("inner.test", "DNS:inner.test,DNS:public.test", ca_, false);
    leaf_ = new ca::KeyPairPtr(keyPair(leaf));
    ASSERT_TRUE(ca::AddCertificate(ca_->certPEM));
  }
  static void TearDownTestSuite() {
    ca::ResetCertificate();
    tls::SetGlobalFingerprint("");
    delete ca_;
    delete leaf_;
  }
  static TLSConfig config(std::string fingerprint) {
    TLSConfig c;
    c.Host = "inner.test";
    c.ClientFingerprint = std::move(fingerprint);
    c.NextProtos = {"h2", "http/1.1"};
    return c;
  }
  static inline ca::testing::TestCert* ca_ = nullptr;
  static inline ca::KeyPairPtr* leaf_ = nullptr;
};

TEST_F(StreamTLSConnTest, HelloFollowsTheFingerprintNameAndECH) {
  auto echKey = ech::testing::MakeECHKey(3, "public.test");
  struct Case {
    const char* what;
    const char* fingerprint;
    const char* engineDefault;
    bool ech;
    const char* style;
  } cases[] = {
      {"empty name, default chrome", "", "chrome", false, "chrome"},
      {"empty name, no default", "", "", false, "own"},
      {"chrome", "chrome", "", false, "chrome"},
      {"none over a default", "none", "chrome", false, "own"},
      {"unknown name", "netscape-navigator", "", false, "own"},
      {"ECH, chrome", "chrome", "", true, "chrome"},
      {"ECH, own hello", "none", "", true, "own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tls::SetGlobalFingerprint(c.engineDefault);
    auto cfg = config(c.fingerprint);
    if (c.ech) cfg.ECH = ech::FixedConfig(ech::testing::ConfigList({echKey}));
    ServerSide side{.certificate = *leaf_};
    if (c.ech) side.echKeys = {echKey};
    auto o = run(cfg, side);
    tls::SetGlobalFingerprint("");
    ASSERT_TRUE(o.reply) << o.reply.error().Message();
    EXPECT_EQ(*o.reply, "pong");
    ASSERT_TRUE(o.outer && o.inner);
    EXPECT_EQ(styleOf(*o.outer), c.style);
    EXPECT_EQ(o.state.Version, tls::kVersionTLS13);
    EXPECT_EQ(o.state.NegotiatedProtocol, "h2");
    EXPECT_EQ(o.state.ECHAccepted, c.ech);
    EXPECT_EQ(o.inner->serverName, "inner.test");
    EXPECT_EQ(o.outer->serverName, c.ech ? "public.test" : "inner.test");
    // ECH raises the floor to TLS 1.3: the answered hello offers 1.2 only without it.
    EXPECT_EQ(offers12(*o.inner), !c.ech);
    EXPECT_FALSE(o.closedByStream);
  }
}

TEST_F(StreamTLSConnTest, RealityNeedsABrowserHelloAndIgnoresPinAndALPN) {
  std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
  auto reality = std::make_shared<tls::RealityConfig>();
  reality->PublicKey = key;
  reality->ShortID = {0x5e, 0x11};

  auto cfg = config("chrome");
  cfg.Host = "real.test";
  cfg.Reality = reality;
  cfg.NextProtos = {"x-not-offered"};
  // A pin no certificate has: the REALITY path does not check it.
  cfg.FingerPrint = std::string(64, 'a');
  auto o = run(cfg, {.realityKey = key});
  ASSERT_TRUE(o.reply) << o.reply.error().Message();
  EXPECT_EQ(*o.reply, "pong");
  EXPECT_TRUE(o.realityToken);
  ASSERT_TRUE(o.outer);
  EXPECT_EQ(o.outer->serverName, "real.test");
  EXPECT_EQ(styleOf(*o.outer), "chrome");
  EXPECT_EQ(std::count(o.outer->alpn.begin(), o.outer->alpn.end(), "x-not-offered"), 0);
  EXPECT_EQ(o.state.Version, tls::kVersionTLS13);
}

// Errors found in the record: nothing goes out and the connection stays the caller's.
TEST_F(StreamTLSConnTest, RefusedBeforeAnyByteIsSent) {
  auto reality = std::make_shared<tls::RealityConfig>();
  reality->PublicKey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
  auto noList = std::make_shared<ech::Config>();
  noList->GetEncryptedClientHelloConfigList = [](const Context&, std::string) -> Task<Result<std::vector<uint8_t>>> {
    co_return Fail(Error::New("no HTTPS record"));
  };
  struct Case {
    const char* what;
    std::function<void(TLSConfig&)> set;
    std::string error;  // the whole message, or a part of it
  } cases[] = {
      {"REALITY with none",
       [&](TLSConfig& c) {
         c.ClientFingerprint = "none";
         c.Reality = reality;
       },
       ErrRealityNeedsFingerprint().Message()},
      {"REALITY with an unknown name",
       [&](TLSConfig& c) {
         c.ClientFingerprint = "netscape";
         c.Reality = reality;
       },
       ErrRealityNeedsFingerprint().Message()},
      {"browser name as a pin", [](TLSConfig& c) { c.FingerPrint = "chrome"; }, "use `client-fingerprint`"},
      {"pin too short", [](TLSConfig& c) { c.FingerPrint = "ab:cd"; }, "need sha256 fingerprint"},
      {"unreadable client key pair",
       [](TLSConfig& c) {
         c.Certificate = "not a certificate";
         c.PrivateKey = "nor a key";
       },
       ""},
      {"ECH list not found", [&](TLSConfig& c) { c.ECH = noList; }, "resolve ECH config error: no HTTPS record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = config("chrome");
    c.set(cfg);
    auto o = run(cfg, {.certificate = *leaf_});
    ASSERT_FALSE(o.reply);
    EXPECT_NE(o.reply.error().Message().find(c.error), std::string::npos) << o.reply.error().Message();
    EXPECT_EQ(o.written, 0u);
    EXPECT_FALSE(o.outer);
    EXPECT_FALSE(o.closedByStream);
  }
  EXPECT_NE(ErrRealityNeedsFingerprint().Message().find("client-fingerprint"), std::string::npos);
}

// A self-signed certificate is accepted by its pin alone; without a pin or with another one the
// handshake fails, leaving the connection to the caller.
TEST_F(StreamTLSConnTest, PinnedSelfSignedCertificate) {
  auto self = ca::testing::MakeCert("pinned.test", "DNS:pinned.test", nullptr, false);
  auto other = ca::testing::MakeCert("pinned.test", "DNS:pinned.test", nullptr, false);
  // Upper case with colons, as certificate viewers print it.
  auto colons = [](const ca::testing::TestCert& c) {
    std::string hex = ca::CalculateFingerprint(c.der), out;
    for (size_t i = 0; i < hex.size(); i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
    std::transform(out.begin(), out.end(), out.begin(), ::toupper);
    return out;
  };
  struct Case {
    const char* what;
    std::string pin;
    const char* fingerprint;
    std::string error;  // empty: accepted
  } cases[] = {
      {"matching pin, own hello", colons(self), "none", ""},
      {"matching pin, chrome", colons(self), "chrome", ""},
      {"no pin", "", "none", "x509"},
      {"another certificate's pin", colons(other), "none", "certificate fingerprints do not match"},
      {"another certificate's pin, chrome", ca::CalculateFingerprint(other.der), "chrome",
       "certificate fingerprints do not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = config(c.fingerprint);
    cfg.Host = "pinned.test";
    cfg.FingerPrint = c.pin;
    auto o = run(cfg, {.certificate = keyPair(self)});
    EXPECT_FALSE(o.closedByStream);
    if (c.error.empty()) {
      ASSERT_TRUE(o.reply) << o.reply.error().Message();
      EXPECT_EQ(*o.reply, "pong");
      continue;
    }
    ASSERT_FALSE(o.reply);
    EXPECT_NE(o.reply.error().Message().find(c.error), std::string::npos) << o.reply.error().Message();
    EXPECT_GT(o.written, 0u);
  }
}

}  // namespace stream_tls_test
}  // namespace vantorel::v2ray
