#include "netstack/tcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <random>
#include <thread>

#include "common/asio.h"
#include "common/net/relay.h"
#include "common/runtime.h"
#include "component/keepalive/keepalive.h"
#include "netstack/chunk_queue.h"
#include "netstack/offload.h"
#include "netstack/segment.h"
#include "tests/support/echo_check.h"
#include "tests/support/netns.h"

namespace vantorel::netstack::tcpip {
namespace {

uint64_t mix(uint64_t x);

// ---- the receive buffer ----------------------------------------------------------------------

// The receive buffer against a model, as the endpoint uses it: in-order data, out-of-order data
// written past the content and committed once the hole fills, copies out, and whole chunks
// handed over. Every byte read either way is the stream's next.
TEST(ChunkQueue, DeliversTheStreamInOrderEitherWay) {
  constexpr size_t kChunk = ChunkQueue::kChunk;
  auto at = [](uint64_t pos) { return static_cast<uint8_t>(mix(pos)); };
  std::mt19937 r(11);
  ChunkQueue q;
  uint64_t readPos = 0, end = 0;                       // stream offsets: next to read, end of the committed content
  std::optional<std::pair<uint64_t, uint64_t>> ahead;  // out-of-order bytes written, not committed
  size_t taken = 0, partial = 0;
  auto write = [&](uint64_t from, uint64_t to) {
    std::vector<uint8_t> b(to - from);
    for (uint64_t i = from; i < to; ++i) b[i - from] = at(i);
    q.Reserve(to - readPos);
    q.WriteAt(from - readPos, b);
  };
  for (int step = 0; step < 20000; ++step) {
    ASSERT_EQ(q.Size(), end - readPos);
    switch (r() % 4) {
      case 0: {  // in order, filling a hole when there is one
        uint64_t n = 1 + r() % 9000;
        if (end - readPos + n > (1u << 20)) break;
        write(end, end + n);
        uint64_t to = end + n;
        if (ahead && ahead->first <= to) to = std::max(to, ahead->second), ahead.reset();
        q.Commit(to - end);
        end = to;
        break;
      }
      case 1: {  // out of order, past a hole
        if (ahead) break;
        uint64_t from = end + 1 + r() % 3000, to = from + 1 + r() % 9000;
        if (to - readPos > (1u << 20)) break;
        write(from, to);
        ahead = {from, to};
        break;
      }
      case 2: {  // a reader's copy
        std::vector<uint8_t> b(1 + r() % 40000);
        size_t n = q.Read(b);
        ASSERT_EQ(n, std::min<uint64_t>(b.size(), end - readPos));
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(b[i], at(readPos + i)) << "at " << readPos + i;
        readPos += n;
        break;
      }
      case 3: {  // the relay's empty buffer: a whole chunk or nothing
        auto b = q.Take(!ahead);
        if (b.IsNull()) break;
        ASSERT_GT(b.Len(), 0u);
        ASSERT_LE(b.End(), kChunk);
        if (b.End() != kChunk) {
          ASSERT_FALSE(ahead) << "a chunk not yet full went while bytes were held past it";
          ++partial;
        }
        auto got = b.Bytes();
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(uint8_t(got[i]), at(readPos + i)) << "at " << readPos + i;
        readPos += got.size();
        ++taken;
        break;
      }
    }
  }
  EXPECT_GT(taken, 100u);
  EXPECT_GT(partial, 10u);
}

// ---- segments crafted by hand, against an endpoint with no device -----------------------------

struct Client {
  AddrPort self, peer;
  uint32_t seq = 1000;
};

std::vector<uint8_t> segment(const Client& c, uint32_t seq, uint32_t ack, uint8_t flags,
                             std::span<const uint8_t> data = {}, uint16_t mss = 0, int wscale = -1,
                             uint16_t window = 65535) {
  std::vector<uint8_t> b(65536);
  SegmentHeader h{.src = c.self,
                  .dst = c.peer,
                  .seq = seq,
                  .ack = ack,
                  .flags = flags,
                  .window = window,
                  .mss = mss,
                  .wscale = wscale};
  b.resize(BuildSegment(b, h, data));
  return b;
}

struct Seen {
  Packet p;
  Segment s;
  std::vector<uint8_t> raw;
};

class CraftedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.Output = [this](std::span<const uint8_t> b) {
      std::lock_guard lk(mu_);
      out_.emplace_back(b.begin(), b.end());
    };
    o.Accept = [this](net::ConnPtr c, AddrPort, AddrPort) { conns_.push_back(std::move(c)); };
    o.Executor = [this] { return io_.get_executor(); };
    o.MTU = 1500;
    // Long enough that a slow run (sanitisers) does not see it pass between a flush and the next
    // look at what was sent.
    o.DelayedAck = std::chrono::milliseconds(100);
    stack_ = std::make_unique<TCPStack>(std::move(o));
  }
  void TearDown() override {
    stack_->Close();
    conns_.clear();
    io_.poll();
  }

