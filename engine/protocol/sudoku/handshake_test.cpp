// Configuration checks, the address form, KIP messages, both handshakes over loopback in every
// layer setting, table probing, replay and fallback recording, the multiplexer and datagrams.

#include <gtest/gtest.h>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "common/runtime.h"
#include "protocol/sudoku/handshake.h"
#include "protocol/sudoku/multiplex.h"
#include "protocol/sudoku/uot.h"
#include "tests/support/mem_conn.h"
#include "tests/support/net_util.h"

namespace vantorel::sudoku {
namespace {

using net::nettest::Bytes;
using net::nettest::RunTask;
using net::nettest::Str;

// Gives two lower-case digits per byte, high half first, so the byte 0xbb becomes "bb" and eight
// bytes become 16 digits.
std::string hex(std::span<const std::byte> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[uint8_t(c) >> 4];
    s += d[uint8_t(c) & 15];
  }
  return s;
}

ProtocolConfig conf(std::string tableType = "prefer_entropy", std::vector<std::string> custom = {},
                    bool server = false) {
  ProtocolConfig c;
  c.Key = "handshake-test-key";
  c.AEADMethod = "chacha20-poly1305";
  c.PaddingMin = 10;
  c.PaddingMax = 30;
  c.DisableHTTPMask = true;
  c.ServerAddress = "127.0.0.1:1";
  c.TargetAddress = "example.com:443";
  auto seed = ClientAEADSeed(c.Key);
  auto t = server ? NewServerTablesWithCustomPatterns(seed, tableType, "", custom)
                  : NewTablesWithCustomPatterns(seed, tableType, "", custom);
  if (t->size() == 1)
    c.Table = t->front();
  else
    c.Tables = *t;
  return c;
}

TEST(SudokuConfig, Validate) {
  auto base = conf();
  struct Case {
    std::function<void(ProtocolConfig&)> edit;
    const char* err;  // empty: valid
  };
  std::vector<Case> cases = {
      {[](auto&) {}, ""},
      {[](auto& c) { c.Table = nullptr; }, "table cannot be nil (or provide tables)"},
      {[&](auto& c) {
         c.Tables = {base.Table, nullptr};
       },
       "tables[1] cannot be nil"},
      {[](auto& c) { c.AEADMethod = ""; },
       "invalid aead-method: , must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {[](auto& c) {
         c.PaddingMin = 101;
         c.PaddingMax = 101;
       },
       "padding-min must be between 0 and 100, got 101"},
      {[](auto& c) {
         c.PaddingMin = 40;
         c.PaddingMax = 20;
       },
       "padding-max (20) must be >= padding-min (40)"},
      {[](auto& c) {
         c.PaddingMin = 0;
         c.PaddingMax = 0;
       },
       ""},
      {[](auto& c) { c.HTTPMaskMode = " WS "; }, ""},
      {[](auto& c) { c.HTTPMaskMode = "h2"; },
       "invalid http-mask-mode: h2, must be one of: legacy, stream, poll, auto, ws"},
      {[](auto& c) { c.HTTPMaskPathRoot = "/api/"; }, ""},
      {[](auto& c) { c.HTTPMaskPathRoot = "a/b"; }, "invalid http-mask-path-root: must be a single path segment"},
      {[](auto& c) { c.HTTPMaskPathRoot = "/"; }, "invalid http-mask-path-root: must be a single path segment"},
      {[](auto& c) { c.HTTPMaskPathRoot = "a.b"; }, "invalid http-mask-path-root: contains invalid character '.'"},
      {[](auto& c) { c.HTTPMaskMultiplex = "ON"; }, ""},
      {[](auto& c) { c.HTTPMaskMultiplex = "yes"; }, "invalid http-mask-multiplex: yes, must be one of: off, auto, on"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto c = base;
    cases[i].edit(c);
    auto r = Validate(c);
    if (*cases[i].err) {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error().Message(), cases[i].err);
    } else {
      EXPECT_TRUE(r) << i << ": " << r.error().Message();
    }
  }
  auto s = conf("prefer_entropy", {"xpxvvpvv", "vxpvxvvp"}, true);
  EXPECT_EQ(s.Tables.size(), 3u);  // the standard layout first
  EXPECT_EQ(conf("prefer_ascii", {"xpxvvpvv", "vxpvxvvp"}, true).Tables.size(), 2u);
}

