#include "constant/metadata.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "constant/version.h"

namespace vantorel::constant {

namespace {

// At most five digits keep v at 99999 or below, so the sum cannot overflow before the 65535 check.
// "00080" gives 80; signs and blanks give none.
std::optional<uint16_t> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return uint16_t(v);
}

boost::json::value ipJSON(const IPAddr& ip) {
  // Tested first because the text of an invalid address would be "invalid IP", not an empty
  // string.
  if (!ip.IsValid()) return boost::json::string();
  return boost::json::string(ip.String());
}

boost::json::value codesJSON(const GeoIPCodes& codes) {
  if (!codes) return nullptr;
  boost::json::array a;
  for (const auto& c : *codes) a.emplace_back(c);
  return a;
}

}  // namespace

std::string Metadata::RemoteAddress() const { return JoinHostPort(String(), std::to_string(DstPort)); }

std::string Metadata::SourceAddress() const { return JoinHostPort(SrcIP.String(), std::to_string(SrcPort)); }

std::string Metadata::SourceDetail() const {
  if (Type == constant::Type::INNER) return std::string(EngineName);
  // The combined case has to precede the single ones, or one of the two details would be lost. Uid
  // 0 counts as not known.
  if (!Process.empty() && Uid != 0) return fmt::format("{}({}, uid={})", SourceAddress(), Process, Uid);
  if (Uid != 0) return fmt::format("{}(uid={})", SourceAddress(), Uid);
  if (!Process.empty()) return fmt::format("{}({})", SourceAddress(), Process);
  return SourceAddress();
}

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (DstIP.IsValid()) return DstIP.String();
  return "<nil>";
}

vantorel::AddrPort Metadata::AddrPort() const { return {DstIP.Unmap(), DstPort}; }

std::optional<NetAddr> Metadata::UDPAddr() const {
  if (NetWork != constant::NetWork::UDP || !DstIP.IsValid()) return std::nullopt;
  return NetAddr::Udp({DstIP.Unmap(), DstPort});
}

Result<void> Metadata::SetRemoteAddress(std::string_view hostPort) {
  std::string err;
  // The split comes before any assignment, which is what keeps the record intact on failure.
  auto hp = SplitHostPort(hostPort, &err);
  if (!hp) return Fail(Error::New(std::move(err)));
  // An unreadable port is no error: "example.com:http" is accepted with port 0.
  uint16_t port = parsePort(hp->port).value_or(0);
  if (auto ip = IPAddr::Parse(hp->host)) {
    Host.clear();
    DstIP = ip->Unmap();
  } else {
    Host = std::move(hp->host);
    DstIP = IPAddr();
  }
  DstPort = port;
  return {};
}

Result<void> Metadata::SetRemoteAddr(const NetAddr& addr) {
  if (!addr.IsValid()) return {};
  uint16_t port = addr.ap.IsValid() ? addr.ap.port : addr.hostPort;
  // With a port, just one side is written: an endpoint keeps the old Host, a name keeps the old
  // DstIP. Port 0 takes the text path below, which clears the other side.
  if (port != 0) {
    if (addr.ap.IsValid()) {
      DstPort = port;
      DstIP = addr.ap.addr.Unmap();
      return {};
    }
    if (!addr.host.empty()) {
      DstPort = port;
      Host = addr.host;
      return {};
    }
  }
  return SetRemoteAddress(addr.String());
}

void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

std::shared_ptr<Metadata> Metadata::Pure() {
  if ((DNSMode == constant::DNSMode::Mapping || DNSMode == constant::DNSMode::Hosts) && DstIP.IsValid()) {
    // Host is cleared on a copy because other holders of this record still need the name.
    auto copy = Clone();
    copy->Host.clear();
    return copy;
  }
  // Locking fails for a record not owned by a shared_ptr, such as one on the stack.
  if (auto self = weak_from_this().lock()) return self;
  return Clone();
}

boost::json::object Metadata::MarshalJSON() const {
  boost::json::object o;
  o.reserve(24);
  o["network"] = constant::String(NetWork);
  o["type"] = constant::String(Type);
  o["sourceIP"] = ipJSON(SrcIP);
  o["destinationIP"] = ipJSON(DstIP);
  o["sourceGeoIP"] = codesJSON(SrcGeoIP);
  o["destinationGeoIP"] = codesJSON(DstGeoIP);
  o["sourceIPASN"] = SrcIPASN;
  o["destinationIPASN"] = DstIPASN;
  // Ports are written as strings, whereas uid and dscp stay numbers.
  o["sourcePort"] = std::to_string(SrcPort);
  o["destinationPort"] = std::to_string(DstPort);
  o["inboundIP"] = ipJSON(InIP);
  o["inboundPort"] = std::to_string(InPort);
  o["inboundName"] = InName;
  o["inboundUser"] = InUser;
  o["host"] = Host;
  o["dnsMode"] = constant::String(DNSMode);
  o["uid"] = Uid;
  o["process"] = Process;
  o["processPath"] = ProcessPath;
  o["specialProxy"] = SpecialProxy;
  o["specialRules"] = SpecialRules;
  o["remoteDestination"] = RemoteDst;
  o["dscp"] = DSCP;
  o["sniffHost"] = SniffHost;
  return o;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Metadata& m) { jv = m.MarshalJSON(); }

}  // namespace vantorel::constant
