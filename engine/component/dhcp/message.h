#pragma once
// The few DHCP messages (RFC 2131/2132) the name-server discovery needs: a DHCPDISCOVER to send and
// the offers to read. Offers come unauthenticated from anyone on the link, so the decoder checks
// every length against the datagram and skips what does not fit.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/netip.h"

namespace vantorel::dhcp {

enum class MessageType : uint8_t {
  Discover = 1,
  Offer = 2,
  Request = 3,
  Decline = 4,
  Ack = 5,
  Nak = 6,
  Release = 7,
  Inform = 8,
};

inline constexpr uint8_t kOptSubnetMask = 1;
inline constexpr uint8_t kOptRouter = 3;
inline constexpr uint8_t kOptDomainNameServer = 6;
inline constexpr uint8_t kOptDomainName = 15;
inline constexpr uint8_t kOptMessageType = 53;
inline constexpr uint8_t kOptParameterRequestList = 55;

// Options are joined by code: RFC 3396 lets a long option be split into several with one code.
struct Message {
  uint8_t Op = 0;  // 1 request, 2 reply
  uint32_t Xid = 0;
  uint16_t Flags = 0;
  std::vector<uint8_t> ClientHW;  // chaddr, hlen bytes of it
  std::map<uint8_t, std::vector<uint8_t>> Options;

  // The message type option; 0 when missing or malformed.
  uint8_t Type() const;
};

// A DHCPDISCOVER from hardware address hw (at most 16 bytes) with the broadcast flag set, asking
// for subnet mask, router, domain name and name servers; padded to the 300 bytes of a BOOTP
// message, as some servers drop shorter ones.
Result<std::vector<uint8_t>> EncodeDiscover(uint32_t xid, std::span<const uint8_t> hw);

// Parses a server's message; "dhcp: ..." errors for anything that does not fit.
Result<Message> Decode(std::span<const std::byte> b);

// The addresses of option 6: 4-byte entries as IPv4. The option's entries are 4 bytes each
// (RFC 2132); a trailing partial entry is skipped.
std::vector<IPAddr> NameServers(const Message& m);

}  // namespace vantorel::dhcp