TEST(SudokuConfig, AddressForm) {
  struct Case {
    const char* in;
    const char* hexWant;
  };
  for (auto [in, want] :
       {Case{"example.com:443", "030b6578616d706c652e636f6d01bb"}, Case{"[::ffff:1.2.3.4]:80", "01010203040050"},
        Case{"[fe80::1%eth0]:53", "04fe8000000000000000000000000000010035"}}) {
    auto e = EncodeAddress(in);
    ASSERT_TRUE(e) << in;
    EXPECT_EQ(hex(*e), want) << in;
  }
  EXPECT_EQ(EncodeAddress(std::string(256, 'a') + ":1").error().Message(), "domain too long");
  EXPECT_FALSE(EncodeAddress("a:70000"));
  std::vector<std::byte> v6(19);
  v6[0] = std::byte(4);
  v6[16] = std::byte(1);
  v6[17] = std::byte(0x1f);
  v6[18] = std::byte(0x90);
  std::span<const std::byte> s(v6);
  EXPECT_EQ(*DecodeAddress(s), "[::1]:8080");
  std::vector<std::byte> two{std::byte(2)};
  std::span<const std::byte> t(two);
  EXPECT_EQ(DecodeAddress(t).error().Message(), "unknown address type: 2");
}

TEST(SudokuConfig, Seeds) {
  // Text that is no hex key is used as the seed itself, with the blanks around it removed.
  EXPECT_EQ(ClientAEADSeed("  plain key "), "plain key");
  // The base point in capitals: a point, so the seed is its canonical lower-case form.
  std::string bp = "5866666666666666666666666666666666666666666666666666666666666666";
  bool amb = false;
  EXPECT_EQ(ClientAEADSeed("5866666666666666666666666666666666666666666666666666666666666666", &amb), bp);
  EXPECT_TRUE(amb);
  // The scalar 1 is not a point encoding: it is a private key whose public point is the base.
  std::string one(64, '0');
  // The first two digits are the first byte, so "01" followed by zeros is the number 1 in
  // little-endian order.
  one[1] = '1';
  EXPECT_EQ(ClientAEADSeed(one), bp);
  // The server may hold the public point and the client the private key; both must reach the same
  // seed or their tables and record keys would differ.
  EXPECT_EQ(ServerAEADSeed(bp), ClientAEADSeed(one));
}

TEST(SudokuKIP, Codec) {
  asio::io_context io;
  auto mem = std::make_shared<transporttest::MemConn>(io.get_executor());
  RunTask(io, [&]() -> Task<> { (void)co_await WriteKIPMessage(*mem, 16, Bytes("ab")); });
  EXPECT_EQ(mem->All(), std::string("kip\x10\x00\x02"
                                    "ab",
                                    8));
  std::vector<std::byte> p51(51), p70(70);
  EXPECT_EQ(DecodeKIPServerHelloPayload(p51).error().Message(), "kip protocol error: server hello bad len: 51");
  auto h = DecodeKIPClientHelloPayload(p70);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->HasTableHint);
  EXPECT_TRUE(DecodeKIPClientHelloPayload(std::vector<std::byte>(67)).error().Is(ErrKIPProtocol()));
  mem->input = std::string("kop\x01\x00\x00", 6);
  auto m = RunTask(io, [&]() { return ReadKIPMessage(*mem); });
  EXPECT_EQ(m.error().Message(), "kip protocol error: bad magic");
}

