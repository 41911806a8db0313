// The early handshake without the tunnel: the client's request, the server's answer and both
// wrapped ends in each layer setting (the server's handshake then takes the user hash from the
// connection), replay, clock skew, the table order and the refusals.

#include <gtest/gtest.h>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "common/runtime.h"
#include "protocol/sudoku/early.h"
#include "protocol/sudoku/handshake_internal.h"
#include "tests/support/mem_conn.h"
#include "tests/support/net_util.h"

// Leaves the coroutine with the message when the condition fails.
#define EARLY_CO_CHECK(c, msg)              \
  do {                                      \
    if (!(c)) {                             \
      ADD_FAILURE() << #c << ": " << (msg); \
      co_return;                            \
    }                                       \
  } while (0)

namespace vantorel::sudoku {
namespace {

using net::nettest::Bytes;
using net::nettest::RunTask;

ProtocolConfig earlyConf(std::string tableType, std::vector<std::string> custom, bool server) {
  ProtocolConfig c;
  c.Key = "early-test-key";
  c.AEADMethod = "chacha20-poly1305";
  c.PaddingMin = 5;
  c.PaddingMax = 25;
  c.DisableHTTPMask = true;
  c.ServerAddress = "127.0.0.1:1";
  auto seed = ClientAEADSeed(c.Key);
  auto t = server ? NewServerTablesWithCustomPatterns(seed, tableType, "", custom)
                  : NewTablesWithCustomPatterns(seed, tableType, "", custom);
  if (t->size() == 1)
    c.Table = t->front();
  else
    c.Tables = *t;
  return c;
}

// Mirrors what the configuration hooks assemble, for the tests that call the codec functions
// directly. The PSK differs by end: the server seed for the server and the client seed for the
// client.
EarlyCodecConfig codecOf(const ProtocolConfig& c, bool server) {
  return {server ? ServerAEADSeed(c.Key) : ClientAEADSeed(c.Key), c.AEADMethod, c.EnablePureDownlink, c.PaddingMin,
          c.PaddingMax};
}

TEST(SudokuEarly, HellosThenSessionInEachSetting) {
  struct Case {
    const char* tableType;
    std::vector<std::string> custom;
    const char* method;
    bool pure;
  };
  for (const auto& c : {Case{"prefer_entropy", {}, "chacha20-poly1305", true},
                        Case{"prefer_ascii", {}, "aes-128-gcm", false}, Case{"up_ascii_down_entropy", {}, "none", true},
                        Case{"up_entropy_down_ascii", {"xpxvvpvv"}, "aes-128-gcm", false},
                        Case{"prefer_entropy", {"xpxvvpvv", "vxpvxvvp"}, "chacha20-poly1305", false}}) {
    SCOPED_TRACE(std::string(c.tableType) + " " + c.method + (c.pure ? " pure" : " packed"));
    auto cc = earlyConf(c.tableType, c.custom, false);
    auto sc = earlyConf(c.tableType, c.custom, true);
    for (auto* x : {&cc, &sc}) {
      x->AEADMethod = c.method;
      x->EnablePureDownlink = c.pure;
    }
    asio::io_context io;
    RunTask(io, [&]() -> Task<> {
      auto client = co_await NewClientHTTPMaskEarlyHandshake(cc);
      EARLY_CO_CHECK(client, client.error().Message());
      auto request = (*client)->RequestPayload();
      CO_ASSERT_FALSE(request.empty());
      auto hook = NewHTTPMaskServerEarlyHandshake(sc);
      auto prepared = co_await hook(request);
      EARLY_CO_CHECK(prepared, prepared.error().Message());
      EXPECT_EQ((*prepared)->UserHash(), internal::hexOf(KIPUserHashFromKey(cc.Key)));
      // The same request again is a replay, through the protector the full handshake uses. (With
      // several tables the first table's error is the one reported.)
      auto again = co_await hook(request);
      CO_ASSERT_FALSE(again);
      if (sc.TableList().size() == 1) {
        EXPECT_EQ(again.error().Message(), "replay detected");
      }

      EXPECT_FALSE((*client)->Ready());
      auto h = co_await (*client)->HandleResponse((*prepared)->ResponsePayload());
      EARLY_CO_CHECK(h, h.error().Message());
      EXPECT_TRUE((*client)->Ready());

      auto [a, b] = co_await net::nettest::TcpPair();
      auto cw = co_await (*client)->WrapConn(a);
      EARLY_CO_CHECK(cw, cw.error().Message());
      auto sw = co_await (*prepared)->WrapConn(b);
      EARLY_CO_CHECK(sw, sw.error().Message());
      auto carried = httpmask::WrapEarlyHandshakeConn(*sw, (*prepared)->UserHash());
      // No exchange on this connection: the handshake returns it with the carried user hash.
      auto hs = co_await ServerHandshake(carried, sc);
      EARLY_CO_CHECK(hs, hs.error().Message());
      EXPECT_EQ(hs->Conn, carried);
      EXPECT_EQ(hs->Doze.UserHash, (*prepared)->UserHash());

      (void)co_await WriteKIPMessage(**cw, KIPTypeOpenTCP, *EncodeAddress("example.com:443"));
      (void)co_await (*cw)->Write(Bytes("ping"));
      auto sess = co_await ReadServerSession(hs->Conn, &hs->Doze);
      EARLY_CO_CHECK(sess, sess.error().Message());
      EXPECT_EQ(sess->Target, "example.com:443");
      EXPECT_EQ(co_await net::nettest::ReadN(*sess->Conn, 4), "ping");
      (void)co_await sess->Conn->Write(Bytes("pong"));
      EXPECT_EQ(co_await net::nettest::ReadN(**cw, 4), "pong");
      (void)a->Close();
      (void)b->Close();
    });
  }
}

// A client hello sealed as the client does, with a chosen time.
Task<std::vector<std::byte>> helloAt(const ProtocolConfig& cc, int64_t ts) {
  // The memory connection collects what the layers write, and All() hands those bytes back below
  // as the request payload.
  auto mem = std::make_shared<transporttest::MemConn>(co_await asio::this_coro::executor);
  auto layer = internal::buildClientObfs(mem, cc, cc.Table);
  auto psk = DerivePSKDirectionalBases(ClientAEADSeed(cc.Key));
  // The client's order of keys: client to server for sending, server to client for reading. The
  // server passes the same two the other way round.
  auto rc = RecordConn::New(layer.conn, cc.AEADMethod, psk.c2s, psk.s2c);
  KIPClientHello h;
  h.Timestamp = ts;
  h.UserHash = KIPUserHashFromKey(cc.Key);
  // The nonce follows from the time: byte 0 is the low byte of ts, byte 1 that byte XOR 7, byte 2
  // XOR 14. Two hellos for the same second therefore share a nonce.
  for (size_t i = 0; i < h.Nonce.size(); ++i) h.Nonce[i] = std::byte(uint8_t(ts) ^ uint8_t(i * 7));
  internal::X25519Key k;
  h.ClientPub = *k.Generate();
  h.Features = kKIPFeaturesAll;
  (void)co_await WriteKIPMessage(**rc, KIPTypeClientHello, h.EncodePayload());
  auto s = mem->All();
  co_return std::vector<std::byte>(reinterpret_cast<const std::byte*>(s.data()),
                                   reinterpret_cast<const std::byte*>(s.data()) + s.size());
}

TEST(SudokuEarly, ServerRefusals) {
  auto cc = earlyConf("prefer_entropy", {}, false);
  auto sc = earlyConf("prefer_entropy", {}, true);
  // Three tables of their own patterns; the client takes the third alone.
  auto three =
      *NewTablesWithCustomPatterns(ClientAEADSeed(cc.Key), "prefer_entropy", "", {"xpxvvpvv", "vxpvxvvp", "pvvxvpxv"});
  ASSERT_EQ(three.size(), 3u);
  struct Skew {
    int64_t by;
    bool ok;
  };
  const std::vector<Skew> skews = {{-61, false}, {61, false}, {-60, true}, {60, true}};
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto server = codecOf(sc, true);
    for (const auto& s : skews) {
      // The server checks against its own clock in whole seconds: a case that straddled a second
      // boundary is run again, so the skew it sees is the one written.
      Result<std::shared_ptr<EarlyServerState>> r = Fail(Error::New("not run"));
      for (int attempt = 0; attempt < 3; ++attempt) {
        int64_t now = internal::nowUnix();
        auto hello = co_await helloAt(cc, now + s.by);
        r = co_await ProcessEarlyClientPayload(server, nullptr, sc.TableList(), std::move(hello));
        if (internal::nowUnix() == now) break;
      }
      EXPECT_EQ(bool(r), s.ok) << s.by;
      if (!r) {
        EXPECT_EQ(r.error().Message(), "time skew/replay") << s.by;
      }
    }
    int64_t now = internal::nowUnix();
    // (No braced lists inside the coroutine: they trip GCC 12.)
    const std::vector<std::byte> empty, oneByte(1, std::byte{1});
    const std::vector<TablePtr> noTables;
    EXPECT_EQ((co_await ProcessEarlyClientPayload(server, nullptr, sc.TableList(), empty)).error().Message(),
              "empty early payload");
    EXPECT_EQ((co_await ProcessEarlyClientPayload(server, nullptr, noTables, oneByte)).error().Message(),
              "no tables configured");
    // Refused by the replay check given.
    auto refuse = [](const std::string&, const std::array<std::byte, 16>&, std::chrono::system_clock::time_point) {
      return false;
    };
    EXPECT_EQ((co_await ProcessEarlyClientPayload(server, refuse, sc.TableList(), co_await helloAt(cc, now)))
                  .error()
                  .Message(),
              "replay detected");

    auto third = cc;
    third.Table = three[2];
    auto req = co_await helloAt(third, now);
    auto ok = co_await ProcessEarlyClientPayload(server, nullptr, three, req);
    EARLY_CO_CHECK(ok, ok.error().Message());
    EXPECT_EQ(ok->get()->table, three[2]);
    // None decodes it: the first table's error.
    const std::vector<TablePtr> firstOnly(three.begin(), three.begin() + 1), firstTwo(three.begin(), three.begin() + 2);
    auto first = co_await ProcessEarlyClientPayload(server, nullptr, firstOnly, req);
    auto none = co_await ProcessEarlyClientPayload(server, nullptr, firstTwo, req);
    CO_ASSERT_FALSE(first);
    CO_ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), first.error().Message());
  });
}

