// The server handshake against the engine's client: both state machines driven in memory the way
// QUIC drives them (messages per level through HandshakeReader, secrets per level), and over the
// record layer against OpenSSL's s_client and s_server for the exporter.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "common/net/tcp_conn.h"
#include "component/ca/test_certs.h"
#include "component/http/dial.h"
#include "component/tls/client.h"
#include "component/tls/conn.h"
#include "component/tls/constants.h"
#include "component/tls/fingerprint.h"
#include "component/tls/server.h"
#include "tests/support/net_util.h"

// Checks the TLS server at three depths: as a bare state machine fed by the client's, behind its
// record layer on an in-memory pipe, and against the openssl program over loopback TCP. In the
// first, Pair carries one side's actions to the other and notes secrets, message types and errors,
// which the tests then compare. Certificates are made once for the suite, while configurations are
// built fresh and then altered for the case at hand. Resumption tests must share one session cache
// and one ticket key between connections, since a ticket left by one handshake is what the next
// offers.
extern char** environ;

namespace vantorel::tls {
namespace server_test {

using namespace std::chrono_literals;

// What one side did: the secrets it installed per level and direction, and whether it sent a
// ChangeCipherSpec.
struct Side {
  // A later key for the same level and direction overwrites the earlier one, so this holds the
  // last secret installed.
  std::map<std::pair<Level, bool>, Bytes> secrets;  // (level, write)
  bool sentCCS = false;
  std::vector<std::pair<Level, uint8_t>> sent;  // message types by level
  // An absent secret comes back empty, which lets a test assert that a key was never installed.
  // Two absent secrets compare equal, so an equality check needs a non-empty check beside it.
  Bytes Secret(Level l, bool write) const {
    auto it = secrets.find({l, write});
    return it == secrets.end() ? Bytes{} : it->second;
  }
};

// Drives a client and a server handshake against each other as a QUIC connection would.
struct Pair {
  std::unique_ptr<ClientHandshake> client;
  std::unique_ptr<ServerHandshake> server;
  Side c, s;
  // Both start out as success. An error is filed under the side that was receiving when it arose,
  // not the side that sent the message.
  Result<void> clientErr, serverErr;
  bool earlyKeysRightAfterStart = false;

  // The hello spec is taken by value and moved into the client, so a test can edit its own copy
  // beforehand.
  Pair(ConfigPtr cc, ServerConfigPtr sc, HelloSpec spec = DefaultSpec())
      : client(std::make_unique<ClientHandshake>(std::move(cc), std::move(spec))),
        server(std::make_unique<ServerHandshake>(std::move(sc))) {}

  // Moves actions until neither side has anything more to say or one fails.
  void Run() {
    HandshakeReader toClient, toServer;
    if (auto r = client->Start(); !r) {
      clientErr = r;
      return;
    }
    auto first = client->TakeActions();
    earlyKeysRightAfterStart =
        first.size() == 2 && first[1].kind == Action::WriteKeys && first[1].level == Level::Early;
    std::vector<Action> pending = std::move(first);
    bool fromClient = true;
    for (int rounds = 0; rounds < 20; ++rounds) {
      Side& me = fromClient ? c : s;
      Handshaker& peer = fromClient ? static_cast<Handshaker&>(*server) : static_cast<Handshaker&>(*client);
      HandshakeReader& in = fromClient ? toServer : toClient;
      bool delivered = false;
      for (auto& a : pending) {
        if (a.kind == Action::SendChangeCipherSpec) me.sentCCS = true;
        if (a.kind == Action::WriteKeys || a.kind == Action::ReadKeys) {
          me.secrets[{a.level, a.kind == Action::WriteKeys}] = a.keys.secret;
        }
        if (a.kind != Action::Send) continue;
        if (auto r = in.Add(a.level, a.data); !r) {
          (fromClient ? serverErr : clientErr) = r;
          return;
        }
        uint8_t type;
        View whole, body;
        while (in.Next(a.level, type, whole, body)) {
          me.sent.push_back({a.level, type});
          delivered = true;
          if (auto r = peer.Handle(type, whole, body); !r) {
            (fromClient ? serverErr : clientErr) = r;
            return;
          }
        }
      }
      pending = peer.TakeActions();
      fromClient = !fromClient;
      if (!delivered && pending.empty()) return;
    }
  }
  bool Ok() const { return clientErr && serverErr && client->Done() && server->Done(); }
};

// The certificates, key pair and directory are static pointers owned by the suite: created before
// its first test, deleted after its last, and only read in between.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new ca::testing::TestCert(ca::testing::MakeCert("Server Test CA", "", nullptr, true));
    // The leaf covers quic.test, which the client configuration asks for, as well as the loopback
    // names.
    auto leaf = ca::testing::MakeCert("quic.test", "DNS:quic.test,DNS:localhost,IP:127.0.0.1", ca_, false);
    auto kp = std::make_shared<ca::KeyPair>();
    kp->Certificate = {leaf.cert};
    kp->Leaf = leaf.cert;
    kp->PrivateKey = leaf.key;
    pair_ = new ca::KeyPairPtr(kp);
    // The openssl processes can take certificates and keys only from files, so the PEM forms are
    // also written to disk.
    dir_ = new std::string(ca::testing::TempDir("tlsserver"));
    ca::testing::WriteFile(*dir_ + "/ca.crt", ca_->certPEM);
    ca::testing::WriteFile(*dir_ + "/leaf.crt", leaf.certPEM);
    ca::testing::WriteFile(*dir_ + "/leaf.key", leaf.keyPEM);
  }
  static void TearDownTestSuite() {
    // The directory is removed first because its path lives in the string deleted next.
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete ca_;
    delete pair_;
  }