struct Pair {
  // First, so it goes last: the connections below keep timers of this loop.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  // The results start as errors, so a step that was never reached reads as a failure with the text
  // "not run".
  Result<std::shared_ptr<RecordConn>> client = Fail(Error::New("not run"));
  Result<ServerHandshakeResult> server = Fail(Error::New("not run"));
  Result<ServerSession> session = Fail(Error::New("not run"));
  std::string echoed;
};

// A client handshake and a TCP session message against a server on loopback; the server echoes
// what follows.
Pair runPair(const ProtocolConfig& cc, const ProtocolConfig& sc) {
  Pair out;
  // The loop lives on the heap, so its address stays the same when the Pair is handed to the
  // caller with connections that still refer to it.
  asio::io_context& io = *out.io;
  RunTask(io, [&]() -> Task<> {
    auto pr = co_await net::nettest::TcpPair();
    auto a = pr.first;
    auto b = pr.second;
    net::ConnPtr ca = a, cb = b;
    WaitGroup wg;
    wg.Add();
    // The server runs as a task of its own because each side waits for the other's hello. It
    // captures everything except cb by reference, so the outer task must not finish before
    // wg.Wait() returns.
    Spawn(io.get_executor(), [&, cb]() -> Task<> {
      out.server = co_await ServerHandshake(cb, sc);
      if (out.server) {
        // The handshake result carries the user hash in Doze; passing it on is how it ends up in
        // the session.
        out.session = co_await ReadServerSession(out.server->Conn, &out.server->Doze);
        if (out.session) {
          auto data = co_await net::nettest::ReadN(*out.session->Conn, 5);
          (void)co_await out.session->Conn->Write(Bytes(data));
        }
      }
      (void)cb->Close();  // a failed handshake leaves the client nothing to wait for
      wg.Done();
    });
    out.client = co_await ClientHandshake(ca, cc);
    if (out.client) {
      // An ignored message goes ahead of the one that opens the target, so the server has to skip
      // it to find the address. "hello" then follows as plain stream data without a KIP header.
      auto addr = *EncodeAddress(cc.TargetAddress);
      (void)co_await WriteKIPMessage(**out.client, KIPTypeIgnored, Bytes("x"));
      (void)co_await WriteKIPMessage(**out.client, KIPTypeOpenTCP, addr);
      (void)co_await (*out.client)->Write(Bytes("hello"));
      out.echoed = co_await net::nettest::ReadN(**out.client, 5);
    }
    (void)ca->Close();
    // The client side is closed before this wait, so a server task still reading sees the end of
    // the stream instead of holding up the run.
    co_await wg.Wait();
    (void)cb->Close();
  });
  return out;
}

TEST(SudokuHandshake, EveryLayerSetting) {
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
    auto cc = conf(c.tableType, c.custom);
    auto sc = conf(c.tableType, c.custom, true);
    for (auto* x : {&cc, &sc}) {
      x->AEADMethod = c.method;
      x->EnablePureDownlink = c.pure;
    }
    auto p = runPair(cc, sc);
    ASSERT_TRUE(p.client) << c.tableType << ": " << p.client.error().Message();
    ASSERT_TRUE(p.session) << p.session.error().Message();
    EXPECT_EQ(p.session->Target, "example.com:443");
    EXPECT_EQ(p.session->UserHash, hex(KIPUserHashFromKey(cc.Key)));
    EXPECT_EQ(p.echoed, "hello") << c.tableType << " " << c.method;
  }
}

