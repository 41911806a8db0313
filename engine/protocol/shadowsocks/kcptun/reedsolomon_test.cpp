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

TEST(KcptunReedSolomon, RefusesShardCountsOutOfRange) {
  for (auto [d, p] : std::vector<std::pair<int, int>>{{0, 3}, {10, 0}, {-1, 2}, {200, 57}}) {
    EXPECT_FALSE(ReedSolomon::New(d, p)) << d << "+" << p;
  }
  EXPECT_TRUE(ReedSolomon::New(200, 56));
}

}  // namespace
}  // namespace vantorel::kcptun
