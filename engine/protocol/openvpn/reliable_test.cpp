// The reliable control channel and ControlConn over a scripted link; the multiplexer's sort and
// the TCP framing over a socket pair.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/asio.h"
#include "common/runtime.h"
#include "component/dialer/dialer.h"
#include "protocol/openvpn/client.h"
#include "protocol/openvpn/reliable.h"

namespace vantorel::openvpn {
namespace {

using Bytes = std::vector<uint8_t>;

// A link whose reads come from a queue the test fills and whose writes are recorded.
class scriptedIO final : public PacketIO {
 public:
  scriptedIO() : ex_(Runtime::Default().Next()), in_(ex_, 64) {}
  Result<void> Close() override {
    closed_ = true;
    in_.close();
    return {};
  }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }
  Task<Result<Bytes>> ReadPacket(const Context& ctx) override {
    reads_++;
    auto [ec, v] = co_await Await(ctx, [&](auto tok) { return in_.async_receive(tok); });
    if (ec) co_return Fail(ctx.Done() ? *ctx.Err() : net::ErrClosed());
    co_return v;
  }
  Task<Result<void>> WritePacket(const Context&, std::span<const uint8_t> p) override {
    std::lock_guard lk(mu_);
    sent_.emplace_back(p.begin(), p.end());
    co_return Result<void>{};
  }
  void Push(const ControlPacket& p) { ASSERT_TRUE(in_.try_send(error_code{}, *p.Encode(nullptr, 0, 0))); }
  std::vector<ControlPacket> Sent() {
    std::lock_guard lk(mu_);
    std::vector<ControlPacket> out;
    for (auto& s : sent_) out.push_back(*DecodeControlPacket(nullptr, s));
    return out;
  }
  int reads_ = 0;
  bool closed_ = false;

 private:
  asio::any_io_executor ex_;
  asio::experimental::concurrent_channel<void(error_code, Bytes)> in_;
  std::mutex mu_;
  std::vector<Bytes> sent_;
};

template <class T>
T run(auto ex, Task<T> t) {
  return asio::co_spawn(ex, std::move(t), asio::use_future).get();
}

const SessionID kLocal = {1, 1, 1, 1, 1, 1, 1, 1};
const SessionID kServer = {9, 9, 9, 9, 9, 9, 9, 9};

ControlPacket fromServer(Opcode op, uint32_t id, Bytes payload = {}, std::vector<uint32_t> acks = {}) {
  ControlPacket p;
  p.Op = op;
  p.LocalSession = kServer;
  p.MessageID = id;
  p.Payload = std::move(payload);
  p.AckIDs = std::move(acks);
  p.AckRemoteSession = kLocal;
  return p;
}

TEST(OpenVPNReliable, OrderAcknowledgementsAndSessions) {
  auto io = std::make_shared<scriptedIO>();
  ControlChannel ch(io, nullptr, kLocal);
  auto ex = io->Executor();
  const auto ctx = Context::Background();

  auto id = run(ex, ch.Send(ctx, Opcode::ControlHardResetClientV2, {}));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 0u);
  auto sent = io->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].AckIDs.empty());
  EXPECT_EQ(*sent[0].EncodePlain(), Bytes({0, 0, 0, 0, 0}));
  EXPECT_EQ(run(ex, ch.Send(ctx, Opcode::AckV1, {})).error().Message(),
            "opcode P_ACK_V1 cannot carry a reliable message");
  EXPECT_EQ(run(ex, ch.Send(ctx, Opcode::DataV1, {})).error().Message(),
            "opcode P_DATA_V1 cannot carry a reliable message");

  // The server's hard reset acknowledges ours.
  io->Push(fromServer(Opcode::ControlHardResetServerV2, 0, {}, {0}));
  auto p = run(ex, ch.Read(ctx));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Op, Opcode::ControlHardResetServerV2);
  EXPECT_EQ(ch.PendingCount(), 0u);
  EXPECT_EQ(ch.RemoteSessionID(), kServer);

  // 2 before 1: 2 is kept and acknowledged at once; 1 is delivered, then 2 without a read.
  io->Push(fromServer(Opcode::ControlV1, 2, {'b'}));
  io->Push(fromServer(Opcode::ControlV1, 1, {'a'}));
  auto one = run(ex, ch.Read(ctx));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->MessageID, 1u);
  sent = io->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Op, Opcode::AckV1);
  EXPECT_EQ(sent[1].AckIDs, std::vector<uint32_t>({0, 2}));
  EXPECT_EQ(sent[1].AckRemoteSession, kServer);
  int reads = io->reads_;
  auto two = run(ex, ch.Read(ctx));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->MessageID, 2u);
  EXPECT_EQ(io->reads_, reads);

  // A repeat of a delivered message is dropped and acknowledged; a P_ACK_V1 is never returned.
  io->Push(fromServer(Opcode::ControlV1, 0, {'x'}));
  io->Push(fromServer(Opcode::AckV1, 0, {}, {5}));
  io->Push(fromServer(Opcode::ControlV1, 3, {'c'}));
  auto three = run(ex, ch.Read(ctx));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->MessageID, 3u);
  EXPECT_EQ(io->Sent().back().AckIDs, std::vector<uint32_t>({1, 0}));

  // A soft reset starts key id 1 with message ids of its own: handed up, not taken for a repeat.
  auto soft = fromServer(Opcode::ControlSoftResetV1, 0);
  soft.KeyID = 1;
  io->Push(soft);
  auto sr = run(ex, ch.Read(ctx));
  ASSERT_TRUE(sr);
  EXPECT_EQ(sr->Op, Opcode::ControlSoftResetV1);
  EXPECT_EQ(sr->KeyID, 1);

  // Retransmission re-sends what is unacknowledged, with the pending acks.
  ASSERT_TRUE(run(ex, ch.Send(ctx, Opcode::ControlV1, Bytes{'q'})));
  ASSERT_TRUE(run(ex, ch.RetransmitPending(ctx)));
  sent = io->Sent();
  auto last = sent.back();
  EXPECT_EQ(last.MessageID, 1u);
  EXPECT_EQ(sent[sent.size() - 2].AckIDs, std::vector<uint32_t>({3, 0}));
  EXPECT_EQ(last.Payload, Bytes{'q'});
}

