#pragma once
// The client half of UDP-over-TCP: datagrams carried in a stream opened to
// "sp.udp-over-tcp.arpa" (version 1) or "sp.v2.udp-over-tcp.arpa" (version 2, which first sends a
// request header naming the flow's destination).

#include <string_view>

#include "common/net/conn.h"
#include "transport/socks5/socks5.h"

namespace vantorel::uot {

inline constexpr std::string_view kMagicAddress = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kMagicAddressV2 = "sp.v2.udp-over-tcp.arpa";

// Encodes the version-2 request header: IsConnect, then the destination in SOCKS form.
Result<std::vector<std::byte>> EncodeUotHeader(bool isConnect, const socks5::Addr& destination);

// Packets over `stream` in the non-connect form; with `version` 2 the header for `destination`
// leaves with the first packet. Writes are not serialised here (wrap with ThreadSafePacketConn).
net::PacketConnPtr NewClientPacketConn(net::ConnPtr stream, int version, const socks5::Addr& destination);

// The packet address of a datagram: 0 + IPv4, 1 + IPv6 or 2 + length + name, then the port.
// "unsupported address" for a host that is neither an IP nor a valid domain name.
Result<size_t> WritePacketAddr(const NetAddr& a, std::span<std::byte> out);

}  // namespace vantorel::uot
