// The Hysteria2 messages against the byte layouts of the protocol note (the worked examples there
// were computed from the note's tables, not by our encoder), the readers' bounds, and the
// fragmenter and reassembly.

#include <gtest/gtest.h>

#include "common/asio.h"
#include "protocol/hysteria2/choices.h"
#include "protocol/hysteria2/client.h"
#include "protocol/hysteria2/protocol.h"
#include "tests/support/mem_conn.h"

namespace vantorel::hysteria2 {
namespace {

Bytes hex(std::string_view h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    b.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return b;
}
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

template <class T>
T run(Task<T> t) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(t), asio::use_future);
  io.run();
  return f.get();
}

TEST(Hysteria2Protocol, NoteExamples) {
  EXPECT_EQ(EncodeTCPRequest("example.com:443", {}), hex("44 01 0f 65 78 61 6d 70 6c 65 2e 63 6f 6d 3a 34 34 33 00"));
  EXPECT_EQ(EncodeTCPResponse({.OK = true}, {}), hex("00 00 00"));
  UDPMessage m{.SessionID = 1, .PacketID = 0, .FragID = 0, .FragCount = 1, .Addr = "1.1.1.1:53", .Data = {0xab, 0xcd}};
  const auto wire = hex("00 00 00 01 00 00 00 01 0a 31 2e 31 2e 31 2e 31 3a 35 33 ab cd");
  EXPECT_EQ(m.Encode(), wire);
  auto back = ParseUDPMessage(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SessionID, 1u);
  EXPECT_EQ(back->Addr, "1.1.1.1:53");
  EXPECT_EQ(back->Data, (Bytes{0xab, 0xcd}));
}

// The stream readers: the note's bytes (with padding and a message) read back; fields past their
// bounds, a wrong request id and a cut stream fail.
TEST(Hysteria2Protocol, StreamReaders) {
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
    std::string value;  // the address, or the response's message with "ok:"/"err:" in front
  } requests[] = {
      {"example", str(hex("44 01 0f 65 78 61 6d 70 6c 65 2e 63 6f 6d 3a 34 34 33 00")), true, "example.com:443"},
      {"padding", str(hex("44 01 03 61 3a 31 02 ff ff")), true, "a:1"},
      {"wrong id", str(hex("44 02 03 61 3a 31 00")), false, ""},
      {"address too long", str(hex("44 01 48 01")) + std::string(0x801, 'a') + str(hex("00")), false, ""},
      {"padding too long", str(hex("44 01 03 61 3a 31 50 01")) + std::string(0x1001, 'p'), false, ""},
      {"cut", str(hex("44 01 0f 65 78")), false, ""},
  };
  for (auto& c : requests) {
    auto r = run([&]() -> Task<Result<std::string>> {
      transporttest::MemConn mc(co_await asio::this_coro::executor);
      mc.input = c.bytes;
      co_return co_await ReadTCPRequest(mc);
    }());
    EXPECT_EQ(bool(r), c.ok) << c.what;
    if (r) EXPECT_EQ(*r, c.value) << c.what;
  }
  Case responses[] = {
      {"ok", str(hex("00 00 00")), true, "ok:"},
      {"error with message and padding", str(hex("01 04 6e 6f 70 65 01 00")), true, "err:nope"},
      {"message too long", str(hex("01 48 01")) + std::string(0x801, 'm') + str(hex("00")), false, ""},
      {"cut", str(hex("00 00")), false, ""},
  };
  for (auto& c : responses) {
    auto r = run([&]() -> Task<Result<TCPResponse>> {
      transporttest::MemConn mc(co_await asio::this_coro::executor);
      mc.input = c.bytes;
      co_return co_await ReadTCPResponse(mc);
    }());
    EXPECT_EQ(bool(r), c.ok) << c.what;
    if (r) EXPECT_EQ((r->OK ? "ok:" : "err:") + r->Message, c.value) << c.what;
  }
}

TEST(Hysteria2Protocol, UDPMessagesThatAreDropped) {
  struct Case {
    const char* what;
    std::string hex;
  } cases[] = {
      {"empty", ""},
      {"header only", "00 00 00 01 00 00 00 01"},
      {"fragment count 0", "00 00 00 01 00 00 00 00 03 61 3a 31"},
      {"fragment id at the count", "00 00 00 01 00 00 02 02 03 61 3a 31"},
      {"address past the end", "00 00 00 01 00 00 00 01 05 61 3a 31"},
      {"empty address", "00 00 00 01 00 00 00 01 00 ab"},
      {"address longer than the bound", "00 00 00 01 00 00 00 01 48 01"},
  };
  for (auto& c : cases) EXPECT_FALSE(ParseUDPMessage(hex(c.hex))) << c.what;
}

