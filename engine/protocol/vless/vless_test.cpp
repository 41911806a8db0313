// The VLESS wire format: the request header's bytes (written out by hand from the format, not
// from our encoder) and that it leaves in one write with the first payload, the response header,
// the addons record, and the command-2 datagrams. Traffic against v2ray runs in the end-to-end
// tests.
#include <gtest/gtest.h>

#include "common/asio.h"
#include "protocol/vless/packet.h"
#include "protocol/vless/vless.h"
#include "tests/support/mem_conn.h"
#include "tests/support/net_util.h"

namespace vantorel::vless {
namespace {

using net::nettest::Bytes;
using net::nettest::RunTask;
using net::nettest::Str;
using transporttest::MemConn;

std::string unhex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(char(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// 00112233-4455-6677-8899-aabbccddeeff
constexpr std::string_view kIdHex = "00112233445566778899aabbccddeeff";
UserId testId() {
  UserId id;
  auto b = unhex(kIdHex);
  std::memcpy(id.data(), b.data(), 16);
  return id;
}

NetAddr ip(std::string_view a, uint16_t port) {
  return NetAddr::Tcp(*AddrPort::Parse(std::string(a) + ":" + std::to_string(port)));
}
NetAddr name(std::string n, uint16_t port) { return NetAddr{"tcp", {}, std::move(n), port}; }

TEST(VlessConn, RequestHeaderLeavesWithTheFirstWrite) {
  auto vision = std::make_shared<const Addons>(Addons{"xtls-rprx-vision", {}});
  std::string visionAddons = "12 0a 10" + std::string(" 78746c732d727072782d766973696f6e");
  struct Case {
    std::string what;
    NetAddr dest;
    bool udp, mux;
    std::shared_ptr<const Addons> addons;
    std::string payload;
    std::string wire;  // hex, without the payload
  } cases[] = {
      {"ipv4 tcp", ip("1.2.3.4", 443), false, false, nullptr, "hello",
       "00" + std::string(kIdHex) + "00 01 01bb 01 01020304"},
      {"vision addons", ip("1.2.3.4", 443), false, false, vision, "x",
       "00" + std::string(kIdHex) + visionAddons + " 01 01bb 01 01020304"},
      {"mux has no address", ip("1.2.3.4", 443), true, true, nullptr, "ab", "00" + std::string(kIdHex) + "00 03"},
      {"domain", name("example", 80), false, false, nullptr, "GET",
       "00" + std::string(kIdHex) + "00 01 0050 02 07 6578616d706c65"},
      {"empty domain", name("", 80), false, false, nullptr, "", "00" + std::string(kIdHex) + "00 01 0050 02 00"},
      {"ipv6 udp", ip("[2001:db8::1]", 53), true, false, nullptr, "q",
       "00" + std::string(kIdHex) + "00 02 0035 03 20010db8000000000000000000000001"},
      {"empty first write", ip("1.2.3.4", 443), false, false, nullptr, "",
       "00" + std::string(kIdHex) + "00 01 01bb 01 01020304"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    for (bool buffered : {false, true}) {
      SCOPED_TRACE(c.what + (buffered ? " (buffered)" : ""));
      auto mem = std::make_shared<MemConn>(io.get_executor());
      auto dst = DstAddrOf(c.dest, c.udp, c.mux);
      ASSERT_TRUE(dst) << dst.error().Message();
      Conn conn(mem, Client{testId(), c.addons}, *dst);
      EXPECT_TRUE(conn.NeedHandshake());
      RunTask(io, [&]() -> Task<> {
        if (buffered) {
          // With and without room in front: the header goes in place or into a new buffer.
          auto b = buf::Buffer::WithHeadroom(c.what.size() % 2 ? 64 : 0, 64 + c.payload.size());
          b.Write(Bytes(c.payload));
          EXPECT_TRUE(co_await conn.WriteBuffer(std::move(b)));
        } else {
          auto n = co_await conn.Write(Bytes(c.payload));
          EXPECT_TRUE(n && *n == c.payload.size());
        }
        // Later writes pass unchanged.
        EXPECT_TRUE(co_await conn.Write(Bytes("more")));
      });
      ASSERT_EQ(mem->writes.size(), 2u);
      EXPECT_EQ(mem->writes[0], unhex(c.wire) + c.payload);
      EXPECT_EQ(mem->writes[1], "more");
      EXPECT_FALSE(conn.NeedHandshake());
      EXPECT_TRUE(conn.WriterReplaceable());
    }
  }
  // The first case: a 5-byte write to 1.2.3.4:443 is one write of 31 bytes.
  EXPECT_EQ(unhex(cases[0].wire).size() + cases[0].payload.size(), 31u);
}

// A stream whose first write fails.
class FailOnceConn final : public net::Conn {
 public:
  explicit FailOnceConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(net::ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (failed_++ == 0) co_return Fail(Error::New("broken pipe"));
    writes.push_back(Str(b));
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }
  std::vector<std::string> writes;

 private:
  int failed_ = 0;
  asio::any_io_executor ex_;
};

TEST(VlessConn, FailedFirstWriteSendsTheHeaderAgain) {
  asio::io_context io;
  auto inner = std::make_shared<FailOnceConn>(io.get_executor());
  Conn conn(inner, Client{testId(), nullptr}, *DstAddrOf(ip("1.2.3.4", 443), false, false));
  RunTask(io, [&]() -> Task<> {
    auto first = co_await conn.Write(Bytes("one"));
    EXPECT_FALSE(first);
    EXPECT_FALSE(conn.WriterReplaceable());
    EXPECT_TRUE(co_await conn.Write(Bytes("two")));
  });
  ASSERT_EQ(inner->writes.size(), 1u);
  EXPECT_EQ(inner->writes[0], unhex("00" + std::string(kIdHex) + "00 01 01bb 01 01020304") + "two");
}

TEST(VlessConn, ResponseHeaderIsTakenOff) {
  struct Case {
    std::string input;  // hex
    std::string read;   // what the first read gives
    bool ok;
  } cases[] = {
      {"00 00 7061796c6f6164", "payload", true},
      {"00 03 616263 7061796c6f6164", "payload", true},  // the addons are skipped unread
      {"01 00 7061796c6f6164", "", false},               // "unexpected response version"
      {"00", "", false},                                 // the stream ends inside the header
      {"00 05 6162", "", false},                         // ... or inside the addons
  };
  asio::io_context io;
  for (const auto& c : cases) {
    for (bool buffered : {false, true}) {
      SCOPED_TRACE(c.input + (buffered ? " (buffered)" : ""));
      auto mem = std::make_shared<MemConn>(io.get_executor());
      mem->input = unhex(c.input);
      mem->readStep = 1;  // the header arrives byte by byte
      Conn conn(mem, Client{testId(), nullptr}, *DstAddrOf(ip("1.2.3.4", 443), false, false));
      std::string got;
      Result<void> res;
      RunTask(io, [&]() -> Task<> {
        if (buffered) {
          auto b = buf::Buffer::New(64);
          res = co_await conn.ReadBuffer(b);
          got = Str(b.Bytes());
        } else {
          std::byte out[64];
          auto n = co_await conn.Read(out);
          if (n)
            got = Str(std::span(out, *n));
          else
            res = Fail(n.error());
        }
      });
      EXPECT_EQ(bool(res), c.ok) << (res ? "" : res.error().Message());
      EXPECT_EQ(conn.ReaderReplaceable(), c.ok);
      if (c.ok) {
        EXPECT_EQ(got, c.read.substr(0, 1));  // reads pass through: one byte per read here
      }
      if (c.input.starts_with("01")) {
        EXPECT_TRUE(res.error().Is(ErrUnexpectedResponseVersion()));
      }
    }
  }
}

TEST(VlessAddons, EncodeAndDecode) {
  auto vision = EncodeAddons(Addons{"xtls-rprx-vision", {}});
  ASSERT_TRUE(vision);
  EXPECT_EQ(Str(*vision), unhex("0a10") + "xtls-rprx-vision");
  EXPECT_TRUE(EncodeAddons(Addons{})->empty());
  Addons both{"f", {std::byte{1}, std::byte{2}}};
  EXPECT_EQ(Str(*EncodeAddons(both)), unhex("0a0166 12020102"));
  EXPECT_FALSE(EncodeAddons(Addons{std::string(254, 'f'), {}}));  // 257 bytes encoded

  struct Case {
    std::string hex;
    bool ok;
    std::string flow;
  } cases[] = {
      {"", true, ""},
      {"0a0166 12020102", true, "f"},
      {"18 96 01 0a0166", true, "f"},          // an unknown varint field is skipped
      {"1d 01020304 0a0166", true, "f"},       // ... and a 32-bit one
      {"0a 05 6162", false, ""},               // length past the end
      {"08 ff", false, ""},                    // varint past the end
      {"08 01", false, ""},                    // field 1 as a varint
      {"0b", false, ""},                       // wire type 3 (groups) is not read
      {"0a ffffffffffffffffff01", false, ""},  // a length over 64 bits
  };
  for (const auto& c : cases) {
    auto b = unhex(c.hex);
    auto a = DecodeAddons(Bytes(b));
    EXPECT_EQ(bool(a), c.ok) << c.hex;
    if (a) {
      EXPECT_EQ(a->Flow, c.flow) << c.hex;
    }
  }
}

TEST(VlessPacketConn, DatagramsAreLengthPrefixed) {
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  NetAddr dest = NetAddr::Udp(*AddrPort::Parse("10.0.0.1:53"));
  PacketConn pc(mem, dest);
  mem->input = unhex("0003 616263 0000 0004 7a7a7a7a 0001");
  RunTask(io, [&]() -> Task<> {
    EXPECT_TRUE(co_await pc.WriteTo(Bytes("abc"), dest));
    // The bound destination only: another address is refused before anything is sent.
    auto other = co_await pc.WriteTo(Bytes("abc"), NetAddr::Udp(*AddrPort::Parse("10.0.0.2:53")));
    EXPECT_FALSE(other);
    auto big = std::string(kMaxDatagram + 1, 'x');
    EXPECT_FALSE(co_await pc.WriteTo(Bytes(big), dest));

    auto p = co_await pc.WaitReadFrom();
    CO_ASSERT_TRUE(p);
    EXPECT_EQ(Str(p->data.Bytes()), "abc");
    EXPECT_EQ(p->from.ap, dest.ap);
    auto empty = co_await pc.WaitReadFrom();
    CO_ASSERT_TRUE(empty);
    EXPECT_EQ(empty->data.Len(), 0u);
    EXPECT_EQ(empty->from.ap, dest.ap);
    std::byte small[2];
    auto shortRead = co_await pc.ReadFrom(small);
    CO_ASSERT_FALSE(shortRead);
    EXPECT_EQ(shortRead.error().Message(), "short buffer");
    // The datagram too long for the buffer stays for the next read, the stream in step.
    auto kept = co_await pc.WaitReadFrom();
    CO_ASSERT_TRUE(kept);
    EXPECT_EQ(Str(kept->data.Bytes()), "zzzz");
    auto rest = co_await pc.WaitReadFrom();  // a length without its byte
    EXPECT_FALSE(rest);
  });
  ASSERT_EQ(mem->writes.size(), 1u);
  EXPECT_EQ(mem->writes[0], unhex("0003") + "abc");

  // Unbound (under the packet-address encoding): any address is written.
  auto mem2 = std::make_shared<MemConn>(io.get_executor());
  PacketConn unbound(mem2, dest, false);
  RunTask(io, [&]() -> Task<> {
    EXPECT_TRUE(co_await unbound.WriteTo(Bytes(""), NetAddr::Udp(*AddrPort::Parse("10.0.0.2:53"))));
  });
  ASSERT_EQ(mem2->writes.size(), 1u);
  EXPECT_EQ(mem2->writes[0], unhex("0000"));
}

// A read deadline may stop a read anywhere: inside a length or a datagram the next read goes on
// where it stopped.
TEST(VlessPacketConn, ReadCutShortInsideADatagramGoesOn) {
  asio::io_context io;
  NetAddr dest = NetAddr::Udp(*AddrPort::Parse("10.0.0.1:53"));
  std::string one(300, 'a'), two = "second";
  std::string wire = unhex("012c") + one + unhex("0006") + two;
  for (size_t cut : {size_t(1), size_t(2), size_t(3), size_t(150), size_t(302), size_t(303), size_t(305)}) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    auto got = RunTask(io, [&]() -> Task<std::vector<std::string>> {
      auto [a, b] = co_await net::nettest::TcpPair();
      PacketConn pc(b, dest);
      std::vector<std::string> out;
      (void)co_await a->Write(Bytes(std::string_view(wire).substr(0, cut)));
      for (;;) {  // bounded: the datagrams before the cut run out
        (void)pc.SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
        auto p = co_await pc.WaitReadFrom();
        if (!p) {
          EXPECT_TRUE(p.error().Is(net::ErrDeadlineExceeded())) << p.error().Message();
          break;
        }
        out.push_back(Str(p->data.Bytes()));
      }
      (void)pc.SetReadDeadline(Clock::now() + std::chrono::seconds(20));
      (void)co_await a->Write(Bytes(std::string_view(wire).substr(cut)));
      while (out.size() < 2) {
        std::byte buf[512];
        auto r = co_await pc.ReadFrom(buf);
        if (!r) break;
        out.emplace_back(reinterpret_cast<const char*>(buf), r->first);
      }
      (void)a->Close();
      (void)b->Close();
      co_return out;
    });
    EXPECT_EQ(got, (std::vector<std::string>{one, two}));
  }
}

}  // namespace
}  // namespace vantorel::vless
