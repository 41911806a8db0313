// The version 5 codec against byte vectors written by tests/fixtures/tuic/gen_v5_vectors.py, both
// ways, and the reassembly of fragments.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "common/asio.h"
#include "common/net/buffered_conn.h"
#include "common/net/pipe.h"
#include "constant/metadata.h"
#include "protocol/tuic/common/types.h"
#include "protocol/tuic/v5/frag.h"
#include "protocol/tuic/v5/packet.h"
#include "protocol/tuic/v5/protocol.h"
#include "tests/support/net_util.h"

namespace vantorel::tuic::v5 {
namespace {

using net::nettest::RunTask;

// `start` continues the sequence, so pattern(100, 200) equals bytes 200 to 299 of pattern(300).
// Slices joined in the right order therefore match one long pattern, and a swapped pair does not.
// The period of 251 keeps the bytes from lining up with power-of-two sizes.
std::vector<std::byte> pattern(size_t n, size_t start = 0) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte((i + start) % 251);
  return v;
}

// Two lower-case digits per byte, so a length checked on the text is twice the wire length.
std::string hex(std::span<const std::byte> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[uint8_t(x) >> 4];
    s += d[uint8_t(x) & 15];
  }
  return s;
}

std::vector<std::byte> unhex(const std::string& s) {
  std::vector<std::byte> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(std::byte(std::stoi(s.substr(i, 2), nullptr, 16)));
  return v;
}

// Loads the file on first use and keeps the map for the life of the process. The file is a run of
// name and hex pairs split by white space. If it cannot be opened the map stays empty, and each
// lookup through vec reports the failure.
const std::map<std::string, std::string>& vectors() {
  static const auto* m = [] {
    auto* m = new std::map<std::string, std::string>;
    const char* src = std::getenv("VANTOREL_SOURCE_DIR");
    std::ifstream f(std::string(src ? src : "..") + "/tests/fixtures/tuic/v5_vectors.txt");
    for (std::string name, h; f >> name >> h;) (*m)[name] = h;
    return m;
  }();
  return *m;
}

std::string vec(const std::string& name) {
  auto it = vectors().find(name);
  // Records a failure without ending the test; the empty string returned then goes into the
  // caller's own comparison.
  EXPECT_NE(it, vectors().end()) << "no vector " << name << " (run from the build directory)";
  return it == vectors().end() ? "" : it->second;
}

// The text must be a valid IP, as the parse result is dereferenced unchecked.
Address ip(const char* text, uint16_t port) { return NewAddressAddrPort({*IPAddr::Parse(text), port}); }

// Takes the production path through NewAddress, so the name must be at most 255 bytes for the
// dereference to hold.
Address domain(const std::string& name, uint16_t port) {
  constant::Metadata m;
  m.Host = name;
  m.DstPort = port;
  return *NewAddress(m);
}

// Accepts whatever has a WriteTo for the pooled buffer, which lets commands and a bare head share
// one comparison with the vectors.
template <class T>
std::string encode(const T& cmd) {
  auto w = pool::GetBuffer();
  cmd.WriteTo(*w);
  return hex(w->Bytes());
}

// Builds a packet as a reader would leave it, with SIZE equal to the length of DATA. The data is
// copied, so a temporary pattern may be passed.
Packet packet(uint16_t assoc, uint16_t id, uint8_t total, uint8_t fid, std::span<const std::byte> data, Address a) {
  Packet p;
  p.ASSOC_ID = assoc;
  p.PKT_ID = id;
  p.FRAG_TOTAL = total;
  p.FRAG_ID = fid;
  p.SIZE = uint16_t(data.size());
  p.ADDR = a;
  p.DATA = buf::Buffer::New(data.size());
  p.DATA.Write(data);
  return p;
}