  void feed(const std::vector<uint8_t>& b) {
    auto p = Parse(b);
    ASSERT_TRUE(p);
    stack_->Input(b, *p);
    stack_->Flush();
    io_.poll();
  }
  // The segments written since the last call.
  std::vector<Seen> taken() {
    std::lock_guard lk(mu_);
    std::vector<Seen> r;
    for (auto& raw : out_) {
      Seen x;
      x.raw = raw;
      auto p = Parse(x.raw);
      EXPECT_TRUE(p);
      if (!p) continue;
      x.p = *p;
      auto s = ParseSegment(x.raw, *p);
      EXPECT_TRUE(s) << "a segment with a wrong checksum";
      if (!s) continue;
      x.s = *s;
      r.push_back(std::move(x));
    }
    out_.clear();
    return r;
  }
  // A completed handshake: returns the endpoint's initial sequence number + 1.
  uint32_t handshake(Client& c, int wscale = 7) {
    feed(segment(c, c.seq, 0, kTCPSyn, {}, 1460, wscale));
    auto syn = taken();
    EXPECT_EQ(syn.size(), 1u);
    if (syn.empty()) return 0;
    c.seq += 1;
    uint32_t iss = syn[0].s.seq + 1;
    feed(segment(c, c.seq, iss, kTCPAck));
    return iss;
  }
  // What the connection has for its reader now (a deadline in the past: the read never waits).
  std::string readNow(net::Conn& conn) {
    std::string got;
    (void)conn.SetReadDeadline(Clock::now());
    auto t = [&]() -> Task<> {
      std::array<std::byte, 4096> b;
      auto r = co_await conn.Read(b);
      if (r) got.assign(reinterpret_cast<const char*>(b.data()), *r);
    };
    Spawn(io_, t());
    io_.poll();
    (void)conn.SetReadDeadline(net::kNoDeadline);
    return got;
  }

  asio::io_context io_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> out_;
  std::vector<net::ConnPtr> conns_;
  std::unique_ptr<TCPStack> stack_;
};

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Writes data on conn (spawned: it goes as far as the window lets it); data outlives the write.
Task<> writeAll(net::ConnPtr conn, std::string_view data) {
  (void)co_await conn->Write(std::as_bytes(std::span(data)));
}

TEST_F(CraftedTest, HandshakeOptionsFollowTheClient) {
  struct Case {
    const char* self;
    int wscale;
    uint16_t wantMSS;
  };
  for (auto c :
       std::vector<Case>{{"10.0.0.1:4000", 7, 1460}, {"10.0.0.1:4001", -1, 1460}, {"[fd00::1]:4002", 2, 1440}}) {
    Client cl{*AddrPort::Parse(c.self),
              *AddrPort::Parse(std::string(c.self).starts_with("[") ? "[fd00::2]:80" : "10.0.0.2:80")};
    feed(segment(cl, cl.seq, 0, kTCPSyn, {}, 1460, c.wscale));
    auto seen = taken();
    ASSERT_EQ(seen.size(), 1u) << c.self;
    auto& s = seen[0];
    EXPECT_EQ(s.s.flags, kTCPSyn | kTCPAck);
    EXPECT_EQ(s.s.ack, cl.seq + 1);
    EXPECT_EQ(s.s.mss, c.wantMSS);
    // Window scaling only when the client offered it.
    EXPECT_EQ(s.s.wscale >= 0, c.wscale >= 0) << c.self;
    EXPECT_EQ(s.p.SrcAP(), cl.peer);
    EXPECT_EQ(s.p.DstAP(), cl.self);
  }
  EXPECT_EQ(stack_->Flows(), 3u);
  EXPECT_TRUE(conns_.empty());  // nothing is accepted before the handshake completes
}

TEST_F(CraftedTest, SegmentsOfNoFlowAreReset) {
  Client c{*AddrPort::Parse("10.0.0.1:5000"), *AddrPort::Parse("10.0.0.2:80")};
  feed(segment(c, 77, 12345, kTCPAck, bytes("x")));
  auto seen = taken();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].s.flags, kTCPRst);
  EXPECT_EQ(seen[0].s.seq, 12345u);
  feed(segment(c, 77, 0, kTCPFin));
  seen = taken();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].s.flags, kTCPRst | kTCPAck);
  EXPECT_EQ(seen[0].s.ack, 78u);
  feed(segment(c, 77, 0, kTCPRst));  // a reset is never answered
  // A wrong checksum is dropped without an answer, an opening segment too.
  auto bad = segment(c, 77, 0, kTCPSyn);
  bad[36] ^= 0x55;  // the checksum's first byte (20 + 16)
  feed(bad);
  EXPECT_TRUE(taken().empty());
  EXPECT_EQ(stack_->Flows(), 0u);
}

