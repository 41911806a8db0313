/*
 * Builds the metadata record for a new connection or datagram and returns it paired with the
 * connection or packet it was given. The constructors share one order: decode the target, set
 * network and type, copy the client and inbound addresses, then run the additions. The additions
 * come last so that they can overwrite any field set before them.
 */
#include "inbound/inbound.h"

#include <array>

#include "common/pool/alloc.h"

namespace vantorel::inbound {

namespace {

// A fully qualified "example.com." becomes "example.com", so both spellings give the same host; a
// name of dots alone becomes empty.
std::string_view trimTrailingDots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

uint8_t at(std::span<const std::byte> b, size_t i) { return static_cast<uint8_t>(b[i]); }

// Big-endian: bytes 0x01 0xBB give 1 * 256 + 187 = 443. Port 0 means the two bytes are not there.
uint16_t portAt(std::span<const std::byte> b, size_t i) {
  if (b.size() < i + 2) return 0;
  return static_cast<uint16_t>((at(b, i) << 8) | at(b, i + 1));
}

// A target too short for its address leaves the record as it was; one that ends right after the
// address sets the address with port 0.
void fillSocksAddr(constant::Metadata& m, std::span<const std::byte> target) {
  if (target.empty()) return;
  switch (at(target, 0)) {
    case 1:
      if (target.size() >= 5) {
        m.DstIP = IPAddr::V4({at(target, 1), at(target, 2), at(target, 3), at(target, 4)});
        m.DstPort = portAt(target, 5);
      }
      break;
    case 3: {
      if (target.size() < 2) break;
      size_t len = at(target, 1);
      // Checked before the view is made, since the length byte comes from the target and could
      // reach past its end. With length 11 the name fills bytes 2 to 12 and the port starts at 13.
      if (target.size() < 2 + len) break;
      std::string_view name(reinterpret_cast<const char*>(target.data() + 2), len);
      m.Host = std::string(trimTrailingDots(name));
      m.DstPort = portAt(target, 2 + len);
      break;
    }
    case 4:
      if (target.size() >= 17) {
        std::array<uint8_t, 16> b{};
        for (size_t i = 0; i < 16; ++i) b[i] = at(target, 1 + i);
        m.DstIP = IPAddr::V6(b);
        m.DstPort = portAt(target, 17);
      }
      break;
    default: break;
  }
  if (m.DstIP.IsValid()) m.DstIP = m.DstIP.Unmap();
}

}  // namespace

constant::MetadataPtr ParseSocksAddr(std::span<const std::byte> target) {
  auto m = std::make_shared<constant::Metadata>();
  fillSocksAddr(*m, target);
  return m;
}

constant::MetadataPtr ParseHTTPAddr(std::string_view hostField) {
  auto m = std::make_shared<constant::Metadata>();
  std::string host, port;
  if (auto hp = SplitHostPort(hostField)) {
    host = hp->host;
    port = hp->port;
  } else {
    // No port: the whole field is the host (an IPv6 literal may still carry its brackets).
    host = std::string(hostField);
    // The brackets come off here because JoinHostPort below expects a bare host: "[::1]" is passed
    // on as "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  host = std::string(trimTrailingDots(host));
  if (port.empty()) port = "80";
  (void)m->SetRemoteAddress(JoinHostPort(host, port));
  return m;
}

std::pair<net::ConnPtr, constant::MetadataPtr> NewSocket(std::span<const std::byte> target, net::ConnPtr conn,
                                                         constant::Type type, const Additions& additions) {
  auto m = ParseSocksAddr(target);
  m->NetWork = constant::NetWork::TCP;
  m->Type = type;
  // Both addresses are read while conn is still held; the return statement moves it away.
  SetSrcAddr(*m, conn->RemoteAddr());
  SetInAddr(*m, conn->LocalAddr());
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

std::pair<constant::UDPPacketPtr, constant::MetadataPtr> NewPacket(std::span<const std::byte> target,
                                                                   constant::UDPPacketPtr packet, constant::Type type,
                                                                   const Additions& additions) {
  // A record for every datagram, made here and freed on a tunnel worker: from the pool's lists.
  auto m = std::allocate_shared<constant::Metadata>(pool::Allocator<constant::Metadata>());
  fillSocksAddr(*m, target);
  m->NetWork = constant::NetWork::UDP;
  m->Type = type;
  // The packet's LocalAddr is the sender as far as the record goes: it fills RawSrcAddr as well as
  // SrcIP and SrcPort.
  auto local = packet->LocalAddr();
  m->RawSrcAddr = local;
  // Must follow the decoding of the target, which supplies the destination; without a UDP address
  // RawDstAddr keeps its default.
  if (auto u = m->UDPAddr()) m->RawDstAddr = *u;
  SetSrcAddr(*m, local);
  // Not every packet type carries an inbound address; for one that doesn't, the cast gives null
  // and InIP and InPort stay unset.
  if (auto* in = dynamic_cast<const constant::UDPPacketInAddr*>(packet.get())) SetInAddr(*m, in->InAddr());
  ApplyAdditions(*m, additions);
  return {std::move(packet), std::move(m)};
}

std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTP(std::span<const std::byte> target, const net::Conn& source,
                                                       net::ConnPtr conn, const Additions& additions) {
  auto m = ParseSocksAddr(target);
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTP;
  // Taken from source, not conn, as the connection handed on need not be the client's own and its
  // addresses could differ.
  auto remote = source.RemoteAddr();
  auto local = source.LocalAddr();
  m->RawSrcAddr = remote;
  m->RawDstAddr = local;
  SetSrcAddr(*m, remote);
  SetInAddr(*m, local);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTPS(std::string_view authority, net::ConnPtr conn,
                                                        const Additions& additions) {
  auto m = ParseHTTPAddr(authority);
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTPS;
  auto remote = conn->RemoteAddr();
  auto local = conn->LocalAddr();
  m->RawSrcAddr = remote;
  m->RawDstAddr = local;
  SetSrcAddr(*m, remote);
  SetInAddr(*m, local);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

}  // namespace vantorel::inbound