TEST(TuicV5CodecTest, EncodesEveryCommandAsTheVectors) {
  Authenticate auth;
  // The token's pattern starts at 100, so its bytes differ from the UUID's and a swap of the two
  // fields would show.
  auto u = pattern(16), t = pattern(32, 100);
  std::memcpy(auth.UUID.data(), u.data(), 16);
  std::memcpy(auth.TOKEN.data(), t.data(), 32);
  EXPECT_EQ(encode(auth), vec("authenticate"));
  EXPECT_EQ(encode(auth).size(), 100u);  // 50 bytes

  EXPECT_EQ(encode(Connect{.ADDR = domain("abc", 443)}), vec("connect_domain"));
  EXPECT_EQ(encode(Connect{.ADDR = ip("10.0.0.1", 80)}), vec("connect_ipv4"));
  EXPECT_EQ(encode(Connect{.ADDR = ip("2001:db8::1", 8443)}), vec("connect_ipv6"));
  // The longest name the length byte allows; with head, type and port the command takes 261 bytes.
  EXPECT_EQ(encode(Connect{.ADDR = domain(std::string(255, 'a'), 1)}), vec("connect_domain_255"));
  EXPECT_EQ(encode(Dissociate{.ASSOC_ID = 1}), vec("dissociate"));
  EXPECT_EQ(encode(CommandHead{kVersion, uint8_t(CommandType::Heartbeat)}), vec("heartbeat"));

  auto p = packet(1, 7, 1, 0, pattern(3), ip("10.0.0.1", 53));
  EXPECT_EQ(encode(p), vec("packet_ipv4"));
  // The measure is 11 + 4 + 3 = 18, while the wire has 10 bytes of fields, 7 of address and 3 of
  // data.
  EXPECT_EQ(p.BytesLen(), 18u);  // two below the 20 bytes on the wire
  EXPECT_EQ(encode(packet(2, 8, 1, 0, pattern(5), Address{})), vec("packet_none"));

  // The overhead of an IPv6 packet without data, by the size measure.
  EXPECT_EQ(packet(0, 0, 1, 0, {}, ip("2001:db8::1", 1)).BytesLen(), kPacketOverhead);
  EXPECT_EQ(kPacketOverhead, 27u);
  EXPECT_EQ(kMaxFragmentSize, 1170u);

  // The SOCKS5 type numbers differ from the wire's for names and IPv6, so each of the three kinds
  // has a vector.
  EXPECT_EQ(hex(Connect{.ADDR = ip("10.0.0.1", 80)}.ADDR.SocksAddr().Bytes()), vec("socks_ipv4"));
  EXPECT_EQ(hex(domain("abc", 443).SocksAddr().Bytes()), vec("socks_domain"));
  EXPECT_EQ(hex(ip("2001:db8::1", 8443).SocksAddr().Bytes()), vec("socks_ipv6"));
}

// Feeds `bytes` through a pipe one small write at a time, so that the reader sees a command in
// pieces, and hands the reading end to `read`.
template <class F>
auto readFromStream(const std::string& h, F read) {
  asio::io_context io;
  // The result type is whatever `read` returns, so one helper serves all the stream readers.
  return RunTask(io, [&]() -> decltype(read(std::declval<net::BufferedConn&>())) {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex);
    auto bytes = unhex(h);
    // The writer has to be started before the read, which would otherwise wait on a pipe that
    // nobody fills. It owns copies of the pipe end and the bytes, stops if a write fails, and
    // closes its end when done, so that a truncated command ends in EOF instead of a hang.
    asio::co_spawn(
        ex,
        [a = a, bytes]() -> Task<> {
          // Seven bytes at a time splits the 9-byte Connect for "abc" just before its port, which
          // makes readRecord peek again.
          for (size_t i = 0; i < bytes.size(); i += 7) {
            auto part = std::span(bytes).subspan(i, std::min<size_t>(7, bytes.size() - i));
            if (!co_await a->Write(part)) co_return;
          }
          (void)a->Close();
        },
        asio::detached);
    auto r = net::NewBufferedConn(b);
    co_return co_await read(*r);
  });
}

