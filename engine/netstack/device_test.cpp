#include "netstack/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "common/asio.h"
#include "common/runtime.h"
#include "netstack/packet.h"
#include "netstack/tcp.h"
#include "tests/support/echo_check.h"

namespace vantorel::netstack {
namespace {

using namespace std::chrono_literals;

template <class T>
T run(Task<T> t, std::chrono::seconds limit = 30s) {
  auto f = asio::co_spawn(Runtime::Default().Next(), std::move(t), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return f.get();
}

Prefix pfx(std::string_view s) {
  auto p = Prefix::Parse(s);
  EXPECT_TRUE(p) << s;
  return p.value_or(Prefix{});
}

// An ICMP error message from `from` about the packet `orig` (our own), with the word after the
// checksum (an MTU for the packet-too-big kinds).
std::vector<uint8_t> icmpError(std::span<const uint8_t> orig, const IPAddr& from, uint8_t type, uint8_t code,
                               uint32_t word = 0) {
  auto p = Parse(orig);
  bool v4 = p->Version == 4;
  size_t quote = std::min<size_t>(orig.size(), p->L4Offset + 8);
  std::vector<uint8_t> icmp(8 + quote);
  icmp[0] = type;
  icmp[1] = code;
  for (int i = 0; i < 4; ++i) icmp[4 + i] = static_cast<uint8_t>(word >> (24 - 8 * i));
  std::memcpy(icmp.data() + 8, orig.data(), quote);
  uint32_t s = v4 ? 0 : PseudoHeaderSum(from, p->Src, kProtoICMPv6, icmp.size());
  uint16_t c = ChecksumFinish(ChecksumAdd(s, icmp));
  icmp[2] = static_cast<uint8_t>(c >> 8);
  icmp[3] = static_cast<uint8_t>(c);
  std::vector<uint8_t> out(60 + icmp.size());
  size_t h = WriteIPHeader(out, from, p->Src, v4 ? kProtoICMP : kProtoICMPv6, icmp.size());
  std::memcpy(out.data() + h, icmp.data(), icmp.size());
  out.resize(h + icmp.size());
  return out;
}

// A destination-unreachable message.
std::vector<uint8_t> unreachable(std::span<const uint8_t> orig, const IPAddr& from, uint8_t code) {
  return icmpError(orig, from, (orig[0] >> 4) == 4 ? 3 : 1, code);
}

// An IPv4 "fragmentation needed" (the MTU in the word's low half) or an IPv6 "packet too big".
std::vector<uint8_t> tooBig(std::span<const uint8_t> orig, const IPAddr& from, uint32_t mtu) {
  bool v4 = (orig[0] >> 4) == 4;
  return icmpError(orig, from, v4 ? 3 : 2, v4 ? 4 : 0, mtu);
}

// The far side of a device: a passive user-space TCP that echoes every stream, and a UDP echo.
// A hook may take a packet first (to drop it or answer it otherwise).
class Far {
 public:
  explicit Far(std::shared_ptr<Device> dev, bool acceptTcp = true) : dev_(std::move(dev)) {
    tcpip::Options o;
    o.Output = [d = dev_](std::span<const uint8_t> b) { d->Write(b); };
    if (acceptTcp) {
      o.Accept = [](net::ConnPtr c, AddrPort, AddrPort) { Spawn(c->Executor(), echo(c)); };
    }
    o.MTU = dev_->MTU();
    tcp_ = std::make_unique<tcpip::TCPStack>(std::move(o));
    Spawn(Runtime::Default().Next(), pump(dev_, this, done_));
  }
  ~Far() {
    dev_->Close();
    done_.get_future().wait_for(10s);
    tcp_->Close();
  }

  std::function<bool(std::span<const uint8_t>, const Packet&)> hook;
  std::atomic<size_t> largestIn{0};  // of the packets that came, fragments as they came

 private:
  static Task<> echo(net::ConnPtr c) {
    std::vector<std::byte> b(32768);
    for (;;) {
      auto n = co_await c->Read(b);
      if (!n) break;
      auto w = co_await c->Write(std::span(b).first(*n));
      if (!w) break;
    }
    (void)c->CloseWrite();
  }

  static Task<> pump(std::shared_ptr<Device> dev, Far* far, std::promise<void>& done) {
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto n = co_await dev->Read(b);
      if (!n) break;
      far->handle(std::span<const uint8_t>(b).first(*n));
    }
    done.set_value();
  }

  void handle(std::span<const uint8_t> b) {
    largestIn = std::max(largestIn.load(), b.size());
    std::optional<std::vector<uint8_t>> whole;
    if (IsIPv4Fragment(b)) {
      if (!(whole = reassembler_.Add(b, Reassembler::Clock::now()))) return;
      b = *whole;
    }
    auto p = Parse(b);
    if (!p) return;
    if (hook && hook(b, *p)) return;
    if (p->Proto == kProtoTCP) {
      tcp_->Input(b, *p);
      tcp_->Flush();
    } else if (p->Proto == kProtoUDP) {
      auto r = BuildUDP(p->DstAP(), p->SrcAP(), b.subspan(p->DataOffset, p->Length - p->DataOffset));
      if (r.size() <= dev_->MTU()) return dev_->Write(r);
      // Too large for the link: in fragments, the last first.
      auto pieces = FragmentIPv4(r, dev_->MTU(), 7);
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) dev_->Write(*it);
    }
  }

