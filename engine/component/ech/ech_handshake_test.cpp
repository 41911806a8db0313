// Handshakes of the engine's TLS client against the engine's own TLS 1.3 server side, with and
// without Encrypted Client Hello, over an in-memory pipe whose client bytes are recorded.

#include <gtest/gtest.h>

#include "common/asio.h"
#include "common/net/forward_conn.h"
#include "common/net/pipe.h"
#include "component/ca/test_certs.h"
#include "component/ech/ech.h"
#include "component/ech/test_keys.h"
#include "component/sniffer/tls.h"
#include "component/tls/client.h"
#include "component/tls/constants.h"
#include "component/tls/messages.h"

namespace vantorel::ech {
namespace {

using tls::Bytes;

// Records what the client sends.
class Recorder final : public net::ForwardConn<> {
 public:
  // The buffer is shared with the caller, which still reads it after the connection has been
  // handed to the TLS client.
  Recorder(net::ConnPtr c, std::shared_ptr<std::string> wire) : ForwardConn(std::move(c)), wire_(std::move(wire)) {}
  // Bytes are appended before they are forwarded, so the record also holds those of a write that
  // then fails. Reads are not recorded, so the server's answers never show up in the wire.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    wire_->append(reinterpret_cast<const char*>(b.data()), b.size());
    return conn_->Write(b);
  }

