// The DHCP codec: the DISCOVER layout of RFC 2131 and offers that do not fit. The end-to-end test
// with dnsmasq (dns/system_clients_test.cpp) checks that a real server answers what we send.
#include <gtest/gtest.h>

#include "component/dhcp/message.h"

namespace vantorel::dhcp {
namespace {

// Lays out a reply by hand: a 236-byte fixed header, the four cookie bytes at 236 to 239, then
// options from 240 as code, length and value. The length is one byte, so a value must stay within
// 255 bytes. Passing end as false leaves the list open for a case to append raw bytes.
std::vector<uint8_t> offer(const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& opts, bool end = true) {
  std::vector<uint8_t> b(236, 0);
  b[0] = 2;
  b[1] = 1;
  b[2] = 6;
  // The transaction id in big-endian order, which Offers expects back as 0xdeadbeef.
  b[4] = 0xde, b[5] = 0xad, b[6] = 0xbe, b[7] = 0xef;
  b.insert(b.end(), {99, 130, 83, 99});
  for (const auto& [code, v] : opts) {
    b.push_back(code);
    b.push_back(uint8_t(v.size()));
    b.insert(b.end(), v.begin(), v.end());
  }
  if (end) b.push_back(255);
  return b;
}

Result<Message> decode(const std::vector<uint8_t>& b) { return Decode(std::as_bytes(std::span(b))); }

// One joined string lets a case check the number, order and values of the servers together; no
// servers gives "".
std::string servers(const Message& m) {
  std::string s;
  for (const auto& ip : NameServers(m)) s += (s.empty() ? "" : " ") + ip.String();
  return s;
}

TEST(DhcpMessage, DiscoverLayout) {
  const std::vector<uint8_t> hw = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  auto b = EncodeDiscover(0x01020304, hw);
  ASSERT_TRUE(b);
  // A fatal check, since the indexing below reads up to byte 249.
  ASSERT_EQ(b->size(), 300u);
  EXPECT_EQ((*b)[0], 1);  // BOOTREQUEST
  EXPECT_EQ((*b)[1], 1);  // Ethernet
  EXPECT_EQ((*b)[2], 6);
  EXPECT_EQ(std::vector<uint8_t>(b->begin() + 4, b->begin() + 8), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ((*b)[10], 0x80);  // broadcast flag
  EXPECT_EQ(std::vector<uint8_t>(b->begin() + 28, b->begin() + 34), hw);
  EXPECT_EQ(std::vector<uint8_t>(b->begin() + 236, b->begin() + 240), (std::vector<uint8_t>{99, 130, 83, 99}));
  // Option 53 holds one byte, 1 (DISCOVER); option 55 holds four requested codes, 1, 3, 15 and 6;
  // 255 ends the list.
  const std::vector<uint8_t> opts = {53, 1, 1, 55, 4, 1, 3, 15, 6, 255};
  EXPECT_EQ(std::vector<uint8_t>(b->begin() + 240, b->begin() + 250), opts);
  // The hardware address field holds 16 bytes, so 17 must be refused rather than cut or overrun.
  EXPECT_FALSE(EncodeDiscover(1, std::vector<uint8_t>(17, 1)));
}

TEST(DhcpMessage, Offers) {
  const std::vector<uint8_t> two = {10, 0, 0, 1, 10, 0, 0, 2};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    std::string servers;
  } cases[] = {
      {"two servers", offer({{53, {2}}, {6, two}}), true, "10.0.0.1 10.0.0.2"},
      {"split option joined", offer({{6, {10, 0, 0, 1}}, {53, {2}}, {6, {10, 0, 0, 2}}}), true, "10.0.0.1 10.0.0.2"},
      {"partial entry skipped", offer({{53, {2}}, {6, {10, 0, 0, 1, 9, 9}}}), true, "10.0.0.1"},
      {"no end option", offer({{53, {2}}, {6, {10, 0, 0, 1}}}, false), true, "10.0.0.1"},
      {"no name servers", offer({{53, {2}}}), true, ""},
      {"pads before options",
       [] {
         auto b = offer({{53, {2}}});
         // Offset 240 is the first option. A pad has no length byte: read as code and length,
         // these zeros would pair the third one with 53 and overrun the message.
         b.insert(b.begin() + 240, {0, 0, 0});
         return b;
       }(),
       true, ""},
      {"option overruns",
       [] {
         auto b = offer({{53, {2}}}, false);
         // Option 6 announces 8 bytes but only 4 follow.
         b.insert(b.end(), {6, 8, 10, 0, 0, 1});
         return b;
       }(),
       false, ""},
      {"length byte missing",
       [] {
         auto b = offer({}, false);
         b.push_back(6);
         return b;
       }(),
       false, ""},
      {"bad cookie",
       [] {
         auto b = offer({{53, {2}}});
         b[236] = 0;
         return b;
       }(),
       false, ""},
      {"hardware length over 16",
       [] {
         auto b = offer({{53, {2}}});
         b[2] = 17;
         return b;
       }(),
       false, ""},
      {"truncated header", std::vector<uint8_t>(239, 0), false, ""},
  };
  for (const auto& c : cases) {
    auto m = decode(c.bytes);
    ASSERT_EQ(bool(m), c.ok) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->Xid, 0xdeadbeefu) << c.name;
    EXPECT_EQ(servers(*m), c.servers) << c.name;
  }
  auto m = decode(offer({{53, {2}}}));
  EXPECT_EQ(m->Type(), uint8_t(MessageType::Offer));
  // Type() gives 0 for a two-byte type option, while decoding itself still succeeds.
  EXPECT_EQ(decode(offer({{53, {2, 2}}}))->Type(), 0);  // malformed type option
}

}  // namespace
}  // namespace vantorel::dhcp