  // Every call yields a new configuration with its own empty session cache. A test of resumption
  // has to reuse the configuration or put a shared cache in its place.
  static std::shared_ptr<Config> clientConfig(bool quic = true) {
    auto c = std::make_shared<Config>();
    c->Base.ServerName = "quic.test";
    c->Base.NextProtos = {"h3"};
    c->Base.RootCAs = std::make_shared<ca::CertPool>();
    c->Base.RootCAs->AddCert(ca_->cert);
    c->QUIC = quic;
    // Reads as parameter 1, length 2, value 0x4064. The top two bits, 01, mark a two-byte integer,
    // which leaves 0x64, or 100.
    if (quic) c->QUICTransportParameters = {0x01, 0x02, 0x40, 0x64};  // max_idle_timeout 100
    c->ClientSessionCache = std::make_shared<SessionCache>();
    return c;
  }
  static std::shared_ptr<ServerConfig> serverConfig(bool quic = true) {
    auto s = std::make_shared<ServerConfig>();
    s->Certificate = *pair_;
    s->NextProtos = {"h3"};
    s->QUIC = quic;
    // Parameter 4, length 4, value 0x80100000. The top bits 10 mark a four-byte integer, which
    // leaves 0x100000, or 1048576.
    if (quic) s->QUICTransportParameters = {0x04, 0x04, 0x80, 0x10, 0x00, 0x00};  // initial_max_data
    // A fixed key lets a ticket issued by one ServerHandshake be opened by another built from the
    // same configuration. It has to be 32 bytes: QUICModeRefusals shows 16 ending in an internal
    // error.
    s->SessionTicketKey = Bytes(32, 7);
    // Held by shared pointer, so a copied ServerConfig keeps the same record of spent early data.
    s->ReplayGuard = std::make_shared<EarlyDataReplayGuard>();
    return s;
  }

  static ca::testing::TestCert* ca_;
  static ca::KeyPairPtr* pair_;
  static std::string* dir_;
};
ca::testing::TestCert* ServerTest::ca_;
ca::KeyPairPtr* ServerTest::pair_;
std::string* ServerTest::dir_;

TEST_F(ServerTest, QUICModeHandshake) {
  auto cc = clientConfig();
  auto sc = serverConfig();
  Pair p(cc, sc);
  p.Run();
  ASSERT_TRUE(p.Ok()) << (p.clientErr ? "" : p.clientErr.error().Message())
                      << (p.serverErr ? "" : p.serverErr.error().Message());
  const auto& cr = p.client->Result_();
  const auto& sr = p.server->Result_();
  EXPECT_EQ(cr.quicTransportParameters, sc->QUICTransportParameters);
  EXPECT_EQ(sr.quicTransportParameters, cc->QUICTransportParameters);
  EXPECT_EQ(cr.alpn, "h3");
  EXPECT_EQ(sr.alpn, "h3");
  EXPECT_EQ(sr.serverName, "quic.test");
  EXPECT_FALSE(p.c.sentCCS);
  EXPECT_FALSE(p.s.sentCCS);
  // Every secret one side writes with is the one the other reads with.
  for (Level l : {Level::Handshake, Level::Application}) {
    EXPECT_EQ(p.c.Secret(l, true), p.s.Secret(l, false)) << int(l);
    EXPECT_EQ(p.s.Secret(l, true), p.c.Secret(l, false)) << int(l);
    EXPECT_FALSE(p.c.Secret(l, true).empty());
  }
  // In QUIC the ticket goes out at the application level after the client's Finished.
  ASSERT_FALSE(p.s.sent.empty());
  EXPECT_EQ(p.s.sent.back(), std::make_pair(Level::Application, uint8_t(kNewSessionTicket)));

  // The exporter agrees on both sides and depends on label, context and length.
  Bytes ctx = {1, 2, 3};
  auto a = p.client->ExportKeyingMaterial("EXPORTER-test", ctx, 32);
  auto b = p.server->ExportKeyingMaterial("EXPORTER-test", ctx, 32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*p.client->ExportKeyingMaterial("EXPORTER-other", ctx, 32), *a);
  EXPECT_NE(*p.client->ExportKeyingMaterial("EXPORTER-test", {}, 32), *a);
  auto shorter = p.server->ExportKeyingMaterial("EXPORTER-test", ctx, 16);
  EXPECT_NE(Bytes(a->begin(), a->begin() + 16), *shorter);  // the length is part of the derivation
  // The longest label an HKDF label holds agrees on both sides; one byte more is refused, not cut.
  std::string longest(249, 'x');
  auto la = p.client->ExportKeyingMaterial(longest, ctx, 32);
  auto lb = p.server->ExportKeyingMaterial(longest, ctx, 32);
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(*la, *lb);
  EXPECT_FALSE(p.client->ExportKeyingMaterial(longest + "x", ctx, 32));
  EXPECT_FALSE(p.server->ExportKeyingMaterial(longest + "x", ctx, 32));

  // KeyUpdate messages are forbidden in QUIC: either side refuses them.
  uint8_t ku[5] = {kKeyUpdate, 0, 0, 1, 0};
  for (Handshaker* h : {static_cast<Handshaker*>(p.client.get()), static_cast<Handshaker*>(p.server.get())}) {
    EXPECT_FALSE(h->Handle(kKeyUpdate, ku, View(ku).subspan(4)));
    EXPECT_EQ(h->Alert(), kAlertUnexpectedMessage);
  }
}

