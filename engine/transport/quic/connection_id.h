#pragma once
// Our connection IDs and stateless-reset tokens (RFC 9000, sections 5.1 and 10.3).
//
// Our own connection IDs are kOurConnectionIDLength random bytes, so a listener reads the DCID of a
// short-header packet without state. A stateless-reset token is an HMAC of the connection ID
// under the endpoint's reset key: a listener answers packets of connections it forgot with the
// same token the connection announced.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transport/quic/packet.h"

namespace vantorel::quic {

inline constexpr size_t kOurConnectionIDLength = 8;

using StatelessResetToken = std::array<uint8_t, kStatelessResetTokenLen>;

// `len` random bytes (at most 20).
ConnectionID RandomConnectionID(size_t len = kOurConnectionIDLength);
// Lower-case hex (connection IDs are not secret).
std::string HexString(const ConnectionID& cid);

struct ConnectionIDHash {
  size_t operator()(const ConnectionID& c) const;
};

// The token of `cid` under `key` (HMAC-SHA256, its first 16 bytes); an empty key gives a random
// token.
StatelessResetToken MakeStatelessResetToken(std::span<const uint8_t> key, const ConnectionID& cid);

// A random reset key, for an endpoint without a configured one.
std::vector<uint8_t> RandomResetKey();

// Constant-time comparison of two tokens.
bool TokensEqual(const StatelessResetToken& a, const StatelessResetToken& b);

}  // namespace vantorel::quic
