#pragma once
// Capsules (RFC 9297, section 3.2): a variable-length integer type, a length and the value, one
// after another on a request stream's DATA (HTTP/3) or body (HTTP/2).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"

namespace vantorel::http3 {

inline constexpr uint64_t kCapsuleDatagram = 0x00;
// The longest capsule value we accept; a longer one is refused rather than buffered.
inline constexpr uint64_t kMaxCapsuleSize = 64 * 1024;

struct Capsule {
  uint64_t Type = 0;
  std::vector<uint8_t> Value;
};

// Appends one capsule with minimal integer sizes.
void AppendCapsule(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> value);

// The capsule at the front of `in` and the bytes it took; none while incomplete; an error for a
// value longer than maxValue.
Result<std::optional<std::pair<Capsule, size_t>>> ParseCapsule(std::span<const uint8_t> in,
                                                               uint64_t maxValue = kMaxCapsuleSize);

// Reads capsules from a stream; capsules of other types than DATAGRAM are read and dropped.
// Not thread-safe: one reader at a time.
class CapsuleReader {
 public:
  explicit CapsuleReader(std::shared_ptr<net::Conn> c, uint64_t maxValue = kMaxCapsuleSize)
      : c_(std::move(c)), max_(maxValue) {}
  // The next capsule of any type (net::ErrEOF at a clean end between capsules).
  Task<Result<Capsule>> Next();
  // The value of the next DATAGRAM capsule.
  Task<Result<std::vector<uint8_t>>> NextDatagram();

 private:
  Task<Result<void>> fill(size_t need);
  std::shared_ptr<net::Conn> c_;
  uint64_t max_;
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

}  // namespace vantorel::http3