TEST_F(CraftedTest, OutOfOrderDataIsDeliveredInOrder) {
  Client c{*AddrPort::Parse("10.0.0.1:5001"), *AddrPort::Parse("10.0.0.2:80")};
  uint32_t iss = handshake(c);
  ASSERT_EQ(conns_.size(), 1u);
  taken();
  // The second and third parts first: each gets a duplicate acknowledgement for the first.
  feed(segment(c, c.seq + 5, iss, kTCPAck, bytes("world")));
  feed(segment(c, c.seq + 10, iss, kTCPAck | kTCPFin, bytes("!")));
  auto seen = taken();
  ASSERT_EQ(seen.size(), 2u);
  for (auto& s : seen) EXPECT_EQ(s.s.ack, c.seq);
  EXPECT_EQ(readNow(*conns_[0]), "");  // nothing readable yet
  feed(segment(c, c.seq, iss, kTCPAck, bytes("hello")));
  seen = taken();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().s.ack, c.seq + 12);  // all of it and the FIN
  io_.poll();
  std::string all;
  for (int i = 0; i < 3 && all.size() < 11; ++i) all += readNow(*conns_[0]);
  EXPECT_EQ(all, "helloworld!");
}

TEST_F(CraftedTest, LostSegmentsAreSentAgain) {
  Client c{*AddrPort::Parse("10.0.0.1:5002"), *AddrPort::Parse("10.0.0.2:80")};
  uint32_t iss = handshake(c);
  ASSERT_EQ(conns_.size(), 1u);
  taken();
  std::string data(1460 * 6, 'a');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  Spawn(io_, writeAll(conns_[0], data));
  io_.poll();
  auto sent = taken();
  ASSERT_EQ(sent.size(), 6u);  // the initial window takes all six
  // The first is lost: three duplicate acknowledgements bring it back at once.
  for (int i = 0; i < 3; ++i) feed(segment(c, c.seq, iss, kTCPAck));
  auto again = taken();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].s.seq, iss);
  EXPECT_EQ(std::string(again[0].s.payload.begin(), again[0].s.payload.end()), data.substr(0, 1460));
  // Everything acknowledged; then nothing more is sent, and no timer resends anything.
  feed(segment(c, c.seq, iss + static_cast<uint32_t>(data.size()), kTCPAck));
  EXPECT_TRUE(taken().empty());
}

TEST_F(CraftedTest, UnacknowledgedDataIsSentAgainAfterTheTimeout) {
  Client c{*AddrPort::Parse("10.0.0.1:5004"), *AddrPort::Parse("10.0.0.2:80")};
  uint32_t iss = handshake(c);
  ASSERT_EQ(conns_.size(), 1u);
  taken();
  std::string data(3000, 'z');
  auto w = [&]() -> Task<> {
    (void)co_await conns_[0]->Write(std::as_bytes(std::span(data)));
    (void)conns_[0]->CloseWrite();
  };
  Spawn(io_, w());
  io_.poll();
  auto first = taken();
  ASSERT_EQ(first.size(), 4u);  // three with data, then the FIN
  EXPECT_EQ(first[3].s.flags, kTCPAck | kTCPFin);
  EXPECT_EQ(first[3].s.seq, iss + 3000);
  // No acknowledgement: after the first time-out (1 s) the first segment goes again, alone.
  io_.run_for(std::chrono::milliseconds(1300));
  auto again = taken();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].s.seq, iss);
  EXPECT_EQ(again[0].s.payload.size(), 1460u);
  // The client had it all after all: everything and the FIN are acknowledged, nothing more goes.
  feed(segment(c, c.seq, iss + 3001, kTCPAck));
  EXPECT_TRUE(taken().empty());
  // Its own FIN then gets an acknowledgement of its own.
  feed(segment(c, c.seq, iss + 3001, kTCPAck | kTCPFin));
  auto last = taken();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].s.flags, kTCPAck);
  EXPECT_EQ(last[0].s.ack, c.seq + 1);
  EXPECT_EQ(last[0].s.seq, iss + 3001);
}

// Keep-alive with the engine's settings: probes while the client is silent, then the flow is
// given up and its reader learns why.
TEST_F(CraftedTest, SilentClientIsProbedThenGivenUp) {
  keepalive::SetKeepAliveIdle(std::chrono::milliseconds(300));
  keepalive::SetKeepAliveInterval(std::chrono::milliseconds(50));
  Client c{*AddrPort::Parse("10.0.0.1:5005"), *AddrPort::Parse("10.0.0.2:80")};
  uint32_t iss = handshake(c);
  keepalive::SetKeepAliveIdle({});
  keepalive::SetKeepAliveInterval({});
  ASSERT_EQ(conns_.size(), 1u);
  taken();
  std::optional<Result<size_t>> read;
  auto t = [&]() -> Task<> {
    std::array<std::byte, 16> b;
    read = co_await conns_[0]->Read(b);
  };
  Spawn(io_, t());
  io_.run_for(std::chrono::milliseconds(1500));
  auto seen = taken();
  ASSERT_EQ(seen.size(), 10u);  // nine probes, then the reset
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(seen[i].s.flags, kTCPAck);
    EXPECT_EQ(seen[i].s.seq, iss - 1);  // one byte before what the client expects: it must answer
  }
  EXPECT_TRUE(seen[9].s.Has(kTCPRst));
  ASSERT_TRUE(read);
  ASSERT_FALSE(*read);
  EXPECT_EQ(read->error().Message(), "connection timed out");
  EXPECT_EQ(stack_->Flows(), 0u);
}

