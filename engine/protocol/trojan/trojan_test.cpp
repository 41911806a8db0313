// Trojan framing: the key, the header and the packets, against bytes worked out by hand (the key
// digests come from Python's hashlib: hashlib.sha224(password).hexdigest()).

#include <gtest/gtest.h>

#include "common/asio.h"
#include "protocol/trojan/trojan.h"
#include "tests/support/mem_conn.h"

namespace vantorel::trojan {
namespace {

using net::nettest::Bytes;
using net::nettest::RunTask;
using net::nettest::Str;
using transporttest::MemConn;

// Two digits make one byte, so "01bb" gives 01 and bb; a single digit left at the end is ignored.
std::string unhex(std::string_view h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return s;
}

// A packet: address bytes, 2-byte length (given, not derived), two bytes where CR LF belongs, payload.
std::string packet(std::string_view addrHex, size_t length, std::string_view payload, std::string_view crlf = "\r\n") {
  std::string p = unhex(addrHex);
  p += char(length >> 8);
  p += char(length & 0xFF);
  p += crlf;
  p += payload;
  return p;
}

constexpr std::string_view kV4 = "017f00000101bb";  // 127.0.0.1:443
constexpr std::string_view kV6 =
    "0420010db8000000000000000000000001"
    "0035";  // [2001:db8::1]:53
constexpr std::string_view kName =
    "030b6578616d706c652e636f6d"
    "01bb";  // example.com:443

TEST(TrojanFraming, Key) {
  auto text = [](const PasswordKey& k) { return Str(k); };
  // The empty password is hashed like any other and still gives a full key of 56 characters.
  EXPECT_EQ(text(Key("")), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  EXPECT_EQ(text(Key("correct horse")), "be678ecb0e1e13fd0c1440995f43225ca83aeb66717e8ea790b867f2");
}

TEST(TrojanFraming, HeaderIsOneWrite) {
  asio::io_context io;
  MemConn c(io.get_executor());
  auto r = RunTask(io, [&]() -> Task<Result<void>> {
    auto key = Key("correct horse");
    auto target = socks5::ParseAddr("10.0.0.1:443");
    co_return co_await WriteHeader(c, key, Command::Connect, target);
  });
  ASSERT_TRUE(r);
  ASSERT_EQ(c.writes.size(), 1u);
  EXPECT_EQ(c.writes[0].size(), 68u);
  EXPECT_EQ(c.writes[0],
            "be678ecb0e1e13fd0c1440995f43225ca83aeb66717e8ea790b867f2\r\n" + unhex("01010a00000101bb") + "\r\n");
}

// A stream that takes `okWrites` write calls, then fails.
class FailingConn final : public net::Conn {
 public:
  FailingConn(asio::any_io_executor ex, int okWrites) : ex_(std::move(ex)), left_(okWrites) {}
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(net::ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // With okWrites 1 the first call finds 1 and passes, the second finds 0 and fails, as does
    // each one after it.
    if (left_-- <= 0) co_return Fail(net::ErrClosed());
    // Reports the whole span as taken, so the tests see either a complete packet or an error,
    // never a short write.
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  int left_;
};

TEST(TrojanFraming, PacketsAreSplitAt8192) {
  struct Case {
    size_t payload;
    std::vector<size_t> pieces;
  } cases[] = {{0, {0}}, {1, {1}}, {8192, {8192}}, {8193, {8192, 1}}, {20000, {8192, 8192, 3616}}};
  auto addr = socks5::ParseAddr("127.0.0.1:443");
  for (const auto& c : cases) {
    asio::io_context io;
    MemConn conn(io.get_executor());
    std::string payload(c.payload, 'x');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
    auto r = RunTask(io, [&]() -> Task<Result<size_t>> { co_return co_await WritePacket(conn, addr, Bytes(payload)); });
    ASSERT_TRUE(r) << c.payload;
    EXPECT_EQ(*r, c.payload);
    ASSERT_EQ(conn.writes.size(), c.pieces.size()) << c.payload;
    size_t at = 0;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(conn.writes[i], packet(kV4, c.pieces[i], payload.substr(at, c.pieces[i])))
          << c.payload << " piece " << i;
      at += c.pieces[i];
    }
  }
}

TEST(TrojanFraming, FailedWriteReportsWholePacketsOnly) {
  asio::io_context io;
  FailingConn conn(io.get_executor(), 1);
  std::string payload(20000, 'x');
  // Starts at a value no correct run leaves behind, so a count that was never set would show.
  size_t written = 99;
  auto r = RunTask(io, [&]() -> Task<Result<size_t>> {
    auto addr = socks5::ParseAddr("127.0.0.1:443");
    co_return co_await WritePacket(conn, addr, Bytes(payload), &written);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(net::ErrClosed()));
  // The payload needs three packets; the first goes through and the second fails, so 8192 bytes
  // count as sent.
  EXPECT_EQ(written, 8192u);
}

TEST(TrojanFraming, ReadPacket) {
  struct Case {
    std::string name;
    std::string input;
    size_t bufSize;
    std::string wantErr;  // empty: success
    std::string wantFrom, wantData;
    size_t wantRemain = 0;
  } cases[] = {
      {"ipv4", packet(kV4, 5, "hello"), 2048, "", "127.0.0.1:443", "hello"},
      {"ipv6", packet(kV6, 2, "hi"), 2048, "", "[2001:db8::1]:53", "hi"},
      {"crlf not checked", packet(kV4, 2, "hi", "zz"), 2048, "", "127.0.0.1:443", "hi"},
      {"empty", packet(kV4, 0, ""), 2048, "", "127.0.0.1:443", ""},
      {"longer than buffer", packet(kV4, 300, std::string(300, 'p')), 259, "", "127.0.0.1:443", std::string(259, 'p'),
       41},
      {"8192 fits", packet(kV4, 8192, std::string(8192, 'q')), 8192, "", "127.0.0.1:443", std::string(8192, 'q')},
      {"domain", packet(kName, 2, "hi"), 2048, "parse addr error"},
      {"8193", packet(kV4, 8193, std::string(8193, 'q')), 16384, "packet invalid"},
      {"buffer under 259", packet(kV4, 2, "hi"), 258, "read addr error"},
      {"unknown address type", "\x09" + packet(kV4, 2, "hi"), 2048, "read addr error"},
      {"cut in the address", unhex("017f00"), 2048, "read addr error"},
      {"cut in the length", unhex(kV4) + "\x01", 2048, "read length error"},
      {"cut in the crlf", packet(kV4, 2, "").substr(0, kV4.size() / 2 + 3), 2048, "read crlf error"},
      {"cut in the payload", packet(kV4, 5, "hel"), 2048, "read packet error"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    MemConn conn(io.get_executor());
    conn.input = c.input;
    conn.readStep = 7;  // the reader must gather exact counts from short reads
    std::vector<std::byte> buf(c.bufSize);
    auto r = RunTask(io, [&]() -> Task<Result<ReadPacketResult>> { co_return co_await ReadPacket(conn, buf); });
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.wantErr) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->from.String(), c.wantFrom) << c.name;
    EXPECT_EQ(r->from.network, "udp") << c.name;
    EXPECT_EQ(Str(std::span(buf).first(r->n)), c.wantData) << c.name;
    EXPECT_EQ(r->remain, c.wantRemain) << c.name;
  }
}

TEST(TrojanPacketConn, WaitReadFrom) {
  // The limit here is the capacity of the pooled buffer: 8193, which ReadPacket refuses, is read
  // whole, 16384 just fits and 16385 fails. A name as source is refused by both readers.
  struct Case {
    std::string name;
    std::string input;
    std::string wantErr;
    std::string wantFrom;
    size_t wantLen = 0;
  } cases[] = {
      {"ipv4", packet(kV4, 5, "hello"), "", "127.0.0.1:443", 5},
      {"8193 is read whole here", packet(kV4, 8193, std::string(8193, 'q')), "", "127.0.0.1:443", 8193},
      {"16384", packet(kV6, 16384, std::string(16384, 'q')), "", "[2001:db8::1]:53", 16384},
      {"empty", packet(kV4, 0, ""), "", "127.0.0.1:443", 0},
      {"16385", packet(kV4, 16385, std::string(16385, 'q')), "packet invalid"},
      {"domain", packet(kName, 2, "hi"), "parse addr error"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    // Held by shared pointer because PacketConn takes a share in its stream; the test keeps its
    // own to fill the input.
    auto mem = std::make_shared<MemConn>(io.get_executor());
    mem->input = c.input;
    PacketConn pc(mem);
    auto r = RunTask(io, [&]() -> Task<Result<net::Packet>> { co_return co_await pc.WaitReadFrom(); });
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.wantErr) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->from.String(), c.wantFrom) << c.name;
    if (c.wantLen == 0) {
      EXPECT_TRUE(r->data.IsNull()) << c.name << ": an empty packet hands out no buffer";
    } else {
      EXPECT_EQ(r->data.Len(), c.wantLen) << c.name;
      // Checking the last byte shows that the payload was read to its end: the 'o' of hello, or
      // 'q' in the long rows.
      EXPECT_EQ(uint8_t(r->data.Bytes()[c.wantLen - 1]), c.wantLen == 5 ? 'o' : 'q') << c.name;
    }
  }
}

TEST(TrojanPacketConn, ReadFromDeliversALongDatagramInPieces) {
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  std::string big(3000, 'b');
  // The marks sit on the last byte of the first and second thousand, so each piece can be told
  // apart and a shift by one byte would be noticed.
  big[999] = '1';
  big[1999] = '2';
  mem->input = packet(kV4, 3000, big) + packet(kV6, 2, "hi");
  PacketConn pc(mem);
  RunTask(io, [&]() -> Task<void> {
    std::vector<std::byte> b(1000);
    // The first call reads the header and 1000 bytes, leaving 2000; the next two take 1000 each
    // from that rest without reading a header, yet must name the same source.
    for (char last : {'1', '2', 'b'}) {
      auto r = co_await pc.ReadFrom(b);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->first, 1000u);
      EXPECT_EQ(r->second.String(), "127.0.0.1:443");
      EXPECT_EQ(char(b[999]), last);
    }
    // The rest is used up, so this call has to read a new header; a wrong count would make it
    // start in the middle of a packet.
    auto next = co_await pc.ReadFrom(b);
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(Str(std::span(b).first(next->first)), "hi");
    EXPECT_EQ(next->second.String(), "[2001:db8::1]:53");
  });
}

TEST(TrojanPacketConn, ReadFromWithABufferUnder259FailsEveryTime) {
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  mem->input = packet(kV4, 2, "hi") + packet(kV4, 2, "hi");
  PacketConn pc(mem);
  RunTask(io, [&]() -> Task<void> {
    // One byte less than the longest address needs.
    std::vector<std::byte> b(258);
    // The size is checked before the stream is read, so the second call fails in the same way
    // instead of meeting a half-read packet.
    for (int i = 0; i < 2; ++i) {
      auto r = co_await pc.ReadFrom(b);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "read addr error");
    }
  });
}

