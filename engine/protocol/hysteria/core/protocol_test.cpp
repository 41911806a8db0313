#include "protocol/hysteria/core/protocol.h"

#include <gtest/gtest.h>

#include "common/net/pipe.h"
#include "tests/support/net_util.h"

namespace vantorel::hysteria::core {
namespace {

using net::nettest::RunTask;

std::vector<std::byte> hex(std::string_view h) {
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(std::byte(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::vector<std::byte> bytes(std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  return {b.begin(), b.end()};
}

// Layouts written out by hand from the protocol's byte tables.
TEST(HysteriaWireTest, EncodingsByteForByte) {
  EXPECT_EQ(*EncodeClientHello(0x0102030405060708, 0x1112131415161718, {}),
            hex("03 0102030405060708 1112131415161718 0000"));
  auto auth = bytes("pw");
  EXPECT_EQ(*EncodeClientHello(1, 2, auth), hex("03 0000000000000001 0000000000000002 0002 7077"));
  EXPECT_EQ(*EncodeClientRequest(true, "", 0), hex("01 0000 0000"));
  EXPECT_EQ(*EncodeClientRequest(false, "10.0.0.1", 443), hex("00 0008 31302e302e302e31 01bb"));
  std::string longHost(65536, 'a');
  EXPECT_FALSE(EncodeClientRequest(false, longHost, 1));

  UDPMessage m;
  m.SessionID = 0x01020304;
  m.Host = "1.2.3.4";
  m.Port = 53;
  auto data = bytes("xyz");
  m.Data = data;
  EXPECT_EQ(*m.Pack(), hex("01020304 0007 312e322e332e34 0035 0000 00 01 0003 78797a"));
  EXPECT_EQ(m.Size(), 24u);
}

TEST(HysteriaWireTest, UnpackChecksLengths) {
  auto good = hex("00000009 0001 61 0050 0007 01 02 0002 aabb");
  UDPMessage m;
  ASSERT_TRUE(m.Unpack(good));
  EXPECT_EQ(m.SessionID, 9u);
  EXPECT_EQ(m.Host, "a");
  EXPECT_EQ(m.Port, 80);
  EXPECT_EQ(m.MsgID, 7);
  EXPECT_EQ(m.FragID, 1);
  EXPECT_EQ(m.FragCount, 2);
  EXPECT_EQ(m.Data.size(), 2u);
  EXPECT_EQ(m.Data.data(), good.data() + good.size() - 2);  // no copy

  struct Case {
    std::string_view name, hex, err;
  } cases[] = {
      {"one more", "00000009 0001 61 0050 0007 01 02 0003 aabb", "invalid data length"},
      {"one less", "00000009 0001 61 0050 0007 01 02 0001 aabb", "invalid data length"},
      {"cut in host", "00000009 0005 61", ""},
      {"cut in header", "000000", ""},
      {"no length", "00000009 0000 0050 0007 01 02", ""},
  };
  for (const auto& c : cases) {
    auto b = hex(c.hex);
    auto r = m.Unpack(b);
    ASSERT_FALSE(r) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    }
  }
}

TEST(HysteriaWireTest, FragmentAndReassemble) {
  std::vector<std::byte> payload(2500);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = std::byte(i * 7);
  UDPMessage m;
  m.SessionID = 5;
  m.Host = "1.2.3.4";
  m.Port = 9;
  m.MsgID = 4242;
  m.Data = payload;

  auto frags = FragUDPMessage(1200, m);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 3u);
  size_t sizes[] = {1179, 1179, 142};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*frags)[i].Data.size(), sizes[i]);
    EXPECT_EQ((*frags)[i].FragID, i);
    EXPECT_EQ((*frags)[i].FragCount, 3);
    EXPECT_EQ((*frags)[i].MsgID, 4242);
  }
  // Exactly the maximum goes whole; one byte more splits.
  auto whole = FragUDPMessage(m.Size(), m);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 1u);
  auto split = FragUDPMessage(m.Size() - 1, m);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->size(), 2u);
  // No room for data: an error instead of a division by zero or endless fragments.
  EXPECT_FALSE(FragUDPMessage(m.HeaderSize(), m));
  EXPECT_FALSE(FragUDPMessage(m.HeaderSize() + 1, m));  // 2,500 fragments of one byte

  // Round trip through the wire, fragments arriving 2, 0, 1, with a duplicate; each datagram goes
  // away after it was fed.
  Defragger d;
  std::optional<UDPMessage> out;
  for (int i : {2, 0, 0, 1}) {
    auto wire = (*frags)[i].Pack();
    ASSERT_TRUE(wire);
    UDPMessage got;
    ASSERT_TRUE(got.Unpack(*wire));
    out = d.Feed(std::move(got));
    wire->assign(wire->size(), std::byte{0xEE});
    if (i != 1) {
      EXPECT_FALSE(out);
    }
  }
  ASSERT_TRUE(out);
  EXPECT_EQ(out->FragID, 0);
  EXPECT_EQ(out->FragCount, 1);
  EXPECT_EQ(out->SessionID, 5u);
  EXPECT_EQ(std::vector<std::byte>(out->Data.begin(), out->Data.end()), payload);
  UDPMessage copy = *out;  // a copy owns its own bytes
  out.reset();
  EXPECT_EQ(std::vector<std::byte>(copy.Data.begin(), copy.Data.end()), payload);
}

