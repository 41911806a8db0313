/*
 * Checks the integer mixer against fixed values, then the properties the map relies on: nonzero
 * seeds, equal hashes for equal keys, and different hashes for keys that differ slightly. Seeds
 * are drawn at random, so the inequality checks rest on a 64-bit collision being vanishingly rare.
 */
#include "common/xsync/maphash.h"

#include <gtest/gtest.h>

#include "common/netip.h"

namespace vantorel::xsync {
namespace {

TEST(MapHashTest, IntegerMixerWorkedValues) {
  // Key XOR seed is 0 here, and a product with 0 folds to 0 in both rounds.
  EXPECT_EQ(MixIntegerKey(0, 0), 0u);
  EXPECT_EQ(MixIntegerKey(1, 0), 0xca813bf4c7abf0a9ULL);
  EXPECT_EQ(MixIntegerKey(0x1234, 0x1234), 0u);  // a key equal to the seed
  // Integer keys of every width take the mixer, zero-filled.
  EXPECT_EQ(MapKeyHash<uint16_t>(0, 1), 0xca813bf4c7abf0a9ULL);
  EXPECT_EQ(MapKeyHash<uint32_t>(77, 0xffffffffu), MixIntegerKey(0xffffffffULL, 77));
}

TEST(MapHashTest, SeedsAreNeverZeroAndSeparateHashes) {
  for (int i = 0; i < 10000; ++i) ASSERT_NE(MakeSeed(), 0u);
  uint64_t s1 = MakeSeed(), s2 = MakeSeed();
  ASSERT_NE(s1, s2);
  EXPECT_NE(MapKeyHash<std::string>(s1, "example.com"), MapKeyHash<std::string>(s2, "example.com"));
}

TEST(MapHashTest, EqualKeysHashEqualUnderOneSeed) {
  const uint64_t seed = MakeSeed();
  std::string a = "tracker-0001", b = std::string("tracker-") + "0001";
  EXPECT_EQ(MapKeyHash(seed, a), MapKeyHash(seed, b));
  EXPECT_NE(MapKeyHash(seed, a), MapKeyHash<std::string>(seed, "tracker-0002"));
  // Lengths around the 4, 8 and 16 byte paths differ from their neighbours.
  std::string s;
  uint64_t prev = MapKeyHash(seed, s);
  for (int i = 0; i < 40; ++i) {
    // Zero bytes make the tail words 0 at every length up to 16, so there only the length folded
    // into the hash keeps neighbours apart.
    s.push_back('\0');
    uint64_t h = MapKeyHash(seed, s);
    EXPECT_NE(h, prev) << i;
    prev = h;
  }

  auto ap1 = *AddrPort::Parse("[fe80::1%eth0]:443");
  auto ap2 = *AddrPort::Parse("[fe80::1%eth0]:443");
  auto otherZone = *AddrPort::Parse("[fe80::1%eth1]:443");
  auto otherPort = *AddrPort::Parse("[fe80::1%eth0]:444");
  EXPECT_EQ(MapKeyHash(seed, ap1), MapKeyHash(seed, ap2));
  EXPECT_NE(MapKeyHash(seed, ap1), MapKeyHash(seed, otherZone));
  EXPECT_NE(MapKeyHash(seed, ap1), MapKeyHash(seed, otherPort));
  // An IPv4 address and its IPv6-mapped form count as two different keys.
  EXPECT_NE(MapKeyHash(seed, *IPAddr::Parse("1.2.3.4")), MapKeyHash(seed, *IPAddr::Parse("::ffff:1.2.3.4")));
}

}  // namespace
}  // namespace vantorel::xsync
