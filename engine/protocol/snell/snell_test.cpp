// Snell: the stream layers against vectors made by an independent generator
// (tests/fixtures/shadowsocks/gen_snell_vectors.py), the request, reply and UDP formats with their
// limits, the outbound's construction checks, and the outbound end to end against the test
// server on the protocol's server helpers (every version, reuse, UDP, simple-obfs in front).

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "common/sync.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"
#include "protocol/snell/cipher.h"
#include "protocol/snell/outbound.h"
#include "tests/support/echo_check.h"
#include "tests/support/mem_conn.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/shadowsocks_vectors.h"
#include "tests/support/snell_server.h"

namespace vantorel::snell {
namespace {

using transporttest::pattern;
using transporttest::toHex;

// Looks up one generator vector: a row of kind `kind` with `name` in its second column gives its
// third, a hex string. A missing row records a failure and returns an empty string, so the
// caller's comparison fails too instead of the test stopping here.
std::string snellVector(const std::string& kind, const std::string& name) {
  for (auto& row : transporttest::fixtureRows("snell_vectors.txt", kind)) {
    if (row.size() == 3 && row[1] == name) return row[2];
  }
  ADD_FAILURE() << "no vector " << kind << " " << name;
  return {};
}

// The generator's source: bytes (37c + 11) mod 256 over a running counter.
struct FixedSource {
  // Position in the byte sequence, which runs 11, 48, 85, 122 and so on. Every draw moves it, so a
  // change in the order or size of V4Conn's draws changes all the bytes that follow and breaks the
  // vectors.
  uint64_t c = 0;
  // The lambda holds `this`, so a copied FixedSource would still draw from the first object's
  // counter; keep one per writer and let it outlive the connection. The clock stands still at one
  // hour rather than at zero because V4Conn takes a zero last-write time to mean that nothing was
  // written yet.
  V4Source s{[this](std::span<std::byte> b) {
               for (auto& v : b) v = std::byte((37 * c++ + 11) & 0xFF);
             },
             [] { return Clock::time_point(std::chrono::hours(1)); }};
};

TEST(Snell, StreamLayersMatchTheGenerator) {
  std::vector<std::byte> psk(9);
  std::memcpy(psk.data(), "snell-psk", 9);
  auto salt = pattern(16, 9);
  for (auto [v, name] : {std::pair{1, "v1"}, std::pair{3, "v3"}}) {
    auto sealer = shadowsocks::shadowaead::ChunkSealer(*NewCipher(psk, v)->Encrypter(salt));
    auto payload = pattern(100);
    std::vector<std::byte> out(shadowsocks::shadowaead::SealedSize(100));
    std::span<const std::byte> parts[1] = {payload};
    out.resize(sealer.Seal(parts, out.data()));
    EXPECT_EQ(toHex(out), snellVector("chunk", name)) << name;
  }
  asio::io_context io;
  struct Case {
    std::string name;
    uint16_t padding;
    size_t n;
  } cases[] = {{"first100", 300, 100}, {"sizes5000", 256, 5000}};
  for (const auto& c : cases) {
    FixedSource src;
    auto sink = std::make_shared<transporttest::MemConn>(io.get_executor());
    V4Conn w(sink, psk, &src.s);
    w.SetInitialPadding(c.padding);
    auto data = pattern(c.n);
    net::nettest::RunTask(io, [&]() -> Task<> { EXPECT_TRUE(co_await w.Write(data)); });
    EXPECT_EQ(toHex(net::nettest::Bytes(sink->All())), snellVector("v4", c.name)) << c.name;
    if (c.n == 5000) {
      // Frames of 1149, 2570 and 1281 bytes; the first is 1460 bytes on the wire.
      ASSERT_EQ(sink->writes.size(), 3u);
      EXPECT_EQ(sink->writes[0].size(), 1460u);
      EXPECT_EQ(sink->writes[1].size(), 23u + 2570 + 16);
      EXPECT_EQ(sink->writes[2].size(), 23u + 1281 + 16);
    }
    // And it reads back.
    auto in = std::make_shared<transporttest::MemConn>(io.get_executor());
    in->input = sink->All();
    in->readStep = 7;
    V4Conn r(in, psk);
    auto got =
        net::nettest::RunTask(io, [&]() -> Task<std::string> { co_return co_await net::nettest::ReadN(r, c.n); });
    EXPECT_EQ(got, net::nettest::Str(pattern(c.n)));
  }
}

// A version 4 writer into memory, with the generator's source and a one-byte key.
struct V4Sink {
  asio::io_context io;
  FixedSource src;
  std::vector<std::byte> psk{std::byte{'k'}};
  std::shared_ptr<transporttest::MemConn> sink = std::make_shared<transporttest::MemConn>(io.get_executor());
  V4Conn w{sink, psk, &src.s};
};

TEST(Snell, V4Limits) {
  V4Sink v;
  auto& [io, src, psk, sink, w] = v;
  auto big16384 = pattern(16384), fits = pattern(16383);
  net::nettest::RunTask(io, [&]() -> Task<> {
    auto big = co_await w.WritePacketFrame(big16384);
    EXPECT_FALSE(big);
    if (!big) {
      EXPECT_EQ(big.error().Message(), "snell v4 frame too large");
    }
    auto ok = co_await w.WritePacketFrame(fits);
    EXPECT_TRUE(ok);
    // An empty write is the end-of-request frame: a zero chunk to the reader.
    EXPECT_TRUE(co_await w.Write({}));
  });
  auto in = std::make_shared<transporttest::MemConn>(io.get_executor());
  in->input = sink->All();
  V4Conn r(in, psk);
  net::nettest::RunTask(io, [&]() -> Task<> {
    auto got = co_await net::nettest::ReadN(r, 16383);
    EXPECT_EQ(got.size(), 16383u);
    std::byte b[8];
    auto z = co_await r.Read(b);
    EXPECT_FALSE(z);
    if (!z) {
      EXPECT_TRUE(z.error().Is(shadowsocks::shadowaead::ErrZeroChunk()));
    }
  });
  // Bit-count padding of 2 bytes with 3 one bits.
  BufferedRandom br(V4Source::System());
  for (int i = 0; i < 20; ++i) {
    auto p = BitCountPadding(2, 3, br);
    ASSERT_TRUE(p);
    EXPECT_EQ(std::popcount(uint8_t((*p)[0])) + std::popcount(uint8_t((*p)[1])), 3);
  }
  EXPECT_FALSE(BitCountPadding(2, 17, br));
}

// The server's empty chunk ends its answer: a stream of one request reads it as the end of the
// stream (a relay resets its client on any other failed read, which would cut the answer's tail)
// and reads nothing past it; a pooled stream keeps it as the error that tells the pool its answer
// ended, and reads the next answer once its reply is reset.
TEST(Snell, ServersEmptyChunkEndsTheAnswer) {
  V4Sink v;
  auto& [io, src, psk, sink, w] = v;
  const std::byte ok[1] = {std::byte{0}};
  auto first = pattern(3000), second = pattern(10, 7);
  net::nettest::RunTask(io, [&]() -> Task<> {
    for (auto* answer : {&first, &second}) {
      EXPECT_TRUE(co_await w.Write(ok));
      EXPECT_TRUE(co_await w.Write(*answer));
      EXPECT_TRUE(co_await w.Write({}));
    }
  });
  for (bool single : {true, false}) {
    auto in = std::make_shared<transporttest::MemConn>(io.get_executor());
    in->input = sink->All();
    Snell s(std::make_shared<V4Conn>(in, psk), false);
    if (single) s.EndAtEmptyChunk();
    net::nettest::RunTask(io, [&]() -> Task<> {
      EXPECT_EQ(co_await net::nettest::ReadN(s, first.size()), net::nettest::Str(first));
      std::byte b[64];
      auto end = co_await s.Read(b);
      CO_ASSERT_FALSE(end);
      if (single) {
        EXPECT_TRUE(end.error().Is(net::ErrEOF())) << end.error().Message();
        auto again = co_await s.Read(b);
        EXPECT_TRUE(!again && again.error().Is(net::ErrEOF())) << "read past the end";
      } else {
        EXPECT_TRUE(end.error().Is(shadowsocks::shadowaead::ErrZeroChunk())) << end.error().Message();
        s.ResetReply();
        EXPECT_EQ(co_await net::nettest::ReadN(s, second.size()), net::nettest::Str(second));
      }
    });
  }
}

// A read deadline may cut a frame anywhere (the tunnel's wait for a client's first bytes sets
// one): the reader keeps what came and goes on in step once reads succeed again.
TEST(Snell, V4ReaderSurvivesFailedReads) {
  // Hands out at most 7 bytes per read and fails every third call without consuming input, so no
  // byte is lost by a failure.
  class Flaky final : public net::Conn {
   public:
    explicit Flaky(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    Task<Result<size_t>> Read(std::span<std::byte> b) override {
      // Counts first, so the third call fails whatever input is left. The 16-byte salt arrives as
      // 7 and 7 bytes, a failure, then the last 2; the 23-byte header as 7, a failure, 7 and 7, a
      // failure, then 2.
      if (++calls % 3 == 0) co_return Fail(net::ErrDeadlineExceeded());
      if (input.empty()) co_return Fail(net::ErrEOF());
      size_t n = std::min({b.size(), input.size(), size_t(7)});
      std::memcpy(b.data(), input.data(), n);
      input.erase(0, n);
      co_return n;
    }
    Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
    Result<void> Close() override { return {}; }
    NetAddr LocalAddr() const override { return {}; }
    NetAddr RemoteAddr() const override { return {}; }
    asio::any_io_executor Executor() const override { return ex_; }
    std::string input;
    int calls = 0;

   private:
    asio::any_io_executor ex_;
  };
  asio::io_context io;
  std::vector<std::byte> psk{std::byte{'k'}};
  auto sink = std::make_shared<transporttest::MemConn>(io.get_executor());
  V4Conn w(sink, psk);
  // The first frame holds at most 1149 bytes and the second at most 2570, so 5000 bytes need three
  // frames at least, and failures hit headers and bodies as well as the salt.
  auto payload = pattern(5000);
  net::nettest::RunTask(io, [&]() -> Task<> { CO_ASSERT_TRUE(co_await w.Write(payload)); });
  auto in = std::make_shared<Flaky>(io.get_executor());
  in->input = sink->All();
  V4Conn r(in, psk);
  std::string got;
  int failures = 0;
  net::nettest::RunTask(io, [&]() -> Task<> {
    std::byte b[4096];
    // The bound on failures ends the loop if the reader stops making progress; the comparison
    // below then fails instead of the test hanging. A working reader sees only some hundreds of
    // them.
    while (got.size() < payload.size() && failures < 10000) {
      auto n = co_await r.Read(b);
      if (!n) {
        // Only the injected error may come through. A reader that lost its place would report a
        // failed authentication here.
        CO_ASSERT_TRUE(n.error().Is(net::ErrDeadlineExceeded()));
        ++failures;
        continue;
      }
      got.append(reinterpret_cast<const char*>(b), *n);
    }
  });
  // Without a failure on the way the comparison below would prove nothing about resuming.
  EXPECT_GT(failures, 0);
  EXPECT_EQ(got, net::nettest::Str(payload));
}

TEST(Snell, RequestReplyAndPackets) {
  auto h = RequestHeader("example", 443, 1, false);
  ASSERT_TRUE(h);
  EXPECT_EQ(toHex(*h), "01010007" + toHex(net::nettest::Bytes("example")) + "01bb");
  struct Cmd {
    int version;
    bool reuse;
    uint8_t cmd;
  } cmds[] = {{1, false, 1}, {2, false, 5}, {3, false, 1}, {4, false, 1}, {4, true, 5}};
  for (auto c : cmds) EXPECT_EQ(uint8_t((*RequestHeader("a", 1, c.version, c.reuse))[1]), c.cmd) << c.version;
  EXPECT_FALSE(RequestHeader(std::string(256, 'a'), 1, 1, false));

  asio::io_context io;
  struct Reply {
    std::string in, err;
  } replies[] = {{std::string("\x02\x07\x03"
                              "bad",
                              6),
                  "server reported code: 7, message: bad"},
                 {std::string("\x09", 1), "command not support"},
                 {std::string("\x00xy", 3), ""}};
  for (const auto& c : replies) {
    auto m = std::make_shared<transporttest::MemConn>(io.get_executor());
    m->input = c.in;
    Snell s(m, false);
    auto r = net::nettest::RunTask(io, [&]() -> Task<Result<void>> { co_return co_await s.ReadReply(); });
    EXPECT_EQ(r ? "" : r.error().Message(), c.err);
  }

  // UDP packets: 9 + 16374 bytes fit, one more does not; a 255-byte name is carried whole.
  struct Packet {
    std::string addr;
    size_t n;
    std::string err;
    size_t wire;
  } packets[] = {{"1.2.3.4:53", 16374, "", 9 + 16374},
                 {"1.2.3.4:53", 16375, "snell UDP payload too large", 0},
                 {"[::1]:53", 10, "", 21 + 10},
                 {std::string(255, 'n') + ":53", 1, "", 259 + 1}};
  for (const auto& c : packets) {
    auto m = std::make_shared<transporttest::MemConn>(io.get_executor());
    Snell s(m, true);
    auto addr = socks5::ParseAddr(c.addr);
    auto payload = pattern(c.n);
    auto r =
        net::nettest::RunTask(io, [&]() -> Task<Result<size_t>> { co_return co_await WritePacket(s, addr, payload); });
    EXPECT_EQ(r ? "" : r.error().Message(), c.err) << c.addr;
    if (r) {
      EXPECT_EQ(m->All().size(), c.wire);
    }
  }

  struct Parse {
    std::string in, err;
  } requests[] = {
      {std::string("\x01\x00\x04\x7f\x00\x00\x01\x00\x35", 9), ""},
      {std::string("\x01\x03"
                   "abc\x00\x35",
                   7),
       "snell invalid UDP domain request"},
      {std::string("\x02\x00", 2), "snell invalid UDP request"},
      {std::string("\x01\x00", 2), "snell invalid UDP IP request"},
      {std::string("\x01\x00\x04\x7f", 4), "snell invalid UDP IPv4 request"},
      {std::string("\x01\x00\x06\x00", 4), "snell invalid UDP IPv6 request"},
      {std::string("\x01\x00\x05", 3), "snell invalid UDP address type"},
  };
  for (const auto& c : requests) {
    auto r = ParseUDPRequest(net::nettest::Bytes(c.in));
    EXPECT_EQ(r ? "" : r.error().Message(), c.err);
  }
  struct Server {
    std::string in, err;
  } server[] = {{std::string("\x05", 1), "ip version invalid"},
                {std::string("\x04\x01\x02\x03\x04\x00", 6), "insufficient UDP length"},
                {std::string("\x04\x01\x02\x03\x04\x00\x35hi", 9), ""}};
  for (const auto& c : server) {
    auto r = ParsePacket(net::nettest::Bytes(c.in));
    EXPECT_EQ(r ? "" : r.error().Message(), c.err);
  }
}

TEST(SnellOutbound, Construction) {
  struct Case {
    // `err` is compared as a prefix, because the last case ends in the decoder's own text. That
    // case is wrong in both mode and version and expects the obfs error, which pins the order of
    // the checks: obfs options are decoded before the version is judged.
    std::string fields, err;
  } cases[] = {
      {"", ""},
      {"version: 5, udp: true", ""},
      {"version: 6", "snell version error: 6"},
      {"version: -1", "snell version error: -1"},
      {"version: 2, udp: true", "snell version 2 not support UDP"},
      {"version: 3, udp: true", ""},
      {"obfs-opts: {mode: websocket}", "snell 127.0.0.1:443 obfs mode error: websocket"},
      {"obfs-opts: {mode: tls}", ""},
      {"obfs-opts: {mode: [1]}, version: 9", "snell 127.0.0.1:443 initialize obfs error: "},
  };
  for (const auto& c : cases) {
    auto v = structure::FromYAML("{name: s, type: snell, server: 127.0.0.1, port: 443, psk: k" +
                                 (c.fields.empty() ? "" : ", " + c.fields) + "}");
    ASSERT_TRUE(v);
    auto p = adapter::ParseProxy(*v->If<structure::ValueMap>());
    if (c.err.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so p.error() is not
      // touched on a good proxy.
      EXPECT_TRUE(p) << c.fields << ": " << p.error().Message();
    } else {
      // Has to be an assertion, since the next line reads the error, which exists only on failure.
      ASSERT_FALSE(p) << c.fields;
      EXPECT_TRUE(p.error().Message().starts_with(c.err)) << p.error().Message();
    }
  }
}

// Echo through the outbound: `conns` connections one after the other, then (udp) one datagram.
Task<> echo(outbound::SnellOption o, int conns, bool udp, std::string* err) {
  // `o` is taken by value so that the coroutine frame owns it; `err` is only pointed to and must
  // outlive the task.
  auto a = outbound::NewSnell(o);
  if (!a) {
    *err = a.error().Message();
    co_return;
  }
  Context bg = Context::Background();
  for (int i = 0; i < conns; ++i) {
    constant::Metadata m;
    m.Host = "echo.test";
    m.DstPort = 7;
    auto c = co_await (*a)->DialContext(bg, m);
    if (!c) {
      *err = "dial: " + c.error().Message();
      co_return;
    }
    // The data depends on `i`, so bytes left over from the first request on a pooled stream would
    // show up as a difference in the second. 30000 bytes also exceed the 16383 that one version 4
    // frame can hold.
    auto data = pattern(30000, i);
    (void)co_await (*c)->Write(data);
    auto got = co_await net::nettest::ReadN(**c, data.size());
    if (got != net::nettest::Str(data)) *err = "echo differs";
    // End the request and read the server's end, so a reusable stream can go back.
    (void)(*c)->CloseWrite();
    std::byte b[16];
    (void)co_await (*c)->Read(b);
    (void)(*c)->Close();
    // Gives a closed stream time to get back into the pool before the next dial; otherwise that
    // dial could open a second connection and upset the accepted count.
    co_await Sleep(std::chrono::milliseconds(20));
  }
  if (!udp) co_return;
  *err = co_await testsupport::DatagramEchoError(**a, 700);
}

TEST(SnellOutbound, EveryVersionReuseAndObfs) {
  asio::io_context io;
  for (int version = 1; version <= 4; ++version) {
    for (bool reuse : {false, true}) {
      for (std::string mode : {"", "http", "tls"}) {
        std::optional<testing::Process> obfs;
        testing::TempDir dir;
        std::string err;
        int accepted = 0;
        net::nettest::RunTask(io, [&]() -> Task<> {
          snelltest::Server server(co_await asio::this_coro::executor, "psk", version);
          outbound::SnellOption o;
          o.Name = "s";
          o.Server = "127.0.0.1";
          o.Port = server.Port();
          o.Psk = "psk";
          o.Version = version;
          o.Reuse = reuse;
          o.UDP = version >= 3;
          if (!mode.empty()) {
            // Debian's simple-obfs server in front of the Snell server.
            uint16_t port = testing::FreePort();
            obfs.emplace(std::vector<std::string>{testing::FindProgram("obfs-server"), "-s", "127.0.0.1", "-p",
                                                  std::to_string(port), "--obfs", mode, "-r",
                                                  "127.0.0.1:" + std::to_string(server.Port())},
                         dir.Path() + "/obfs.log");
            if (!testing::WaitForPort(port, &*obfs)) {
              err = "obfs-server did not start";
              co_return;
            }
            o.Port = port;
            o.ObfsOpts = structure::ValueMap{{"mode", mode}, {"host", "obfs.test"}};
          }
          co_await echo(o, 2, version >= 3 && mode.empty(), &err);
          accepted = server.accepted;
          if (!err.empty()) err += " (server: " + server.lastError + ")";
          server.Stop();
        });
        SCOPED_TRACE(std::to_string(version) + (reuse ? " reuse " : " ") + mode);
        EXPECT_EQ(err, "");
        bool pooled = version == 2 || (version == 4 && reuse);
        // Pooled streams carry both requests on one connection (and UDP opens its own).
        int want = (pooled ? 1 : 2) + (version >= 3 && mode.empty() ? 1 : 0);
        EXPECT_EQ(accepted, want);
      }
    }
  }
}

// The pool against the test server, on an injected clock: a stream goes back only once its
// answer was read to the server's end of request, and an idle one older than 15 s is not reused.
TEST(SnellPool, ReturnOnlyAfterTheEndAndExpiry) {
  // The age limit is inclusive: a stream idle for exactly 15000 ms is still handed out, and one
  // millisecond more makes the pool dial again.
  struct Case {
    const char* name;
    bool readToEnd;
    int64_t idleMs;
    bool reused;
  } cases[] = {
      {"answer read to its end", true, 0, true},
      {"answer cut short", false, 0, false},
      {"idle for 15 s", true, 15000, true},
      {"idle past 15 s", true, 15001, false},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int made = 0, accepted = 0;
    std::string err;
    net::nettest::RunTask(io, [&]() -> Task<> {
      auto ex = co_await asio::this_coro::executor;
      snelltest::Server server(ex, "psk", 4);
      // Shared so that the clock the pool reads and the one advanced below are the same value,
      // with no real waiting.
      auto now = std::make_shared<Clock::time_point>(Clock::now());
      uint16_t port = server.Port();
      Pool pool(
          [&made, ex, port](const Context&) -> Task<Result<SnellPtr>> {
            ++made;
            asio::ip::tcp::socket s(ex);
            auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, kUseTuple);
            if (ec) co_return Fail(Error::New(ec.message()));
            auto psk = net::nettest::Bytes("psk");
            // `false` makes the first Read take the server's reply before any payload.
            co_return std::make_shared<Snell>(StreamLayer(net::TcpConn::New(std::move(s)), {psk.begin(), psk.end()}, 4),
                                              false);
          },
          [now] { return *now; });
      // The first round decides whether the stream is pooled, and the second shows through `made`
      // whether it was taken out again.
      for (int i = 0; i < 2 && err.empty(); ++i) {
        Context bg = Context::Background();
        auto conn = co_await pool.GetContext(bg);
        CO_ASSERT_TRUE(conn);
        auto h = co_await WriteHeaderWithReuse(**conn, "echo.test", 7, 4, true);
        CO_ASSERT_TRUE(h);
        auto data = pattern(30000, i);
        (void)co_await (*conn)->Write(data);
        if (i == 0 && !c.readToEnd) {
          // Part of the answer only: the rest would be the next request's "reply".
          auto got = co_await net::nettest::ReadN(**conn, 100);
          if (got != net::nettest::Str(std::span(data).first(100))) err = "first echo differs";
        } else {
          auto got = co_await net::nettest::ReadN(**conn, data.size());
          if (got != net::nettest::Str(data)) err = "echo " + std::to_string(i) + " differs";
          (void)(*conn)->CloseWrite();
          std::byte b[16];
          // The server's empty frame must surface as a plain end of file on the pooled connection,
          // not as the zero-chunk error the version 4 stream itself reports.
          auto end = co_await (*conn)->Read(b);
          if (end || !end.error().Is(net::ErrEOF())) err = "no end of request after echo " + std::to_string(i);
        }
        (void)(*conn)->Close();
        // The stream goes back from a task of its own.
        for (int k = 0; k < 5; ++k) co_await asio::post(ex, asio::use_awaitable);
        *now += std::chrono::milliseconds(c.idleMs);
      }
      accepted = server.accepted;
      server.Stop();
    });
    EXPECT_EQ(err, "");
    // The factory runs once if the second request got the pooled stream and twice if not. The
    // server's own count must agree, since each factory call opens one TCP connection.
    EXPECT_EQ(made, c.reused ? 1 : 2);
    EXPECT_EQ(accepted, made);
  }
}

// A connection under a pooled stream whose writes the test can hold back, as a server that reads
// slowly holds the end signal back once the kernel's buffers are full; released, a held write goes
// on or fails.
class heldWrites final : public net::ForwardConn<> {
 public:
  heldWrites(net::ConnPtr c, asio::any_io_executor ex) : ForwardConn(std::move(c)), gate_(ex) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (hold) {
      ++waiting;
      gate_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await gate_.async_wait(kUseTuple);
      --waiting;
      if (fail) co_return Fail(Error::New("held write failed"));
    }
    co_return co_await conn_->Write(b);
  }
  void Release(bool failIt) {
    hold = false;
    fail = failIt;
    gate_.cancel();
  }
  bool hold = false, fail = false;
  int waiting = 0;

