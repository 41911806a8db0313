// smux sessions against each other over an in-memory pipe: many streams with one reader stalled,
// both protocol versions, half-close, and malformed frames.

#include <gtest/gtest.h>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "tests/support/net_util.h"
#include "transport/smux/smux.h"
#include "transport/socks5/socks5.h"
#include "transport/yamux/yamux.h"

namespace vantorel::smux {
namespace {

using net::nettest::RunTask;

// 200 streams over one session, the server sending 512 KiB on each, the client reading all but
// stream 0: the others finish, and stream 0 holds no more than `bound` bytes. Returns whether the
// server's writes to the other 199 all completed.
template <class S>
void manyStreamsOneStalled(std::shared_ptr<S> client, std::shared_ptr<S> server, asio::io_context& io, size_t bound,
                           const char* name) {
  constexpr int kStreams = 200;
  constexpr size_t kPerStream = 512 * 1024;
  int written = 0;
  // The server sends kPerStream bytes on every stream it accepts.
  Spawn(io.get_executor(), [&]() -> Task<> {
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await server->AcceptStream();
      if (!s) co_return;
      Spawn(io.get_executor(), [&, s = *s]() -> Task<> {
        std::vector<std::byte> chunk(16384, std::byte{7});
        for (size_t n = 0; n < kPerStream; n += chunk.size()) {
          if (!co_await s->Write(chunk)) co_return;
        }
        ++written;
        (void)s->CloseWrite();
      });
    }
  });
  using StreamT = typename decltype(std::declval<S&>().OpenStream())::value_type::value_type;
  std::vector<StreamT> streams;
  int finished = 0;
  auto start = Clock::now();
  RunTask(io, [&]() -> Task<> {
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await client->OpenStream();
      EXPECT_TRUE(s);
      if (!s) co_return;
      streams.push_back(*s);
      std::byte hello[1] = {std::byte{1}};
      (void)co_await (*s)->Write(hello);
    }
    WaitGroup wg;
    // Stream 0 is never read; the other 199 read to the end.
    for (int i = 1; i < kStreams; ++i) {
      wg.Add();
      Spawn(io.get_executor(), [&, s = streams[i]]() -> Task<> {
        std::vector<std::byte> b(32768);
        size_t total = 0;
        for (;;) {
          auto n = co_await s->Read(b);
          if (!n) break;
          total += *n;
        }
        if (total == kPerStream) ++finished;
        wg.Done();
      });
    }
    co_await wg.Wait();
  });
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(finished, kStreams - 1) << name;
  EXPECT_GE(written, kStreams - 1) << name;
  size_t held = streams[0]->Buffered();
  EXPECT_LE(held, bound) << name;
  std::printf("%s: 199 streams x 512 KiB in %.2f s with one reader stalled; the stalled stream holds %zu bytes\n", name,
              secs, held);
  (void)client->Close();
  for (auto end = Clock::now() + std::chrono::seconds(10); !server->IsClosed() && Clock::now() < end;)
    io.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(server->IsClosed()) << name;
}

TEST(Smux, ManyStreamsOneStalledReader) {
  for (int version : {1, 2}) {
    asio::io_context io;
    auto [a, b] = net::Pipe(io.get_executor());
    // Version 2 holds the stalled stream to its window (its sender waits); version 1, which has
    // no window on the wire, to the session's receive budget.
    manyStreamsOneStalled(Session::Client(a, {.Version = version}), Session::Server(b, {.Version = 0}), io,
                          version == 2 ? 262144 + 32768 : 4194304, version == 2 ? "smux v2" : "smux v1");
  }
  asio::io_context io;
  auto [a, b] = net::Pipe(io.get_executor());
  manyStreamsOneStalled(yamux::Session::Client(a), yamux::Session::Server(b), io, 16777216, "yamux");
}

