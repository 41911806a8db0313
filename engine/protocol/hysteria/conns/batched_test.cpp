// The obfuscating packet wrappers under the QUIC socket's batched path (their transforms applied
// around the plain socket) against the same wrappers read and written one datagram at a time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "common/asio.h"
#include "common/runtime.h"
#include "protocol/hysteria/conns/udp.h"
#include "protocol/hysteria/conns/wechat.h"
#include "protocol/hysteria2/gecko/gecko.h"
#include "protocol/hysteria2/gecko/salamander.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "transport/quic/io_test_support.h"
#include "transport/quic/listener.h"
#include "transport/quic/quic.h"
#include "transport/quic/socket.h"

namespace vantorel::hysteria::conns {
namespace {

using net::nettest::RunTask;
using namespace std::chrono_literals;

std::vector<std::byte> batchPattern(size_t n, uint8_t seed) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<uint8_t>(seed + i * 7 + i / 251));
  return v;
}

const std::string kBatchKey = "batched obfuscation key";

net::PacketConnPtr wrapFor(const std::string& how, net::PacketConnPtr pc) {
  auto pw = std::as_bytes(std::span(kBatchKey.data(), kBatchKey.size()));
  auto xplus = std::make_shared<obfs::XPlusObfuscator>(kBatchKey);
  if (how == "xplus") return std::make_shared<ObfsUDPConn>(pc, xplus);
  if (how == "wechat") return std::make_shared<ObfsWeChatUDPConn>(pc, std::make_shared<obfs::DummyObfuscator>());
  if (how == "wechat+xplus") return std::make_shared<ObfsWeChatUDPConn>(pc, xplus);
  if (how == "salamander") return hysteria2::NewSalamanderConn(pc, pw);
  if (how == "xplus over salamander") return std::make_shared<ObfsUDPConn>(hysteria2::NewSalamanderConn(pc, pw), xplus);
  if (how == "gecko") return hysteria2::NewGeckoConn(pc, pw, 512, 1200);
  ADD_FAILURE() << "no wrapper " << how;
  return pc;
}

// Datagrams sent as batches (a GSO run with a shorter last one, a single one) arrive whole, in
// order and unchanged, whichever side takes the batched path. Every datagram but one starts as a
// QUIC short-header packet; the long-header one in the middle of the run is fragmented by gecko,
// which the batched sender leaves to the wrapper and the batched receiver joins again.
TEST(BatchedWrapperTest, SameDatagramsAsOneAtATime) {
  const char* wrappers[] = {"xplus", "wechat", "wechat+xplus", "salamander", "xplus over salamander", "gecko"};
  for (const std::string how : wrappers) {
    for (bool batchedSender : {true, false}) {
      SCOPED_TRACE(how + (batchedSender ? ", batched sender" : ", batched receiver"));
      asio::io_context io;
      RunTask(io, [how, batchedSender]() -> Task<> {
        auto ex = co_await asio::this_coro::executor;
        auto rawA = quic::iotest::LoopbackUdp(ex), rawB = quic::iotest::LoopbackUdp(ex);
        net::PacketConnPtr a = wrapFor(how, rawA), b = wrapFor(how, rawB);
        // The other side reads and writes through the wrapper itself.
        if (batchedSender)
          b = std::make_shared<quic::iotest::Opaque>(b);
        else
          a = std::make_shared<quic::iotest::Opaque>(a);
        quic::Socket sa(a), sb(b);
        EXPECT_EQ(sa.Native(), batchedSender);
        EXPECT_EQ(sb.Native(), !batchedSender);
        auto run = batchPattern(40 * 1200 + 345, 1);
        for (size_t i = 0; i < 41; ++i) run[i * 1200] = std::byte{0x41};
        run[5 * 1200] = std::byte{0xC3};
        auto single = batchPattern(77, 2);
        single[0] = std::byte{0x40};
        NetAddr to = rawB->LocalAddr();
        quic::SendBatch batches[] = {{run, 1200, &to}, {single, 0, &to}};
        CO_ASSERT_TRUE(co_await sa.Send(batches));
        // A datagram that never arrives ends the wait with the receiver's socket closed.
        auto guard = std::make_shared<asio::steady_timer>(ex, 20s);
        guard->async_wait([rawB](const std::error_code& ec) {
          if (!ec) (void)rawB->Close();
        });
        std::vector<std::vector<std::byte>> got;
        while (got.size() < 42) {
          auto r = co_await sb.Receive();
          CO_ASSERT_TRUE(r);
          for (auto& d : *r) {
            EXPECT_EQ(d.from, rawA->LocalAddr());
            got.emplace_back(d.data.begin(), d.data.end());
          }
        }
        CO_ASSERT_EQ(got.size(), 42u);
        for (size_t i = 0; i < 40; ++i) {
          EXPECT_TRUE(got[i] == std::vector<std::byte>(run.begin() + i * 1200, run.begin() + (i + 1) * 1200)) << i;
        }
        EXPECT_EQ(got[40], std::vector<std::byte>(run.end() - 345, run.end()));
        EXPECT_EQ(got[41], single);
        guard->cancel();
        (void)sa.Close();
        (void)sb.Close();
      });
    }
  }
}