TEST_F(CraftedTest, UnreadDataAtCloseResetsThePeer) {
  Client c{*AddrPort::Parse("10.0.0.1:5003"), *AddrPort::Parse("10.0.0.2:80")};
  uint32_t iss = handshake(c);
  ASSERT_EQ(conns_.size(), 1u);
  feed(segment(c, c.seq, iss, kTCPAck | kFlagPsh, bytes("GET / HTTP/1.1\r\n\r\n")));
  taken();
  (void)conns_[0]->Close();
  auto seen = taken();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].s.Has(kTCPRst));
  EXPECT_EQ(stack_->Flows(), 0u);
}

// Reads into the reader's own buffers: an empty one of the relay's size is handed a whole chunk
// (more than it had room for), any other gets a copy within its free space and keeps what it
// held. Every byte read is the stream's next.
TEST_F(CraftedTest, BufferReadsTakeWholeChunksOrStayWithinTheirRoom) {
  Client c{*AddrPort::Parse("10.0.0.1:5009"), *AddrPort::Parse("10.0.0.2:80")};
  uint32_t iss = handshake(c);
  ASSERT_EQ(conns_.size(), 1u);
  auto at = [](size_t pos) { return static_cast<uint8_t>(mix(pos)); };
  const size_t total = 3 * ChunkQueue::kChunk + 5000;
  std::vector<uint8_t> stream(total);
  for (size_t i = 0; i < total; ++i) stream[i] = at(i);
  for (size_t off = 0; off < total; off += 1460) {
    auto part = std::span(stream).subspan(off, std::min<size_t>(1460, total - off));
    feed(segment(c, c.seq + static_cast<uint32_t>(off), iss, kTCPAck, part));
  }
  struct Case {
    size_t cap, start, held;  // the buffer: capacity, content start, bytes of content
    bool whole;               // handed a chunk of its own
  };
  size_t pos = 0;
  for (auto k : std::vector<Case>{{buf::kBufferSize, 0, 0, true},
                                  {buf::kBufferSize, 0, 1, false},
                                  {buf::kBufferSize, 64, 0, false},
                                  {4096, 0, 0, false},
                                  {buf::kBufferSize, 0, 0, true},
                                  {buf::kBufferSize, 0, 0, true}}) {
    SCOPED_TRACE("cap " + std::to_string(k.cap) + " start " + std::to_string(k.start) + " held " +
                 std::to_string(k.held));
    auto b = buf::Buffer::WithHeadroom(k.start, k.cap);
    for (size_t i = 0; i < k.held; ++i) b.Write(std::as_bytes(std::span("h", 1)));
    size_t free = b.FreeLen();
    Result<void> r = Fail(Error::New("not run"));
    auto read = [&]() -> Task<> { r = co_await conns_[0]->ReadBuffer(b); };
    Spawn(io_, read());
    io_.poll();
    ASSERT_TRUE(r) << r.error().Message();
    size_t got = b.Len() - k.held;
    if (k.whole) {
      // The rest of the front chunk, or all that is left of the stream.
      EXPECT_EQ(b.Len(), std::min(ChunkQueue::kChunk - pos % ChunkQueue::kChunk, total - pos));
    } else {
      EXPECT_EQ(got, std::min(free, total - pos));
      for (size_t i = 0; i < k.held; ++i) EXPECT_EQ(b.Bytes()[i], std::byte{'h'});
    }
    auto content = b.Bytes().subspan(k.whole ? 0 : k.held);
    for (size_t i = 0; i < content.size(); ++i) ASSERT_EQ(uint8_t(content[i]), at(pos + i)) << "at " << pos + i;
    pos += content.size();
  }
  EXPECT_EQ(pos, total);
}

