// The Vision flow: the filter's decisions on hand-made hellos, the cuts, the frames a write makes,
// the read side's commands over a stand-in outer layer, and a whole inner TLS 1.3 connection
// through Vision on both sides of our TLS client and server, which must end in direct copy.

#include "protocol/vless/vision/vision.h"
#include "tests/support/vision_stress.h"

#include <gtest/gtest.h>

#include "common/asio.h"
#include "common/net/forward_conn.h"
#include "common/net/pipe.h"
#include "component/ca/test_certs.h"
#include "component/tls/client.h"
#include "component/tls/conn.h"
#include "component/tls/server.h"
#include "tests/support/net_util.h"

namespace vantorel::vless::vision {
namespace {

using net::nettest::Bytes;
using net::nettest::ReadN;
using net::nettest::RunTask;
using net::nettest::Str;
using namespace asio::experimental::awaitable_operators;

const UserId kId = [] {
  UserId id;
  for (size_t i = 0; i < id.size(); ++i) id[i] = std::byte(0xA0 + i);
  return id;
}();

std::vector<std::byte> hex(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int x : v) out.push_back(std::byte(x));
  return out;
}

// A ServerHello record: session ID of sidLen bytes, the suite, and the TLS 1.3 supported_versions
// extension when tls13.
std::vector<std::byte> serverHello(uint8_t sidLen, uint16_t suite, bool tls13) {
  std::vector<std::byte> body = hex({0x02, 0, 0, 0, 0x03, 0x03});
  body.resize(body.size() + 32, std::byte{0x11});  // random
  body.push_back(std::byte(sidLen));
  body.resize(body.size() + sidLen, std::byte{0x22});
  body.push_back(std::byte(suite >> 8));
  body.push_back(std::byte(suite));
  body.push_back(std::byte{0});  // compression
  auto ext = tls13 ? hex({0x00, 0x2B, 0x00, 0x02, 0x03, 0x04}) : hex({0xFF, 0x01, 0x00, 0x01, 0x00});
  body.push_back(std::byte(ext.size() >> 8));
  body.push_back(std::byte(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  size_t hl = body.size() - 4;
  body[1] = std::byte(hl >> 16);
  body[2] = std::byte(hl >> 8);
  body[3] = std::byte(hl);
  auto rec = hex({0x16, 0x03, 0x03, int(body.size() >> 8), int(body.size() & 0xFF)});
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

std::vector<std::byte> clientHello(size_t len) {
  auto b = hex({0x16, 0x03, 0x01, int((len - 5) >> 8), int((len - 5) & 0xFF), 0x01});
  b.resize(len, std::byte{0x33});
  return b;
}

TEST(VisionFilter, ServerHelloDecisions) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::byte>> chunks;
    bool enableXTLS;
    bool tls12orAbove;
    int packetsLeft;
    uint16_t cipher;
  };
  auto sh13 = serverHello(32, 0x1301, true);
  std::vector<std::byte> firstHalf(sh13.begin(), sh13.begin() + 60), secondHalf(sh13.begin() + 60, sh13.end());
  // A session-ID length of 255 points the suite past this short hello: it must not be read.
  auto farSuite = serverHello(32, 0x1301, true);
  farSuite[43] = std::byte{255};
  std::vector<Case> cases = {
      {"TLS 1.3, AES-128-GCM", {sh13}, true, true, 0, 0x1301},
      {"TLS 1.3, CCM-8 is not taken", {serverHello(32, 0x1305, true)}, false, true, 0, 0x1305},
      {"TLS 1.3, unknown suite", {serverHello(32, 0xC02F, true)}, false, true, 0, 0xC02F},
      {"TLS 1.2 once the whole hello was seen", {serverHello(32, 0xC02F, false)}, false, true, 0, 0xC02F},
      {"hello split over two chunks", {firstHalf, secondHalf}, false, true, 0, 0},
      {"suite beyond the chunk", {farSuite}, false, true, 0, 0},
      {"client hello only", {clientHello(517)}, false, false, 7, 0},
      {"not TLS", {std::vector<std::byte>(100, std::byte{'a'})}, false, false, 7, 0},
  };
  for (auto& c : cases) {
    Filter f;
    for (auto& ch : c.chunks) f.FilterTLS(ch);
    EXPECT_EQ(f.enableXTLS, c.enableXTLS) << c.name;
    EXPECT_EQ(f.isTLS12orAbove, c.tls12orAbove) << c.name;
    EXPECT_EQ(f.packetsToFilter, c.packetsLeft) << c.name;
    EXPECT_EQ(f.cipher, c.cipher) << c.name;
  }
  // The split hello was inconclusive after its first half: the extension comes in the second.
  Filter f;
  f.FilterTLS(firstHalf);
  EXPECT_GT(f.remainingServerHello, 0u);
  EXPECT_EQ(f.packetsToFilter, 7);
  // A ClientHello behind other bytes still marks TLS.
  Filter g;
  auto ch = hex({'x', 'y'});
  auto hello = clientHello(100);
  ch.insert(ch.end(), hello.begin(), hello.end());
  g.FilterTLS(ch);
  EXPECT_TRUE(g.isTLS);
}

TEST(VisionReshape, Cuts) {
  struct Case {
    std::string name;
    size_t len;
    std::vector<size_t> marks;  // where 17 03 03 starts
    std::vector<size_t> pieces;
  };
  std::vector<Case> cases = {
      {"short", 8170, {}, {8170}},
      {"at the last record start", 10000, {100, 5000}, {5000, 5000}},
      {"no record start", 10000, {}, {4096, 5904}},
      {"record start too early", 10000, {3}, {4096, 5904}},
      {"record start too late", 10000, {9000}, {4096, 5904}},
      {"long", 20000, {}, {4096, 4096, 4096, 7712}},
  };
  for (auto& c : cases) {
    auto b = buf::Buffer::New(c.len);
    std::memset(b.Free().data(), 0, c.len);
    b.Extend(c.len);
    for (size_t m : c.marks) std::memcpy(b.Bytes().data() + m, "\x17\x03\x03", 3);
    auto pieces = ReshapeBuffer(std::move(b), 21, 1400);
    std::vector<size_t> lens;
    for (auto& p : pieces) lens.push_back(p.Len());
    EXPECT_EQ(lens, c.pieces) << c.name;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      EXPECT_GE(pieces[i].Start(), 21u) << c.name;
      EXPECT_GE(pieces[i].FreeLen(), 1400u) << c.name;
    }
  }
}

// One frame as it appears on the wire.
struct Frame {
  bool hasId = false;
  UserId id{};
  int command = -1;
  size_t content = 0, padding = 0;
  std::string data;
};

Task<Frame> readFrame(net::Conn& c, bool withId) {
  Frame f;
  f.hasId = withId;
  auto h = co_await ReadN(c, withId ? 21 : 5);
  if (h.size() != (withId ? 21u : 5u)) co_return f;
  size_t k = 0;
  if (withId) {
    std::memcpy(f.id.data(), h.data(), 16);
    k = 16;
  }
  f.command = uint8_t(h[k]);
  f.content = size_t(uint8_t(h[k + 1])) << 8 | uint8_t(h[k + 2]);
  f.padding = size_t(uint8_t(h[k + 3])) << 8 | uint8_t(h[k + 4]);
  f.data = co_await ReadN(c, f.content);
  co_await ReadN(c, f.padding);
  co_return f;
}

std::vector<std::byte> frame(bool withId, const UserId& id, int command, std::span<const std::byte> content,
                             size_t padding) {
  std::vector<std::byte> out;
  if (withId) out.insert(out.end(), id.begin(), id.end());
  out.push_back(std::byte(command));
  out.push_back(std::byte(content.size() >> 8));
  out.push_back(std::byte(content.size()));
  out.push_back(std::byte(padding >> 8));
  out.push_back(std::byte(padding));
  out.insert(out.end(), content.begin(), content.end());
  out.resize(out.size() + padding, std::byte{0x5A});
  return out;
}

// A stand-in outer layer over a pipe end: its handshake as set, its queues filled by the test.
class FakeLayer final : public net::ForwardConn<>, public tls::RawView {
 public:
  FakeLayer(net::ConnPtr inner, net::ConnPtr raw, std::optional<HandshakeState> hs)
      : ForwardConn(std::move(inner)), raw_(std::move(raw)), hs_(hs) {}
  net::ConnPtr RawConn() const override { return raw_; }
  std::optional<HandshakeState> RawHandshake() const override { return hs_; }
  size_t QueuedLen(Queue q) const override { return queue(q).size(); }
  size_t TakeQueued(Queue q, std::span<std::byte> out) override {
    auto& s = q == Queue::Input ? input : rawInput;
    size_t n = std::min(out.size(), s.size());
    std::memcpy(out.data(), s.data(), n);
    s.erase(0, n);
    return n;
  }
  std::string input, rawInput;