TEST(SudokuHandshake, WrongKeyIsSuspiciousWithEveryByte) {
  auto sc = conf("prefer_entropy", {"xpxvvpvv", "vxpvxvvp"}, true);
  // Limits how long the server waits for more bytes when no table gives a valid hello.
  sc.HandshakeTimeoutSeconds = 2;
  auto cc = conf();
  cc.Key = "another key";
  // conf() built its table from the original key, so it is rebuilt from the new one. Otherwise
  // only the record keys would be wrong and the table would still match.
  cc.Table = *NewTableWithCustom(ClientAEADSeed(cc.Key), "prefer_entropy", "");
  auto p = runPair(cc, sc);
  ASSERT_FALSE(p.server);
  const auto* s = AsSuspicious(p.server.error());
  ASSERT_NE(s, nullptr) << p.server.error().Message();
  // Checks only that something was kept; the replay test below compares the recorded bytes in
  // full.
  EXPECT_FALSE(s->Recorded.empty());
}

TEST(SudokuHandshake, LegacyHeaderInFrontOfTheStream) {
  // Client and server in legacy mode: the header is written and consumed, the stream works; one
  // table and two tables (the probe then starts behind the header).
  for (bool two : {false, true}) {
    SCOPED_TRACE(two ? "two tables" : "one table");
    std::vector<std::string> custom;
    if (two) custom = {"xpxvvpvv", "vxpvxvvp"};
    auto cc = conf("prefer_entropy", custom);
    auto sc = conf("prefer_entropy", custom, true);
    // conf() turns the mask off, so both sides have to be switched on for a header to be sent and
    // expected.
    cc.DisableHTTPMask = sc.DisableHTTPMask = false;
    cc.HTTPMaskPathRoot = sc.HTTPMaskPathRoot = "root";
    auto p = runPair(cc, sc);
    ASSERT_TRUE(p.server) << p.server.error().Message();
    EXPECT_EQ(p.echoed, "hello");
  }
  // A legacy server still takes a client that sends no header.
  auto sc = conf("prefer_entropy", {}, true);
  sc.DisableHTTPMask = false;
  auto p = runPair(conf(), sc);
  ASSERT_TRUE(p.server) << p.server.error().Message();
  EXPECT_EQ(p.echoed, "hello");
}

TEST(SudokuHandshake, LegacyHeaderFailuresKeepTheirBytes) {
  struct Case {
    const char* what;
    std::string sent;
    const char* error;  // part of the message
    // Empty when the exact amount is not fixed; the check is then for a prefix of what was sent,
    // at least 4096 bytes long.
    std::string recorded;
  };
  std::string longLine = "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n";
  const Case cases[] = {
      // A whole header, then nothing: the hello read fails; the header is part of the replay.
      {"header alone", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "handshake read failed",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      // A line longer than the reader's buffer: refused as a header, the bytes read kept.
      {"line too long", longLine, "invalid http header", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto sc = conf("prefer_entropy", {}, true);
    sc.DisableHTTPMask = false;
    sc.HandshakeTimeoutSeconds = 2;
    auto r = RunTask(io, [&]() -> Task<Result<ServerHandshakeResult>> {
      auto pr = co_await net::nettest::TcpPair();
      auto a = pr.first;
      auto b = pr.second;
      (void)co_await a->Write(Bytes(c.sent));
      (void)a->CloseWrite();
      // The client's sending side is already closed, so after the bytes above the server meets the
      // end of the stream rather than waiting for a hello.
      co_return co_await ServerHandshake(b, sc);
    });
    ASSERT_FALSE(r);
    // The pointer leads into the error held by r, so r must outlive it.
    const auto* sus = AsSuspicious(r.error());
    ASSERT_NE(sus, nullptr) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    auto rec = Str(sus->Recorded);
    if (!c.recorded.empty()) {
      EXPECT_EQ(rec, c.recorded);
    } else {
      // The line is 5 + 5000 + 11 = 5016 bytes, and how many have been read by the time it is
      // refused depends on the reads. Any count from 4096 up passes as long as the bytes are the
      // beginning of the line.
      EXPECT_GE(rec.size(), 4096u);
      EXPECT_EQ(c.sent.substr(0, rec.size()), rec);
    }
  }
}

TEST(SudokuHandshake, ReplayedHelloIsRefused) {
  asio::io_context io;
  auto cc = conf();
  auto sc = conf("prefer_entropy", {}, true);
  // With no input to read, the client fails after sending, which leaves a complete and fresh hello
  // to use twice.
  auto cm = std::make_shared<transporttest::MemConn>(io.get_executor());
  (void)RunTask(io, [&]() { return ClientHandshake(cm, cc); });  // no server: it ends after its hello
  auto hello = cm->All();
  ASSERT_FALSE(hello.empty());
  for (int i = 0; i < 2; ++i) {
    // Each round has a new connection, so the only thing carried from the first to the second is
    // the process-wide record of nonces. The first round must succeed for the second to count as a
    // replay.
    auto sm = std::make_shared<transporttest::MemConn>(io.get_executor());
    sm->input = hello;
    auto r = RunTask(io, [&]() { return ServerHandshake(sm, sc); });
    if (i == 0) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "replay");
      ASSERT_NE(AsSuspicious(r.error()), nullptr);
      // The whole hello must be handed back, since a fallback needs the stream from its first
      // byte.
      EXPECT_EQ(Str(AsSuspicious(r.error())->Recorded), hello);
    }
  }
}