// A feeder with a wake function takes the window updates its flows' readers owe: it is woken
// once while it waits, sends them at its flush, and once it is gone the flow sends its own, so no
// update is lost and the peer never stalls on a window that was opened.
TEST_F(CraftedTest, WindowUpdatesGoThroughTheFeederWhileItLasts) {
  Client c{*AddrPort::Parse("10.0.0.1:5011"), *AddrPort::Parse("10.0.0.2:80")};
  uint32_t iss = handshake(c);
  ASSERT_EQ(conns_.size(), 1u);
  int wakes = 0;
  auto batch = std::make_unique<InputBatch>([&] { ++wakes; });
  std::string part(1460, 'w');
  // The last segment ends the write (PSH): everything is acknowledged at the flush, and no
  // delayed acknowledgement is left to go out later.
  auto fill = [&](size_t n) {
    for (size_t sent = 0; sent < n; sent += part.size()) {
      bool last = sent + part.size() >= n;
      auto b = segment(c, c.seq, iss, static_cast<uint8_t>(kTCPAck | (last ? kFlagPsh : 0)), bytes(part));
      c.seq += static_cast<uint32_t>(part.size());
      auto p = Parse(b);
      ASSERT_TRUE(p);
      stack_->Input(b, *p, *batch);
    }
    stack_->Flush(*batch);
    io_.poll();
  };
  auto readChunk = [&] {
    auto b = buf::Buffer::New(buf::kBufferSize);
    auto t = [&]() -> Task<> { (void)co_await conns_[0]->ReadBuffer(b); };
    Spawn(io_, t());
    io_.poll();
    return b.Len();
  };
  auto lastWindow = [&](const std::vector<Seen>& seen) { return seen.back().s.window; };
  fill(800 * 1024);  // the window left falls under half the buffer, and stays there
  auto acks = taken();
  ASSERT_FALSE(acks.empty());
  uint16_t before = lastWindow(acks);

  ASSERT_TRUE(batch->BeginWait());
  ASSERT_GT(readChunk(), 0u);
  ASSERT_GT(readChunk(), 0u);
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(taken().empty()) << "the reader's thread wrote the update itself";
  EXPECT_FALSE(batch->BeginWait()) << "work was left: the feeder must flush before it waits";
  batch->EndWait();
  stack_->Flush(*batch);
  acks = taken();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].s.ack, c.seq);
  EXPECT_GT(lastWindow(acks), before);

  // The feeder goes: what it held still goes out, and the flow sends later updates itself.
  ASSERT_TRUE(batch->BeginWait());
  ASSERT_GT(readChunk(), 0u);
  EXPECT_TRUE(taken().empty());
  batch.reset();
  EXPECT_EQ(taken().size(), 1u);
  ASSERT_GT(readChunk(), 0u);
  EXPECT_EQ(taken().size(), 1u);
  EXPECT_EQ(wakes, 2);
}

// A burst of plain segments (a tunnel's batch of datagrams) is acknowledged every eight full
// segments, never once per two. What is left is acknowledged at the burst's end when its last
// segment ends the sender's write (PSH), else a moment later.
TEST_F(CraftedTest, ABurstOfSegmentsGetsFewAcknowledgements) {
  struct Case {
    int segments;
    bool push;
    size_t atOnce, later;
  };
  uint16_t port = 5100;
  const Case cases[] = {{1, false, 0, 1},  {3, false, 0, 1}, {8, false, 1, 0}, {12, false, 1, 1},
                        {17, false, 2, 1}, {1, true, 1, 0},  {12, true, 2, 0}};
  for (auto [n, push, atOnce, later] : cases) {
    SCOPED_TRACE(std::to_string(n) + (push ? " segments, the last with PSH" : " segments"));
    Client c{AddrPort{*IPAddr::Parse("10.0.0.1"), port++}, *AddrPort::Parse("10.0.0.2:80")};
    uint32_t iss = handshake(c);
    taken();
    std::string part(1460, 'p');
    for (int i = 0; i < n; ++i) {
      uint8_t flags = kTCPAck | (push && i == n - 1 ? kFlagPsh : 0);
      auto b = segment(c, c.seq + static_cast<uint32_t>(i * part.size()), iss, flags, bytes(part));
      auto p = Parse(b);
      ASSERT_TRUE(p);
      stack_->Input(b, *p);
    }
    stack_->Flush();
    io_.poll();
    auto acks = taken();
    EXPECT_EQ(acks.size(), atOnce);
    io_.run_for(std::chrono::milliseconds(250));
    auto delayed = taken();
    EXPECT_EQ(delayed.size(), later);
    acks.insert(acks.end(), delayed.begin(), delayed.end());
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().s.ack, c.seq + n * part.size());
  }
}

// The congestion window grows by the bytes an acknowledgement covers: one acknowledgement of the
// whole initial window (a receiver's stretch or offload acknowledgement) doubles it in slow start,
// as one per segment would.
TEST_F(CraftedTest, SlowStartCountsTheBytesAcknowledged) {
  Client c{*AddrPort::Parse("10.0.0.1:5007"), *AddrPort::Parse("10.0.0.2:80")};
  uint32_t iss = handshake(c);
  ASSERT_EQ(conns_.size(), 1u);
  taken();
  std::string data(1460 * 60, 'd');
  Spawn(io_, writeAll(conns_[0], data));
  io_.poll();
  ASSERT_EQ(taken().size(), 10u);  // the initial window
  feed(segment(c, c.seq, iss + 1460 * 10, kTCPAck));
  EXPECT_EQ(taken().size(), 20u);
}