  std::shared_ptr<Device> dev_;
  Reassembler reassembler_;
  std::unique_ptr<tcpip::TCPStack> tcp_;
  std::promise<void> done_;
};

std::shared_ptr<Device> started(std::vector<Prefix> local, uint32_t mtu = 1420) {
  auto d = Device::New({.Local = std::move(local), .MTU = mtu});
  EXPECT_TRUE(d) << d.error().Message();
  EXPECT_TRUE((*d)->Start());
  return *d;
}

TEST(NetstackDevice, PrefixesAndCreation) {
  struct Case {
    std::vector<std::string> local;
    uint32_t mtu;
    const char* err;  // nullptr: created
  } cases[] = {
      {{"10.8.0.2/24"}, 1408, nullptr},
      {{"10.8.0.2/32", "fd00::2/128"}, 1280, nullptr},
      {{"fd00::2/64"}, 1500, nullptr},
      {{}, 1408, "stack device needs a local address"},
      {{"10.0.0.1/32", "10.0.0.2/32"}, 1408, "more than one local address of the family of 10.0.0.2/32"},
      {{"fd00::2/128"}, 1000, "MTU 1000 is below IPv6's minimum of 1280"},
      {{"10.0.0.1/32"}, 100, "invalid MTU 100"},
      {{"0.0.0.0/0"}, 1408, "invalid local address 0.0.0.0/0"},
  };
  for (auto& c : cases) {
    DeviceOptions o{.MTU = c.mtu};
    for (auto& s : c.local) o.Local.push_back(pfx(s));
    auto d = Device::New(o);
    if (!c.err) {
      ASSERT_TRUE(d) << d.error().Message();
      EXPECT_EQ((*d)->MTU(), c.mtu);
    } else {
      ASSERT_FALSE(d) << c.err;
      EXPECT_EQ(d.error().Message(), c.err);
    }
  }
  EXPECT_EQ(pfx("10.8.0.2/24").String(), "10.8.0.2/24");  // host bits kept
  for (auto bad : {"10.0.0.1", "10.0.0.1/33", "fd00::1/129", "10.0.0.1/", "10.0.0.1/x", "10.0.0.300/24", "10.0.0.1/08"})
    EXPECT_FALSE(Prefix::Parse(bad)) << bad;
}

TEST(NetstackDevice, StreamsAndDatagramsBothFamilies) {
  for (auto [local, remote] : {std::pair{"10.8.0.2/24", "10.8.0.1"}, std::pair{"fd00::2/64", "fd00::1"}}) {
    SCOPED_TRACE(local);
    auto dev = started({pfx(local)});
    Far far(dev);
    auto ip = *IPAddr::Parse(remote);
    // Several streams at once, each a few hundred KiB both ways.
    testsupport::ExpectEchoesIntact(
        [&](uint8_t, asio::any_io_executor) {
          return dev->DialTCP(Context::Background(), {ip, 7});
        },
        4);

    auto u = dev->ListenUDP(ip);
    ASSERT_TRUE(u);
    EXPECT_EQ((*u)->LocalAddr().ap.addr, pfx(local).Addr);
    auto echoed = run([](net::PacketConnPtr s, AddrPort to) -> Task<Result<std::string>> {
      std::string msg = "hello through the stack";
      (void)s->SetReadDeadline(Clock::now() + 10s);
      auto dst = NetAddr::Udp(to);
      auto w = co_await s->WriteTo(std::as_bytes(std::span(msg)), dst);
      if (!w) co_return Fail(w.error());
      std::vector<std::byte> b(100);
      auto r = co_await s->ReadFrom(b);
      if (!r) co_return Fail(r.error());
      if (r->second.ap != to) co_return Fail(Error::New("wrong sender " + r->second.String()));
      co_return std::string(reinterpret_cast<const char*>(b.data()), r->first);
    }(*u, {ip, 53}));
    ASSERT_TRUE(echoed) << echoed.error().Message();
    EXPECT_EQ(*echoed, "hello through the stack");
  }
}

// A datagram larger than the MTU leaves in fragments no larger than it, which the far side joins,
// and its answer, cut likewise and sent last piece first, is joined for the socket. Over IPv6,
// which the stack does not fragment, it is refused.
TEST(NetstackDevice, DatagramsLargerThanTheMTUTravelInFragments) {
  for (auto [local, remote] : {std::pair{"10.8.0.2/24", "10.8.0.1"}, std::pair{"fd00::2/64", "fd00::1"}}) {
    SCOPED_TRACE(local);
    auto dev = started({pfx(local)}, 1420);
    Far far(dev);
    auto ip = *IPAddr::Parse(remote);
    auto u = dev->ListenUDP(ip);
    ASSERT_TRUE(u);
    auto echoed = run([](net::PacketConnPtr s, AddrPort to) -> Task<Result<std::vector<std::byte>>> {
      std::vector<std::byte> msg(8192);
      for (size_t i = 0; i < msg.size(); ++i) msg[i] = std::byte(i * 7 + i / 251);
      (void)s->SetReadDeadline(Clock::now() + 10s);
      auto w = co_await s->WriteTo(msg, NetAddr::Udp(to));
      if (!w) co_return Fail(w.error());
      std::vector<std::byte> b(65536);
      auto r = co_await s->ReadFrom(b);
      if (!r) co_return Fail(r.error());
      b.resize(r->first);
      if (b != msg) co_return Fail(Error::New("the answer differs"));
      co_return b;
    }(*u, {ip, 53}));
    if (ip.Is4()) {
      ASSERT_TRUE(echoed) << echoed.error().Message();
      EXPECT_LE(far.largestIn.load(), 1420u);
    } else {
      ASSERT_FALSE(echoed);
    }
  }
}

// Pieces of one 3,000-byte packet in several orders and with the faults a forger would try: a
// packet comes out only when every piece came once and they agree on its end.
TEST(NetstackReassembler, JoinsOnlyConsistentPieces) {
  std::vector<uint8_t> payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 13);
  auto whole = BuildUDP({*IPAddr::Parse("10.0.0.1"), 5000}, {*IPAddr::Parse("10.0.0.2"), 53}, payload);
  auto pieces = FragmentIPv4(whole, 1000, 42);  // 976 + 976 + 976 + 80 data bytes
  ASSERT_EQ(pieces.size(), 4u);
  auto overlapping = pieces[1];
  overlapping[7] -= 1;  // offset 8 bytes lower: it overlaps the first piece
  auto otherEnd = pieces[3];
  otherEnd[7] += 1;  // a last piece that ends 8 bytes later
  overlapping[10] = otherEnd[10] = 0, overlapping[11] = otherEnd[11] = 0;
  for (auto* f : {&overlapping, &otherEnd}) {
    uint32_t sum = ChecksumAdd(0, std::span(*f).first(20));
    uint16_t c = ChecksumFinish(sum);
    (*f)[10] = uint8_t(c >> 8), (*f)[11] = uint8_t(c);
  }
  struct Case {
    const char* name;
    std::vector<const std::vector<uint8_t>*> feed;
    bool joined;
  } cases[] = {
      {"in order", {&pieces[0], &pieces[1], &pieces[2], &pieces[3]}, true},
      {"last first", {&pieces[3], &pieces[2], &pieces[1], &pieces[0]}, true},
      {"one missing", {&pieces[0], &pieces[1], &pieces[3]}, false},
      {"a piece twice", {&pieces[0], &pieces[1], &pieces[1], &pieces[2], &pieces[3]}, false},
      {"an overlapping piece", {&pieces[0], &overlapping, &pieces[1], &pieces[2], &pieces[3]}, false},
      {"two ends", {&pieces[0], &pieces[1], &pieces[2], &otherEnd, &pieces[3]}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r;
    std::optional<std::vector<uint8_t>> got;
    auto now = Reassembler::Clock::now();
    for (auto* f : c.feed) {
      EXPECT_FALSE(got) << "joined before its last piece";
      got = r.Add(*f, now);
    }
    EXPECT_EQ(got.has_value(), c.joined);
    if (got) {  // the pieces' identification, and no don't-fragment bit, in the header
      EXPECT_EQ(std::vector(got->begin() + 20, got->end()), std::vector(whole.begin() + 20, whole.end()));
      EXPECT_EQ(Parse(*got).has_value(), true);
    }
  }
  // A packet whose pieces come too far apart is forgotten, and so is the oldest of too many.
  Reassembler r;
  auto t0 = Reassembler::Clock::now();
  EXPECT_FALSE(r.Add(pieces[0], t0));
  EXPECT_FALSE(r.Add(pieces[1], t0 + Reassembler::kTimeout));
  EXPECT_FALSE(r.Add(pieces[2], t0 + Reassembler::kTimeout));
  EXPECT_FALSE(r.Add(pieces[3], t0 + Reassembler::kTimeout));
  for (uint16_t id = 0; id < Reassembler::kMaxPending + 10; ++id) (void)r.Add(FragmentIPv4(whole, 1000, id)[0], t0);
  EXPECT_EQ(r.Pending(), Reassembler::kMaxPending);
}

// While the reader waits, a socket's datagrams go to the direct output on the writer's thread;
// those it declines, and every TCP segment, reach the reader as before.
TEST(NetstackDevice, DirectOutputTakesDatagramsWhileTheReaderWaits) {
  std::atomic<int> queuedUDP{0}, direct{0}, accepted{0}, directTCP{0};
  auto dev = started({pfx("10.8.0.2/24")});
  Far far(dev);
  far.hook = [&](std::span<const uint8_t>, const Packet& p) {
    if (p.Proto == kProtoUDP) queuedUDP.fetch_add(1);
    return false;
  };
  dev->SetDirectOutput([&](std::span<const uint8_t> b) {
    auto p = Parse(b);
    if (!p || p->Proto != kProtoUDP) {
      directTCP.fetch_add(1);
      return false;
    }
    if (direct.fetch_add(1) % 2 == 1) return false;  // every other one declined: it queues
    accepted.fetch_add(1);
    dev->Write(BuildUDP(p->DstAP(), p->SrcAP(), b.subspan(p->DataOffset, p->Length - p->DataOffset)));
    return true;
  });
  for (int i = 0; i < 500 && !dev->ReaderExecutor(); ++i) std::this_thread::sleep_for(10ms);
  auto ip = *IPAddr::Parse("10.8.0.1");
  testsupport::ExpectEchoesIntact(
      [&](uint8_t, asio::any_io_executor) {
        return dev->DialTCP(Context::Background(), {ip, 7});
      },
      2);

  auto u = dev->ListenUDP(ip);
  ASSERT_TRUE(u);
  // Whether the reader is back in its wait when the next datagram is written is up to the
  // scheduler, so datagrams go until two have been offered to the direct output (one taken, one
  // declined), or a bound is reached.
  constexpr int kMaxDatagrams = 400;
  struct Echoes {
    std::string sent, got;
  };
  auto echoed = run([](net::PacketConnPtr s, AddrPort to, const std::atomic<int>* offered) -> Task<Result<Echoes>> {
    (void)s->SetReadDeadline(Clock::now() + 20s);
    Echoes e;
    for (int i = 0; i < kMaxDatagrams && offered->load() < 2; ++i) {
      char c = static_cast<char>('a' + i % 26);
      e.sent.push_back(c);
      auto w = co_await s->WriteTo(std::as_bytes(std::span(&c, 1)), NetAddr::Udp(to));
      if (!w) co_return Fail(w.error());
      std::vector<std::byte> b(16);
      auto r = co_await s->ReadFrom(b);
      if (!r) co_return Fail(r.error());
      e.got.append(reinterpret_cast<const char*>(b.data()), r->first);
    }
    co_return e;
  }(*u, {ip, 53}, &direct));
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(echoed->got, echoed->sent);
  EXPECT_GE(accepted.load(), 1);
  // Each datagram went one way, once.
  EXPECT_EQ(accepted.load() + queuedUDP.load(), static_cast<int>(echoed->sent.size()));
  EXPECT_EQ(directTCP.load(), 0);
  dev->SetDirectOutput(nullptr);
}

TEST(NetstackDevice, FailuresReachTheirSockets) {
  auto dev = started({pfx("10.8.0.2/24"), pfx("fd00::2/64")});
  Far far(dev, /*acceptTcp=*/false);
  auto v4 = *IPAddr::Parse("10.8.0.1");
  // ICMP errors for port 9 (TCP and UDP), silence for port 10; other TCP ports get a reset.
  far.hook = [dev](std::span<const uint8_t> b, const Packet& p) {
    if (p.DstPort == 9) {
      dev->Write(unreachable(b.first(p.Length), p.Dst, p.Version == 4 ? 3 : 4));
      return true;
    }
    return p.DstPort == 10;
  };
  struct Case {
    const char* to;
    const char* want;
  } cases[] = {
      {"10.8.0.1:7", "connection refused"},  // a reset to our SYN
      {"10.8.0.1:9", "connection refused"},  // port unreachable
      {"[fd00::1]:9", "connection refused"},
      {"192.0.2.1:9", "connection refused"},  // not on our prefix: still sent (point to point)
  };
  for (auto& c : cases) {
    auto r = run(dev->DialTCP(Context::Background(), *AddrPort::Parse(c.to)));
    ASSERT_FALSE(r) << c.to;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.to << ": " << r.error().Message();
  }
  // A dial nobody answers ends with its context.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto r = run(dev->DialTCP(ctx, {v4, 10}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Message();

  // A UDP socket's next read reports the ICMP error once, then reads go on.
  auto u = *dev->ListenUDP(v4);
  auto got = run([](net::PacketConnPtr s, AddrPort to) -> Task<Result<std::string>> {
    std::string m = "x";
    auto dst = NetAddr::Udp(to);
    co_await s->WriteTo(std::as_bytes(std::span(m)), dst);
    std::vector<std::byte> b(10);
    (void)s->SetReadDeadline(Clock::now() + 10s);
    auto first = co_await s->ReadFrom(b);
    if (first) co_return Fail(Error::New("no error"));
    (void)s->SetReadDeadline(Clock::now() + 200ms);
    auto second = co_await s->ReadFrom(b);
    if (second) co_return Fail(Error::New("a datagram"));
    co_return first.error().Message() + "|" + second.error().Message();
  }(u, {v4, 9}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "connection refused|i/o timeout");

  // Family mismatch and a datagram larger than an IPv4 packet can be (one larger than the MTU
  // leaves in fragments).
  auto bad = run([](net::PacketConnPtr s) -> Task<std::string> {
    std::vector<std::byte> big(65500);
    auto to4 = NetAddr::Udp(*AddrPort::Parse("10.8.0.1:53"));
    auto to6 = NetAddr::Udp(*AddrPort::Parse("[fd00::1]:53"));
    auto a = co_await s->WriteTo(big, to4);
    auto b = co_await s->WriteTo(std::span(big).first(10), to6);
    co_return (a ? std::string("ok") : a.error().Message()) + "|" + (b ? "ok" : "family");
  }(u));
  EXPECT_EQ(bad, "message too long|family");
}

// Moves s's read deadline from another task: to d from now, after `wait`, then sends msg to `to`
// (when given).
Task<> moveDeadline(net::PacketConnPtr s, Clock::duration d, std::chrono::milliseconds wait, AddrPort to,
                    std::string msg) {
  (void)s->SetReadDeadline(Clock::now() + d);
  asio::steady_timer t(co_await asio::this_coro::executor, wait);
  co_await t.async_wait(kUseTuple);
  if (to.IsValid()) co_await s->WriteTo(std::as_bytes(std::span(msg)), NetAddr::Udp(to));
}

// A read deadline moved while a reader waits: pushed later, the reader waits past the old one for
// the datagram; pulled in, the read ends at once. WaitReadFrom hands the datagram over, an empty
// one without a buffer.
TEST(NetstackDevice, ReadDeadlineMovedWhileWaiting) {
  auto dev = started({pfx("10.8.0.2/24")});
  Far far(dev);
  auto ip = *IPAddr::Parse("10.8.0.1");
  auto u = *dev->ListenUDP(ip);
  auto got = run([](net::PacketConnPtr s, AddrPort to) -> Task<Result<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    (void)s->SetReadDeadline(Clock::now() + 100ms);
    Spawn(ex, moveDeadline(s, 20s, 300ms, to, "late"));
    auto first = co_await s->WaitReadFrom();
    if (!first) co_return Fail(first.error());
    std::string out(reinterpret_cast<const char*>(first->data.Bytes().data()), first->data.Len());
    co_await s->WriteTo({}, NetAddr::Udp(to));
    auto empty = co_await s->WaitReadFrom();
    if (!empty) co_return Fail(empty.error());
    out += empty->data.IsNull() ? "|no buffer" : "|a buffer";
    Spawn(ex, moveDeadline(s, Clock::duration::zero(), 0ms, {}, ""));
    auto t0 = Clock::now();
    auto third = co_await s->WaitReadFrom();
    if (third) co_return Fail(Error::New("a datagram"));
    if (Clock::now() - t0 > 10s) co_return Fail(Error::New("the read ended late"));
    co_return out + "|" + third.error().Message();
  }(u, {ip, 53}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "late|no buffer|i/o timeout");
}

// A hop of the path carries less than the device's MTU: it drops our larger segments and says
// so; streams then go on at the size it can carry (or at the floor, for a report under it).
TEST(NetstackDevice, StreamsFollowThePathMTU) {
  struct Case {
    const char* to;
    uint32_t reported;  // the MTU in the report
    uint32_t path;      // what the hop carries
  } cases[] = {
      {"10.8.0.1:80", 1300, 1300},
      {"[fd00::1]:80", 1280, 1280},
      {"10.8.0.1:81", 400, 576},  // under the floor: 536 bytes a segment
      {"10.8.0.1:82", 0, 1006},   // an old router's report without an MTU: the plateau below
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.to);
    // Before the far end: its pump may still run the hook until the far end is gone.
    std::atomic<int> reports{0};
    std::atomic<size_t> largest{0};
    auto dev = started({pfx("10.8.0.2/24"), pfx("fd00::2/64")});
    Far far(dev);
    far.hook = [dev, &c, &reports, &largest](std::span<const uint8_t> b, const Packet& p) {
      if (p.Proto != kProtoTCP) return false;
      if (p.Length > c.path) {
        dev->Write(tooBig(b.first(p.Length), p.Dst, c.reported));
        ++reports;
        return true;
      }
      if (p.Length > largest) largest = p.Length;
      return false;
    };
    auto got = run([](std::shared_ptr<Device> dev, AddrPort to) -> Task<Result<size_t>> {
      auto dial = dev->DialTCP(Context::Background(), to);
      auto conn = co_await std::move(dial);
      if (!conn) co_return Fail(conn.error());
      auto& cn = *conn;
      (void)cn->SetDeadline(Clock::now() + 20s);
      std::vector<std::byte> data(200000);
      for (size_t i = 0; i < data.size(); ++i) data[i] = std::byte(i * 7);
      auto w = co_await cn->Write(data);
      if (!w) co_return Fail(w.error());
      std::vector<std::byte> back;
      std::vector<std::byte> buf(65536);
      while (back.size() < data.size()) {
        auto n = co_await cn->Read(buf);
        if (!n) co_return Fail(n.error());
        back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      (void)cn->Close();
      if (back != data) co_return Fail(Error::New("the echo differs"));
      co_return back.size();
    }(dev, *AddrPort::Parse(c.to)));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_GT(reports.load(), 0);
    EXPECT_EQ(largest.load(), c.path);  // full segments at the new size
  }
}

TEST(NetstackDevice, CloseEndsEverything) {
  auto d = Device::New({.Local = {pfx("10.8.0.2/24")}, .MTU = 1420});
  ASSERT_TRUE(d);
  auto dev = *d;
  auto early = run(dev->DialTCP(Context::Background(), *AddrPort::Parse("10.8.0.1:7")));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrNotStarted()));
  bool up = false;
  dev->OnUp([&] { up = true; });
  ASSERT_TRUE(dev->Start());
  EXPECT_TRUE(up);