 private:
  asio::steady_timer gate_;
};

// A version 2 stream whose end signal is still going out when its user closes it does not go back
// to the pool before the signal is out: an immediate second request gets a stream of its own.
// Once written, the stream goes back and carries the next request; when the signal fails, the
// error stays with the stream's later half-closes and the stream is closed, never pooled.
TEST(SnellPool, StreamGoesBackOnlyAfterItsEndSignal) {
  asio::io_context io;
  for (bool endFails : {false, true}) {
    SCOPED_TRACE(endFails ? "end signal fails" : "end signal goes out");
    int made = 0;
    std::string err;
    net::nettest::RunTask(io, [&]() -> Task<> {
      auto ex = co_await asio::this_coro::executor;
      snelltest::Server server(ex, "psk", 2);
      uint16_t port = server.Port();
      std::vector<std::shared_ptr<heldWrites>> conns;
      Pool pool([&](const Context&) -> Task<Result<SnellPtr>> {
        ++made;
        asio::ip::tcp::socket s(ex);
        auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, kUseTuple);
        if (ec) co_return Fail(Error::New(ec.message()));
        auto held = std::make_shared<heldWrites>(net::TcpConn::New(std::move(s)), ex);
        conns.push_back(held);
        auto psk = net::nettest::Bytes("psk");
        co_return std::make_shared<Snell>(StreamLayer(held, {psk.begin(), psk.end()}, 2), false);
      });
      // One request to host: its answer read to the server's end.
      auto request = [&](net::Conn& c, std::string host, int i) -> Task<bool> {
        if (!co_await WriteHeaderWithReuse(c, host, 7, 2, true)) co_return false;
        auto data = pattern(3000, i);
        if (!co_await c.Write(data)) co_return false;
        auto got = co_await net::nettest::ReadN(c, data.size());
        if (got != net::nettest::Str(data)) co_return false;
        if (host != "once.test") (void)c.CloseWrite();
        std::byte b[16];
        auto end = co_await c.Read(b);
        co_return !end && end.error().Is(net::ErrEOF());
      };
      Context bg = Context::Background();
      auto first = co_await pool.GetContext(bg);
      CO_ASSERT_TRUE(first);
      // The server answers and ends before the client's end: the end signal leaves after that.
      if (!co_await request(**first, "once.test", 0)) err = "first request";
      conns[0]->hold = true;
      CO_ASSERT_TRUE((*first)->CloseWrite());
      (void)(*first)->Close();
      for (int k = 0; k < 5; ++k) co_await asio::post(ex, asio::use_awaitable);
      EXPECT_EQ(conns[0]->waiting, 1) << "the end signal is being written";

      auto second = co_await pool.GetContext(bg);
      CO_ASSERT_TRUE(second);
      EXPECT_EQ(made, 2) << "the stream still writing its end signal was handed out again";
      if (made == 2 && !co_await request(**second, "echo.test", 1)) err = "second request";
      (void)(*second)->Close();

      conns[0]->Release(endFails);
      for (int k = 0; k < 10; ++k) co_await asio::post(ex, asio::use_awaitable);
      if (endFails) {
        auto again = (*first)->CloseWrite();
        EXPECT_FALSE(again);
        if (!again) {
          EXPECT_NE(again.error().Message().find("held write failed"), std::string::npos);
        }
      }
      // Both streams are back unless the end signal failed: two requests at once show which.
      auto third = co_await pool.GetContext(bg);
      auto fourth = co_await pool.GetContext(bg);
      CO_ASSERT_TRUE(third && fourth);
      if (!co_await request(**third, "echo.test", 2)) err = "third request";
      if (!co_await request(**fourth, "echo.test", 3)) err = "fourth request";
      (void)(*third)->Close();
      (void)(*fourth)->Close();
      first->reset();
      for (auto& c : conns) c->Release(false);
      server.Stop();
    });
    EXPECT_EQ(err, "");
    // Three streams when the first one could not be reused.
    EXPECT_EQ(made, endFails ? 3 : 2);
  }
}