TEST(TuicV5CodecTest, ReadsTheVectorsBackFromStreamsAndDatagrams) {
  for (auto name : {"connect_domain", "connect_ipv4", "connect_ipv6", "connect_domain_255", "connect_domain_0"}) {
    SCOPED_TRACE(name);
    auto c = readFromStream(vec(name), [](net::BufferedConn& r) { return ReadConnect(r); });
    ASSERT_TRUE(c) << c.error().Message();
    // Encoding the decoded command must give back the input, which checks all its wire fields at
    // once.
    EXPECT_EQ(encode(*c), vec(name));
  }
  auto c0 = readFromStream(vec("connect_domain_0"), [](net::BufferedConn& r) { return ReadConnect(r); });
  EXPECT_EQ(c0->ADDR.String(), ":7");
  auto c255 = readFromStream(vec("connect_domain_255"), [](net::BufferedConn& r) { return ReadConnect(r); });
  // The length byte and 255 characters: one more than a uint8_t could count.
  EXPECT_EQ(c255->ADDR.ADDRLen, 256);

  // Reads the head and then the body by hand, a pairing that ReadConnect and ReadPacket do
  // themselves.
  auto auth = readFromStream(vec("authenticate"), [](net::BufferedConn& r) -> Task<Result<Authenticate>> {
    auto h = co_await ReadCommandHead(r);
    if (!h) co_return Fail(h.error());
    co_return co_await ReadAuthenticateWithHead(*h, r);
  });
  ASSERT_TRUE(auth);
  EXPECT_EQ(encode(*auth), vec("authenticate"));
  auto dis = readFromStream(vec("dissociate"), [](net::BufferedConn& r) -> Task<Result<Dissociate>> {
    auto h = co_await ReadCommandHead(r);
    if (!h) co_return Fail(h.error());
    co_return co_await ReadDissociateWithHead(*h, r);
  });
  ASSERT_TRUE(dis);
  EXPECT_EQ(dis->ASSOC_ID, 1);

  for (auto name : {"packet_ipv4", "packet_none", "frag0", "frag1", "frag2"}) {
    SCOPED_TRACE(name);
    auto s = readFromStream(vec(name), [](net::BufferedConn& r) { return ReadPacket(r); });
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(encode(*s), vec(name));
    auto bytes = unhex(vec(name));
    // The cursor is a view, so `bytes` has to outlive it.
    Cursor c(bytes);
    auto h = ReadCommandHead(c);
    ASSERT_TRUE(h);
    auto d = ReadPacketWithHead(*h, c);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(encode(*d), vec(name));
  }
  auto p = readFromStream(vec("packet_ipv4"), [](net::BufferedConn& r) { return ReadPacket(r); });
  EXPECT_EQ(p->ADDR.String(), "10.0.0.1:53");
  EXPECT_EQ(p->SIZE, 3);
}

TEST(TuicV5CodecTest, RefusesWhatIsShortOrOfAnotherType) {
  EXPECT_EQ(CommandTypeString(7), "UnknowCommand: 0x7");
  EXPECT_EQ(CommandTypeString(2), "Packet");

  // The head is well formed but names another command, so the refusal comes from the type check
  // and not from missing bytes.
  auto wrong = readFromStream(vec("packet_ipv4"), [](net::BufferedConn& r) { return ReadConnect(r); });
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "error command type: Packet");

  // Every proper prefix of a command fails, as a stream and as a datagram.
  for (auto name : {"connect_domain", "packet_ipv4", "frag1", "authenticate"}) {
    auto full = vec(name);
    // Steps by two digits, one byte, from the empty input up to one byte short of the whole.
    for (size_t n = 0; n < full.size(); n += 2) {
      SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(n / 2));
      auto prefix = full.substr(0, n);
      if (std::string(name) == "authenticate") {
        auto r = readFromStream(prefix, [](net::BufferedConn& r) -> Task<Result<Authenticate>> {
          auto h = co_await ReadCommandHead(r);
          if (!h) co_return Fail(h.error());
          co_return co_await ReadAuthenticateWithHead(*h, r);
        });
        // Just the failure is checked, because the error depends on the cut: a plain EOF at a
        // record's start, an unexpected one inside it.
        EXPECT_FALSE(r);
        continue;
      }
      bool isPacket = std::string(name) != "connect_domain";
      if (isPacket) {
        auto r = readFromStream(prefix, [](net::BufferedConn& r) { return ReadPacket(r); });
        EXPECT_FALSE(r);
        auto bytes = unhex(prefix);
        Cursor c(bytes);
        auto h = ReadCommandHead(c);
        // A cut below 2 bytes already fails at the head, leaving no body to try.
        if (h) {
          EXPECT_FALSE(ReadPacketWithHead(*h, c));
        }
      } else {
        EXPECT_FALSE(readFromStream(prefix, [](net::BufferedConn& r) { return ReadConnect(r); }));
      }
    }
  }
}