TEST(SudokuHandshake, ReplayProtector) {
  // This object is shared with the other handshakes of the process, so the test uses user names of
  // its own. Times are passed in, which lets it step past the window without sleeping.
  auto& p = ReplayProtector::Global();
  auto now = std::chrono::system_clock::now();
  std::array<std::byte, 16> n{};
  n[0] = std::byte(0x5a);
  EXPECT_TRUE(p.Allow("user-a-test", now, n));
  // The same nonce is refused after 30 seconds and accepted again after 61. The other user may use
  // it at once, as nonces are kept per user.
  EXPECT_FALSE(p.Allow("user-a-test", now + std::chrono::seconds(30), n));
  EXPECT_TRUE(p.Allow("user-b-test", now, n));
  EXPECT_TRUE(p.Allow("user-a-test", now + std::chrono::seconds(61), n));
}

TEST(SudokuMux, StreamsAndBadOpens) {
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto pr = net::Pipe(io.get_executor());
    auto a = pr.first;
    auto b = pr.second;
    auto cs = *mux::Session::NewClient(a);
    auto ss = *mux::Session::NewServer(b);
    auto open1 = *EncodeAddress("a.example:1");
    auto s1 = co_await cs->OpenStream(open1);
    // The plain gtest ASSERT macros return from the function, which a coroutine does not allow, so
    // the CO_ forms are used here.
    CO_ASSERT_TRUE(s1);
    EXPECT_EQ((*s1)->ID(), 1u);
    // The write finishes before the server accepts the stream, so the sessions have to hold the
    // data until someone reads it. At 70000 bytes it is also more than a 16-bit length could
    // describe.
    std::string big(70000, 'm');
    (void)co_await (*s1)->Write(Bytes(big));
    auto acc = co_await ss->AcceptStream();
    CO_ASSERT_TRUE(acc);
    std::span<const std::byte> pl(acc->payload);
    EXPECT_EQ(*DecodeAddress(pl), "a.example:1");
    EXPECT_EQ(co_await net::nettest::ReadN(*acc->stream, big.size()), big);
    // A stream closed by the peer: buffered data, then end of stream.
    (void)co_await acc->stream->Write(Bytes("bye"));
    (void)acc->stream->Close();
    EXPECT_EQ(co_await net::nettest::ReadAll(**s1), "bye");
    // A second stream with a payload that is no address: the session stays up.
    std::vector<std::byte> open2(1, std::byte(9));
    auto s2 = co_await cs->OpenStream(open2);
    CO_ASSERT_TRUE(s2);
    // The session hands over the payload undecoded, so a bad address is a matter for whoever
    // accepts the stream and does not stop the accept.
    auto acc2 = co_await ss->AcceptStream();
    CO_ASSERT_TRUE(acc2);
    EXPECT_EQ((*s2)->ID(), 2u);
    EXPECT_FALSE(cs->IsClosed());
    auto nope = co_await cs->AcceptStream();
    EXPECT_EQ(nope.error().Message(), "accept is not supported on client sessions");
    // Closing the session also ends its open streams, so the write that follows must fail.
    cs->Close();
    auto w = co_await (*s2)->Write(Bytes("x"));
    EXPECT_FALSE(w);
    ss->Close();
  });
}