  auto far = std::make_unique<Far>(dev);
  auto conn = run(dev->DialTCP(Context::Background(), *AddrPort::Parse("10.8.0.1:7")));
  ASSERT_TRUE(conn);
  auto sock = *dev->ListenUDP(*IPAddr::Parse("10.8.0.1"));
  // Reads pending on a stream and on a socket, and the device reader (the Far's pump).
  auto rs = asio::co_spawn(
      Runtime::Default().Next(),
      [](net::ConnPtr c) -> Task<Result<size_t>> {
        std::vector<std::byte> b(10);
        co_return co_await c->Read(b);
      }(*conn),
      asio::use_future);
  auto ru = asio::co_spawn(
      Runtime::Default().Next(),
      [](net::PacketConnPtr s) -> Task<std::string> {
        std::vector<std::byte> b(10);
        auto r = co_await s->ReadFrom(b);
        co_return r ? "read" : r.error().Message();
      }(sock),
      asio::use_future);
  std::this_thread::sleep_for(100ms);
  dev->Close();
  ASSERT_EQ(rs.wait_for(10s), std::future_status::ready);
  auto r = rs.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(net::ErrClosed())) << r.error().Message();
  ASSERT_EQ(ru.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ru.get(), net::ErrClosed().Message());
  auto late = run(dev->DialTCP(Context::Background(), *AddrPort::Parse("10.8.0.1:7")));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(net::ErrClosed()));
  EXPECT_FALSE(dev->ListenUDP(*IPAddr::Parse("10.8.0.1")));
  far.reset();  // its pump ended with the closed error
}