TEST(TuicV5CodecTest, BuildsAddressesFromDestinations) {
  constant::Metadata m;
  m.Host = std::string(256, 'a');
  m.DstPort = 1;
  EXPECT_FALSE(NewAddress(m)) << "a name over 255 bytes is refused, not cut";

  // The host has to go first, since NewAddress prefers it to the IP.
  m.Host.clear();
  m.DstIP = *IPAddr::Parse("192.0.2.1");
  EXPECT_EQ(NewAddress(m)->TYPE, kAtypIPv4);
  m.DstIP = IPAddr();
  EXPECT_EQ(NewAddress(m)->TYPE, kAtypDomain);
  // Neither host nor IP is left, so the address is an empty name: just its zero length byte.
  EXPECT_EQ(NewAddress(m)->ADDRLen, 1);

  auto mapped = NewAddressNetAddr(NetAddr::Udp({*IPAddr::Parse("::ffff:192.0.2.1"), 53}));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->TYPE, kAtypIPv4);
  EXPECT_EQ(mapped->ADDRLen, 4);
  EXPECT_EQ(mapped->String(), "192.0.2.1:53");

  // Without an endpoint, and with text that is not an IP, this goes through the last step of
  // NewAddressNetAddr, which sends host and port as a name.
  NetAddr named;
  named.network = "udp";
  named.host = "example.com";
  named.hostPort = 53;
  auto n = NewAddressNetAddr(named);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->TYPE, kAtypDomain);
  EXPECT_EQ(n->String(), "example.com:53");
  EXPECT_EQ(ip("2001:db8::1", 443).String(), "[2001:db8::1]:443");
  EXPECT_EQ(NewAddressAddrPort({}).TYPE, kAtypIPv6);
  EXPECT_EQ(NewAddressAddrPort({}).ADDRLen, 0);
}

// Cuts one continuous pattern into `total` pieces of `each` bytes, with the address on the first
// piece only, as on the wire. `total` must fit in a byte.
std::vector<Packet> fragments(uint16_t id, size_t total, size_t each, std::optional<Address> first = {}) {
  std::vector<Packet> out;
  for (size_t i = 0; i < total; ++i) {
    out.push_back(packet(3, id, uint8_t(total), uint8_t(i), pattern(each, i * each),
                         i == 0 ? first.value_or(ip("10.0.0.1", 53)) : Address{}));
  }
  return out;
}

TEST(TuicV5DefragTest, PutsFragmentsTogetherInOrder) {
  deFragger d;
  auto f = fragments(1, 3, 100);
  EXPECT_FALSE(d.Feed(std::move(f[2])));
  // Built anew because f[2] was moved away. If the repeat were counted as a third piece, the
  // packet would complete one fragment too early and the next check would fail.
  EXPECT_FALSE(d.Feed(packet(3, 1, 3, 2, pattern(100, 200), Address{}))) << "a repeated fragment is dropped";
  EXPECT_FALSE(d.Feed(std::move(f[0])));
  auto whole = d.Feed(std::move(f[1]));
  ASSERT_TRUE(whole);
  EXPECT_EQ(hex(whole->DATA.Bytes()), hex(pattern(300)));
  EXPECT_EQ(whole->SIZE, 300);
  // The result reads as an unfragmented packet, with the total reset to 1 and the address taken
  // from fragment 0 although that arrived later.
  EXPECT_EQ(whole->FRAG_TOTAL, 1);
  EXPECT_EQ(whole->ADDR.String(), "10.0.0.1:53");

  // Unfragmented packets pass whatever their FRAG_ID; an index past the total is dropped.
  for (uint8_t total : {0, 1}) {
    auto p = d.Feed(packet(3, 9, total, 5, pattern(4), ip("10.0.0.1", 1)));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->DATA.Len(), 4u);
  }
  EXPECT_FALSE(d.Feed(packet(3, 9, 3, 3, pattern(4), Address{})));

  // Another total under the same id starts over.
  auto g = fragments(2, 2, 10);
  EXPECT_FALSE(d.Feed(std::move(g[0])));
  // Same packet id, but three fragments and another address. The address checked at the end shows
  // that nothing of the two-fragment packet was kept.
  auto h = fragments(2, 3, 10, ip("10.0.0.2", 2));
  EXPECT_FALSE(d.Feed(std::move(h[1])));
  EXPECT_FALSE(d.Feed(std::move(h[0])));
  auto w2 = d.Feed(std::move(h[2]));
  ASSERT_TRUE(w2);
  EXPECT_EQ(w2->ADDR.String(), "10.0.0.2:2");
}

