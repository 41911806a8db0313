#pragma once
// Connection IDs and stateless-reset tokens (RFC 9000, sections 5.1 and 10.3).
//
// Our own connection IDs are kOurConnectionIDLength random bytes, so a listener reads the DCID of a
// short-header packet without state. A stateless-reset token is an HMAC of the connection ID
// under the endpoint's reset key: the listener answers packets of connections it forgot with the
// same token the connection announced.

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vantorel::quic {

inline constexpr size_t kMaxConnectionIDLength = 20;
inline constexpr size_t kOurConnectionIDLength = 8;
inline constexpr size_t kStatelessResetTokenLength = 16;

// Up to 20 bytes, kept inline.
class ConnectionID {
 public:
  ConnectionID() = default;
  // The first min(b.size(), 20) bytes.
  explicit ConnectionID(std::span<const uint8_t> b);
  // kOurConnectionIDLength (or len) random bytes.
  static ConnectionID Random(size_t len = kOurConnectionIDLength);

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const uint8_t* data() const { return b_.data(); }
  std::span<const uint8_t> Span() const { return {b_.data(), len_}; }
  std::vector<uint8_t> Vec() const { return {b_.begin(), b_.begin() + len_}; }
  // Lower-case hex (for logs: connection IDs are not secret).
  std::string Hex() const;

  bool operator==(const ConnectionID& o) const {
    return len_ == o.len_ && std::memcmp(b_.data(), o.b_.data(), len_) == 0;
  }
  std::strong_ordering operator<=>(const ConnectionID& o) const;

 private:
  std::array<uint8_t, kMaxConnectionIDLength> b_{};
  uint8_t len_ = 0;
};

struct ConnectionIDHash {
  size_t operator()(const ConnectionID& c) const;
};

using StatelessResetToken = std::array<uint8_t, kStatelessResetTokenLength>;

// The token of `cid` under `key` (HMAC-SHA256, first 16 bytes); an empty key gives a random token.
StatelessResetToken MakeStatelessResetToken(std::span<const uint8_t> key, const ConnectionID& cid);

// A random reset key, for an endpoint without a configured one.
std::vector<uint8_t> RandomResetKey();

// Constant-time comparison of two tokens.
bool TokensEqual(const StatelessResetToken& a, const StatelessResetToken& b);

}  // namespace vantorel::quic
