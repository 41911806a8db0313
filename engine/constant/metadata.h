#pragma once
// The record that describes one connection or UDP flow on its way through the engine, and the
// small enumerations it carries. A listener creates it, the tunnel completes it, rules read it
// and cache look-up results in it, outbounds dial from it and the statistics publish it as JSON.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.h"
#include "common/fmt.h"
#include "common/netip.h"
#include "constant/dns.h"

namespace vantorel::constant {

// Transport of a connection. A Metadata carries only TCP or UDP; ALLNet serves rules and
// sniffers that accept both.
enum class NetWork : int { TCP = 0, UDP = 1, ALLNet = 2 };

// Kind of inbound that accepted a connection.
enum class Type : int {
  HTTP = 0,
  HTTPS,
  SOCKS4,
  SOCKS5,
  SHADOWSOCKS,
  SNELL,
  VMESS,
  VLESS,
  REDIR,
  TPROXY,
  TROJAN,
  TUNNEL,
  TUN,
  TUIC,
  HYSTERIA2,
  ANYTLS,
  MIERU,
  SUDOKU,
  TRUSTTUNNEL,
  INNER,  // the engine's own connections
};

// "tcp", "udp", "all", else "invalid".
std::string_view String(NetWork n);
// "HTTP", "Socks5", ... else "Unknown".
std::string_view String(Type t);
// The upper-case parse name exactly ("SOCKS5", "INNER", ...); else "unknown type: %s".
Result<Type> ParseType(std::string_view s);

using GeoIPCodes = std::shared_ptr<const std::vector<std::string>>;

struct Metadata : std::enable_shared_from_this<Metadata> {
  constant::NetWork NetWork = constant::NetWork::TCP;
  constant::Type Type = constant::Type::HTTP;
  IPAddr SrcIP;
  IPAddr DstIP;  // always stored unmapped
  // Country codes cached by GeoIP rules: null while not looked up, shared between copies.
  GeoIPCodes SrcGeoIP;
  GeoIPCodes DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  IPAddr InIP;
  uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string Host;
  constant::DNSMode DNSMode{};
  uint32_t Uid = 0;
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;
  std::string SpecialRules;
  std::string RemoteDst;
  uint8_t DSCP = 0;
  NetAddr RawSrcAddr;  // the listener's own address objects, never written to JSON
  NetAddr RawDstAddr;
  std::string SniffHost;

  Metadata() = default;
  Metadata(const Metadata&) = default;
  Metadata& operator=(const Metadata&) = default;

  // host:port of the destination: Host, else the DstIP text, else "<nil>".
  std::string RemoteAddress() const;
  // SrcIP:SrcPort.
  std::string SourceAddress() const;
  // The source as connection log lines show it, with process and uid when known.
  std::string SourceDetail() const;
  // Host, else the DstIP text, else "<nil>".
  std::string String() const;
  // Unmapped DstIP (possibly none) with DstPort.
  vantorel::AddrPort AddrPort() const;
  // The UDP endpoint of the destination for a UDP record with an address; none otherwise.
  std::optional<NetAddr> UDPAddr() const;
  // Sets the destination from host:port text; on a split failure the record is unchanged.
  Result<void> SetRemoteAddress(std::string_view hostPort);
  // Sets the destination from an address object; an address with neither endpoint nor name
  // changes nothing.
  Result<void> SetRemoteAddr(const NetAddr& addr);
  // Exchanges the source and destination address, port, ASN and GeoIP fields.
  void SwapSrcDst();
  bool Valid() const { return !Host.empty() || DstIP.IsValid(); }
  bool Resolved() const { return DstIP.IsValid(); }
  // The name domain rules match: the sniffed host first.
  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }
  std::shared_ptr<Metadata> Clone() const { return std::make_shared<Metadata>(*this); }
  // For "redir-host" and "hosts" records with an address: a copy without Host, so that the
  // outbound dials the address. Otherwise this record itself (a copy when it is not shared).
  std::shared_ptr<Metadata> Pure();
  // The JSON object (24 keys, fixed order).
  boost::json::object MarshalJSON() const;
};

using MetadataPtr = std::shared_ptr<Metadata>;

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Metadata& m);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, NetWork n);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, Type t);

}  // namespace vantorel::constant

template <>
struct fmt::formatter<vantorel::constant::NetWork> : vantorel::NameFormatter {
  auto format(vantorel::constant::NetWork v, fmt::format_context& ctx) const {
    return FormatName(vantorel::constant::String(v), ctx);
  }
};
template <>
struct fmt::formatter<vantorel::constant::Type> : vantorel::NameFormatter {
  auto format(vantorel::constant::Type v, fmt::format_context& ctx) const {
    return FormatName(vantorel::constant::String(v), ctx);
  }
};
