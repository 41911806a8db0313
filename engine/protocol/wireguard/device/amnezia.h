#pragma once
// AmneziaWG's obfuscation of the WireGuard messages: junk datagrams and signature datagrams before
// each handshake, random paddings in front of each message kind (S1-S4) and replaced message
// types (H1-H4, single values or ranges). With every value at zero the messages are WireGuard's.

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantorel::wireguard {

// What the published AmneziaWG documents leave open, decided here and nowhere else.
namespace amnezia_choices {
// The 4-byte type field carrying an H value is little-endian, as WireGuard's own type field.
inline constexpr bool kTypeLittleEndian = true;
// A type drawn from an H range is drawn anew, uniformly, for every message sent.
inline constexpr bool kTypePerMessage = true;
// Before each handshake initiation (retransmissions included): the signature datagrams I1-I5 in
// order, then J1-J3, then the Jc junk datagrams, then the initiation.
// The signature datagrams go with the first handshake and then at most once per `itime` seconds
// (every handshake when `itime` is 0).
// The MACs of a handshake message cover the message as sent, with its replaced type, without the
// padding in front of it.
// Paddings and junk are random bytes; junk sizes are drawn from [Jmin, Jmax], both included.
// `<t>` and `<c>` are 4 bytes big-endian; `<c>` counts the datagrams this device has sent.
// A datagram is classified by its length (the kind's size plus its padding; at least that for
// transport data) and the type after the padding, handshake kinds first.
inline constexpr size_t kMaxDatagram = 65507;
}  // namespace amnezia_choices

// A whole text as a decimal number of type T; none when it is not one or does not fit.
template <class T>
std::optional<T> ParseDecimal(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct HeaderRange {
  uint32_t lo = 0;
  uint32_t hi = 0;
  bool Contains(uint32_t v) const { return v >= lo && v <= hi; }
  uint32_t Pick() const;
  bool operator==(const HeaderRange&) const = default;
};
// "1234" or "123-456" (lo <= hi).
Result<HeaderRange> ParseHeaderRange(std::string_view text);

// A signature datagram template in the tag language: <b 0xHEX>, <r N>, <rd N>, <rc N>, <t>, <c>.
class SignatureTemplate {
 public:
  static Result<SignatureTemplate> Parse(std::string_view text);
  std::vector<uint8_t> Render(uint32_t packetCount) const;
  size_t Size() const;

 private:
  enum class Kind { kBytes, kRandom, kDigits, kLetters, kTime, kCount };
  struct Tag {
    Kind kind;
    std::vector<uint8_t> bytes;
    size_t n = 0;
  };
  std::vector<Tag> tags_;
};

struct AmneziaParams {
  uint32_t jc = 0, jmin = 0, jmax = 0;
  uint32_t s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  std::array<HeaderRange, 4> h{HeaderRange{1, 1}, HeaderRange{2, 2}, HeaderRange{3, 3}, HeaderRange{4, 4}};
  std::array<std::optional<SignatureTemplate>, 8> signatures;  // I1-I5, J1-J3
  uint64_t itime = 0;

  // Sets one configuration key ("jc", ..., "itime"); false when the key is not one of them.
  Result<bool> Set(std::string_view key, std::string_view value);
  // The checks that keep the message kinds apart and the sizes sendable.
  Result<> Validate() const;
  bool HasJunk() const;
};

}  // namespace vantorel::wireguard
