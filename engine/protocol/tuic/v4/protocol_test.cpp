// Version 4 commands against bytes written by an independent script (testdata/vectors.py), read
// back from a stream one byte at a time and from a datagram, cut short anywhere, and the address
// forms at their edges.

#include "protocol/tuic/v4/protocol.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/asio.h"
#include "common/net/conn.h"
#include "constant/metadata.h"
#include "protocol/tuic/v4/testdata/vectors.h"
#include "tests/support/mem_conn.h"

namespace vantorel::tuic::v4 {
namespace {

using net::nettest::RunTask;
using transporttest::MemConn;
namespace tv = tuic_v4_vectors;

// The array length comes from the type, so zero bytes inside a vector stay part of the string;
// building from a bare char pointer would stop at the first one.
template <size_t N>
std::string S(const uint8_t (&a)[N]) {
  return std::string(reinterpret_cast<const char*>(a), N);
}

// Works for anything with a WriteTo, whole commands and bare addresses alike.
template <class T>
std::string Encode(const T& cmd) {
  auto b = buf::NewSize(70000);
  cmd.WriteTo(b);
  return std::string(reinterpret_cast<const char*>(b.Bytes().data()), b.Len());
}

std::string Raw(std::initializer_list<uint8_t> l) { return std::string(l.begin(), l.end()); }

Address V4(std::array<uint8_t, 4> ip, uint16_t port) {
  return Address{kAddrIPv4, std::string(ip.begin(), ip.end()), port};
}

TEST(TuicV4Protocol, CommandsEncodeToIndependentBytes) {
  Packet v4;
  v4.ASSOC_ID = 1;
  v4.LEN = 3;
  v4.ADDR = V4({10, 0, 0, 1}, 53);
  // The explicit 3 leaves out the literal's closing zero byte. The literal has static storage, so
  // the span in DATA stays valid for the whole test.
  v4.DATA = std::as_bytes(std::span("xyz", 3));
  Packet v6;
  v6.ASSOC_ID = 0xdeadbeef;
  v6.ADDR = NewAddressAddrPort(*AddrPort::Parse("[2001:db8::1]:8443"));
  Packet dom;
  dom.ASSOC_ID = 7;
  dom.LEN = 2;
  dom.ADDR = *NewAddressNetAddr(NetAddr{"udp", {}, "example.com", 1234});
  dom.DATA = std::as_bytes(std::span("hi", 2));
  constant::Metadata abc;
  abc.Host = "abc";
  abc.DstPort = 443;
  constant::Metadata ip;
  ip.DstIP = *IPAddr::Parse("192.0.2.1");
  ip.DstPort = 80;

  struct Case {
    const char* name;
    // std::string compares length and content, so a missing or extra byte fails the row even when
    // it is zero.
    std::string got, want;
  } cases[] = {
      {"token hash of empty text", std::string(reinterpret_cast<const char*>(GenTKN("").data()), 32),
       S(tv::kBlake3Empty)},
      {"authenticate", Encode(Authenticate{GenTKN("tuic-token")}), S(tv::kAuthenticate)},
      {"connect domain", Encode(Connect{*NewAddress(abc)}), S(tv::kConnectDomain)},
      {"connect ipv4", Encode(Connect{*NewAddress(ip)}), S(tv::kConnectV4)},
      {"packet ipv4", Encode(v4), S(tv::kPacketV4)},
      {"packet ipv6 empty", Encode(v6), S(tv::kPacketV6Empty)},
      {"packet domain", Encode(dom), S(tv::kPacketDomain)},
      {"dissociate", Encode(Dissociate{0x01020304}), S(tv::kDissociate)},
      {"heartbeat", Encode(CommandHead{kVersion, CommandType::Heartbeat}), S(tv::kHeartbeat)},
      {"response ok", Encode(Response{kResponseSucceeded}), S(tv::kResponseOk)},
      {"response failed", Encode(Response{kResponseFailed}), S(tv::kResponseFailed)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // Head 2, association 4, length 2, address 1 + 4 + 2 and payload 3 make 18.
  EXPECT_EQ(v4.BytesLen(), 18u);
  // An IPv6 address takes 1 + 16 + 2 bytes, so a packet without payload is 2 + 4 + 2 + 19 = 27
  // bytes, and PacketOverhead has to equal that.
  EXPECT_EQ(v6.BytesLen(), PacketOverhead);
  EXPECT_EQ(Encode(Authenticate{}).size(), Authenticate::kLen);
}

// Reads `wire` with `read` from a stream (one byte per read) and from a datagram; both must agree.
template <class F>
void ReadBothWays(const std::string& wire, F check) {
  // A coroutine lambda reaches its captures through the closure object. Taking check by value
  // keeps that object in place through both runs.
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  mem->input = wire;
  // Fields wider than a byte now arrive in pieces, so a reader that takes a short read for a whole
  // field fails here.
  mem->readStep = 1;
  Reader stream(*mem);
  RunTask(io, [&]() -> Task<> { co_await check(stream, "stream"); });
  Reader dgram(std::as_bytes(std::span(wire)));
  RunTask(io, [&]() -> Task<> { co_await check(dgram, "datagram"); });
}

TEST(TuicV4Protocol, CommandsReadBackFromStreamsAndDatagrams) {
  ReadBothWays(S(tv::kPacketDomain), [](Reader& r, const char* how) -> Task<> {
    auto p = co_await ReadPacket(r);
    // EXPECT with a co_return, not ASSERT: the ASSERT macros use a plain return, which a coroutine
    // may not contain.
    EXPECT_TRUE(p) << how;
    if (!p) co_return;
    EXPECT_EQ(p->ASSOC_ID, 7u) << how;
    EXPECT_EQ(p->ADDR.String(), "example.com:1234") << how;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->DATA.data()), p->DATA.size()), "hi") << how;
    // Encoding the parsed packet again shows that its length field and address form survive the
    // round trip too.
    EXPECT_EQ(Encode(*p), S(tv::kPacketDomain)) << how;
  });
  ReadBothWays(S(tv::kPacketV6Empty), [](Reader& r, const char* how) -> Task<> {
    auto p = co_await ReadPacket(r);
    EXPECT_TRUE(p && p->DATA.empty() && p->ASSOC_ID == 0xdeadbeef) << how;
    if (p) {
      EXPECT_EQ(p->ADDR.String(), "[2001:db8::1]:8443") << how;
    }
  });
  ReadBothWays(S(tv::kConnectDomain), [](Reader& r, const char* how) -> Task<> {
    auto c = co_await ReadConnect(r);
    EXPECT_TRUE(c) << how;
    if (c) {
      // SOCKS marks a name with type 3; then come the length 3, the name, and port 443 as 0x01
      // 0xbb (1 * 256 + 187).
      EXPECT_EQ(c->ADDR.SocksAddr(), Raw({3, 3, 'a', 'b', 'c', 0x01, 0xbb})) << how;
    }
  });
  ReadBothWays(S(tv::kAuthenticate), [](Reader& r, const char* how) -> Task<> {
    auto h = co_await ReadCommandHead(r);
    EXPECT_TRUE(h) << how;
    if (!h) co_return;
    // The head is already consumed, so the typed reader gets it as an argument and carries on from
    // the third byte.
    auto a = co_await ReadAuthenticateWithHead(*h, r);
    EXPECT_TRUE(a && a->TKN == GenTKN("tuic-token")) << how;
  });
  ReadBothWays(S(tv::kDissociate), [](Reader& r, const char* how) -> Task<> {
    auto h = co_await ReadCommandHead(r);
    auto d = co_await ReadDissociateWithHead(*h, r);
    EXPECT_TRUE(d && d->ASSOC_ID == 0x01020304u) << how;
  });
  // Only 0xff fails; any other answer is success.
  for (uint8_t rep : {0x00, 0x01, 0xfe, 0xff}) {
    ReadBothWays(Raw({4, 0xff, rep}), [rep](Reader& r, const char* how) -> Task<> {
      auto resp = co_await ReadResponse(r);
      EXPECT_TRUE(resp) << how;
      if (resp) {
        // The cast prints the code as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(resp->IsSucceeded(), rep != 0xff) << how << int(rep);
      }
    });
  }
}

TEST(TuicV4Protocol, ShortInputFailsAtEveryCut) {
  for (const std::string& wire : {S(tv::kPacketV4), S(tv::kPacketDomain), S(tv::kConnectV4), S(tv::kResponseOk)}) {
    // The full size is left out, as a whole record must parse. For the 18-byte IPv4 packet the
    // longest cut is 17, lacking just the last payload byte.
    for (size_t cut = 0; cut < wire.size(); cut++) {
      ReadBothWays(wire.substr(0, cut), [&](Reader& r, const char* how) -> Task<> {
        auto h = co_await ReadCommandHead(r);
        // With 0 or 1 byte the head itself fails, which is the refusal wanted here. Cuts from 2
        // upwards reach the switch.
        if (!h) co_return;
        bool ok = false;
        switch (h->TYPE) {
          case CommandType::Packet: ok = bool(co_await ReadPacketWithHead(*h, r)); break;
          case CommandType::Connect: ok = bool(co_await ReadConnectWithHead(*h, r)); break;
          // Of the four records only the response gets here. It has 3 bytes, so its cut of 2 is
          // the single one with a head but no answer code.
          default: ok = bool(co_await ReadResponseWithHead(*h, r));
        }
        EXPECT_FALSE(ok) << how << " cut " << cut << " of " << wire.size();
      });
    }
  }
}

TEST(TuicV4Protocol, TypedReadersRefuseOtherTypes) {
  EXPECT_EQ(String(CommandType(7)), "UnknowCommand: 0x7");
  EXPECT_EQ(String(CommandType::Response), "Response");
  // The head is 2 of the record's 18 bytes, so a datagram reader that stops at the wrong type has
  // 16 left.
  ReadBothWays(S(tv::kPacketV4), [](Reader& r, const char* how) -> Task<> {
    auto c = co_await ReadConnect(r);
    EXPECT_FALSE(c) << how;
    if (!c) {
      EXPECT_EQ(c.error().Message(), "error command type: Packet") << how;
    }
    // Nothing past the head was read.
    EXPECT_TRUE(r.Remaining() == 0 || r.Remaining() == sizeof(tv::kPacketV4) - 2) << how;
  });
  ReadBothWays(Raw({4, 9}), [](Reader& r, const char* how) -> Task<> {
    auto p = co_await ReadPacket(r);
    EXPECT_FALSE(p) << how;
    if (!p) {
      EXPECT_EQ(p.error().Message(), "error command type: UnknowCommand: 0x9") << how;
    }
  });
}

TEST(TuicV4Protocol, AddressEdges) {
  // On the wire a name has type 0, in SOCKS form type 3; length, name and port bytes are the same
  // in both. So {0, 0, 0, 80} is an empty name with port 80.
  struct Case {
    const char* name;
    std::string wire;   // an address record
    std::string text;   // its String
    std::string socks;  // its SOCKS form
  } cases[] = {
      {"empty name", Raw({0, 0, 0, 80}), ":80", Raw({3, 0, 0, 80})},
      {"255-byte name", Raw({0, 255}) + std::string(255, 'a') + Raw({0, 1}), std::string(255, 'a') + ":1",
       Raw({3, 255}) + std::string(255, 'a') + Raw({0, 1})},
      {"name with a colon", Raw({0, 3, 'a', ':', 'b', 0, 2}), "[a:b]:2", Raw({3, 3, 'a', ':', 'b', 0, 2})},
      {"unknown type: port follows at once", Raw({9, 0x12, 0x34}), "invalid AddrPort", Raw({0, 0x12, 0x34})},
  };
  for (const auto& c : cases) {
    ReadBothWays(c.wire, [&](Reader& r, const char* how) -> Task<> {
      auto a = co_await ReadAddress(r);
      EXPECT_TRUE(a) << c.name << how;
      if (!a) co_return;
      EXPECT_EQ(a->SocksAddr(), c.socks) << c.name;
      EXPECT_EQ(Encode(*a), c.wire) << c.name;
      if (a->TYPE == kAddrDomain) {
        EXPECT_EQ(a->String(), c.text) << c.name;
      }
    });
  }
  // Packet destinations never carry IPv4-mapped addresses.
  auto mapped = NewAddressAddrPort(*AddrPort::Parse("[::ffff:192.0.2.1]:53"));
  EXPECT_EQ(mapped.TYPE, kAddrIPv4);
  // The mapped form is reduced to its last four bytes, so ADDR holds 4 bytes and not 16.
  EXPECT_EQ(mapped.ADDR, Raw({192, 0, 2, 1}));
  EXPECT_EQ(mapped.String(), "192.0.2.1:53");
  // A name that does not fit one length byte is refused, never cut.
  constant::Metadata m;
  // One length byte holds at most 255, so 256 is the shortest name refused.
  m.Host = std::string(256, 'x');
  EXPECT_TRUE(NewAddress(m).error().Is(ErrDomainTooLong()));
  EXPECT_TRUE(NewAddressNetAddr(NetAddr{"udp", {}, std::string(256, 'x'), 1}).error().Is(ErrDomainTooLong()));
  // An address with neither IP nor name is an error here, while empty Metadata below gives an
  // empty name. Its ADDR is the single byte 0 because, for names, ADDR includes the length byte.
  EXPECT_FALSE(NewAddressNetAddr(NetAddr{}));
  // Neither host nor IP: an empty name.
  EXPECT_EQ(NewAddress(constant::Metadata{})->ADDR, Raw({0}));
}

}  // namespace
}  // namespace vantorel::tuic::v4
