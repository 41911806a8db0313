#pragma once
// The wire texts of TrustTunnel CONNECT tunnels and the records of its UDP sessions: every
// datagram is one record on the "_udp2" tunnel's byte stream, with a layout of its own in each
// direction (uplink: 4-byte length, source, destination, application name, payload; downlink:
// length, source, zeroed destination, payload). Addresses are 16-byte fields, IPv4 in the
// IPv4-compatible form (12 zero bytes first). Lengths are checked against the reader's buffer:
// nothing is allocated from a length the peer sent.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/netip.h"

namespace vantorel::trusttunnel {

// Pseudo-hosts of the CONNECT authority.
inline constexpr std::string_view kUDPHost = "_udp2";
inline constexpr std::string_view kCheckHost = "_check";
inline constexpr std::string_view kICMPHost = "_icmp";

// User agents: TCP tunnels carry "darwin <engine>/<version>".
const std::string& TCPUserAgent();
inline constexpr std::string_view kUDPUserAgent = "darwin _udp2";
inline constexpr std::string_view kCheckUserAgent = "darwin";

// The application name an uplink record carries (cut to 255 bytes).
std::string_view AppName();

// Header sizes: the downlink head is read in 40 bytes, the uplink head in 41 (up to N).
inline constexpr size_t kDownlinkHeadSize = 40;
inline constexpr size_t kUplinkFixedHeadSize = 41;
// Room writers leave in front of a payload: 41 + the longest name on the client, 40 on the server.
inline constexpr size_t kClientFrontHeadroom = 296;
inline constexpr size_t kServerFrontHeadroom = 40;
// The buffer a first record (and WaitReadPacket) reads into.
inline constexpr size_t kPacketBufferSize = 16384;

// "Basic " + standard Base64 of user ":" password (sent even when both are empty).
std::string BasicAuthorization(std::string_view user, std::string_view password);

struct BasicCredentials {
  std::string user;
  std::string password;
};
// The longest Proxy-Authorization value looked at; longer ones fail.
inline constexpr size_t kMaxAuthorizationSize = 4096;
// "Basic <base64(user:password)>", the scheme word in any letter case; the password may hold ":".
std::optional<BasicCredentials> ParseBasicAuth(std::string_view header);

// The 16-byte address field.
std::array<std::byte, 16> EncodeAddress(const IPAddr& ip);
IPAddr DecodeAddress(std::span<const std::byte, 16> field);

// Header of an uplink record (41 + N bytes) for a payload of `payloadLen` bytes to `dst`.
size_t UplinkHeaderSize();
void PutUplinkHeader(std::span<std::byte> out, const AddrPort& dst, size_t payloadLen);
// Header of a downlink record (40 bytes) for a payload from `src`.
void PutDownlinkHeader(std::span<std::byte> out, const AddrPort& src, size_t payloadLen);

// "only support IP"
const Error& ErrOnlyIP();

// Reads one downlink record (client side) into buf: the payload size and the datagram's source.
Task<Result<std::pair<size_t, AddrPort>>> ReadDownlinkRecord(net::Conn& body, std::span<std::byte> buf);
// Reads one uplink record (server side) into buf: the payload size and the destination asked for.
Task<Result<std::pair<size_t, AddrPort>>> ReadUplinkRecord(net::Conn& body, std::span<std::byte> buf);

}  // namespace vantorel::trusttunnel