 private:
  const std::string& queue(Queue q) const { return q == Queue::Input ? input : rawInput; }
  net::ConnPtr raw_;
  std::optional<HandshakeState> hs_;
};

TEST(VisionConn, FindsTheOuterLayer) {
  asio::io_context io;
  auto [a, b] = net::Pipe(io.get_executor());
  auto [r, rp] = net::Pipe(io.get_executor());
  auto none = Conn::New(a, a, kId);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
  struct Case {
    std::string name;
    std::optional<tls::RawView::HandshakeState> hs;
    std::string err;
  };
  std::vector<Case> cases = {
      {"TLS 1.3", tls::RawView::HandshakeState{true, 0x0304}, ""},
      {"TLS 1.2", tls::RawView::HandshakeState{true, 0x0303}, "XTLS Vision based on TLS 1.3 outer connection"},
      {"handshake not done: a warning only", tls::RawView::HandshakeState{false, 0}, ""},
      {"no versions (VLESS encryption)", std::nullopt, ""},
  };
  for (auto& c : cases) {
    auto layer = std::make_shared<FakeLayer>(a, r, c.hs);
    auto v = Conn::New(layer, layer, kId);
    EXPECT_EQ(v ? "" : v.error().Message(), c.err) << c.name;
    if (v) EXPECT_EQ((*v)->Upstream(), layer.get()) << c.name;
  }
}

// Frames a fresh Conn writes over a pipe: the first carries the user id, the sequence of
// commands and padding lengths follows the filter.
TEST(VisionConn, WriteFrames) {
  struct Write {
    std::vector<std::byte> data;
    int command;  // -1: unframed
    size_t minPad, maxPad;
  };
  struct Case {
    std::string name;
    std::vector<Write> writes;
  };
  auto text = [](size_t n) { return std::vector<std::byte>(n, std::byte{'t'}); };
  std::vector<Write> sevenSmall;
  for (int i = 0; i < 6; ++i) sevenSmall.push_back({text(10), kContinue, 0, 255});
  sevenSmall.push_back({text(10), kEnd, 0, 255});
  sevenSmall.push_back({text(10), -1, 0, 0});
  auto app = hex({0x17, 0x03, 0x03, 0x00, 0x05, 1, 2, 3, 4, 5});
  std::vector<Case> cases = {
      {"client hello", {{clientHello(517), kContinue, 383, 882}}},
      {"not TLS", {{text(100), kContinue, 0, 255}}},
      {"long enough", {{text(900), kContinue, 0, 0}}},
      {"empty", {{{}, kContinue, 900, 1399}}},
      {"padding ends without a TLS 1.2+ server hello", sevenSmall},
      // An application record after a hello that was not decided ends padding without the switch.
      {"application data without the switch",
       {{clientHello(300), kContinue, 600, 1099}, {app, kEnd, 890, 1389}, {text(3), -1, 0, 0}}},
  };
  for (auto& c : cases) {
    asio::io_context io;
    auto [a, b] = net::Pipe(io.get_executor());
    auto v = std::make_shared<Conn>(a, kId);
    EXPECT_TRUE(v->NeedHandshake());
    RunTask(io, [&, b = b]() -> Task<void> {
      bool first = true;
      for (auto& w : c.writes) {
        auto ex = co_await asio::this_coro::executor;
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(
            ex,
            [v, data = w.data, done]() -> Task<void> {
              auto r = co_await v->Write(data);
              EXPECT_TRUE(r && *r == data.size());
              *done = true;
            },
            asio::detached);
        if (w.command < 0) {
          auto got = co_await ReadN(*b, w.data.size());
          EXPECT_EQ(got, Str(w.data)) << c.name;
        } else {
          auto f = co_await readFrame(*b, first);
          if (first) EXPECT_EQ(f.id, kId) << c.name;
          first = false;
          EXPECT_EQ(f.command, w.command) << c.name;
          EXPECT_EQ(f.data, Str(w.data)) << c.name;
          EXPECT_GE(f.padding, w.minPad) << c.name;
          EXPECT_LE(f.padding, w.maxPad) << c.name;
        }
        while (!*done) co_await asio::post(ex, asio::use_awaitable);
      }
    });
    EXPECT_FALSE(v->NeedHandshake()) << c.name;
  }
}

// The read side over a stand-in layer: a wrong user id and an unknown command fail; the direct
// command hands over the layer's two queues, then reads the raw connection; the next write after
// a decided TLS 1.3 server hello goes out with the direct command and later bytes go raw.
TEST(VisionConn, ReadCommandsAndDirectSwitch) {
  struct BadCase {
    std::string name;
    std::vector<std::byte> wire;
    std::string err;
  };
  UserId other = kId;
  other[3] = std::byte{0};
  auto hi = hex({'h', 'i'});
  std::vector<BadCase> bad = {
      {"another user", frame(true, other, kContinue, hi, 3), "XTLS Vision server responded unknown UUID: <uuid>"},
      {"unknown command", frame(true, kId, 7, {}, 0), "XTLS Vision read unknown command: 7"},
  };
  for (auto& c : bad) {
    asio::io_context io;
    auto [a, b] = net::Pipe(io.get_executor());
    auto v = std::make_shared<Conn>(a, kId);
    auto err = RunTask(io, [&, b = b]() -> Task<std::string> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex, [b, w = c.wire]() -> Task<void> { (void)co_await b->Write(w); }, asio::detached);
      std::array<std::byte, 64> buf;
      for (;;) {
        auto r = co_await v->Read(buf);
        if (!r) co_return r.error().Message();
      }
    });
    EXPECT_EQ(err, c.err) << c.name;
  }

  asio::io_context io;
  auto [up, upPeer] = net::Pipe(io.get_executor());
  auto [raw, rawPeer] = net::Pipe(io.get_executor());
  auto layer = std::make_shared<FakeLayer>(up, raw, tls::RawView::HandshakeState{true, 0x0304});
  auto vr = Conn::New(layer, layer, kId);
  ASSERT_TRUE(vr);
  auto v = *vr;
  RunTask(io, [&, upPeer = upPeer, rawPeer = rawPeer]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Our hello goes out padded.
    asio::co_spawn(
        ex, [v]() -> Task<void> { (void)co_await v->Write(clientHello(517)); }, asio::detached);
    auto f = co_await readFrame(*upPeer, true);
    CO_ASSERT_EQ(f.command, int(kContinue));
    // The peer's server hello decides TLS 1.3 with a suite we take; then its direct frame.
    auto sh = serverHello(32, 0x1302, true);
    auto wire = frame(true, kId, kContinue, sh, 10);
    auto dir = frame(false, kId, kDirect, hi, 0);
    wire.insert(wire.end(), dir.begin(), dir.end());
    asio::co_spawn(
        ex, [upPeer, wire]() -> Task<void> { (void)co_await upPeer->Write(wire); }, asio::detached);
    auto got = co_await ReadN(*v, sh.size() + 2);
    CO_ASSERT_EQ(got, Str(sh) + "hi");
    EXPECT_TRUE(v->State().enableXTLS);
    EXPECT_TRUE(v->ReaderPossiblyReplaceable());
    layer->input = "AB";
    layer->rawInput = "CD";
    asio::co_spawn(
        ex, [rawPeer]() -> Task<void> { (void)co_await rawPeer->Write(Bytes("EF")); }, asio::detached);
    got = co_await ReadN(*v, 6);
    EXPECT_EQ(got, "ABCDEF");
    EXPECT_TRUE(v->ReaderReplaceable());
    EXPECT_EQ(v->Upstream(), raw.get());
    // Our first application record goes with the direct command; the rest raw.
    auto app = hex({0x17, 0x03, 0x03, 0x00, 0x02, 9, 9});
    asio::co_spawn(
        ex,
        [v, app]() -> Task<void> {
          (void)co_await v->Write(app);
          (void)co_await v->Write(Bytes("after"));
        },
        asio::detached);
    f = co_await readFrame(*upPeer, false);
    EXPECT_EQ(f.command, int(kDirect));
    EXPECT_EQ(f.data, Str(app));
    EXPECT_GE(f.content + f.padding, 900u);
    EXPECT_LE(f.content + f.padding, 1399u);
    got = co_await ReadN(*rawPeer, 5);
    EXPECT_EQ(got, "after");
    EXPECT_TRUE(v->WriterReplaceable());
    (void)v->Close();
    (void)upPeer->Close();
    (void)rawPeer->Close();
  });
}