// Version 1 has no window: a stream at its budget holds the connection's reading. A reader that
// keeps taking data, however slowly, gets every byte in order and never holds more than the
// budget; one that takes nothing for StallTimeout is ended alone, and the session goes on.
TEST(Smux, VersionOneBudgetHoldsTheSenderUntilTheReaderStalls) {
  constexpr size_t kBudget = 65536;
  asio::io_context io;
  auto [a, b] = net::Pipe(io.get_executor());
  auto client =
      Session::Client(a, {.Version = 1, .MaxReceiveBuffer = kBudget, .StallTimeout = std::chrono::milliseconds(200)});
  auto server = Session::Server(b, {.Version = 0});
  RunTask(io, [&]() -> Task<> {
    std::byte one[1] = {std::byte{1}};
    auto slow = co_await client->OpenStream();
    (void)co_await (*slow)->Write(one);
    auto s = co_await server->AcceptStream();
    std::vector<std::byte> big(1 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = std::byte(i * 7 + i / 251);
    Spawn(io.get_executor(), [&, s = *s]() -> Task<> {
      (void)co_await s->Write(big);
      (void)s->CloseWrite();
    });
    // 4 KiB at a time with a pause between: far slower than the pipe.
    std::vector<std::byte> got, chunk(4096);
    size_t held = 0;
    for (;;) {
      co_await Sleep(std::chrono::microseconds(500));
      held = std::max(held, (*slow)->Buffered());
      auto n = co_await (*slow)->Read(chunk);
      if (!n) {
        EXPECT_TRUE(n.error().Is(net::ErrEOF())) << n.error().Message();
        break;
      }
      got.insert(got.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(*n));
    }
    EXPECT_TRUE(got == big) << got.size();
    EXPECT_LE(held, kBudget);

    // A reader that stops: the stream ends with the overflow once StallTimeout has passed
    // without a read, and the other streams go on.
    auto stalled = co_await client->OpenStream();
    (void)co_await (*stalled)->Write(one);
    auto t = co_await server->AcceptStream();
    std::vector<std::byte> more(200000);
    Spawn(io.get_executor(), [&, t = *t]() -> Task<> { (void)co_await t->Write(more); });
    co_await Sleep(std::chrono::milliseconds(600));
    std::vector<std::byte> sink(300000);
    auto r = co_await (*stalled)->Read(sink);
    // Whatever arrived before the overflow may be read; then the error.
    while (r) r = co_await (*stalled)->Read(sink);
    EXPECT_TRUE(r.error().Is(ErrStreamOverflow())) << r.error().Message();
    EXPECT_FALSE(client->IsClosed());
    auto other = co_await client->OpenStream();
    EXPECT_TRUE(other);
    if (!other) co_return;
    (void)co_await (*other)->Write(one);
    auto u = co_await server->AcceptStream();
    EXPECT_TRUE(u);
    if (!u) co_return;
    std::byte back[1];
    EXPECT_TRUE(co_await (*u)->Read(back));
    EXPECT_TRUE(co_await (*u)->Write(back));
    EXPECT_TRUE(co_await (*other)->Read(back));
  });
}

TEST(Smux, HalfCloseAndSessionErrors) {
  asio::io_context io;
  auto [a, b] = net::Pipe(io.get_executor());
  auto client = Session::Client(a, {.Version = 2});
  auto server = Session::Server(b, {.Version = 0});
  RunTask(io, [&]() -> Task<> {
    auto c = co_await client->OpenStream();
    std::string msg = "ping";
    (void)co_await (*c)->Write(std::as_bytes(std::span(msg)));
    (void)(*c)->CloseWrite();
    auto s = co_await server->AcceptStream();
    std::byte buf[16];
    auto n = co_await (*s)->Read(buf);
    EXPECT_EQ(*n, 4u);
    auto eof = co_await (*s)->Read(buf);
    EXPECT_TRUE(!eof && eof.error().Is(net::ErrEOF()));
    // The half-closed side still reads the answer.
    std::string pong = "pong";
    (void)co_await (*s)->Write(std::as_bytes(std::span(pong)));
    auto m = co_await (*c)->Read(buf);
    EXPECT_TRUE(m && *m == 4u);
    EXPECT_EQ(client->NumStreams(), 1);
    (void)(*c)->Close();
    EXPECT_EQ(client->NumStreams(), 0);
  });

  // A frame of another version ends the session and fails every stream with an error.
  struct Case {
    std::vector<uint8_t> frame;
    std::string err;
  } cases[] = {
      {{3, 0, 0, 0, 1, 0, 0, 0}, "smux: invalid protocol version 3"},
      {{1, 9, 0, 0, 1, 0, 0, 0}, "smux: invalid command 9"},
      {{1, 4, 8, 0, 1, 0, 0, 0}, "smux: invalid command 4"},  // window updates are version 2's
  };
  for (const auto& c : cases) {
    auto [x, y] = net::Pipe(io.get_executor());
    auto srv = Session::Server(y, {.Version = 1});
    RunTask(io, [&]() -> Task<> {
      std::vector<std::byte> syn{std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0},
                                 std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0}};
      (void)co_await x->Write(syn);
      auto s = co_await srv->AcceptStream();
      EXPECT_TRUE(s);
      auto bad = std::as_bytes(std::span(c.frame));
      (void)co_await x->Write(bad);
      std::byte buf[4];
      auto r = co_await (*s)->Read(buf);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_TRUE(r.error().Is(ErrSessionClosed()));
        EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << r.error().Message();
      }
    });
    EXPECT_TRUE(srv->IsClosed());
  }
}