TEST(SudokuEarly, ClientRefusals) {
  auto cc = earlyConf("prefer_entropy", {}, false);
  auto sc = earlyConf("prefer_entropy", {}, true);
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto none = co_await EarlyClientState::New(codecOf(cc, false), nullptr, 0, false, {}, kKIPFeaturesAll);
    EXPECT_EQ(none.error().Message(), "nil table");
    // Two hooks from one configuration share the pre-shared keys but draw separate nonces. The
    // answer meant for b therefore opens for a and is turned away at the nonce comparison.
    auto a = co_await NewClientHTTPMaskEarlyHandshake(cc);
    auto b = co_await NewClientHTTPMaskEarlyHandshake(cc);
    CO_ASSERT_TRUE(a && b);
    // The answer to another hello carries another nonce.
    auto prepared = co_await NewHTTPMaskServerEarlyHandshake(sc)((*b)->RequestPayload());
    EARLY_CO_CHECK(prepared, prepared.error().Message());
    auto h = co_await (*a)->HandleResponse((*prepared)->ResponsePayload());
    CO_ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Message(), "early handshake nonce mismatch");
    EXPECT_FALSE((*a)->Ready());
    const httpmask::Bytes ab(2, std::byte{0x41});
    auto garbage = co_await (*a)->HandleResponse(ab);
    CO_ASSERT_FALSE(garbage);
    // rfind with position 0 tests for a prefix. The rest of the message comes from the layer below
    // and is left open.
    EXPECT_EQ(garbage.error().Message().rfind("read early server hello failed: ", 0), 0u) << garbage.error().Message();

    auto [x, y] = co_await net::nettest::TcpPair();
    auto w = co_await (*a)->WrapConn(x);
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "early handshake not completed");
    // Not ready: the tunnel takes its upgrade step instead.
    bool upgraded = false;
    httpmask::UpgradeFunc up = [&upgraded](net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
      upgraded = true;
      co_return c;
    };
    // The refused answers left a not ready, so the connection goes through the upgrade function.
    // That one returns it unchanged, which is why x carries no user hash afterwards.
    auto r = co_await httpmask::ApplyEarlyHandshakeOrUpgrade(x, *a, up);
    CO_ASSERT_TRUE(r);
    EXPECT_TRUE(upgraded);
    EXPECT_FALSE(httpmask::EarlyHandshakeUserHash(x));
    (void)x->Close();
    (void)y->Close();
  });
}

}  // namespace
}  // namespace vantorel::sudoku

#undef EARLY_CO_CHECK