TEST(NetstackDevice, IgnoresWhatIsNotForIt) {
  auto dev = started({pfx("10.8.0.2/24")});
  auto sock = *dev->ListenUDP(*IPAddr::Parse("10.8.0.1"));
  auto port = sock->LocalAddr().ap.port;
  auto from = *AddrPort::Parse("10.8.0.1:53");
  // To another address (no forwarding), then garbage, then one for us.
  dev->Write(BuildUDP(from, {*IPAddr::Parse("10.8.0.3"), port}, std::vector<uint8_t>{1}));
  dev->Write(std::vector<uint8_t>{0x45, 0, 0});
  dev->Write(std::vector<uint8_t>{});
  dev->Write(BuildUDP(from, {*IPAddr::Parse("10.8.0.2"), port}, std::vector<uint8_t>{2}));
  auto got = run([](net::PacketConnPtr s) -> Task<Result<int>> {
    std::vector<std::byte> b(10);
    (void)s->SetReadDeadline(Clock::now() + 10s);
    auto r = co_await s->ReadFrom(b);
    if (!r) co_return Fail(r.error());
    co_return int(b[0]);
  }(sock));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 2);
  // An echo request to us is answered.
  std::vector<uint8_t> out(2000);
  auto reply = BuildEchoReply(*IPAddr::Parse("10.8.0.1"), *IPAddr::Parse("10.8.0.2"), 5, 6, std::vector<uint8_t>{9});
  reply[20] = 8;  // the same message as a request
  reply[22] = reply[23] = 0;
  uint16_t c = ChecksumFinish(ChecksumAdd(0, std::span(reply).subspan(20)));
  reply[22] = uint8_t(c >> 8);
  reply[23] = uint8_t(c);
  dev->Write(reply);
  auto n = run(dev->Read(out));
  ASSERT_TRUE(n);
  auto p = Parse(std::span(out).first(*n));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->IsEchoReply());
  EXPECT_EQ(p->Dst, *IPAddr::Parse("10.8.0.1"));
}