UDPMessage payload(size_t n, uint16_t packet = 7) {
  UDPMessage m{.SessionID = 9, .PacketID = packet, .Addr = "127.0.0.1:5353"};
  m.Data.resize(n);
  for (size_t i = 0; i < n; ++i) m.Data[i] = uint8_t(i * 31 + 7);
  return m;
}

// A 3,000-byte payload at the default limit: every fragment fits, each carries the address, and
// any order of arrival (with a duplicate) gives the packet back once.
TEST(Hysteria2Protocol, FragmentsAndReassembly) {
  auto m = payload(3000);
  auto frags = FragUDPMessage(m, kDefaultUDPMTU);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 3u);
  for (auto& f : *frags) {
    EXPECT_LE(f.Encode().size(), kDefaultUDPMTU);
    EXPECT_EQ(f.Addr, m.Addr);
    EXPECT_EQ(f.FragCount, 3);
    auto parsed = ParseUDPMessage(f.Encode());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Data, f.Data);
  }
  Defragger d;
  EXPECT_FALSE(d.Feed((*frags)[2]));
  EXPECT_FALSE(d.Feed((*frags)[2]));
  EXPECT_FALSE(d.Feed((*frags)[0]));
  auto whole = d.Feed((*frags)[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Data, m.Data);
  EXPECT_EQ(whole->FragCount, 1);
  EXPECT_EQ(d.PendingPackets(), 0u);
  EXPECT_FALSE(d.Feed((*frags)[0]));  // a late copy starts over, it does not deliver twice

  // What fits goes as it is; no room for a payload, or more than 255 fragments, fails.
  auto one = FragUDPMessage(payload(10), kDefaultUDPMTU);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_FALSE(FragUDPMessage(payload(100), payload(0).Size()));
  EXPECT_FALSE(FragUDPMessage(payload(65000), payload(0).Size() + 100));
}

// The reassembly's bounds: an incomplete packet is given up after the wait, a packet id reused
// with another count starts over, at most kMaxPendingPackets wait at once.
TEST(Hysteria2Protocol, ReassemblyBounds) {
  auto now = Defragger::Clock::now();
  Defragger d([&] { return now; });
  auto frags = *FragUDPMessage(payload(2000, 1), 1000);
  ASSERT_EQ(frags.size(), 3u);
  EXPECT_FALSE(d.Feed(frags[0]));
  now += kFragmentWait + std::chrono::seconds(1);
  EXPECT_FALSE(d.Feed(frags[1]));
  EXPECT_FALSE(d.Feed(frags[2]));  // the first fragment was dropped with its old packet
  EXPECT_EQ(d.PendingPackets(), 1u);

  auto two = *FragUDPMessage(payload(1500, 1), 1000);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_FALSE(d.Feed(two[0]));  // same id, another count
  ASSERT_TRUE(d.Feed(two[1]));

  for (uint16_t id = 100; id < 100 + 3 * kMaxPendingPackets; ++id)
    d.Feed((*FragUDPMessage(payload(1500, id), 1000))[0]);
  EXPECT_EQ(d.PendingPackets(), kMaxPendingPackets);
}

TEST(Hysteria2Client, RateChoice) {
  struct Case {
    const char* what;
    uint64_t configured;
    std::optional<std::string_view> rx;
    std::optional<uint64_t> want;  // none: BBR
  } cases[] = {
      {"no upload rate: BBR whatever the server says", 0, "1000", std::nullopt},
      {"server auto: BBR", 5000, "auto", std::nullopt},
      {"server no limit: ours", 5000, "0", 5000},
      {"server lower: theirs", 5000, "1000", 1000},
      {"server higher: ours", 5000, "9000", 5000},
      {"unreadable: no limit", 5000, "fast", 5000},
      {"absent: no limit", 5000, std::nullopt, 5000},
  };
  for (auto& c : cases) EXPECT_EQ(ChooseSendRate(c.configured, ParseAuthResponse("true", c.rx)), c.want) << c.what;
  EXPECT_TRUE(ParseAuthResponse("true", {}).UDPEnabled);
  EXPECT_FALSE(ParseAuthResponse("false", {}).UDPEnabled);
  EXPECT_FALSE(ParseAuthResponse(std::nullopt, {}).UDPEnabled);
}

}  // namespace
}  // namespace vantorel::hysteria2
