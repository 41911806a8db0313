#pragma once
// The parts of a CONNECT-IP tunnel (RFC 9484) that need no I/O: the checks and the hop-count
// decrement of proxied IP packets, the URI check, the DATAGRAM capsule of the HTTP/2 carrier and
// the ROUTE_ADVERTISEMENT capsule.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "common/error.h"

namespace vantorel::masque {

inline constexpr uint64_t kCapsuleAddressAssign = 0x01;
inline constexpr uint64_t kCapsuleRouteAdvertisement = 0x03;
// The longest DATAGRAM capsule taken from the server: an IP packet never exceeds it, and a longer
// length closes the tunnel instead of being buffered.
inline constexpr uint64_t kMaxDatagramCapsule = 65535;

// An outgoing packet made ready in place: the IPv4 TTL decremented with the header checksum
// recomputed, or the IPv6 hop limit decremented. Errors: "connect-ip: IPv4 packet too short",
// "connect-ip: datagram TTL too small: %d", "connect-ip: IPv6 packet too short",
// "connect-ip: datagram Hop Limit too small: %d", "connect-ip: unknown IP versions: %d".
Result<void> PrepareProxiedPacket(std::span<uint8_t> packet);

// A packet that came from the server: "connect-ip: empty packet",
// "connect-ip: malformed datagram: too short", "connect-ip: unknown IP versions: %d".
Result<void> CheckReceivedPacket(std::span<const uint8_t> packet);

// The ICMP answer to a packet too large for the tunnel, from its destination back to its source:
// IPv4 "fragmentation needed" (type 3, code 4) with the next-hop MTU, quoting as much of the packet
// as a 576-byte answer holds (RFC 792, RFC 1191, RFC 1812); IPv6 Packet Too Big (type 2) with the
// MTU, the answer at most 1280 bytes (RFC 4443). Empty for a packet that gets no ICMP error: a
// malformed one, an ICMP error itself, a later IPv4 fragment, or one whose source is no single host.
std::vector<uint8_t> PacketTooBig(std::span<const uint8_t> packet, size_t mtu);

// The CONNECT-IP URI: a URI template (RFC 6570) without variables ("connect-ip: IP flow
// forwarding not supported"; a text that is no template: "connect-ip: invalid URI template: %s"),
// then parsed as a URL ("connect-ip: failed to parse URI: %w").
Result<boost::urls::url> ParseConnectURI(std::string_view uri);

// The Host of the HTTP/2 CONNECT: the URL's authority, ":443" added when it has no port.
std::string AuthorityFromURL(const boost::urls::url& u);

// One DATAGRAM capsule (type 0, minimal lengths) holding the packet, in a new buffer.
std::vector<uint8_t> DatagramCapsule(std::span<const uint8_t> packet);

// The ROUTE_ADVERTISEMENT capsule of both whole address ranges, any IP protocol.
std::vector<uint8_t> FullRouteAdvertisement();

// The IPv4 header checksum of RFC 791 over a header whose checksum field counts as zero.
uint16_t IPv4HeaderChecksum(std::span<const uint8_t> header);

}  // namespace vantorel::masque