// A report that a hop cannot carry our segments: only one about a segment in flight of a known
// flow lowers the size (never under the floor, never up), and what is in flight goes again at it.
TEST_F(CraftedTest, PacketTooBigLowersTheSegmentSizeAndResends) {
  Client c{*AddrPort::Parse("10.0.0.1:5005"), *AddrPort::Parse("10.0.0.2:80")};
  uint32_t iss = handshake(c);
  ASSERT_EQ(conns_.size(), 1u);
  taken();
  std::string data(1460 * 4, 'a');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  auto w = [&]() -> Task<> { (void)co_await conns_[0]->Write(std::as_bytes(std::span(data))); };
  Spawn(io_, w());
  io_.poll();
  ASSERT_EQ(taken().size(), 4u);
  auto report = [&](const AddrPort& local, const AddrPort& remote, uint32_t seq, uint32_t mtu) {
    stack_->PacketTooBig(local, remote, seq, mtu);
    io_.poll();
    return taken();
  };
  // The segments that went again, in order from the first unacknowledged byte, all of at most max.
  auto resent = [&](const std::vector<Seen>& seen, size_t max) {
    uint32_t next = iss;
    for (auto& x : seen) {
      EXPECT_EQ(x.s.seq, next);
      EXPECT_LE(x.s.payload.size(), max);
      EXPECT_EQ(std::string(x.s.payload.begin(), x.s.payload.end()), data.substr(x.s.seq - iss, x.s.payload.size()));
      next += static_cast<uint32_t>(x.s.payload.size());
    }
    EXPECT_EQ(next, iss + data.size());
  };
  struct Ignored {
    const char* why;
    AddrPort local, remote;
    uint32_t seq, mtu;
  } ignored[] = {
      {"not in flight (past what was sent)", c.peer, c.self, iss + 1460 * 4, 1200},
      {"not in flight (before it)", c.peer, c.self, iss - 1, 1200},
      {"another flow", c.peer, *AddrPort::Parse("10.0.0.1:5006"), iss, 1200},
      {"no smaller than the segments", c.peer, c.self, iss, 1500},
      {"an increase", c.peer, c.self, iss, 9000},
  };
  for (auto& x : ignored) EXPECT_TRUE(report(x.local, x.remote, x.seq, x.mtu).empty()) << x.why;

  auto seen = report(c.peer, c.self, iss + 1460, 1200);
  EXPECT_EQ(seen.size(), 6u);  // 5840 bytes at 1160 a segment
  resent(seen, 1160);
  // Below the floor: 536 bytes a segment, not less; a later, larger report changes nothing.
  resent(report(c.peer, c.self, iss, 300), 536);
  EXPECT_TRUE(report(c.peer, c.self, iss, 1200).empty());
  // The flow goes on at that size.
  feed(segment(c, c.seq, iss + static_cast<uint32_t>(data.size()), kTCPAck));
  taken();
  Spawn(io_, w());
  io_.poll();
  seen = taken();
  ASSERT_FALSE(seen.empty());
  for (auto& x : seen) EXPECT_LE(x.s.payload.size(), 536u);
}

