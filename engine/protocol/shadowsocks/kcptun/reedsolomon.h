#pragma once
// Reed-Solomon erasure coding over GF(2^8) (polynomial 0x11d) with the systematic matrix the
// tunnel's peers use: a Vandermonde matrix times the inverse of its top square, so the data
// shards pass unchanged and any DataShards of the shards rebuild the rest.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"

namespace vantorel::kcptun {

class ReedSolomon {
 public:
  // data >= 1, parity >= 1, data + parity <= 256.
  static Result<std::unique_ptr<ReedSolomon>> New(int data, int parity);

  int DataShards() const { return data_; }
  int ParityShards() const { return parity_; }
  // Row r of the coding matrix (rows below DataShards() are the parity rows).
  std::span<const uint8_t> Row(int r) const { return {matrix_.data() + size_t(r) * data_, size_t(data_)}; }

  // shards: DataShards() + ParityShards() buffers of one size; fills the parity ones from the data.
  Result<void> Encode(std::span<std::span<uint8_t>> shards) const;
  // present[i] tells which shards hold data; the missing data shards are rebuilt in place (parity
  // shards are not). Fails when fewer than DataShards() are present or sizes differ.
  Result<void> ReconstructData(std::span<std::span<uint8_t>> shards, std::span<const bool> present) const;

 private:
  ReedSolomon(int data, int parity, std::vector<uint8_t> matrix)
      : data_(data), parity_(parity), matrix_(std::move(matrix)) {}
  int data_, parity_;
  std::vector<uint8_t> matrix_;  // (data + parity) x data, row-major
};

}  // namespace vantorel::kcptun