// Our QUIC end to end with one side batched under the wrapper and the other one datagram at a
// time: the handshake (long headers, which gecko fragments) and a bulk stream echoed back.
TEST(BatchedWrapperTest, QuicEchoAgainstOneAtATimePeer) {
  struct Case {
    std::string how;
    bool batchedClient;
  } cases[] = {{"xplus", true}, {"wechat+xplus", false}, {"gecko", true}, {"gecko", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how + (c.batchedClient ? ", batched client" : ", batched server"));
    asio::io_context io;
    RunTask(io, [c]() -> Task<> {
      auto ex = co_await asio::this_coro::executor;
      auto rawS = quic::iotest::LoopbackUdp(ex);
      net::PacketConnPtr spc = wrapFor(c.how, rawS);
      net::PacketConnPtr cpc = wrapFor(c.how, quic::iotest::LoopbackUdp(ex));
      if (c.batchedClient)
        spc = std::make_shared<quic::iotest::Opaque>(spc);
      else
        cpc = std::make_shared<quic::iotest::Opaque>(cpc);
      auto l = quic::Listen(spc, quic::iotest::ServerTLS(), std::make_shared<quic::Config>());
      CO_ASSERT_TRUE(l);
      auto listener = *l;
      Spawn(ex, [listener]() -> Task<> {
        auto conn = co_await listener->Accept(Context::Background());
        if (!conn) co_return;
        auto s = co_await (*conn)->AcceptStream(Context::Background());
        if (!s) co_return;
        co_await quic::iotest::EchoStream(*s);
        co_await (*conn)->Ctx().Wait();
      });
      auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
      auto conn = co_await quic::Dial(ctx, cpc, true, rawS->LocalAddr(), quic::iotest::ClientTLS(),
                                      std::make_shared<quic::Config>(), false);
      if (!conn) ADD_FAILURE() << conn.error().Message();
      CO_ASSERT_TRUE(conn);
      auto s = co_await (*conn)->OpenStreamSync(ctx);
      CO_ASSERT_TRUE(s);
      auto data = batchPattern(2 << 20, 3);
      CO_ASSERT_TRUE(co_await (*s)->Write(data));
      (void)(*s)->CloseWrite();
      auto back = co_await quic::iotest::ReadAll(**s);
      cancel();
      if (!back) ADD_FAILURE() << back.error().Message();
      CO_ASSERT_TRUE(back);
      EXPECT_TRUE(*back == data);
      (void)(*conn)->CloseWithError(0, "");
      (void)listener->Close();
      (void)rawS->Close();
    });
  }
}