// ---- a kernel's TCP as the peer, through a TUN device in a namespace of the test's own --------

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// A device whose packets feed a TCPStack, with loss both ways when asked, and with the device's
// offloads (virtio-net headers, super-segments both ways) when asked.
class Link {
 public:
  Link(const dialer::nstest::Netns& ns, uint32_t mtu, int lossPerMille, std::function<void(net::ConnPtr)> serve,
       bool offload = false)
      : loss_(lossPerMille), serve_(std::move(serve)), vnet_(offload ? kVnetHeaderLen : 0) {
    fd_ = ns.Within([offload]() -> int {
      int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return -1;
      ifreq ifr{};
      ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
      std::strcpy(ifr.ifr_name, "vt0");
      if (::ioctl(fd, TUNSETIFF, &ifr) != 0 || (offload && !EnableOffloads(fd))) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
    if (fd_ < 0) return;
    ok_ = ns.Ip("link set vt0 up mtu " + std::to_string(mtu)) && ns.Ip("addr add 10.99.0.1/24 dev vt0") &&
          ns.Ip("-6 addr add fd99::1/64 dev vt0 nodad");
    Options o;
    o.MTU = mtu;
    o.Output = [this](std::span<const uint8_t> b) {
      if (drop()) return;
      if (vnet_) return WriteFrame(fd_, vnet_, {}, b);
      (void)!::write(fd_, b.data(), b.size());
    };
    if (offload) {
      o.OutputSegmented = [this](std::span<const uint8_t> b, uint16_t segSize) {
        ++segmentedOut_;
        if (drop()) return;
        auto p = Parse(b);
        if (!p) return;
        WriteFrame(fd_, vnet_,
                   SegmentationHeader(p->Version == 4, p->L4Offset, p->DataOffset - p->L4Offset, segSize, true), b);
      };
    }
    o.Accept = [this](net::ConnPtr c, AddrPort, AddrPort) { serve_(std::move(c)); };
    stack_ = std::make_unique<TCPStack>(std::move(o));
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    reader_ = std::thread([this] { read(); });
  }
  ~Link() {
    if (reader_.joinable()) {
      uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      reader_.join();
    }
    if (stack_) stack_->Close();
    if (fd_ >= 0) ::close(fd_);
    if (stop_ >= 0) ::close(stop_);
  }
  bool Ok() const { return ok_; }
  TCPStack& Stack() { return *stack_; }
  // Super-segments the kernel handed the stack, and the stack's own.
  size_t SegmentedIn() const { return segmentedIn_; }
  size_t SegmentedOut() const { return segmentedOut_; }

 private:
  bool drop() { return loss_ > 0 && mix(n_.fetch_add(1)) % 1000 < uint64_t(loss_); }
  void read() {
    std::vector<uint8_t> b(kMaxOffloadPacket + 64);
    for (;;) {
      ssize_t n = ::read(fd_, b.data(), b.size());
      if (n > 0) {
        auto span = std::span(b.data(), size_t(n));
        std::optional<VnetHeader> h;
        if (vnet_) {
          h = DecodeVnetHeader(span);
          if (!h) continue;
          span = span.subspan(vnet_);
        }
        auto p = Parse(span);
        if (!p || p->Proto != kProtoTCP || (h && !CheckVnetHeader(*h, *p))) continue;
        if (h && h->GSOType != kGSONone) ++segmentedIn_;
        if (!drop()) stack_->Input(span, *p);
        continue;
      }
      stack_->Flush();
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
      if (p[1].revents) break;
    }
  }

  int fd_ = -1, stop_ = -1;
  bool ok_ = false;
  int loss_;
  std::atomic<uint64_t> n_{0};
  std::function<void(net::ConnPtr)> serve_;
  size_t vnet_;
  std::atomic<size_t> segmentedIn_{0}, segmentedOut_{0};
  std::unique_ptr<TCPStack> stack_;
  std::thread reader_;
};

// Echoes through the relay's copy loop, which takes the receive buffer's chunks instead of
// copying them; half-closes at the end of stream.
void relayEcho(net::ConnPtr c) {
  Spawn(c->Executor(), [c]() -> Task<> {
    (void)co_await net::CopyConn(*c, *c);
    (void)c->CloseWrite();
    std::array<std::byte, 1> b;
    (void)co_await c->Read(b);
    (void)c->Close();
  });
}

// Echoes a connection until its end of stream, then half-closes.
void echo(net::ConnPtr c) {
  auto ex = c->Executor();
  Spawn(ex, [c]() -> Task<> {
    std::vector<std::byte> b(32768);
    for (;;) {
      auto r = co_await c->Read(b);
      if (!r) break;
      if (!co_await c->Write(std::span(b).first(*r))) break;
    }
    (void)c->CloseWrite();
    // Wait for the peer's close before closing: then nothing is left unread.
    auto r = co_await c->Read(b);
    (void)r;
    (void)c->Close();
  });
}

int connectTo(const dialer::nstest::Netns& ns, const std::string& where) {
  return ns.Within([&]() -> int {
    auto ep = AddrPort::Parse(where)->Tcp();
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

class KernelPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = dialer::nstest::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is unavailable";
    ns_ = dialer::nstest::Netns::Create("tcpip");
    ASSERT_TRUE(ns_);
  }
  std::unique_ptr<dialer::nstest::Netns> ns_;
};

// Both directions at once through the stack: the kernel sends a few megabytes that the stack
// echoes, over a clean link and a lossy one, over IPv4 and IPv6.
TEST_F(KernelPeerTest, EchoesBulkDataIntact) {
  struct Case {
    const char* dst;
    int lossPerMille;
    size_t bytes;
    bool offload = false;  // super-segments both ways, cut by the kernel
    bool relay = false;    // echoed by the relay's copy loop
  };
  for (auto c : std::vector<Case>{{"10.99.0.2:7", 0, 4 << 20},
                                  {"[fd99::2]:7", 0, 2 << 20},
                                  {"10.99.0.2:7", 30, 1 << 20},
                                  {"[fd99::2]:7", 30, 1 << 20},
                                  {"10.99.0.2:7", 0, 4 << 20, true},
                                  {"[fd99::2]:7", 0, 2 << 20, true},
                                  {"10.99.0.2:7", 30, 1 << 20, true},
                                  {"10.99.0.2:7", 0, 4 << 20, true, true},
                                  {"[fd99::2]:7", 30, 1 << 20, false, true},
                                  {"10.99.0.2:7", 30, 1 << 20, true, true}}) {
    SCOPED_TRACE(std::string(c.dst) + " loss " + std::to_string(c.lossPerMille) + "/1000" +
                 (c.offload ? " offloads" : "") + (c.relay ? " relay" : ""));
    Link link(*ns_, 1500, c.lossPerMille, c.relay ? relayEcho : echo, c.offload);
    ASSERT_TRUE(link.Ok());
    int fd = connectTo(*ns_, c.dst);
    ASSERT_GE(fd, 0);
    std::thread sender([&] {
      std::mt19937 r(7);
      std::vector<uint8_t> b(65536);
      for (size_t sent = 0; sent < c.bytes;) {
        size_t n = std::min(b.size(), c.bytes - sent);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(r());
        ssize_t w = ::send(fd, b.data(), n, MSG_NOSIGNAL);
        if (w != ssize_t(n)) return;
        sent += n;
      }
      ::shutdown(fd, SHUT_WR);
    });
    std::mt19937 r(7);
    std::vector<uint8_t> b(65536);
    size_t got = 0, wrong = 0;
    for (;;) {
      ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) wrong += b[size_t(i)] != static_cast<uint8_t>(r());
      got += size_t(n);
    }
    sender.join();
    ::close(fd);
    EXPECT_EQ(got, c.bytes);
    EXPECT_EQ(wrong, 0u);
    if (c.offload) {
      EXPECT_GT(link.SegmentedIn(), 0u);
      EXPECT_GT(link.SegmentedOut(), 0u);
    }
  }
}

TEST_F(KernelPeerTest, MSSFollowsTheDeviceMTU) {
  for (auto [dst, want] : std::vector<std::pair<const char*, int>>{{"10.99.0.2:7", 1360}, {"[fd99::2]:7", 1340}}) {
    Link link(*ns_, 1400, 0, echo);
    ASSERT_TRUE(link.Ok());
    int fd = connectTo(*ns_, dst);
    ASSERT_GE(fd, 0) << dst;
    int mss = 0;
    socklen_t len = sizeof mss;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &len), 0);
    EXPECT_EQ(mss, want) << dst;
    ::close(fd);
  }
}