// A read deadline may stop a read at any byte. Cut inside every byte of both frame headers (the
// first with the user id), inside the padding and the content, the reader keeps what it took
// and goes on once the rest arrives.
TEST(VisionConn, ReadCutShortAnywhereGoesOn) {
  std::string first(300, '\0'), second = "the second frame's content";
  for (size_t i = 0; i < first.size(); ++i) first[i] = char(i * 13 + 5);
  auto a = frame(true, kId, kContinue, Bytes(first), 7);
  auto b = frame(false, kId, kContinue, Bytes(second), 3);
  std::string wire = Str(a) + Str(b);
  std::vector<size_t> cuts;
  for (size_t k = 1; k <= kHeaderWithId; ++k) cuts.push_back(k);
  for (size_t k = 0; k <= kHeader; ++k) cuts.push_back(a.size() + k);
  for (size_t k : {kHeaderWithId + 150, a.size() - 3, a.size() + kHeader + 5}) cuts.push_back(k);
  asio::io_context io;
  for (size_t cut : cuts) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    auto r = net::nettest::ReadCutShort(io, wire, cut, first.size() + second.size(),
                                        [](net::ConnPtr c) -> net::ConnPtr { return std::make_shared<Conn>(c, kId); });
    EXPECT_TRUE(r.got == first + second) << r.got.size() << " bytes, the cut read: " << r.cutError;
    EXPECT_NE(r.cutError, "");  // the short read did stop inside the wire
  }
}