 private:
  std::shared_ptr<std::string> wire_;
};

// What one run of exchange leaves behind: both ends' results and states, and the client's bytes.
// Both sides are kept because a failed handshake can end with a different error, or none, at each
// end.
struct Exchange {
  Result<void> client, server;
  tls::ConnectionState clientState, serverState;
  // Filled whether or not the client succeeded, because the rejection tests read it next to the
  // error.
  tls::Bytes retryConfigs;
  std::string wire;
};

// The CA and the server's key pair are made once for the suite and only read by the tests.
// Configurations are built anew by each call, so a test may change its own, as those that set
// Groups do.
class ECHHandshakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new ca::testing::TestCert(ca::testing::MakeCert("ECH Test CA", "", nullptr, true));
    // One leaf covers both names. With ECH accepted the client verifies the server as inner.test,
    // but on a rejection it verifies it as public.test, and only then may it believe the retry
    // configurations. A leaf without public.test would turn the rejection tests into certificate
    // errors.
    auto leaf = ca::testing::MakeCert("inner.test", "DNS:inner.test,DNS:public.test", ca_, false);
    auto kp = std::make_shared<ca::KeyPair>();
    kp->Certificate = {leaf.cert};
    kp->Leaf = leaf.cert;
    kp->PrivateKey = leaf.key;
    pair_ = new ca::KeyPairPtr(kp);
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete pair_;
  }

  // An empty list means a handshake without ECH. The client offers h2 and http/1.1 while
  // serverConfig offers h2 alone, so the tests can expect h2 as the outcome.
  static std::shared_ptr<tls::Config> clientConfig(tls::Bytes echList = {}) {
    auto c = std::make_shared<tls::Config>();
    c->Base.ServerName = "inner.test";
    c->Base.NextProtos = {"h2", "http/1.1"};
    c->Base.RootCAs = std::make_shared<ca::CertPool>();
    // The test CA is the one root added here, so a handshake succeeds only with a chain that ends
    // in it.
    c->Base.RootCAs->AddCert(ca_->cert);
    c->EncryptedClientHelloConfigList = std::move(echList);
    return c;
  }

  // With ech false the key callback stays unset, which is a server without ECH. That differs from
  // a callback that returns an empty list, and keys passed together with false are ignored.
  static std::shared_ptr<tls::ServerConfig> serverConfig(std::vector<tls::ECHServerKey> keys = {}, bool ech = true) {
    auto s = std::make_shared<tls::ServerConfig>();
    s->Certificate = *pair_;
    s->NextProtos = {"h2"};
    if (ech) {
      auto list = std::make_shared<const std::vector<tls::ECHServerKey>>(std::move(keys));
      // The lambda owns a reference to the list, so the keys outlive this function and each call
      // hands out the same list.
      s->GetEncryptedClientHelloKeys = [list] { return list; };
    }
    return s;
  }

  // Runs client and server as two coroutines on one io_context in the calling thread. They take
  // turns and never run in parallel, so they may write to out without a lock. Certificate, ECH or
  // protocol failures come back in the Exchange and are left to the caller to judge.
  static Exchange exchange(tls::ConfigPtr client, tls::ServerConfigPtr server, const char* fingerprint = "chrome") {
    asio::io_context io;
    Exchange out;
    auto wire = std::make_shared<std::string>();
    auto [a, b] = net::Pipe(io.get_executor());
    auto serverConn = std::make_shared<tls::Conn>(b, server);
    std::optional<tls::Fingerprint> fp;
    // A null name leaves fp empty, which selects the engine's own hello through tls::Client.
    // Otherwise tls::UClient sends the hello of the named fingerprint.
    if (fingerprint) fp = tls::GetFingerprint(fingerprint);
    auto rec = std::make_shared<Recorder>(a, wire);
    tls::ConnPtr clientConn = fp ? tls::UClient(rec, client, *fp) : tls::Client(rec, client);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          // The state is copied right after the handshake, before any data is exchanged and before
          // the connection is closed.
          out.server = co_await serverConn->HandshakeContext(Context::Background());
          out.serverState = serverConn->State();
          if (out.server) {
            std::array<std::byte, 16> buf;
            auto n = co_await serverConn->Read(buf);
            // Anything but a four-byte read goes unanswered, and the client then reports "no
            // pong".
            if (n && *n == 4) {
              std::string pong = "pong";
              (void)co_await serverConn->Write(std::as_bytes(std::span(pong)));
            }
          }
          (void)serverConn->Close();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          out.client = co_await clientConn->HandshakeContext(Context::Background());
          out.clientState = clientConn->State();
          out.retryConfigs = clientConn->ECHRetryConfigs();
          // In TLS 1.3 the client finishes its handshake before the server has checked the
          // client's last flight, so success here doesn't yet show that the server agrees. The
          // round trip of ping and pong does, and it also proves the application keys in both
          // directions. Without it the client's result is turned into an error.
          if (out.client) {
            std::string ping = "ping";
            (void)co_await clientConn->Write(std::as_bytes(std::span(ping)));
            std::array<std::byte, 16> buf;
            auto n = co_await clientConn->Read(buf);
            if (!n || std::string(reinterpret_cast<char*>(buf.data()), *n) != "pong")
              out.client = Fail(Error::New("no pong"));
          }
          (void)clientConn->Close();
        },
        asio::detached);
    // Returns once both coroutines have ended. They hold references to this function's locals, so
    // nothing may return before this line.
    io.run();
    out.wire = *wire;
    return out;
  }

  // A sniffing error comes back as text, so a failed comparison prints the reason instead of an
  // empty name.
  static std::string sniffed(const std::string& wire) {
    auto r = sniffer::SniffTLS(std::as_bytes(std::span(wire)));
    return r ? *r : "error: " + r.error().Message();
  }

  // The ClientHello messages the client sent in the clear: the first and, after a retry, the
  // second (each fits one record).
  static std::vector<tls::Bytes> clearHellos(const std::string& wire) {
    std::vector<tls::Bytes> out;
    size_t at = 0;
    // Walks the TLS records, each with a five-byte header: type, two bytes of version, two of
    // length.
    while (at + 5 <= wire.size()) {
      // The length is big-endian: bytes 02 05 give 2 * 256 + 5 = 517, and the next record then
      // starts 522 bytes further on.
      size_t len = size_t(uint8_t(wire[at + 3])) << 8 | uint8_t(wire[at + 4]);
      // A record cut short by the end of the recording ends the walk, and the hellos found so far
      // are returned.
      if (at + 5 + len > wire.size()) break;
      // Once keys are in place, TLS 1.3 sends its records under the application data type, so
      // encrypted handshake messages don't match here. A length above 4 ensures there is more than
      // the bare handshake header.
      if (uint8_t(wire[at]) == tls::kHandshake && len > 4 && uint8_t(wire[at + 5]) == tls::kClientHello) {
        // The copy keeps the four-byte handshake header (type and 24-bit length), which is why
        // callers skip four bytes before parsing.
        out.emplace_back(wire.begin() + long(at + 5), wire.begin() + long(at + 5 + len));
      }
      at += 5 + len;
    }
    return out;
  }

  // The outer ECH extension's encapsulated key and payload.
  struct OuterECH {
    tls::Bytes enc, payload;
  };
  // Empty both when the hello has no ECH extension and when the extension isn't a well-formed
  // outer one.
  static std::optional<OuterECH> outerECH(const tls::ClientHelloInfo& h) {
    for (const auto& e : h.extensions) {
      if (e.type != tls::kExtEncryptedClientHello) continue;
      tls::Reader r(e.data), enc, payload;
      uint8_t kind = 0, id = 0;
      uint16_t kdf = 0, aead = 0;
      // The fields must be read in this order: kind, KDF, AEAD, configuration id, then two vectors
      // with 16-bit lengths. Kind 0 is the outer form. The inner form, kind 1, has no further
      // fields and is refused.
      if (!r.U8(kind) || kind != 0 || !r.U16(kdf) || !r.U16(aead) || !r.U8(id) || !r.Vec16(enc) || !r.Vec16(payload)) {
        return std::nullopt;
      }
      return OuterECH{tls::Bytes(enc.Rest().begin(), enc.Rest().end()),
                      tls::Bytes(payload.Rest().begin(), payload.Rest().end())};
    }
    return std::nullopt;
  }

  static inline ca::testing::TestCert* ca_ = nullptr;
  static inline ca::KeyPairPtr* pair_ = nullptr;
};