// A flow the engine refuses (closed with the request unread) is reset: the client does not wait.
TEST_F(KernelPeerTest, RefusedFlowIsReset) {
  std::promise<net::ConnPtr> accepted;
  Link link(*ns_, 1500, 0, [&](net::ConnPtr c) { accepted.set_value(std::move(c)); });
  ASSERT_TRUE(link.Ok());
  int fd = connectTo(*ns_, "10.99.0.2:80");
  ASSERT_GE(fd, 0);
  auto conn = accepted.get_future().get();
  ASSERT_EQ(::send(fd, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL), 18);
  // As a failed dial does: once the request is in (the stack acknowledged it), the stream is
  // closed unread.
  int unacked = 1;
  for (int i = 0; i < 500 && unacked > 0; ++i) {
    if (::ioctl(fd, SIOCOUTQ, &unacked) != 0) break;
    if (unacked > 0) ::usleep(10000);
  }
  ASSERT_EQ(unacked, 0);
  asio::post(conn->Executor(), [conn] { (void)conn->Close(); });
  char b[16];
  errno = 0;
  EXPECT_EQ(::recv(fd, b, sizeof b, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  ::close(fd);
  for (int i = 0; i < 100 && link.Stack().Flows() > 0; ++i) ::usleep(10000);
  EXPECT_EQ(link.Stack().Flows(), 0u);
}

// ---- two stacks in one process -----------------------------------------------------------------

// Two stacks wired as a stack device and a peer in its process are: the far stack's output is the
// near stack's input, called on the far stack's thread before its output returns, and the near
// stack's output is queued for a pump that feeds the far stack. The near stack answers (and sends
// its own data) while the far stack's segment is still being read: the segment must stay intact.
struct Wire {
  std::mutex inMu;  // the near stack's input: one caller at a time
  std::unique_ptr<TCPStack> near;
  std::mutex qMu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> q;
  bool stop = false;
};

TEST(NestedStacks, SegmentHandedToAnotherStackStaysIntact) {
  auto w = std::make_shared<Wire>();
  std::weak_ptr<Wire> weak = w;
  Options no;
  no.Output = [weak](std::span<const uint8_t> b) {
    auto w = weak.lock();
    if (!w) return;
    std::lock_guard lk(w->qMu);
    w->q.emplace_back(b.begin(), b.end());
    w->cv.notify_one();
  };
  w->near = std::make_unique<TCPStack>(std::move(no));
  Options fo;
  fo.Output = [weak](std::span<const uint8_t> b) {
    auto w = weak.lock();
    if (!w) return;
    auto p = Parse(b);
    if (!p) return;
    std::lock_guard lk(w->inMu);
    w->near->Input(b, *p);
    w->near->Flush();
  };
  fo.Accept = [](net::ConnPtr c, AddrPort, AddrPort) { echo(std::move(c)); };
  fo.ReceiveBuffer = 16 * 1024;  // the near stack sends as the far one's segments open the window
  TCPStack far(std::move(fo));
  std::thread pump([w, &far] {
    std::unique_lock lk(w->qMu);
    for (;;) {
      w->cv.wait(lk, [&] { return w->stop || !w->q.empty(); });
      if (w->stop) return;
      auto b = std::move(w->q.front());
      w->q.pop_front();
      lk.unlock();
      if (auto p = Parse(b)) {
        far.Input(b, *p);
        far.Flush();
      }
      lk.lock();
    }
  });
  struct Stop {  // the pump ends on every way out of the test
    std::shared_ptr<Wire> w;
    std::thread& pump;
    ~Stop() {
      {
        std::lock_guard lk(w->qMu);
        w->stop = true;
        w->cv.notify_one();
      }
      pump.join();
    }
  } stop{w, pump};

  // Several streams at once, both ways: every segment the near stack gets finds it sending.
  testsupport::ExpectEchoesIntact(
      [&near = *w->near](uint8_t i, asio::any_io_executor ex) {
        auto from = *AddrPort::Parse("10.0.0.2:" + std::to_string(40000 + i));
        return near.Dial(Context::Background(), from, *AddrPort::Parse("10.0.0.1:7"), std::move(ex));
      },
      4);
  far.Close();
  w->near->Close();
}

}  // namespace
}  // namespace vantorel::netstack::tcpip