TEST(SudokuMux, OversizedFrameEndsSession) {
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto pr = net::Pipe(io.get_executor());
    auto a = pr.first;
    auto b = pr.second;
    auto ss = *mux::Session::NewServer(b);
    // One type byte, the stream number 1 in four bytes, and the length 0x00040001, which is 262145
    // or one more than 256 KiB. No payload follows, so the error has to come from the header
    // alone. The explicit size 9 keeps the zero bytes.
    const std::string frame("\x02\x00\x00\x00\x01\x00\x04\x00\x01", 9);
    (void)co_await a->Write(Bytes(frame));
    auto r = co_await ss->AcceptStream();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid mux frame length: 262145");
  });
}

TEST(SudokuUoT, Records) {
  asio::io_context io;
  auto out = std::make_shared<transporttest::MemConn>(io.get_executor());
  auto in = std::make_shared<transporttest::MemConn>(io.get_executor());
  // pa writes into out and pb reads from in; the bytes are copied across between the two runs.
  UoTPacketConn pa(out), pb(in);
  RunTask(io, [&]() -> Task<> {
    // One byte more than the 65535 that a 16-bit length can hold.
    std::string big(65536, 'b');
    auto tooBig = co_await WriteDatagram(*out, "1.2.3.4:5", Bytes(big));
    CO_ASSERT_FALSE(tooBig);
    EXPECT_EQ(tooBig.error().Message(), "payload too large: 65536");
    (void)co_await WriteDatagram(*out, "name.example:53", Bytes("skip"));
    // Larger than the 100-byte buffer used for reading below, to provoke the short-buffer error.
    const std::string twoHundred(200, 'x');
    (void)co_await WriteDatagram(*out, "[::ffff:10.0.0.1]:53", Bytes(twoHundred));
    // An empty datagram is a valid record of its own and must arrive as one, not be dropped.
    const NetAddr to = NetAddr::Udp(*AddrPort::Parse("10.0.0.2:9"));
    (void)co_await pa.WriteTo(Bytes(""), to);
    const NetAddr none;
    auto w = co_await pa.WriteTo(Bytes("x"), none);
    EXPECT_EQ(w.error().Message(), "address is nil");
  });
  in->input = out->All();
  RunTask(io, [&]() -> Task<> {
    std::array<std::byte, 100> buf;
    auto r1 = co_await pb.ReadFrom(buf);  // the name record is skipped; 200 bytes do not fit
    CO_ASSERT_FALSE(r1);
    EXPECT_TRUE(r1.error().Is(net::ErrShortBuffer()));
    // Getting the empty record here shows that the one that did not fit was consumed whole;
    // leftover bytes would have been taken for the next header.
    auto r2 = co_await pb.ReadFrom(buf);
    CO_ASSERT_TRUE(r2);
    EXPECT_EQ(r2->first, 0u);
    EXPECT_EQ(r2->second.String(), "10.0.0.2:9");
    // The end of the input is reported as an error, which keeps it distinct from the zero-length
    // datagram just read.
    auto r3 = co_await pb.ReadFrom(buf);
    CO_ASSERT_FALSE(r3);
    EXPECT_TRUE(r3.error().Is(net::ErrEOF()));
  });
}

}  // namespace
}  // namespace vantorel::sudoku