// Packets of one device go to the other as they come, until either closes.
Task<> carry(std::shared_ptr<Device> from, std::shared_ptr<Device> to) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto n = co_await from->Read(b);
    if (!n) break;
    to->Write(std::span<const uint8_t>(b).first(*n));
  }
}

// Two devices back to back: a stream dialled from one is accepted by the other when it takes
// passive opens, and refused by one that does not.
TEST(NetstackDevice, PassiveOpensBackToBack) {
  for (bool accepts : {true, false}) {
    SCOPED_TRACE(accepts ? "accepting" : "not accepting");
    auto a = started({pfx("10.8.0.2/24")});
    std::promise<AddrPort> accepted;
    DeviceOptions bo{.Local = {pfx("10.8.0.3/24")}};
    if (accepts) {
      bo.Accept = [&accepted](net::ConnPtr c, AddrPort src, AddrPort) {
        accepted.set_value(src);
        Spawn(c->Executor(), [](net::ConnPtr c) -> Task<> {
          std::vector<std::byte> buf(4096);
          for (;;) {
            auto n = co_await c->Read(buf);
            if (!n) break;
            auto w = co_await c->Write(std::span(buf).first(*n));
            if (!w) break;
          }
          (void)c->CloseWrite();
        }(c));
      };
    }
    auto b = Device::New(std::move(bo));
    ASSERT_TRUE(b) << b.error().Message();
    ASSERT_TRUE((*b)->Start());
    Spawn(Runtime::Default().Next(), carry(a, *b));
    Spawn(Runtime::Default().Next(), carry(*b, a));
    auto got = run([](std::shared_ptr<Device> a) -> Task<Result<std::string>> {
      auto dial = a->DialTCP(Context::Background(), *AddrPort::Parse("10.8.0.3:80"));
      auto c = co_await std::move(dial);
      if (!c) co_return Fail(c.error());
      auto msg = std::as_bytes(std::span(std::string_view("hello")));
      auto w = co_await (*c)->Write(msg);
      if (!w) co_return Fail(w.error());
      std::string out;
      std::vector<std::byte> buf(64);
      while (out.size() < 5) {
        auto n = co_await (*c)->Read(buf);
        if (!n) co_return Fail(n.error());
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      (void)(*c)->Close();
      co_return out;
    }(a));
    if (accepts) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, "hello");
      EXPECT_EQ(accepted.get_future().get().addr, *IPAddr::Parse("10.8.0.2"));
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find("refused"), std::string::npos) << got.error().Message();
    }
    a->Close();
    (*b)->Close();
  }
}
}  // namespace
}  // namespace vantorel::netstack