TEST(OpenVPNReliable, ControlConnReadsAndCloses) {
  auto io = std::make_shared<scriptedIO>();
  ControlChannel ch(io, nullptr, kLocal);
  ControlConn conn(ch);
  auto ex = io->Executor();
  const auto ctx = Context::Background();
  Bytes payload(25);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i);
  io->Push(fromServer(Opcode::ControlSoftResetV1, 0));
  io->Push(fromServer(Opcode::ControlV1, 1, payload));
  Bytes got;
  for (size_t want : {10u, 10u, 5u}) {
    Bytes b(10);
    auto n = run(ex, conn.Read(ctx, b));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, want);
    got.insert(got.end(), b.begin(), b.begin() + *n);
  }
  EXPECT_EQ(got, payload);
  EXPECT_EQ(io->reads_, 2);
  // Long writes go out as several messages.
  auto w = run(ex, conn.Write(ctx, Bytes(kMaxControlPayload * 2 + 1, 7)));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, kMaxControlPayload * 2 + 1);
  auto sent = io->Sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[sent.size() - 1].Payload.size(), 1u);
  EXPECT_EQ(sent[sent.size() - 3].Payload.size(), kMaxControlPayload);

  ASSERT_TRUE(conn.Close());
  EXPECT_TRUE(io->closed_);
  Bytes b(4);
  EXPECT_EQ(run(ex, conn.Read(ctx, b)).error().Message(), "use of closed network connection");
  EXPECT_EQ(run(ex, conn.Write(ctx, b)).error().Message(), "use of closed network connection");
  EXPECT_TRUE(conn.Close());
}

}  // namespace
}  // namespace vantorel::openvpn

