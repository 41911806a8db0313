// UDP-over-TCP client framing: the bytes of both versions on the stream, and reading packets back
// with every address form and the errors of broken streams.

#include <gtest/gtest.h>

#include "common/asio.h"
#include "tests/support/mem_conn.h"
#include "transport/uot/uot.h"

namespace vantorel::uot {
namespace {

using net::nettest::Bytes;
using net::nettest::RunTask;
using transporttest::MemConn;

std::string hexOf(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  // unsigned char matters: a negative char would make the shift index outside the digit table.
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

TEST(Uot, WrittenPacketsOfBothVersions) {
  asio::io_context io;
  auto dest = socks5::ParseAddr("10.0.0.9:53");
  struct Case {
    int version;
    NetAddr to;
    std::string want;  // hex of the first write
  } cases[] = {
      {1, NetAddr::Udp(*AddrPort::Parse("1.2.3.4:53")),
       "00010203040035"
       "0002"
       "6869"},
      {1, NetAddr::Udp(*AddrPort::Parse("[2001:db8::1]:80")),
       "0120010db8000000000000000000000001"
       "0050"
       "0002"
       "6869"},
      {1, NetAddr{"udp", {}, "example.test", 5353},
       "020c6578616d706c652e74657374"
       "14e9"
       "0002"
       "6869"},
      // Version 2: the request (not connect, SOCKS form of the destination) leads the first packet.
      {2, NetAddr::Udp(*AddrPort::Parse("1.2.3.4:53")),
       "00"
       "010a000009"
       "0035"
       "00010203040035"
       "0002"
       "6869"},
  };
  for (const auto& c : cases) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    auto pc = NewClientPacketConn(mem, c.version, dest);
    RunTask(io, [&]() -> Task<> {
      EXPECT_TRUE(co_await pc->WriteTo(Bytes("hi"), c.to));
      EXPECT_TRUE(co_await pc->WriteTo(Bytes("hi"), c.to));
    });
    ASSERT_EQ(mem->writes.size(), 2u);
    EXPECT_EQ(hexOf(mem->writes[0]), c.want) << c.version;
    // The header goes once.
    EXPECT_EQ(mem->writes[1].size(), c.version == 2 ? mem->writes[0].size() - 8 : mem->writes[0].size());
  }
  // Names that are not valid DNS names are not sent.
  auto mem = std::make_shared<MemConn>(io.get_executor());
  auto pc = NewClientPacketConn(mem, 1, dest);
  for (const std::string& bad :
       std::vector<std::string>{"-bad.test", "bad-.test", "123", "a..b", std::string(64, 'a') + ".test", "sp ace"}) {
    NetAddr to{"udp", {}, bad, 1};
    auto r = RunTask(io, [&]() -> Task<Result<size_t>> { co_return co_await pc->WriteTo(Bytes("x"), to); });
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "unsupported address") << bad;
  }
  EXPECT_TRUE(mem->writes.empty());
}

TEST(Uot, ReadingPackets) {
  asio::io_context io;
  auto unhex = [](std::string_view h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return s;
  };
  struct Case {
    std::string wire;
    std::string from, payload, err;
    size_t buf = 64;
  } cases[] = {
      {"00010203040035"
       "0002"
       "6869",
       "1.2.3.4:53", "hi", ""},
      {"020831302e302e302e310035"
       "0001"
       "78",
       "10.0.0.1:53", "x", ""},  // an IP literal as a name
      {"0300", "", "", "unknown address family: 3"},
      {"000102", "", "", "read ipv4 address"},
      {"00010203040035"
       "0005"
       "6869",
       "", "", "UoT read"},
      {"00010203040035"
       "0040" +
           std::string(128, '0'),
       "", "", "UoT read", 16},
  };
  for (const auto& c : cases) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    mem->input = unhex(c.wire);
    auto pc = NewClientPacketConn(mem, 1, {});
    auto r = RunTask(io, [&]() -> Task<Result<std::pair<std::string, std::string>>> {
      std::vector<std::byte> b(c.buf);
      auto p = co_await pc->ReadFrom(b);
      if (!p) co_return Fail(p.error());
      co_return std::pair{p->second.String(), std::string(reinterpret_cast<const char*>(b.data()), p->first)};
    });
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.wire << ": " << r.error().Message();
      EXPECT_EQ(r->first, c.from);
      EXPECT_EQ(r->second, c.payload);
    } else {
      ASSERT_FALSE(r) << c.wire;
      EXPECT_TRUE(r.error().Message().starts_with(c.err)) << c.wire << ": " << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace vantorel::uot