TEST(TuicV5DefragTest, BoundsWhatAPeerCanMakeItHold) {
  auto now = std::chrono::system_clock::now();
  // The clock reads `now` by reference, so moving the variable ages the bags without any sleeping.
  deFragger d([&] { return now; });

  // Fragments adding up to more than a UDP payload are dropped with their packet.
  auto big = fragments(1, 3, 30000);
  // Two pieces make 60000 bytes, still under the limit of 65535; the third would make 90000, so
  // the packet does not complete even though all its fragments came.
  EXPECT_FALSE(d.Feed(std::move(big[0])));
  EXPECT_FALSE(d.Feed(std::move(big[1])));
  EXPECT_FALSE(d.Feed(std::move(big[2])));

  // Incomplete packets beyond the bag limit push out the oldest.
  for (int i = 0; i <= deFragger::kMaxBags; ++i) {
    // The loop runs 257 times, with ids 100 to 356, so the last packet needs the place of the
    // first.
    auto f = fragments(uint16_t(100 + i), 2, 10);
    EXPECT_FALSE(d.Feed(std::move(f[0])));
  }
  auto oldest = fragments(100, 2, 10);
  EXPECT_FALSE(d.Feed(std::move(oldest[1]))) << "the oldest bag was dropped";
  auto newest = fragments(uint16_t(100 + deFragger::kMaxBags), 2, 10);
  EXPECT_TRUE(d.Feed(std::move(newest[1])));

  // A bag untouched for more than 10 s is gone.
  auto late = fragments(7, 2, 10);
  EXPECT_FALSE(d.Feed(std::move(late[0])));
  // One second past the limit of 10, so the second half finds its first half gone.
  now += std::chrono::seconds(11);
  EXPECT_FALSE(d.Feed(std::move(late[1])));
}

// A client session's input. The flow's reader waits with a deadline that each packet sent moves
// later: a later deadline keeps the read waiting (it gets the packet that comes meanwhile), an
// earlier one ends it, a close ends it, and a full queue drops what arrives, oldest first out.
TEST(TuicV5PacketInputTest, DeadlinesCloseAndCapacity) {
  using namespace std::chrono_literals;
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    // Runs `fn` after a delay on the same executor, while the test itself is suspended in Pop.
    auto after = [ex](std::chrono::milliseconds d, std::function<void()> fn) {
      asio::co_spawn(
          ex,
          [d, fn]() -> Task<> {
            asio::steady_timer t(co_await asio::this_coro::executor, d);
            co_await t.async_wait(asio::use_awaitable);
            fn();
          },
          asio::detached);
    };
    // Hides the helper of the same name; the queue does not look inside a packet, so an id is
    // enough.
    auto packet = [](uint16_t id) {
      Packet p;
      p.PKT_ID = id;
      return p;
    };
    {
      SCOPED_TRACE("a later deadline");
      auto in = std::make_shared<PacketInput>();
      in->SetReadDeadline(Clock::now() + 100ms);
      // Moves the deadline while Pop is waiting. The reader may still wake at the old 100 ms, but
      // must then look again and keep waiting for the packet pushed at 300 ms.
      after(30ms, [in] { in->SetReadDeadline(Clock::now() + 10s); });
      after(300ms, [in, packet] { EXPECT_TRUE(in->Push(packet(7))); });
      auto got = co_await in->Pop();
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(got->PKT_ID, 7);
    }
    for (bool closing : {false, true}) {
      SCOPED_TRACE(closing ? "a close" : "an earlier deadline");
      auto in = std::make_shared<PacketInput>();
      in->SetReadDeadline(Clock::now() + 30s);
      after(30ms, [in, closing] {
        if (closing) {
          in->Close();
        } else {
          // About 60 ms after the start instead of 30 s, so the waiting reader has to be woken to
          // notice it.
          in->SetReadDeadline(Clock::now() + 30ms);
        }
      });
      auto start = Clock::now();
      auto got = co_await in->Pop();
      CO_ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(closing ? net::ErrClosed() : net::ErrDeadlineExceeded())) << got.error().Message();
      // Well below the first deadline of 30 s, which shows that the reader was woken and did not
      // sit it out.
      EXPECT_LT(Clock::now() - start, 10s);
      // A passed deadline leaves the input usable, whereas a closed one refuses packets.
      EXPECT_EQ(in->Push(packet(1)), !closing);
    }
    {
      SCOPED_TRACE("a full queue");
      PacketInput in;
      // Ids 0 to 255 fill the queue. The next packet is refused and displaces nothing, so Pop
      // still gives id 0, and that frees one place for the final push.
      for (size_t i = 0; i < PacketInput::kCapacity; ++i) CO_ASSERT_TRUE(in.Push(packet(uint16_t(i))));
      EXPECT_FALSE(in.Push(packet(9999)));
      auto first = co_await in.Pop();
      CO_ASSERT_TRUE(first);
      EXPECT_EQ(first->PKT_ID, 0);
      EXPECT_TRUE(in.Push(packet(9999)));
    }
  });
}

}  // namespace
}  // namespace vantorel::tuic::v5
