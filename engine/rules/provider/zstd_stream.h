#pragma once
// An input stream that decompresses a zstd stream held in memory, so binary rule-set bodies are
// read straight into their sets without the whole uncompressed content in memory. A limit on the
// decompressed bytes keeps a small hostile frame from expanding without end.

#include <zstd.h>

#include <array>
#include <istream>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace vantorel::rules::provider {

class ZstdStreamBuf final : public std::streambuf {
 public:
  ZstdStreamBuf(std::string_view src, size_t limit);
  ~ZstdStreamBuf() override;
  ZstdStreamBuf(const ZstdStreamBuf&) = delete;
  ZstdStreamBuf& operator=(const ZstdStreamBuf&) = delete;

  // The decompressor's error, when the stream stopped on one rather than at the end of the data.
  const std::optional<Error>& Err() const { return err_; }

 protected:
  int_type underflow() override;

 private:
  ZSTD_DStream* ds_;
  ZSTD_inBuffer in_;
  size_t left_;
  bool frameEnded_ = true;
  std::optional<Error> err_;
  std::array<char, 16384> out_;
};

}  // namespace vantorel::rules::provider