// A pooled stream lives on the context of the task that takes it: a request from a second
// context moves it there (its reads and writes then run on that thread) and both requests share
// one connection. A request whose first act is its half-close still sends its header before the
// end signal, so the server answers it and the stream stays in step for the next request.
TEST(SnellPool, StreamMovesToTheTakersContext) {
  asio::io_context home, other;
  auto guard = asio::make_work_guard(home);
  std::thread homeThread([&] { home.run(); });
  std::string err;
  int accepted = 0, requests = 0;
  std::optional<snelltest::Server> server;
  std::shared_ptr<outbound::Snell> a;
  // One echo request of `n` bytes (none: the half-close comes first) through the adapter.
  auto request = [&](size_t n, int i, asio::any_io_executor* ranOn) -> Task<std::string> {
    constant::Metadata m;
    m.Host = "echo.test";
    m.DstPort = 7;
    Context bg = Context::Background();
    auto c = co_await a->DialContext(bg, m);
    if (!c) co_return "dial: " + c.error().Message();
    if (ranOn) *ranOn = (*c)->Executor();
    auto data = pattern(n, i);
    if (n > 0 && !co_await (*c)->Write(data)) co_return "write " + std::to_string(i);
    (void)(*c)->CloseWrite();
    auto got = co_await net::nettest::ReadN(**c, data.size());
    if (got != net::nettest::Str(data)) co_return "echo " + std::to_string(i) + " differs";
    std::byte b[16];
    auto end = co_await (*c)->Read(b);
    if (end || !end.error().Is(net::ErrEOF())) co_return "no end of request " + std::to_string(i);
    (void)(*c)->Close();
    co_await Sleep(std::chrono::milliseconds(20));  // the stream goes back from a task of its own
    co_return "";
  };
  asio::co_spawn(
      home,
      [&]() -> Task<> {
        server.emplace(co_await asio::this_coro::executor, "psk", 4);
        outbound::SnellOption o;
        o.Name = "s";
        o.Server = "127.0.0.1";
        o.Port = server->Port();
        o.Psk = "psk";
        o.Version = 4;
        o.Reuse = true;
        auto made = outbound::NewSnell(o);
        if (!made) {
          err = made.error().Message();
          co_return;
        }
        a = *made;
        err = co_await request(3000, 0, nullptr);
      },
      asio::use_future)
      .get();
  if (err.empty()) {
    net::nettest::RunTask(other, [&]() -> Task<> {
      asio::any_io_executor ranOn;
      err = co_await request(20000, 1, &ranOn);
      if (err.empty() && ranOn != other.get_executor()) err = "the stream stayed on its old context";
      if (err.empty()) err = co_await request(0, 2, nullptr);
      if (err.empty()) err = co_await request(5000, 3, nullptr);
    });
  }
  // The idle stream closes on the context it lives on now.
  net::nettest::RunTask(other, [&]() -> Task<> {
    a.reset();
    co_await Sleep(std::chrono::milliseconds(20));
  });
  asio::co_spawn(
      home,
      [&]() -> Task<> {
        if (!server) co_return;
        accepted = server->accepted;
        requests = server->requests;
        if (!server->lastError.empty()) err += " (server: " + server->lastError + ")";
        server->Stop();
        co_return;
      },
      asio::use_future)
      .get();
  guard.reset();
  homeThread.join();
  EXPECT_EQ(err, "");
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(requests, 4);
}

TEST(SnellOutbound, ServerRefusal) {
  asio::io_context io;
  std::string msg;
  net::nettest::RunTask(io, [&]() -> Task<> {
    snelltest::Server server(co_await asio::this_coro::executor, "psk", 4);
    outbound::SnellOption o;
    o.Name = "s";
    o.Server = "127.0.0.1";
    o.Port = server.Port();
    o.Psk = "psk";
    o.Version = 4;
    auto a = outbound::NewSnell(o);
    Context bg = Context::Background();
    constant::Metadata m;
    m.Host = "refuse.test";
    m.DstPort = 80;
    auto c = co_await (*a)->DialContext(bg, m);
    if (!c) co_return;
    std::byte b[8];
    // The refusal shows up here and not in the dial, because the reply is read only with the first
    // Read.
    auto r = co_await (*c)->Read(b);
    if (!r) msg = r.error().Message();
    server.Stop();
  });
  EXPECT_EQ(msg, "server reported code: 7, message: bad");
}

}  // namespace
}  // namespace vantorel::snell