TEST_F(ServerTest, ExporterNeedsAFinishedHandshake) {
  // This server has not seen a hello, while the client below has sent one and had no answer.
  // Neither state may yield keying material.
  ServerHandshake s(serverConfig());
  EXPECT_FALSE(s.ExportKeyingMaterial("EXPORTER-test", {}, 32));
  auto cc = clientConfig();
  ClientHandshake c(cc, DefaultSpec());
  ASSERT_TRUE(c.Start());
  EXPECT_FALSE(c.ExportKeyingMaterial("EXPORTER-test", {}, 32));
}

TEST_F(ServerTest, QUICModeRefusals) {
  struct Case {
    const char* name;
    // An empty function leaves that side's default configuration alone, so a row changes only what
    // it names.
    std::function<void(Config&)> client;
    std::function<void(ServerConfig&)> server;
    uint8_t alert;
  };
  Case cases[] = {
      {"no transport parameters", [](Config& c) { c.QUICTransportParameters.clear(); }, {}, kAlertMissingExtension},
      {"no protocol in common", [](Config& c) { c.Base.NextProtos = {"doq"}; }, {}, kAlertNoApplicationProtocol},
      {"no protocol offered", [](Config& c) { c.Base.NextProtos.clear(); }, {}, kAlertNoApplicationProtocol},
      {"no group in common", {}, [](ServerConfig& s) { s.Groups = {kSecp384r1}; }, kAlertHandshakeFailure},
      {"no suite in common", {}, [](ServerConfig& s) { s.CipherSuites = {0x1304}; }, kAlertHandshakeFailure},
      {"bad ticket key", {}, [](ServerConfig& s) { s.SessionTicketKey = Bytes(16, 1); }, kAlertInternalError},
  };
  for (const auto& c : cases) {
    auto cc = clientConfig();
    auto sc = serverConfig();
    if (c.client) c.client(*cc);
    if (c.server) c.server(*sc);
    // The default hello offers X25519, P-256 and P-384 but a share of X25519 only.
    HelloSpec spec = DefaultSpec();
    // P-384 must leave the client's list as well. Otherwise the server, which accepts only that
    // group, would find it offered without a share and ask for a retry instead of failing.
    if (std::string(c.name) == "no group in common") spec.Find(ExtKind::SupportedGroups)->u16s = {kX25519, kSecp256r1};
    Pair p(cc, sc, spec);
    p.Run();
    EXPECT_FALSE(p.serverErr) << c.name;
    // In every row it is the server that refuses, so the alert is read from there.
    EXPECT_EQ(p.server->Alert(), c.alert) << c.name;
  }
}