// A whole inner TLS 1.3 connection connection through Vision on both sides: both switch to direct copy and
// every byte arrives, in both directions, past the outer layer's buffered records.
TEST(VisionOverTLS, InnerTLS13SwitchesToDirect) {
  stress::TLSConfigs cfg;
  asio::io_context io;
  RunTask(io, [&]() -> Task<void> {
    auto [ct, st] = co_await net::nettest::TcpPair();
    auto [oc, os] = co_await cfg.Handshake(ct, st);
    auto vc = Conn::New(oc, oc, kId);
    auto vs = Conn::New(os, os, kId);
    CO_ASSERT_TRUE(vc && vs);
    auto [ic, is] = co_await cfg.Handshake(*vc, *vs);
    std::string up(200000, 'u'), down(300000, 'd');
    for (size_t i = 0; i < up.size(); i += 997) up[i] = char(i);
    for (size_t i = 0; i < down.size(); i += 991) down[i] = char(i);
    auto ex = co_await asio::this_coro::executor;
    for (auto& [c, s] : {std::pair{ic, &up}, std::pair{is, &down}}) {
      asio::co_spawn(
          ex,
          [c, s]() -> Task<void> {
            auto r = co_await c->Write(Bytes(*s));
            EXPECT_TRUE(r);
          },
          asio::detached);
    }
    auto [gotUp, gotDown] = co_await (ReadN(*is, up.size()) && ReadN(*ic, down.size()));
    EXPECT_TRUE(gotUp == up);
    EXPECT_TRUE(gotDown == down);
    for (auto& v : {*vc, *vs}) {
      EXPECT_TRUE(v->State().enableXTLS);
      EXPECT_TRUE(v->WriterReplaceable());
      EXPECT_TRUE(v->ReaderReplaceable());
    }
    (void)ic->Close();
    (void)is->Close();
  });
}

// One side written from one thread and read from another while the filter still runs.
TEST(VisionStress, ReadAndWriteFromTwoThreads) { stress::RunStress(3, 300000); }

}  // namespace
}  // namespace vantorel::vless::vision