// XPlus datagrams against a peer written apart from ours (Python): it decodes each datagram it gets
// (SHA-256(key || salt) cycled over what follows the salt) and answers with the payload encoded
// under a fresh salt of its own. Sizes straddle the word and block steps of the mask; the datagrams
// go through the batched socket (a GSO run with a shorter last one, and singles) and through the
// connection's own WriteTo, WaitReadFrom and ReadFrom.
TEST(BatchedWrapperTest, XPlusAgainstAnIndependentPeer) {
  const std::string python = "/usr/bin/python3";
  if (access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << python;
  testing::TempDir dir;
  auto script = dir.Write("xplus.py", R"(import hashlib, os, socket, sys
key = sys.argv[1].encode()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print("port %d" % s.getsockname()[1], flush=True)
s.settimeout(60)
def mask(salt, data):
    pad = hashlib.sha256(key + salt).digest()
    return bytes(b ^ pad[i % 32] for i, b in enumerate(data))
while True:
    try:
        d, a = s.recvfrom(65535)
    except socket.timeout:
        break
    if len(d) <= 16:
        continue
    salt = os.urandom(16)
    s.sendto(salt + mask(salt, mask(d[:16], d[16:])), a)
)");
  testing::Process proc({python, script, kBatchKey}, dir.Path() + "/xplus.log");
  std::string log;
  for (int i = 0; i < 400 && log.find('\n') == std::string::npos && proc.Running(); ++i) {
    std::this_thread::sleep_for(50ms);
    log = proc.Log();
  }
  ASSERT_TRUE(log.starts_with("port ")) << log;
  const NetAddr peer = NetAddr::Udp(AddrPort{IPAddr::V4({127, 0, 0, 1}), uint16_t(std::stoi(log.substr(5)))});

  const size_t singles[] = {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1337, 9000};
  std::vector<std::vector<std::byte>> sent;
  auto run = batchPattern(5 * 1200 + 777, 5);
  for (size_t off = 0; off < run.size(); off += 1200)
    sent.emplace_back(run.begin() + off, run.begin() + std::min(run.size(), off + 1200));
  const size_t inRun = sent.size();
  for (size_t n : singles) sent.push_back(batchPattern(n, uint8_t(n)));
  auto sorted = [](std::vector<std::vector<std::byte>> v) {
    std::sort(v.begin(), v.end());
    return v;
  };

  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched ? "batched socket" : "the connection itself");
    asio::io_context io;
    RunTask(io, [&]() -> Task<> {
      auto ex = co_await asio::this_coro::executor;
      auto raw = quic::iotest::LoopbackUdp(ex);
      auto conn = wrapFor("xplus", raw);
      // An answer that never comes ends the wait with the socket closed.
      auto guard = std::make_shared<asio::steady_timer>(ex, 20s);
      guard->async_wait([raw](const std::error_code& ec) {
        if (!ec) (void)raw->Close();
      });
      std::vector<std::vector<std::byte>> got;
      if (batched) {
        quic::Socket sock(conn);
        CO_ASSERT_TRUE(sock.Native());
        std::vector<quic::SendBatch> batches{{run, 1200, &peer}};
        for (size_t i = inRun; i < sent.size(); ++i) batches.push_back({sent[i], 0, &peer});
        CO_ASSERT_TRUE(co_await sock.Send(batches));
        while (got.size() < sent.size()) {
          auto r = co_await sock.Receive();
          CO_ASSERT_TRUE(r);
          for (auto& d : *r) got.emplace_back(d.data.begin(), d.data.end());
        }
      } else {
        for (const auto& d : sent) {
          auto w = co_await conn->WriteTo(d, peer);
          CO_ASSERT_TRUE(w);
          EXPECT_EQ(*w, d.size());
        }
        std::vector<std::byte> b(65536);
        while (got.size() < sent.size()) {
          if (got.size() % 2) {
            auto r = co_await conn->ReadFrom(b);
            CO_ASSERT_TRUE(r);
            got.emplace_back(b.begin(), b.begin() + r->first);
          } else {
            auto r = co_await conn->WaitReadFrom();
            CO_ASSERT_TRUE(r);
            got.emplace_back(r->data.Bytes().begin(), r->data.Bytes().end());
          }
        }
      }
      guard->cancel();
      EXPECT_TRUE(sorted(got) == sorted(sent));
      (void)conn->Close();
    });
  }
}

// A wrapped socket offers QUIC the same room as a plain one on the same path, less what its
// wrappers add to each datagram (salts of 16 and 8 bytes, gecko over its Salamander salt, the
// WeChat header of 13), so a
// connection over an obfuscated socket probes up to the same packet sizes as a plain one.
TEST(BatchedWrapperTest, PayloadLimitsLessTheWrappersOverhead) {
  asio::io_context io;
  auto ex = io.get_executor();
  auto peer = quic::iotest::LoopbackUdp(ex);
  const NetAddr to = peer->LocalAddr();
  quic::Socket plain(quic::iotest::LoopbackUdp(ex));
  const size_t receive = plain.ReceivePayloadLimit(), path = plain.PathPayloadLimit(to);
  ASSERT_GT(receive, 1500u);
  ASSERT_GT(path, 1500u);  // loopback's MTU
  for (auto [how, overhead] : std::vector<std::pair<std::string, size_t>>{
           {"xplus", 16}, {"salamander", 8}, {"wechat+xplus", 29}, {"xplus over salamander", 24}, {"gecko", 8}}) {
    SCOPED_TRACE(how);
    quic::Socket wrapped(wrapFor(how, quic::iotest::LoopbackUdp(ex)));
    ASSERT_TRUE(wrapped.Native());
    EXPECT_EQ(wrapped.ReceivePayloadLimit(), receive - overhead);
    EXPECT_EQ(wrapped.PathPayloadLimit(to), path - overhead);
  }
}

}  // namespace
}  // namespace vantorel::hysteria::conns