// Client certificates by mode, over QUIC and a stream: asked for, proven, checked by the callback
// (which sees the chain only once the key was proven), refused with access_denied, and missing.
TEST_F(ServerTest, ClientCertificates) {
  auto leaf = ca::testing::MakeCert("client", "", ca_, false);
  auto kp = std::make_shared<ca::KeyPair>();
  kp->Certificate = {leaf.cert};
  kp->Leaf = leaf.cert;
  kp->PrivateKey = leaf.key;
  using M = ca::ClientAuthType;
  struct Case {
    const char* name;
    M mode;
    bool send;      // the client has a certificate
    bool accept;    // what the callback says
    uint8_t alert;  // 0: the handshake completes
  };
  const Case cases[] = {
      {"requested and accepted", M::RequireAndVerifyClientCert, true, true, 0},
      {"refused by the check", M::RequireAndVerifyClientCert, true, false, kAlertAccessDenied},
      {"required but missing", M::RequireAnyClientCert, false, true, kAlertCertificateRequired},
      {"optional and missing", M::RequestClientCert, false, true, 0},
  };
  for (bool quic : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (quic ? " (QUIC)" : " (stream)"));
      auto cc = clientConfig(quic);
      if (c.send) cc->Base.GetClientCertificate = [kp]() -> Result<ca::KeyPairPtr> { return ca::KeyPairPtr(kp); };
      auto sc = serverConfig(quic);
      sc->ClientAuth = c.mode;
      int calls = 0;
      sc->VerifyClientCertificate = [&](const std::vector<ca::X509Ptr>& chain) -> Result<void> {
        calls++;
        EXPECT_EQ(chain.size(), 1u);
        if (!chain.empty()) EXPECT_EQ(X509_cmp(chain[0].get(), leaf.cert.get()), 0);
        if (!c.accept) return Fail(Error::New("not enrolled"));
        return {};
      };
      Pair p(cc, sc);
      p.Run();
      if (c.alert == 0) {
        ASSERT_TRUE(p.Ok()) << (p.clientErr ? "" : p.clientErr.error().Message())
                            << (p.serverErr ? "" : p.serverErr.error().Message());
        EXPECT_EQ(p.server->Result_().peerCertificates.size(), c.send ? 1u : 0u);
        // No ticket: resuming would skip the check.
        for (auto& [level, type] : p.s.sent) EXPECT_NE(type, uint8_t(kNewSessionTicket));
      } else {
        EXPECT_FALSE(p.serverErr);
        EXPECT_EQ(p.server->Alert(), c.alert);
      }
      EXPECT_EQ(calls, c.send ? 1 : 0);
    }
  }
  // A proof made with another key than the certificate's fails before the check runs.
  auto other = ca::testing::MakeCert("other", "", ca_, false);
  auto forged = std::make_shared<ca::KeyPair>(*kp);
  forged->PrivateKey = other.key;
  auto cc = clientConfig();
  cc->Base.GetClientCertificate = [forged]() -> Result<ca::KeyPairPtr> { return ca::KeyPairPtr(forged); };
  auto sc = serverConfig();
  sc->ClientAuth = M::RequestClientCert;
  bool called = false;
  sc->VerifyClientCertificate = [&](const std::vector<ca::X509Ptr>&) -> Result<void> {
    called = true;
    return {};
  };
  Pair p(cc, sc);
  p.Run();
  EXPECT_FALSE(p.serverErr);
  EXPECT_EQ(p.server->Alert(), kAlertDecryptError);
  EXPECT_FALSE(called);
}

TEST_F(ServerTest, HelloRetryRequest) {
  // The client shares X25519 (and a hybrid) only; the server takes a group it lists without a share.
  for (bool quic : {true, false}) {
    auto cc = clientConfig(quic);
    auto sc = serverConfig(quic);
    // The default hello lists P-256 without a share for it, so the server can go on only by asking
    // for one.
    sc->Groups = {kSecp256r1};
    HelloSpec spec = DefaultSpec();
    if (!quic) spec = SpecOf(*GetFingerprint("chrome"));  // a session ID: middlebox compatibility
    if (!quic) sc->Groups = {kSecp384r1};
    Pair p(cc, sc, spec);
    p.Run();
    ASSERT_TRUE(p.Ok()) << quic << (p.clientErr ? "" : p.clientErr.error().Message())
                        << (p.serverErr ? "" : p.serverErr.error().Message());
    EXPECT_TRUE(p.client->Result_().didHelloRetry);
    EXPECT_TRUE(p.server->Result_().didHelloRetry);
    EXPECT_EQ(p.client->Result_().group, sc->Groups[0]);
    // The ChangeCipherSpec belongs to the compatibility mode of a stream connection, so it is
    // expected there and must be absent in QUIC.
    EXPECT_EQ(p.s.sentCCS, !quic);
    EXPECT_EQ(*p.client->ExportKeyingMaterial("x", {}, 8), *p.server->ExportKeyingMaterial("x", {}, 8));
  }
}

TEST_F(ServerTest, SecondHelloMustAnswerTheRetry) {
  // A second hello that still lacks the asked-for share is refused, not retried again.
  auto sc = serverConfig();
  sc->Groups = {kSecp256r1};
  ServerHandshake s(sc);
  auto cc = clientConfig();
  ClientHandshake c(cc, DefaultSpec());
  ASSERT_TRUE(c.Start());
  // The first action after Start carries the ClientHello with its header. The bytes are kept
  // because the same hello is delivered twice.
  Bytes hello = c.TakeActions()[0].data;
  ASSERT_TRUE(s.Handle(kClientHello, hello, View(hello).subspan(4)));
  ASSERT_EQ(s.TakeActions().size(), 1u);  // the HelloRetryRequest, no CCS in QUIC
  // An unchanged hello still shares X25519 only, while the retry asked for P-256.
  auto again = s.Handle(kClientHello, hello, View(hello).subspan(4));
  ASSERT_FALSE(again);
  EXPECT_EQ(s.Alert(), kAlertIllegalParameter);
}