// The peer hangs up: a stream that had its FIN ended whole (end of stream), one that had none
// was cut short, which its reader must not take for an end of stream.
TEST(Smux, HangUpCutsShortOnlyStreamsWithoutTheirEnd) {
  asio::io_context io;
  auto [x, y] = net::Pipe(io.get_executor());
  auto srv = Session::Server(y, {.Version = 1});
  RunTask(io, [&]() -> Task<> {
    // SYN 1, FIN 1, SYN 3, then the connection ends.
    const std::vector<uint8_t> frames{1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0};
    (void)co_await x->Write(std::as_bytes(std::span(frames)));
    auto ended = co_await srv->AcceptStream();
    auto cut = co_await srv->AcceptStream();
    CO_ASSERT_TRUE(ended && cut);
    (void)x->Close();
    std::byte buf[4];
    auto r1 = co_await (*ended)->Read(buf);
    auto r3 = co_await (*cut)->Read(buf);
    CO_ASSERT_TRUE(!r1 && !r3);
    EXPECT_TRUE(r1.error().Is(net::ErrEOF())) << r1.error().Message();
    EXPECT_FALSE(r3.error().Is(net::ErrEOF())) << r3.error().Message();
    EXPECT_TRUE(r3.error().Is(ErrSessionClosed())) << r3.error().Message();
  });
}

// The peer goes away while a stream writer waits for room in the send queue and a stream sits
// unaccepted: the writer fails, and the session is freed once its users drop it.
TEST(Smux, PeerCloseFailsPendingWriterAndFreesSession) {
  asio::io_context io;
  auto [x, y] = net::Pipe(io.get_executor());
  std::weak_ptr<Session> weak;
  {
    auto srv = Session::Server(y, {.Version = 1});
    weak = srv;
    RunTask(io, [&]() -> Task<> {
      // SYN for streams 1 and 3; only 1 is accepted.
      std::vector<std::byte> syns{std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0},
                                  std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0},
                                  std::byte{3}, std::byte{0}, std::byte{0}, std::byte{0}};
      (void)co_await x->Write(syns);
      auto s = co_await srv->AcceptStream();
      EXPECT_TRUE(s);
      if (!s) co_return;
      // Nothing reads the raw end, so the send queue fills and the writer waits.
      std::optional<Result<size_t>> wrote;
      Spawn(io.get_executor(), [&, st = *s]() -> Task<> {
        std::vector<std::byte> big(8 << 20);
        auto write = st->Write(big);
        wrote = co_await WithTimer(std::move(write), std::chrono::seconds(5));
      });
      co_await Sleep(std::chrono::milliseconds(100));
      EXPECT_FALSE(wrote);
      (void)x->Close();
      for (int i = 0; i < 100 && !wrote; ++i) co_await Sleep(std::chrono::milliseconds(10));
      EXPECT_TRUE(wrote) << "the writer still waits after the session ended";
      if (!wrote) co_return;
      EXPECT_FALSE(*wrote);
      if (!*wrote) {
        EXPECT_TRUE(wrote->error().Is(ErrSessionClosed())) << wrote->error().Message();
      }
      EXPECT_TRUE(srv->IsClosed());
    });
  }
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(weak.expired());
}

