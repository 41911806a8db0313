#pragma once
// Content hash of fetched resources: the MD5 digest of the content. Used to skip applying an
// update whose content did not change; not a security check.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantorel::utils {

// "invalid hash length"
const Error& ErrInvalidHashLength();

class HashType {
 public:
  static constexpr size_t kSize = 16;

  HashType() = default;  // the zero value: no hash held

  std::vector<uint8_t> Bytes() const { return {md5_.begin(), md5_.end()}; }
  // 32 lower-case hexadecimal digits.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // 32 hexadecimal digits in either case; the digest is left untouched on failure.
  Result<void> UnmarshalText(std::string_view text);
  std::vector<uint8_t> MarshalBinary() const { return Bytes(); }
  // Exactly 16 bytes.
  Result<void> UnmarshalBinary(std::span<const uint8_t> b);
  static constexpr size_t Len() { return kSize; }
  bool IsValid() const;

  bool operator==(const HashType&) const = default;

 private:
  friend HashType MakeHash(std::span<const std::byte>);
  std::array<uint8_t, kSize> md5_{};
};

// The hash of a piece of content.
HashType MakeHash(std::span<const std::byte> data);
HashType MakeHash(std::string_view data);

// MD5 digest of data (also used to name files after the URL they were downloaded from).
std::array<uint8_t, 16> Md5(std::span<const std::byte> data);
std::string HexEncode(std::span<const uint8_t> b);

}  // namespace vantorel::utils