// Resumption and 0-RTT: a first connection leaves a ticket in the client's cache; the next ones
// resume with it.
TEST_F(ServerTest, ResumptionAndEarlyData) {
  auto sc = serverConfig();
  sc->Allow0RTT = true;
  // Opaque bytes tied to the ticket. If they differ when it comes back, early data is refused but
  // resumption still works, as TicketsThatDoNotAdmitEarlyData shows.
  sc->QUICTicketContext = {9, 9};
  auto cache = std::make_shared<SessionCache>();
  // Each connection gets a new client configuration around the one shared cache, which is how a
  // ticket passes from one to the next.
  auto cfg = [&](bool early) {
    auto c = clientConfig();
    c->ClientSessionCache = cache;
    c->EnableEarlyData = early;
    return c;
  };
  {
    Pair first(cfg(true), sc);
    first.Run();
    ASSERT_TRUE(first.Ok());
    // Early data is enabled, but the cache was empty, so there was no session to offer it with.
    EXPECT_FALSE(first.client->Result_().earlyDataOffered);
  }
  Pair second(cfg(true), sc);
  second.Run();
  ASSERT_TRUE(second.Ok()) << (second.serverErr ? "" : second.serverErr.error().Message());
  const auto& cr = second.client->Result_();
  const auto& sr = second.server->Result_();
  EXPECT_TRUE(cr.didResume && sr.didResume);
  EXPECT_TRUE(cr.earlyDataOffered && sr.earlyDataOffered);
  EXPECT_TRUE(cr.earlyDataAccepted && sr.earlyDataAccepted);
  EXPECT_TRUE(second.earlyKeysRightAfterStart);
  // The client needs the server's limits before the server has answered, so it takes those
  // remembered with the session.
  EXPECT_EQ(cr.earlyTransportParameters, sc->QUICTransportParameters);
  EXPECT_FALSE(second.c.Secret(Level::Early, true).empty());
  EXPECT_EQ(second.c.Secret(Level::Early, true), second.s.Secret(Level::Early, false));
  EXPECT_TRUE(cr.peerCertificates.size() == 1);  // the session's, checked again
  // No certificate in a resumed handshake; no EndOfEarlyData in QUIC.
  for (auto [level, type] : second.s.sent) EXPECT_NE(type, kCertificate);
  for (auto [level, type] : second.c.sent) EXPECT_NE(type, kEndOfEarlyData);
  EXPECT_EQ(*second.client->ExportKeyingMaterial("x", {}, 8), *second.server->ExportKeyingMaterial("x", {}, 8));

  // The same ticket again: it resumes, but its early data was spent.
  ClientSessionPtr used = second.client->OfferedSession();
  ASSERT_TRUE(used);
  // The session is stored under the key the client looks up, \"quic \" and the server name, so the
  // next connection offers a ticket whose early data was already accepted.
  cache->Put("quic quic.test", used);
  Pair replay(cfg(true), sc);
  replay.Run();
  ASSERT_TRUE(replay.Ok());
  EXPECT_TRUE(replay.client->Result_().didResume);
  EXPECT_TRUE(replay.client->Result_().earlyDataOffered);
  // Refusing early data must not cost the resumption: the handshake completes, both sides agree on
  // the refusal, and the server installs no early read key.
  EXPECT_FALSE(replay.client->Result_().earlyDataAccepted);
  EXPECT_FALSE(replay.server->Result_().earlyDataAccepted);
  EXPECT_TRUE(replay.s.Secret(Level::Early, false).empty());

  // After a HelloRetryRequest the ticket still resumes (its binder over the restarted transcript)
  // but early data is refused.
  auto retrying = std::make_shared<ServerConfig>(*sc);
  retrying->Groups = {kSecp256r1};
  Pair retry(cfg(true), retrying);
  retry.Run();
  ASSERT_TRUE(retry.Ok()) << (retry.serverErr ? "" : retry.serverErr.error().Message());
  EXPECT_TRUE(retry.server->Result_().didHelloRetry);
  EXPECT_TRUE(retry.client->Result_().didResume && retry.server->Result_().didResume);
  EXPECT_FALSE(retry.client->Result_().earlyDataAccepted);
}

