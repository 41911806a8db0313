#pragma once
// mieru's key schedule (password digest, time salt, PBKDF2), its user hint and its low-entropy
// payload encoding.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantorel::protocol::mieru {

using Key = std::array<uint8_t, 32>;

// SHA-256(password ‖ 0x00 ‖ username).
std::array<uint8_t, 32> HashPassword(std::string_view password, std::string_view username);
// Unix seconds rounded to the nearest multiple of 120 s, halves up.
int64_t RoundedTime(int64_t unixSeconds);
// SHA-256 of the rounded time as an 8-byte big-endian number.
std::array<uint8_t, 32> TimeSalt(int64_t unixSeconds);
// PBKDF2-HMAC-SHA-256(hashed password, time salt, 64 iterations, 32 bytes).
Key DeriveKey(std::string_view username, std::string_view password, int64_t unixSeconds);
// The keys a receiver tries for a segment at `unixSeconds`, nearest first: the salts of its
// rounded time and of the two steps on either side, which cover every sender up to 4 minutes
// apart; the segment's own timestamp then bounds the skew exactly.
std::vector<Key> CandidateKeys(std::string_view username, std::string_view password, int64_t unixSeconds);

// Writes the user hint into the last 4 bytes of a 24-byte nonce: the first 4 bytes of
// SHA-256(username ‖ nonce[0:16]).
void SetUserHint(std::span<uint8_t, 24> nonce, std::string_view username);
bool CheckUserHint(std::span<const uint8_t, 24> nonce, std::string_view username);

// Low-entropy modes 1 to 4: source bytes per 8-byte chunk and one bits in the half-mask.
int LowEntropyChunkBytes(int mode);
struct LowEntropyParams {
  int mode = 0;           // 1 to 4
  uint32_t halfMask = 0;  // mode's number of one bits
  uint8_t rotation = 0;   // 0; 1 to 15 right; 16*k left by k
  int padBit = 0;
};
Result<std::vector<uint8_t>> LowEntropyEncode(const LowEntropyParams& p, std::span<const uint8_t> src);
// The inverse; `extracted` is the source length. Rejects any segment whose non-data bits differ.
Result<std::vector<uint8_t>> LowEntropyDecode(int mode, uint32_t halfMask, uint8_t rotation, size_t extracted,
                                              std::span<const uint8_t> encoded);

}  // namespace vantorel::protocol::mieru
