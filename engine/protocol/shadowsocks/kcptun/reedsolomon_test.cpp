// Reed-Solomon coding against a matrix and parity computed by an independent script
// (testdata/rs_vectors.py), and rebuilding lost data shards from any sufficient subset.

#include <gtest/gtest.h>

#include <vector>

#include "protocol/shadowsocks/kcptun/reedsolomon.h"
#include "protocol/shadowsocks/kcptun/testdata/rs_vectors.h"

namespace vantorel::kcptun {
namespace {

namespace rv = kcptun_rs_vectors;

TEST(KcptunReedSolomon, MatrixAndParityMatchTheReference) {
  auto rs = ReedSolomon::New(10, 3);
  ASSERT_TRUE(rs);
  for (int p = 0; p < 3; ++p) {
    auto row = (*rs)->Row(10 + p);
    EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.end()), rv::kParityRows10x3[p]) << p;
  }

  auto rs4 = ReedSolomon::New(4, 2);
  ASSERT_TRUE(rs4);
  std::vector<std::vector<uint8_t>> bufs = rv::kData4;
  bufs.resize(6, std::vector<uint8_t>(rv::kData4[0].size(), 0xEE));
  std::vector<std::span<uint8_t>> shards(bufs.begin(), bufs.end());
  ASSERT_TRUE((*rs4)->Encode(shards));
  EXPECT_EQ(bufs[4], rv::kParity4x2[0]);
  EXPECT_EQ(bufs[5], rv::kParity4x2[1]);
}

TEST(KcptunReedSolomon, RebuildsLostDataShards) {
  auto rs = ReedSolomon::New(4, 2);
  ASSERT_TRUE(rs);
  std::vector<std::vector<uint8_t>> full = rv::kData4;
  full.push_back(rv::kParity4x2[0]);
  full.push_back(rv::kParity4x2[1]);
  // Every pair of lost shards is recoverable; three lost are not.
  for (int a = 0; a < 6; ++a) {
    for (int b = a + 1; b < 6; ++b) {
      auto bufs = full;
      std::vector<uint8_t> present(6, 1);
      present[a] = present[b] = 0;
      std::fill(bufs[a].begin(), bufs[a].end(), 0);
      std::fill(bufs[b].begin(), bufs[b].end(), 0);
      std::vector<std::span<uint8_t>> shards(bufs.begin(), bufs.end());
      bool p[6];
      for (int i = 0; i < 6; ++i) p[i] = present[i];
      ASSERT_TRUE((*rs)->ReconstructData(shards, p)) << a << b;
      for (int i = 0; i < 4; ++i) EXPECT_EQ(bufs[i], full[i]) << a << " " << b << " shard " << i;
    }
  }
  auto bufs = full;
  std::vector<std::span<uint8_t>> shards(bufs.begin(), bufs.end());
  bool p[6] = {false, false, false, true, true, true};
  EXPECT_FALSE((*rs)->ReconstructData(shards, p));
  // Shards of different sizes among those used are refused, not read past.
  bufs[2].pop_back();
  std::vector<std::span<uint8_t>> uneven(bufs.begin(), bufs.end());
  bool q[6] = {false, true, true, true, true, true};
  EXPECT_FALSE((*rs)->ReconstructData(uneven, q));
  EXPECT_FALSE((*rs)->Encode(uneven));
}

// GF(2^8) product by shift and add, independent of the coder's tables.
uint8_t slowMul(uint8_t a, uint8_t b) {
  unsigned r = 0, x = a;
  for (; b; b >>= 1, x <<= 1) {
    if (x & 0x100) x ^= 0x11d;
    if (b & 1) r ^= x;
  }
  return uint8_t(r);
}

TEST(KcptunReedSolomon, ShardsOfAwkwardLengthsEncodeAndRebuild) {
  auto rs = ReedSolomon::New(10, 3);
  ASSERT_TRUE(rs);
  // Lengths around the vector widths and a full datagram's, so that whole vectors and tails both
  // carry data; every byte value appears.
  for (size_t len : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 1371u}) {
    std::vector<std::vector<uint8_t>> bufs(13, std::vector<uint8_t>(len, 0xEE));
    for (size_t i = 0; i < 10; ++i)
      for (size_t k = 0; k < len; ++k) bufs[i][k] = uint8_t(k * 7 + i * 31 + (k >> 8));
    std::vector<std::span<uint8_t>> shards(bufs.begin(), bufs.end());
    ASSERT_TRUE((*rs)->Encode(shards));
    for (int p = 0; p < 3; ++p) {
      auto row = (*rs)->Row(10 + p);
      for (size_t k = 0; k < len; ++k) {
        uint8_t want = 0;
        for (size_t c = 0; c < 10; ++c) want ^= slowMul(row[c], bufs[c][k]);
        ASSERT_EQ(bufs[size_t(10 + p)][k], want) << "length " << len << " parity " << p << " byte " << k;
      }
    }
    auto full = bufs;
    for (size_t i : {0u, 5u, 9u}) std::fill(bufs[i].begin(), bufs[i].end(), 0);
    bool present[13] = {false, true, true, true, true, false, true, true, true, false, true, true, true};
    std::vector<std::span<uint8_t>> lost(bufs.begin(), bufs.end());
    ASSERT_TRUE((*rs)->ReconstructData(lost, present));
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(bufs[i], full[i]) << "length " << len << " shard " << i;
  }
}

TEST(KcptunReedSolomon, RefusesShardCountsOutOfRange) {
  for (auto [d, p] : std::vector<std::pair<int, int>>{{0, 3}, {10, 0}, {-1, 2}, {200, 57}}) {
    EXPECT_FALSE(ReedSolomon::New(d, p)) << d << "+" << p;
  }
  EXPECT_TRUE(ReedSolomon::New(200, 56));
}

}  // namespace
}  // namespace vantorel::kcptun