TEST_F(ECHHandshakeTest, PlainTLS13AgainstOwnServer) {
  // The cast gives all elements the type const char*; with a bare nullptr the list's type could
  // not be deduced.
  for (const char* fp : {"chrome", "firefox", "safari", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(fp ? fp : "engine's own hello");
    auto x = exchange(clientConfig(), serverConfig({}, false), fp);
    ASSERT_TRUE(x.client) << x.client.error().Message();
    ASSERT_TRUE(x.server) << x.server.error().Message();
    EXPECT_EQ(x.clientState.Version, tls::kVersionTLS13);
    EXPECT_EQ(x.clientState.NegotiatedProtocol, "h2");
    EXPECT_EQ(x.serverState.ServerName, "inner.test");
    EXPECT_FALSE(x.clientState.ECHAccepted);
    // The counterpart to the ECH tests: without ECH the sniffer does find the inner name, so its
    // absence there means something.
    EXPECT_EQ(sniffed(x.wire), "inner.test");
  }
}

TEST_F(ECHHandshakeTest, AcceptedHidesTheInnerName) {
  auto key = testing::MakeECHKey(7, "public.test");
  for (const char* fp : {"chrome", "firefox", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(fp ? fp : "engine's own hello");
    // Client list and server key come from the same key, so the server can open the inner hello.
    auto x = exchange(clientConfig(testing::ConfigList({key})), serverConfig({key}), fp);
    ASSERT_TRUE(x.client) << x.client.error().Message();
    ASSERT_TRUE(x.server) << x.server.error().Message();
    EXPECT_TRUE(x.clientState.ECHAccepted);
    EXPECT_TRUE(x.serverState.ECHAccepted);
    EXPECT_EQ(x.serverState.ServerName, "inner.test");
    EXPECT_EQ(x.clientState.NegotiatedProtocol, "h2");
    // On the wire: the public name only.
    EXPECT_EQ(sniffed(x.wire), "public.test");
    // Searches the raw bytes as well, which catches the name anywhere in the clear and not just in
    // the server name extension.
    EXPECT_EQ(x.wire.find("inner.test"), std::string::npos);
  }
}

TEST_F(ECHHandshakeTest, RejectedRetriesWithServerConfigsOrFails) {
  // The server never gets the stale key, so it can't open what the client seals with it. The
  // current key is marked to be sent as a retry configuration.
  auto stale = testing::MakeECHKey(1, "public.test");
  auto current = testing::MakeECHKey(2, "public.test", true);
  auto server = serverConfig({current});
  auto x = exchange(clientConfig(testing::ConfigList({stale})), server);
  ASSERT_FALSE(x.client);
  EXPECT_TRUE(x.client.error().Is(tls::ErrECHRejected())) << x.client.error().Message();
  // The retry configurations arrive as a complete serialized list, so they can be used as the next
  // client's list without conversion.
  EXPECT_EQ(x.retryConfigs, testing::ConfigList({current}));
  EXPECT_EQ(x.wire.find("inner.test"), std::string::npos);
  // The retry with the server's configurations goes through.
  auto y = exchange(clientConfig(x.retryConfigs), server);
  ASSERT_TRUE(y.client) << y.client.error().Message();
  EXPECT_TRUE(y.clientState.ECHAccepted);

  // No retry configurations (none marked, or a server without ECH): a clear error, never a plain
  // handshake to the inner name.
  for (auto s : {serverConfig({testing::MakeECHKey(2, "public.test")}), serverConfig({}, false)}) {
    auto z = exchange(clientConfig(testing::ConfigList({stale})), s);
    ASSERT_FALSE(z.client);
    EXPECT_EQ(z.client.error().Message(), "tls: server rejected ECH: it sent no retry configurations");
    EXPECT_TRUE(z.retryConfigs.empty());
    EXPECT_EQ(z.wire.find("inner.test"), std::string::npos);
  }
}

// A server that serves only P-384 finds no share of it in the first hello and asks for one
// (HelloRetryRequest). ECH goes on through the retry: the second hello is sealed with the first
// one's context (no new encapsulated key) and again names the public name only.
TEST_F(ECHHandshakeTest, AcceptedThroughHelloRetryRequest) {
  auto key = testing::MakeECHKey(7, "public.test");
  for (const char* fp : {"chrome", "firefox", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(fp ? fp : "engine's own hello");
    auto server = serverConfig({key});
    server->Groups = {tls::kSecp384r1};
    auto x = exchange(clientConfig(testing::ConfigList({key})), server, fp);
    ASSERT_TRUE(x.client) << x.client.error().Message();
    ASSERT_TRUE(x.server) << x.server.error().Message();
    EXPECT_TRUE(x.clientState.DidHelloRetryRequest);
    EXPECT_EQ(x.clientState.CurveID, tls::kSecp384r1);
    EXPECT_TRUE(x.clientState.ECHAccepted);
    EXPECT_TRUE(x.serverState.ECHAccepted);
    EXPECT_EQ(x.serverState.ServerName, "inner.test");
    EXPECT_EQ(x.clientState.NegotiatedProtocol, "h2");
    auto hellos = clearHellos(x.wire);
    ASSERT_EQ(hellos.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      tls::ClientHelloInfo h;
      // The parser wants the body without the handshake header, and a null result means success.
      ASSERT_EQ(tls::ParseClientHello(tls::View(hellos[i]).subspan(4), h), nullptr);
      EXPECT_EQ(h.serverName, "public.test");
      auto ech = outerECH(h);
      ASSERT_TRUE(ech);
      // 32 bytes is the size of an X25519 encapsulated key. It belongs to the ECH key and is
      // unaffected by the P-384 group that the server demands for the TLS key exchange.
      EXPECT_EQ(ech->enc.size(), i == 0 ? 32u : 0u);
    }
    EXPECT_EQ(x.wire.find("inner.test"), std::string::npos);
  }
}

TEST_F(ECHHandshakeTest, RejectedThroughHelloRetryRequest) {
  auto stale = testing::MakeECHKey(1, "public.test");
  auto current = testing::MakeECHKey(2, "public.test", true);
  auto server = serverConfig({current});
  server->Groups = {tls::kSecp384r1};
  auto x = exchange(clientConfig(testing::ConfigList({stale})), server);
  ASSERT_FALSE(x.client);
  EXPECT_TRUE(x.client.error().Is(tls::ErrECHRejected())) << x.client.error().Message();
  EXPECT_EQ(x.retryConfigs, testing::ConfigList({current}));
  // The rejection shows only after the HelloRetryRequest has been answered, so both hellos are on
  // the wire, and the search for the inner name covers both.
  EXPECT_EQ(clearHellos(x.wire).size(), 2u);
  EXPECT_EQ(x.wire.find("inner.test"), std::string::npos);
  // The server still takes P-384 only, so the second connection goes through a HelloRetryRequest
  // of its own before ECH is accepted.
  auto y = exchange(clientConfig(x.retryConfigs), server);
  ASSERT_TRUE(y.client) << y.client.error().Message();
  EXPECT_TRUE(y.clientState.ECHAccepted);
  EXPECT_TRUE(y.clientState.DidHelloRetryRequest);
}

// The inner hello refers to the outer hello's extensions instead of carrying them twice: Chrome's
// payload stays below the size of its X25519MLKEM768 share alone.
TEST_F(ECHHandshakeTest, InnerHelloRefersToOuterExtensions) {
  auto key = testing::MakeECHKey(7, "public.test");
  auto x = exchange(clientConfig(testing::ConfigList({key})), serverConfig({key}), "chrome");
  ASSERT_TRUE(x.client) << x.client.error().Message();
  EXPECT_TRUE(x.serverState.ECHAccepted);
  auto hellos = clearHellos(x.wire);
  ASSERT_EQ(hellos.size(), 1u);
  tls::ClientHelloInfo h;
  ASSERT_EQ(tls::ParseClientHello(tls::View(hellos[0]).subspan(4), h), nullptr);
  // Takes the largest share, since a hello can carry several, some of them small.
  size_t shares = 0;
  for (const auto& k : h.keyShares) shares = std::max(shares, k.data.size());
  // Guards the comparison below. An X25519MLKEM768 share has 1184 + 32 = 1216 bytes; if the
  // fingerprint stopped sending it, the limit would shrink to a small share and say nothing about
  // repetition.
  ASSERT_GT(shares, 1000u);
  auto ech = outerECH(h);
  ASSERT_TRUE(ech);
  // A payload that carried its own copy of the share could not be smaller than the share.
  EXPECT_LT(ech->payload.size(), shares);
}

// Drives the retry through the library's own loop, where the tests above passed the retry
// configurations on by hand. The number of dials shows whether a second attempt took place.
TEST_F(ECHHandshakeTest, HandshakeWithRetryDialsAgainOnce) {
  auto stale = testing::MakeECHKey(1, "public.test");
  auto current = testing::MakeECHKey(2, "public.test", true);
  struct Case {
    tls::ServerConfigPtr server;
    int dials;
    bool ok;
  } cases[] = {
      {serverConfig({current}), 2, true},                                 // retry configurations: one more dial
      {serverConfig({testing::MakeECHKey(2, "public.test")}), 1, false},  // none: the error
  };
  for (const auto& c : cases) {
    asio::io_context io;
    int dials = 0;
    // A placeholder that matches neither case: if the coroutine never finished, the first would
    // miss its success and the second its ECH error.
    Result<tls::ConnPtr> got = Fail(Error::New("not run"));
    auto server = c.server;
    // Each call makes a new pipe with a new server end, since a connection with a failed handshake
    // can't be used again. The captured locals live until io.run() has returned.
    ech::DialFunc dial = [&](const Context&) -> Task<Result<net::ConnPtr>> {
      ++dials;
      auto [a, b] = net::Pipe(io.get_executor());
      auto s = std::make_shared<tls::Conn>(b, server);
      // The lambda owns the server connection through s, which keeps it alive after dial has
      // returned. The server's result is dropped, as only the client's outcome counts here.
      asio::co_spawn(
          io, [s]() -> Task<void> { (void)co_await s->HandshakeContext(Context::Background()); }, asio::detached);
      co_return net::ConnPtr(a);
    };
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          Context ctx = Context::Background();
          tls::ConfigPtr cfg = clientConfig(testing::ConfigList({stale}));
          std::optional<tls::Fingerprint> fp = tls::GetFingerprint("chrome");
          got = co_await HandshakeWithRetry(ctx, dial, cfg, fp);
          if (got) (void)(*got)->Close();
        },
        asio::detached);
    io.run();
    // For the first server that is one rejected attempt plus one with its configurations, so 2.
    EXPECT_EQ(dials, c.dials);
    EXPECT_EQ(bool(got), c.ok) << (got ? "" : got.error().Message());
    if (got) {
      EXPECT_TRUE((*got)->State().ECHAccepted);
    } else {
      EXPECT_TRUE(got.error().Is(tls::ErrECHRejected()));
    }
  }
}

TEST_F(ECHHandshakeTest, UnusableConfigurationListsFail) {
  auto key = testing::MakeECHKey(1, "public.test");
  tls::Bytes p256 = testing::EncodeECHConfig(1, tls::Bytes(65, 4), "public.test");
  // Offset 6 is the low byte of the KEM id, after version (2), length (2), configuration id (1)
  // and the KEM's high byte. The id thus changes from 0x0020 to 0x0010. The 65 bytes above match
  // the length of an uncompressed P-256 point.
  p256[6] = 0x10;  // DHKEM(P-256): not served by this client
  tls::Bytes unknownSuite = testing::EncodeECHConfig(1, key.Config, "public.test", 32, 0xfe0d, {{9, 9}});
  // The raw lists differ in kind: {0, 5, 1} announces five bytes and holds one, so it is
  // malformed, while {0, 0} is well-formed but offers nothing to choose from.
  struct Case {
    tls::Bytes list;
    std::string err;
  } cases[] = {
      {{0, 5, 1}, "tls: invalid ECH configuration list: tls: malformed ECHConfigList"},
      {testing::ConfigList({{p256, {}, false}}),
       "tls: no ECH configuration with a supported key exchange and cipher suite"},
      {testing::ConfigList({{unknownSuite, {}, false}}),
       "tls: no ECH configuration with a supported key exchange and cipher suite"},
      {{0, 0}, "tls: no ECH configuration with a supported key exchange and cipher suite"},
  };
  for (const auto& c : cases) {
    auto x = exchange(clientConfig(c.list), serverConfig({key}));
    ASSERT_FALSE(x.client);
    EXPECT_EQ(x.client.error().Message(), c.err);
    // The list is judged before the first byte goes out, so a bad one can't lead to a hello that
    // shows the inner name.
    EXPECT_TRUE(x.wire.empty());
  }
}

}  // namespace
}  // namespace vantorel::ech