TEST(HysteriaWireTest, DefraggerDropsAndAbandons) {
  auto frag = [](uint16_t msg, uint8_t id, uint8_t count, std::string_view s) {
    UDPMessage m;
    m.MsgID = msg;
    m.FragID = id;
    m.FragCount = count;
    m.owned = bytes(s);
    m.Data = m.owned;
    return m;
  };
  Defragger d;
  // Unfragmented messages pass through untouched, also a count of 0.
  EXPECT_TRUE(d.Feed(frag(0, 0, 1, "a")));
  EXPECT_TRUE(d.Feed(frag(3, 0, 0, "a")));
  EXPECT_FALSE(d.Feed(frag(1, 2, 2, "x")));  // id not below the count
  EXPECT_FALSE(d.Feed(frag(1, 0, 2, "a")));
  // Same message id, an id beyond the first fragment's table: dropped, not stored.
  EXPECT_FALSE(d.Feed(frag(1, 4, 5, "z")));
  // A new message id abandons message 1, which then never completes; and message 2, once another
  // id came between its fragments, starts over.
  EXPECT_FALSE(d.Feed(frag(2, 0, 2, "c")));
  EXPECT_FALSE(d.Feed(frag(1, 1, 2, "b")));
  EXPECT_FALSE(d.Feed(frag(2, 1, 2, "d")));
  auto done = d.Feed(frag(2, 0, 2, "c"));
  ASSERT_TRUE(done);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(done->Data.data()), done->Data.size()), "cd");
}

TEST(HysteriaWireTest, StreamMessagesRoundTrip) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto [a, b] = co_await net::nettest::TcpPair();
    auto auth = bytes("secret");
    CO_ASSERT_TRUE(co_await WriteClientHello(*a, 100, 200, auth));
    auto ch = co_await ReadClientHello(*b);
    CO_ASSERT_TRUE(ch);
    EXPECT_EQ(ch->SendBPS, 100u);
    EXPECT_EQ(ch->RecvBPS, 200u);
    EXPECT_EQ(ch->Auth, auth);
    ServerHello sh{false, 7, 8, "bad password"};
    CO_ASSERT_TRUE(co_await WriteServerHello(*b, sh));
    auto got = co_await ReadServerHello(*a);
    CO_ASSERT_TRUE(got);
    EXPECT_FALSE(got->OK);
    EXPECT_EQ(got->RecvBPS, 8u);
    EXPECT_EQ(got->Message, "bad password");
    ServerResponse resp{true, 77, ""};
    CO_ASSERT_TRUE(co_await WriteServerResponse(*b, resp));
    auto r = co_await ReadServerResponse(*a);
    CO_ASSERT_TRUE(r);
    EXPECT_TRUE(r->OK);
    EXPECT_EQ(r->UDPSessionID, 77u);
    // A response cut short fails with the reader's end-of-data error.
    auto partial = hex("01 00000001 0005 6162");
    CO_ASSERT_TRUE(co_await b->Write(partial));
    (void)b->CloseWrite();
    auto cut = co_await ReadServerResponse(*a);
    CO_ASSERT_FALSE(cut);
    (void)a->Close();
    (void)b->Close();
  });
}

}  // namespace
}  // namespace vantorel::hysteria::core
