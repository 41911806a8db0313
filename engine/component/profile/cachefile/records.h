#pragma once
// The two MessagePack records of the cache file: the ETag of a download with its content hash,
// and a value of the control server's storage. Maps of named entries, read back by key in any
// order; unknown keys are skipped.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace vantorel::cachefile {

// A MessagePack timestamp: seconds and nanoseconds since 1970 in UTC.
struct Timestamp {
  int64_t Sec = 0;
  uint32_t Nsec = 0;
  bool operator==(const Timestamp&) const = default;
  static Timestamp Now();
};

struct EtagWithHash {
  std::array<uint8_t, 16> Hash{};  // MD5 of the content
  std::string ETag;
  Timestamp Time;
  bool operator==(const EtagWithHash&) const = default;
};

struct StorageData {
  std::optional<std::vector<uint8_t>> Data;  // none: MessagePack nil
  Timestamp Time;
  bool operator==(const StorageData&) const = default;
};

// {"Hash": bin 16, "ETag": str, "Time": timestamp}
std::string Encode(const EtagWithHash& r);
// {"Data": bin or nil, "Time": timestamp}
std::string Encode(const StorageData& r);

Result<EtagWithHash> DecodeEtagWithHash(std::span<const uint8_t> b);
Result<StorageData> DecodeStorageData(std::span<const uint8_t> b);

}  // namespace vantorel::cachefile
