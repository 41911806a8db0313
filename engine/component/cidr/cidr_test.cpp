// IP range sets: merging, look-ups across families, the binary body.

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "component/cidr/ipcidr_set.h"

namespace vantorel::cidr {
namespace {

// EXPECT rather than ASSERT, because a fatal assertion needs a function returning void; a bad
// literal is reported and the test goes on with a default address.
IPAddr ip(const char* s) {
  auto a = IPAddr::Parse(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(IPAddr());
}

TEST(IpCidrSet, MergeAndContain) {
  IpCidrSet s;
  EXPECT_FALSE(s.MatchIp(ip("10.0.0.1")));
  EXPECT_TRUE(s.IsEmpty());
  ASSERT_TRUE(s.AddIpCidrForString("10.0.0.0/8"));
  ASSERT_TRUE(s.AddIpCidrForString("10.128.0.0/9"));
  ASSERT_TRUE(s.AddIpCidrForString("192.168.1.5/24"));
  ASSERT_TRUE(s.AddIpCidrForString("2001:db8::/32"));
  ASSERT_TRUE(s.AddIpCidrForString("::/128"));
  ASSERT_TRUE(s.Merge());
  auto ranges = s.Ranges();
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges[0].first.String() + "-" + ranges[0].second.String(), "10.0.0.0-10.255.255.255");
  EXPECT_EQ(ranges[1].first.String() + "-" + ranges[1].second.String(), "192.168.1.0-192.168.1.255");
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"10.200.1.1", true},       {"11.0.0.0", false},        {"9.255.255.255", false}, {"192.168.1.255", true},
      {"::ffff:10.1.1.1", false}, {"2001:db8:ffff::1", true}, {"2001:db9::", false},    {"::", true},
      {"fe80::1%eth0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.IsContain(ip(c.addr)), c.want) << c.addr;
  EXPECT_FALSE(s.IsContain(IPAddr()));
  EXPECT_FALSE(s.AddIpCidrForString("10.0.0.0"));
  EXPECT_FALSE(s.AddIpCidrForString("10.0.0.0/33"));
}

// Against a linear scan over random prefixes of both families.
TEST(IpCidrSet, AgreesWithLinearScan) {
  // The fixed seed gives the same prefixes and queries on every run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::vector<Prefix> prefixes;
  IpCidrSet s;
  for (int i = 0; i < 300; ++i) {
    std::array<uint8_t, 16> b{};
    for (auto& x : b) x = uint8_t(rng() % 4);  // small bytes, so prefixes overlap
    bool v4 = rng() % 2;
    IPAddr a = v4 ? IPAddr::V4(std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]}) : IPAddr::V6(b);
    // The modulus is BitLen() + 1, so lengths run from 0 to 32 or from 0 to 128, both ends
    // included.
    Prefix p{a, int(rng() % (a.BitLen() + 1))};
    ASSERT_TRUE(s.AddIpCidr(p));
    prefixes.push_back(p);
  }
  ASSERT_TRUE(s.Merge());
  for (int q = 0; q < 5000; ++q) {
    std::array<uint8_t, 16> b{};
    for (auto& x : b) x = uint8_t(rng() % 4);
    IPAddr a = rng() % 2 ? IPAddr::V4(std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]}) : IPAddr::V6(b);
    bool want = false;
    // PrefixContains compares masked bytes, with no ranges or sorting, so it reaches the expected
    // answer by a separate route.
    for (const auto& p : prefixes) want = want || PrefixContains(p, a);
    EXPECT_EQ(s.IsContain(a), want) << a.String();
  }
}

void putU64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out += char(v >> (8 * i));
}

std::string addr16(const char* s) {
  auto a = ip(s).As16();
  return std::string(a.begin(), a.end());
}

TEST(IpCidrSet, BinaryBody) {
  std::string good(1, '\x01');
  // One version byte, 8 count bytes and two pairs of 32 bytes make 73; the cuts below are measured
  // against this layout.
  putU64(good, 2);
  good += addr16("10.0.0.0") + addr16("10.255.255.255");
  good += addr16("2001:db8::") + addr16("2001:db8::ffff");
  std::istringstream in(good);
  auto s = ReadIpCidrSet(in);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->IsContain(ip("10.1.2.3")));
  EXPECT_FALSE(s->IsContain(ip("::ffff:10.1.2.3")));
  EXPECT_TRUE(s->IsContain(ip("2001:db8::1")));
  EXPECT_EQ(s->Ranges()[0].first.String(), "10.0.0.0");  // mapped addresses read back as IPv4

  std::string zero(1, '\x01');
  putU64(zero, 0);
  std::string negative(1, '\x01');
  // All bits set reads as -1 in the signed count.
  putU64(negative, ~uint64_t(0));
  std::string reversed(1, '\x01');
  putU64(reversed, 1);
  reversed += addr16("10.0.0.9") + addr16("10.0.0.1");
  // Dropping 3 bytes cuts the second pair short, which gives "unexpected EOF"; keeping 9 + 32
  // bytes ends exactly after the first pair, which gives plain "EOF".
  struct Case {
    std::string data;
    std::string error;
  } cases[] = {
      {std::string("\x02") + good.substr(1), "version is invalid"},
      {zero, "length is invalid"},
      {negative, "length is invalid"},
      {good.substr(0, good.size() - 3), "unexpected EOF"},
      {good.substr(0, 9 + 32), "EOF"},
      {reversed, "not valid ipcidr range: 10.0.0.9-10.0.0.1"},
  };
  for (const auto& c : cases) {
    std::istringstream bad(c.data);
    auto r = ReadIpCidrSet(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace vantorel::cidr