// The client against silent servers on loopback: over UDP the hard reset goes out again every
// second until the handshake's deadline; over TCP once. With tls-crypt the first packet is
// already wrapped. The data path refuses to run before a handshake.
namespace vantorel::openvpn {
namespace {

ClientConfig silentConfig(const std::string& proto, bool tlsCrypt) {
  ClientConfig c;
  c.RemoteHost = "127.0.0.1";
  c.RemotePort = 1;
  c.Proto = proto;
  c.CA = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  c.Username = "u";
  if (tlsCrypt) {
    std::string hex;
    for (int i = 0; i < 256; i++) hex += "ab";
    c.TLSCrypt = hex;
  }
  EXPECT_TRUE(c.Prepare());
  return c;
}

// A UDP socket and a TCP listener on loopback, and a link dialled to the one of the kind asked
// for (its TCP connection accepted as `held`).
struct loopbackServer {
  explicit loopbackServer(bool udp) : udp(udp) {}
  Result<PacketIOPtr> Link(asio::any_io_executor ex) {
    int port = udp ? us.local_endpoint().port() : acc.local_endpoint().port();
    std::thread t;
    if (!udp) t = std::thread([&] { acc.accept(held); });
    auto conn = run(
        ex, dialer::DialContext(Context::Background(), udp ? "udp" : "tcp", "127.0.0.1:" + std::to_string(port), {}));
    if (t.joinable()) t.join();
    if (!conn) return Fail(conn.error());
    return udp ? NewDatagramPacketIO(*conn) : NewStreamPacketIO(*conn);
  }
  bool udp;
  asio::io_context io;
  asio::ip::udp::socket us{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::ip::tcp::acceptor acc{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::ip::tcp::socket held{io};
};

TEST(OpenVPNClient, SilentServers) {
  auto ex = Runtime::Default().Next();
  for (bool udp : {true, false}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    loopbackServer srv(udp);
    auto& us = srv.us;
    auto cfg = silentConfig(udp ? "udp" : "tcp", udp);
    const auto bg = Context::Background();
    auto link = srv.Link(ex);
    ASSERT_TRUE(link) << link.error().Message();
    auto client = Client::New(cfg, *link);
    ASSERT_TRUE(client);
    EXPECT_EQ(run(ex, (*client)->WriteIPPacket(bg, Bytes(20))).error().Message(), "openvpn data channel is not ready");
    EXPECT_EQ(run(ex, (*client)->ReadIPPacket(bg)).error().Message(), "openvpn data channel is not ready");
    auto [ctx, cancel] = WithTimeout(bg, std::chrono::milliseconds(3500));
    auto r = run(ex, (*client)->Handshake(ctx));
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Message();
    int retransmits = (*client)->Retransmits();
    // The text says what the handshake waited for; with tls-crypt (here over UDP), that a server
    // with another key is silent.
    EXPECT_TRUE(r.error().Message().starts_with(
        "read hard reset response after " + std::to_string(retransmits) +
        (udp ? " retransmits (no reply: is the tls-crypt key the server's?): " : " retransmits: ")))
        << r.error().Message();
    if (udp) {
      EXPECT_GE(retransmits, 1);  // fewer on a loaded machine, never more than the deadline allows
      EXPECT_LE(retransmits, 3);
      // Every hard reset arrived, each wrapped by tls-crypt.
      auto server = TLSCrypt::New(cfg.TLSCryptKey, false);
      ASSERT_TRUE(server);
      us.non_blocking(true);
      int got = 0;
      for (;;) {
        uint8_t b[2048];
        error_code ec;
        size_t n = us.receive(asio::buffer(b), 0, ec);
        if (ec) break;
        got++;
        auto p = DecodeControlPacket(&*server, std::span(b, n));
        ASSERT_TRUE(p) << p.error().Message();
        EXPECT_EQ(p->Op, Opcode::ControlHardResetClientV2);
        EXPECT_EQ(p->MessageID, 0u);
      }
      EXPECT_EQ(got, retransmits + 1);
    } else {
      EXPECT_EQ(retransmits, 0);
      uint8_t b[64];
      error_code ec;
      size_t n = asio::read(srv.held, asio::buffer(b, 16), ec);
      EXPECT_EQ(n, 16u);  // one 14-byte hard reset with its 2-byte length
      EXPECT_EQ(b[1], 14);
      EXPECT_EQ(b[2], 0x38);
    }
    (*client)->Close();
  }
}

// The links' batches against a real socket peer, over UDP and TCP: packets the peer sent at once
// come out whole and in order however they are split into reads (a TCP frame cut across two
// writes, several frames in one), one longer than its buffer is dropped but for the first buffer,
// a batch written goes out as the same packets, and an empty TCP frame is an error.
TEST(OpenVPNLink, Batches) {
  auto ex = Runtime::Default().Next();
  const auto bg = Context::Background();
  for (bool udp : {true, false}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    loopbackServer srv(udp);
    auto& us = srv.us;
    auto& peer = srv.held;
    auto made = srv.Link(ex);
    ASSERT_TRUE(made) << made.error().Message();
    auto link = *made;

    // Client to peer: one batch of three packets.
    std::vector<Bytes> out = {Bytes(1, 0x41), Bytes(1300, 0x42), Bytes(7, 0x43)};
    std::vector<std::span<const uint8_t>> spans(out.begin(), out.end());
    ASSERT_TRUE(run(ex, link->WritePacketBatch(bg, spans)));
    asio::ip::udp::endpoint from;
    for (auto& want : out) {
      Bytes got(2048);
      size_t n = 0;
      if (udp) {
        n = us.receive_from(asio::buffer(got), from);
      } else {
        uint8_t len[2];
        asio::read(peer, asio::buffer(len));
        n = size_t(len[0]) << 8 | len[1];
        asio::read(peer, asio::buffer(got.data(), n));
      }
      got.resize(n);
      EXPECT_EQ(got, want);
    }

    // Peer to client: 5000 bytes (first buffer), 3000 (too long for a 2048-byte buffer), 2 and 9.
    std::vector<Bytes> in = {Bytes(5000, 1), Bytes(3000, 2), Bytes(2, 3), Bytes(9, 4)};
    Bytes stream;
    for (auto& p : in) {
      if (udp) {
        us.send_to(asio::buffer(p), from);
        continue;
      }
      stream.push_back(static_cast<uint8_t>(p.size() >> 8));
      stream.push_back(static_cast<uint8_t>(p.size()));
      stream.insert(stream.end(), p.begin(), p.end());
    }
    if (!udp) {
      // Cut inside the second frame's length and inside the last frame.
      asio::write(peer, asio::buffer(stream.data(), 5003));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a separate read, most likely
      asio::write(peer, asio::buffer(stream.data() + 5003, stream.size() - 5003 - 4));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      asio::write(peer, asio::buffer(stream.data() + stream.size() - 4, 4));
    }
    Bytes storage(65536 + 3 * 2048);
    std::vector<std::span<uint8_t>> bufs = {std::span(storage).first(65536), std::span(storage).subspan(65536, 2048),
                                            std::span(storage).subspan(65536 + 2048, 2048),
                                            std::span(storage).subspan(65536 + 4096, 2048)};
    std::vector<Bytes> got;
    while (got.size() < 3) {
      std::vector<size_t> sizes(bufs.size());
      auto [ctx, cancel] = WithTimeout(bg, std::chrono::seconds(20));
      auto n = run(ex, link->ReadPacketBatch(ctx, bufs, sizes));
      cancel();
      ASSERT_TRUE(n) << n.error().Message();
      ASSERT_GE(*n, 1u);
      for (size_t i = 0; i < *n; i++) got.emplace_back(bufs[i].begin(), bufs[i].begin() + sizes[i]);
    }
    // The 3000-byte packet is dropped only when it did not land in a first buffer.
    std::vector<Bytes> want = {in[0], in[2], in[3]};
    if (got.size() == 4 || (got.size() == 3 && got[1] == in[1])) want.insert(want.begin() + 1, in[1]);
    while (got.size() < want.size()) {
      std::vector<size_t> sizes(bufs.size());
      auto n = run(ex, link->ReadPacketBatch(bg, bufs, sizes));
      ASSERT_TRUE(n) << n.error().Message();
      for (size_t i = 0; i < *n; i++) got.emplace_back(bufs[i].begin(), bufs[i].begin() + sizes[i]);
    }
    EXPECT_EQ(got, want);

    if (!udp) {
      uint8_t empty[2] = {0, 0};
      asio::write(peer, asio::buffer(empty));
      std::vector<size_t> sizes(bufs.size());
      auto n = run(ex, link->ReadPacketBatch(bg, bufs, sizes));
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Message(), "empty openvpn tcp packet");
    }
    (void)link->Close();
  }
}

}  // namespace
}  // namespace vantorel::openvpn