// Buffers handed to a stream whole: WriteBuffer frames a payload in the room in front of it, or
// splits one that has no room or is too long, with the same bytes on the wire as Write; ReadBuffer
// gives a buffer no more than its room, and small frames together.
TEST(Smux, WholeBuffersKeepTheWireBytes) {
  asio::io_context io;
  auto [x, y] = net::Pipe(io.get_executor());
  auto srv = Session::Server(y, {.Version = 1, .MaxFrameSize = 4});
  auto bytes = [](std::initializer_list<int> v) {
    std::vector<std::byte> out;
    for (int c : v) out.push_back(std::byte(c));
    return out;
  };
  const auto syn = bytes({1, 0, 0, 0, 1, 0, 0, 0});
  const auto abc = bytes({'a', 'b', 'c'}), defghi = bytes({'d', 'e', 'f', 'g', 'h', 'i'});
  // PSH 1 "abc", then "defghi" in frames of at most 4.
  const auto want = bytes({1, 2, 3,   0,   1,   0,   0, 0, 'a', 'b', 'c', 1, 2, 4, 0,   1,  0,
                           0, 0, 'd', 'e', 'f', 'g', 1, 2, 2,   0,   1,   0, 0, 0, 'h', 'i'});
  // Two small frames, then one of 40 bytes.
  const auto small = bytes({1, 2, 2, 0, 1, 0, 0, 0, 'j', 'k', 1, 2, 2, 0, 1, 0, 0, 0, 'l', 'm'});
  const auto jklm = bytes({'j', 'k', 'l', 'm'});
  auto big = bytes({1, 2, 40, 0, 1, 0, 0, 0});
  for (int i = 0; i < 40; ++i) big.push_back(std::byte(i));
  const std::vector<std::byte> bigPayload(big.begin() + 8, big.end());
  auto content = [](const buf::Buffer& b) { return std::vector<std::byte>(b.Bytes().begin(), b.Bytes().end()); };
  RunTask(io, [&]() -> Task<> {
    (void)co_await x->Write(syn);
    auto st = co_await srv->AcceptStream();
    CO_ASSERT_TRUE(st);
    auto s = *st;
    EXPECT_EQ(s->FrontHeadroom(), kHeaderSize);
    auto roomy = buf::Buffer::WithHeadroom(kHeaderSize, kHeaderSize + abc.size());
    roomy.Write(abc);
    CO_ASSERT_TRUE(co_await s->WriteBuffer(std::move(roomy)));
    auto plain = buf::Buffer::New(defghi.size());
    plain.Write(defghi);
    CO_ASSERT_TRUE(co_await s->WriteBuffer(std::move(plain)));
    std::vector<std::byte> got(want.size());
    CO_ASSERT_TRUE(co_await socks5::ReadFull(*x, got));
    EXPECT_EQ(got, want);

    (void)co_await x->Write(small);
    co_await Sleep(std::chrono::milliseconds(20));
    auto b = buf::Buffer::New(64);
    CO_ASSERT_TRUE(co_await s->ReadBuffer(b));
    EXPECT_EQ(content(b), jklm);
    // Through 16 bytes of room, a piece at a time.
    (void)co_await x->Write(big);
    std::vector<std::byte> back;
    while (back.size() < bigPayload.size()) {
      auto piece = buf::Buffer::New(16);
      CO_ASSERT_TRUE(co_await s->ReadBuffer(piece));
      EXPECT_LE(piece.Len(), 16u);
      back.insert(back.end(), piece.Bytes().begin(), piece.Bytes().end());
    }
    EXPECT_EQ(back, bigPayload);
    // Room for all of it: the frame comes whole.
    (void)co_await x->Write(big);
    auto roomier = buf::Buffer::New(64);
    CO_ASSERT_TRUE(co_await s->ReadBuffer(roomier));
    EXPECT_EQ(content(roomier), bigPayload);
  });
}

}  // namespace
}  // namespace vantorel::smux