TEST(TrojanPacketConn, WriteToFramesEachAddressForm) {
  // The IPv4-mapped IPv6 address must be written in the short IPv4 form, with the same bytes as
  // 127.0.0.1. A name can be written too, although the readers above refuse one as a source.
  struct Case {
    NetAddr to;
    std::string addrHex;
  } cases[] = {
      {NetAddr::Udp({*IPAddr::Parse("127.0.0.1"), 443}), std::string(kV4)},
      {NetAddr::Udp({*IPAddr::Parse("::ffff:127.0.0.1"), 443}), std::string(kV4)},
      {NetAddr::Udp({*IPAddr::Parse("2001:db8::1"), 53}), std::string(kV6)},
      {NetAddr{"udp", {}, "example.com", 443}, std::string(kName)},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto mem = std::make_shared<MemConn>(io.get_executor());
    PacketConn pc(mem);
    auto r = RunTask(io, [&]() -> Task<Result<size_t>> { co_return co_await pc.WriteTo(Bytes("hi"), c.to); });
    ASSERT_TRUE(r) << c.to.String();
    // Address, length, CR LF and payload have to leave in one write; writers take no lock, so
    // separate writes could mix with another packet.
    ASSERT_EQ(mem->writes.size(), 1u);
    EXPECT_EQ(mem->writes[0], packet(c.addrHex, 2, "hi")) << c.to.String();
  }
  asio::io_context io;
  PacketConn pc(std::make_shared<MemConn>(io.get_executor()));
  // A default NetAddr has neither an IP address nor a name, so there is nothing to put in the
  // packet's address field.
  const NetAddr none;
  auto r = RunTask(io, [&]() -> Task<Result<size_t>> { co_return co_await pc.WriteTo(Bytes("hi"), none); });
  EXPECT_FALSE(r) << "a packet without an address is refused";
}

}  // namespace
}  // namespace vantorel::trojan
