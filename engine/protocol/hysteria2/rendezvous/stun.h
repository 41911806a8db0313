#pragma once
// The STUN binding exchange of RFC 5389 that discovery needs: a 20-byte binding request without
// attributes, and the answer's XOR-MAPPED-ADDRESS.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/netip.h"

namespace vantorel::hysteria2::rendezvous::stun {

inline constexpr size_t kHeaderLen = 20;
inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kBindingError = 0x0111;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;

using TransactionID = std::array<std::byte, 12>;

std::array<std::byte, kHeaderLen> BindingRequest(const TransactionID& id);

struct Message {
  uint16_t type = 0;
  TransactionID id{};
  std::optional<AddrPort> xorMapped;  // the first well-formed XOR-MAPPED-ADDRESS
};
// A STUN message: the two top bits clear, the magic cookie, a length that is a multiple of 4 and
// within the datagram, attributes within that length. None otherwise.
std::optional<Message> Decode(std::span<const std::byte> datagram);

}  // namespace vantorel::hysteria2::rendezvous::stun
