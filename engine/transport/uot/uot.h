#pragma once
// Datagrams carried in a stream, both sides: UDP-over-TCP (streams opened to
// "sp.udp-over-tcp.arpa", version 1, or "sp.v2.udp-over-tcp.arpa", version 2, which first sends a
// request header naming the flow's destination) and the UDP streams of the stream multiplexer.
// Every packet is an optional address, a 2-byte big-endian length and the payload.

#include <string_view>

#include "common/net/conn.h"
#include "transport/socks5/socks5.h"

namespace vantorel::uot {

inline constexpr std::string_view kMagicAddress = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kMagicAddressV2 = "sp.v2.udp-over-tcp.arpa";

// How each packet names its address.
enum class AddrForm {
  None,   // connect form: no address, every packet goes to (comes from) the stored destination
  Uot,    // 0 IPv4, 1 IPv6, 2 name (UDP-over-TCP's packet address form)
  Socks,  // 1 IPv4, 3 name, 4 IPv6 (the multiplexer's packet-address streams)
};

// The version-2 request header: IsConnect (any non-zero byte is connect), then the destination.
struct UotHeader {
  bool IsConnect = false;
  socks5::Addr Destination;
};
// Encodes the version-2 request header: IsConnect, then the destination in SOCKS form.
Result<std::vector<std::byte>> EncodeUotHeader(bool isConnect, const socks5::Addr& destination);
Task<Result<UotHeader>> ReadUotHeader(net::Conn& stream);

// Packets over `stream` in the given address form. `destination` is the source of every packet
// read in the connect form; `prefix` (a version-2 header) leaves with the first packet. Writes
// are not serialised here (wrap with ThreadSafePacketConn). It asks for a read deadline of its own.
net::PacketConnPtr NewPacketStream(net::ConnPtr stream, AddrForm form, NetAddr destination,
                                   std::vector<std::byte> prefix = {});

// The client: packets in the non-connect form; with `version` 2 the header for `destination`
// leaves with the first packet.
net::PacketConnPtr NewClientPacketConn(net::ConnPtr stream, int version, const socks5::Addr& destination);

// A packet address of the form into out (which holds at least 2 + 255 + 2 bytes): returns its
// length. "unsupported address" for a host that is neither an IP nor a valid domain name, "fqdn
// too long" for a longer name in the SOCKS form.
Result<size_t> WriteAddr(AddrForm form, const NetAddr& a, std::span<std::byte> out);
inline Result<size_t> WritePacketAddr(const NetAddr& a, std::span<std::byte> out) {
  return WriteAddr(AddrForm::Uot, a, out);
}
// Reads a packet address of the form. A name that is an IP literal reads as the IP, an
// IPv4-mapped IPv6 address as IPv4; in the SOCKS form a name that is not a valid domain has no port.
Task<Result<NetAddr>> ReadAddr(net::Conn& stream, AddrForm form);
// A valid DNS name: 1-253 characters (254 with a final dot), labels of 1-63 letters, digits, '-'
// or '_', none starting or ending with '-', not all digits.
bool IsDomainName(std::string_view s);

}  // namespace vantorel::uot