TEST_F(ServerTest, TicketsThatDoNotAdmitEarlyData) {
  struct Case {
    const char* name;
    std::function<void(ServerConfig&)> later;  // the server that sees the ticket
    // Alters a copy of the client's session between the two connections.
    std::function<void(ClientSession&)> ticket;
    // Tells a ticket that still resumes without early data from one that leads to a full
    // handshake.
    bool resumes;
    uint8_t alert = 0;  // the server's, when the handshake fails
  };
  // The first four rows lose only early data. Changing the suite still resumes because the hash
  // stays SHA-256, and adding 60000 to ageAdd puts the reported age a minute off, as it counts
  // milliseconds. The next three make the ticket unusable, so a full handshake follows. In the
  // last the ticket opens, but the client's binder was made with a different key, which is fatal.
  Case cases[] = {
      {"0-RTT turned off", [](ServerConfig& s) { s.Allow0RTT = false; }, {}, true},
      {"another QUIC context", [](ServerConfig& s) { s.QUICTicketContext = {1}; }, {}, true},
      {"another suite", [](ServerConfig& s) { s.CipherSuites = {kTLS_CHACHA20_POLY1305_SHA256}; }, {}, true},
      {"age far off", {}, [](ClientSession& t) { t.ageAdd += 60'000; }, true},
      {"another ticket key", [](ServerConfig& s) { s.SessionTicketKey = Bytes(32, 8); }, {}, false},
      {"tampered ticket", {}, [](ClientSession& t) { t.ticket[20] ^= 1; }, false},
      {"tickets off", [](ServerConfig& s) { s.SessionTicketsDisabled = true; }, {}, false},
      {"ticket without its key", {}, [](ClientSession& t) { t.psk[0] ^= 1; }, false, kAlertDecryptError},
  };
  for (const auto& c : cases) {
    auto sc = serverConfig();
    sc->Allow0RTT = true;
    auto cache = std::make_shared<SessionCache>();
    auto cc = clientConfig();
    cc->ClientSessionCache = cache;
    cc->EnableEarlyData = true;
    Pair first(cc, sc);
    first.Run();
    ASSERT_TRUE(first.Ok()) << c.name;
    if (c.ticket) {
      auto t = cache->Take("quic quic.test");
      ASSERT_TRUE(t) << c.name;
      // Copied field by field so the case edits a session of its own. A field added to
      // ClientSession has to be added here too, or the altered session would differ in more than
      // the case intends.
      auto copy = std::make_shared<ClientSession>();
      copy->suite = t->suite;
      copy->ticket = t->ticket;
      copy->psk = t->psk;
      copy->ageAdd = t->ageAdd;
      copy->received = t->received;
      copy->expires = t->expires;
      copy->peerCertificates = t->peerCertificates;
      copy->maxEarlyData = t->maxEarlyData;
      copy->alpn = t->alpn;
      copy->quicTransportParameters = t->quicTransportParameters;
      c.ticket(*copy);
      cache->Put("quic quic.test", copy);
    }
    // Made after the first handshake, so the ticket was issued under the unaltered configuration.
    auto later = std::make_shared<ServerConfig>(*sc);
    if (c.later) c.later(*later);
    Pair second(cc, later);
    second.Run();
    if (c.alert) {
      EXPECT_FALSE(second.serverErr) << c.name;
      EXPECT_EQ(second.server->Alert(), c.alert) << c.name;
      continue;
    }
    ASSERT_TRUE(second.Ok()) << c.name << (second.serverErr ? "" : second.serverErr.error().Message());
    // The client cannot know what changed on the server, so it offers early data in each of these
    // rows and learns of the refusal from the answer.
    EXPECT_TRUE(second.client->Result_().earlyDataOffered) << c.name;
    EXPECT_FALSE(second.client->Result_().earlyDataAccepted) << c.name;
    EXPECT_EQ(second.client->Result_().didResume, c.resumes) << c.name;
    EXPECT_EQ(second.server->Result_().didResume, c.resumes) << c.name;
  }
}

// Made before every other static object, so gone after them: when asked, it holds a death test's
// child at the very end of its exit while its threads run on (as a loaded machine does).
struct SlowLastExit {
  ~SlowLastExit() {
    if (hold) std::this_thread::sleep_for(100ms);
  }
  std::atomic<bool> hold = false;
};
SlowLastExit slowLastExit __attribute__((init_priority(102)));

// The I/O threads are never joined: at exit a dial may still be checking a cached session's chain
// against the engine's shared root pool. The pool stays whole until the process is gone.
TEST_F(ServerTest, ResumingDialsRunThroughTheExit) {
  for (int round = 0; round < 5 && !HasFailure(); ++round) {
    EXPECT_EXIT(
        {
          slowLastExit.hold = true;
          if (!ca::AddCertificate(ca_->certPEM)) std::exit(2);
          auto cc = clientConfig();
          cc->Base.RootCAs = nullptr;
          cc->Base.SharedRoots = true;
          Pair first(cc, serverConfig());
          first.Run();
          auto session = cc->ClientSessionCache->Take("quic quic.test");
          if (!first.Ok() || !session) std::exit(3);
          for (int i = 0; i < 4; ++i) {
            std::thread([cc, session] {
              for (;;) {
                cc->ClientSessionCache->Put("quic quic.test", session);
                ClientHandshake c(cc, DefaultSpec());
                (void)c.Start();
              }
            }).detach();
          }
          std::this_thread::sleep_for(20ms);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "round " << round;
  }
}

TEST(ReplayGuardTest, AdmitsOnceBoundedAndThreadSafe) {
  // Room for 100 entries is more than the 51 distinct ids used on this guard, so its refusals come
  // from repetition and not from being full.
  EarlyDataReplayGuard g(100);
  auto later = std::chrono::system_clock::now() + 1h;
  Bytes id = {1, 2, 3};
  EXPECT_TRUE(g.Admit(id, later));
  EXPECT_FALSE(g.Admit(id, later));
  // An expired entry is swept when room is needed; a full record refuses rather than forgets.
  EarlyDataReplayGuard small(2);
  auto past = std::chrono::system_clock::now() - 1s;
  EXPECT_TRUE(small.Admit({1}, past));
  EXPECT_TRUE(small.Admit({2}, later));
  EXPECT_TRUE(small.Admit({3}, later));  // {1} expired and made room
  // Both places are held by entries that have not expired, {2} and {3}, so a new id is turned
  // away.
  EXPECT_FALSE(small.Admit({4}, later));
  EXPECT_FALSE(small.Admit({2}, later));
  std::vector<std::thread> ts;
  std::atomic<int> admitted{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      // Four threads offer the same 50 ids, 200 calls in all, and each id may win once. The
      // two-byte ids cannot match the three-byte one admitted earlier.
      for (int i = 0; i < 50; ++i) admitted += g.Admit({uint8_t(i), 9}, later);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(admitted.load(), 50);
}

TEST(HandshakeReaderTest, SplitsPerLevelAndBoundsMessages) {
  HandshakeReader r(1000);
  // Nine bytes with the header. The next message is 304, so the loop below makes 313 one-byte
  // additions.
  Bytes m1 = HandshakeMessage(kFinished, Bytes(5, 1));
  Bytes m2 = HandshakeMessage(kCertificate, Bytes(300, 2));
  Bytes both = m1;
  both.insert(both.end(), m2.begin(), m2.end());
  uint8_t type;
  View whole, body;
  // Byte by byte at one level, whole at another: levels do not mix.
  for (size_t i = 0; i < both.size(); ++i) ASSERT_TRUE(r.Add(Level::Handshake, View(both).subspan(i, 1)));
  ASSERT_TRUE(r.Add(Level::Initial, m1));
  ASSERT_TRUE(r.Next(Level::Handshake, type, whole, body));
  EXPECT_EQ(type, kFinished);
  EXPECT_EQ(Bytes(whole.begin(), whole.end()), m1);
  ASSERT_TRUE(r.Next(Level::Handshake, type, whole, body));
  EXPECT_EQ(type, kCertificate);
  EXPECT_EQ(body.size(), 300u);
  // Both messages have been taken and nothing is left over, which the zero pending count confirms.
  EXPECT_FALSE(r.Next(Level::Handshake, type, whole, body));
  EXPECT_EQ(r.Pending(Level::Handshake), 0u);
  // Ten of 304 bytes: the header and six of the body. Next must report nothing and keep them all
  // buffered.
  ASSERT_TRUE(r.Add(Level::Application, View(m2).first(10)));
  EXPECT_FALSE(r.Next(Level::Application, type, whole, body));
  EXPECT_EQ(r.Pending(Level::Application), 10u);
  // The message added at this level before the others were read is still there, untouched by them.
  ASSERT_TRUE(r.Next(Level::Initial, type, whole, body));
  EXPECT_EQ(type, kFinished);
  // A message announcing more than the bound is refused as soon as its header is in.
  uint8_t big[4] = {kCertificate, 0, 0x03, 0xe9};
  EXPECT_FALSE(r.Add(Level::Early, big));
}

// --- the record layer against OpenSSL ---

// Runs openssl with its stdout read line by line; stdin stays open until the peer is gone.
class OpenSSL {
 public:
  explicit OpenSSL(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    // The pointers refer into the strings of args, which must stay alive and unchanged until the
    // spawn call has returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    // The child gives up the parent's ends. If it kept the write end of its own stdin, it would
    // never see end of input when the parent closes its copy.
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    // The parent likewise drops the child's ends. With the write end of the output still open
    // here, reading would not reach end of file after the child exits.
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    out_ = fdopen(out[0], "r");
  }
  ~OpenSSL() {
    // Input is closed and the process told to stop before waiting, because the wait blocks until
    // it is gone and also reaps it.
    close(stdin_);
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    fclose(out_);
  }
  // The rest of the first line that starts with prefix (after leading blanks); empty at end of output.
  std::string Find(const std::string& prefix) {
    char line[4096];
    // Blocks until the child prints a line or closes its output. Lines that do not match are
    // discarded, so successive calls must look for text in the order it is printed.
    while (fgets(line, sizeof line, out_)) {
      std::string s(line);
      s.erase(0, s.find_first_not_of(" \t"));
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      if (s.rfind(prefix, 0) == 0) return s.substr(prefix.size());
    }
    return {};
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  FILE* out_ = nullptr;
};

// Upper case, because the result is compared as text with the digits openssl prints. The byte 0xAF
// gives \"AF\".
std::string hexOf(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Over the record layer on an unbuffered pipe: the ticket comes with the first flight (a server
// waiting for the client's Finished to send it would block against the client's first write), and
// the next connection resumes with it.
TEST_F(ServerTest, RecordLayerResumesOverAPipe) {
  auto sc = serverConfig(false);
  sc->NextProtos = {"h2"};
  auto cc = clientConfig(false);
  cc->Base.NextProtos = {"h2"};
  for (bool resumed : {false, true}) {
    asio::io_context io;
    auto [a, b] = net::Pipe(io.get_executor());
    auto server = std::make_shared<Conn>(b, sc);
    auto client = UClient(a, cc, *GetFingerprint("chrome_psk"));
    Result<void> sr = Fail(Error::New("not run")), cr = Fail(Error::New("not run"));
    ConnectionState sst, cst;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          sr = co_await server->HandshakeContext(Context::Background());
          sst = server->State();
          std::array<std::byte, 4> buf;
          if (sr && co_await server->Read(buf)) (void)co_await server->Write(buf);
          (void)server->Close();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          cr = co_await client->HandshakeContext(Context::Background());
          cst = client->State();
          std::string ping = "ping";
          std::array<std::byte, 4> buf;
          if (cr && co_await client->Write(std::as_bytes(std::span(ping)))) {
            if (!co_await client->Read(buf)) cr = Fail(Error::New("no answer"));
          }
          (void)client->Close();
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(sr && cr) << resumed << (sr ? "" : sr.error().Message()) << (cr ? "" : cr.error().Message());
    EXPECT_EQ(cst.DidResume, resumed);
    EXPECT_EQ(sst.DidResume, resumed);
    EXPECT_EQ(cst.NegotiatedProtocol, "h2");
  }
}

TEST_F(ServerTest, ExporterMatchesOpenSSL) {
  // Our client against s_server, in TLS 1.3 and TLS 1.2.
  for (std::string v : {"-tls1_3", "-tls1_2"}) {
    OpenSSL srv({"s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-cert", *dir_ + "/leaf.crt", "-key",
                 *dir_ + "/leaf.key", v, "-keymatexport", "EXPORTER-vantorel", "-keymatexportlen", "40"});
    std::string accept = srv.Find("ACCEPT ");
    ASSERT_FALSE(accept.empty());
    int port = std::stoi(accept.substr(accept.rfind(':') + 1));
    asio::io_context io;
    auto ours = net::nettest::RunTask(io, [](int port) -> Task<Result<Bytes>> {
      auto ctx = WithTimeout(Context::Background(), 30s).first;
      auto tcp = co_await http::DialDirect(ctx, "127.0.0.1:" + std::to_string(port));
      if (!tcp) co_return Fail(tcp.error());
      auto cfg = clientConfig(false);
      cfg->Base.NextProtos.clear();
      auto c = Client(*tcp, cfg);
      if (auto r = co_await c->HandshakeContext(ctx); !r) co_return Fail(r.error());
      auto m = c->ExportKeyingMaterial("EXPORTER-vantorel", {}, 40);
      (void)c->Close();
      co_return m;
    }(port));
    ASSERT_TRUE(ours) << v << " " << ours.error().Message();
    EXPECT_EQ(srv.Find("Keying material: "), hexOf(*ours)) << v;
  }

  // s_client against our server.
  auto sc = serverConfig(false);
  sc->NextProtos.clear();
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  int port = acc.local_endpoint().port();
  Result<Bytes> ours = Fail(Error::New("not run"));
  std::thread t([&] {
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          auto sock = co_await acc.async_accept(asio::use_awaitable);
          auto conn = std::make_shared<Conn>(net::TcpConn::Accepted(std::move(sock)), sc);
          if (auto r = co_await conn->HandshakeContext(Context::Background()); !r) {
            ours = Fail(r.error());
            co_return;
          }
          ours = conn->ExportKeyingMaterial("EXPORTER-vantorel", {}, 40);
          (void)conn->Close();
        },
        asio::detached);
    io.run();
  });
  OpenSSL cli({"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", "quic.test", "-CAfile",
               *dir_ + "/ca.crt", "-keymatexport", "EXPORTER-vantorel", "-keymatexportlen", "40"});
  std::string theirs = cli.Find("Keying material: ");
  t.join();
  ASSERT_TRUE(ours) << ours.error().Message();
  EXPECT_EQ(theirs, hexOf(*ours));
}

}  // namespace server_test
}  // namespace vantorel::tls
