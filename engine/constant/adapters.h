#pragma once
// Interfaces of outbound connections, outbound adapters and proxies, the outbound kinds, and the
// dialer interface shared by the system dialer and proxy dialers.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/fmt.h"
#include "common/net/conn.h"
#include "common/netip.h"
#include "common/task.h"
#include "constant/metadata.h"

namespace vantorel::utils {
template <std::unsigned_integral T>
class IntRanges;  // common/utils/ranges.h
}  // namespace vantorel::utils

namespace vantorel::constant {

// Outbound kinds.
enum class AdapterType : int {
  Direct = 0,
  Reject,
  RejectDrop,
  Compatible,
  Pass,
  Dns,
  Relay,
  Selector,
  Fallback,
  URLTest,
  LoadBalance,
  Shadowsocks,
  ShadowsocksR,
  Snell,
  Socks5,
  Http,
  Vmess,
  Vless,
  Trojan,
  Hysteria,
  Hysteria2,
  WireGuard,
  Tuic,
  Ssh,
  Mieru,
  AnyTLS,
  Sudoku,
  Masque,
  TrustTunnel,
  OpenVPN,
  Tailscale,
  GostRelay,
};
// "Direct", "URLTest", ...; "Unknown" for other values.
std::string_view String(AdapterType t);

// The names of the layers a connection passed through, innermost (the outbound that actually
// connected) first, the proxy or group that the rule named last.
class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // "" when empty, the name for one element, else "Last[First]".
  std::string String() const;
  // The last element; "" when empty.
  std::string Last() const { return empty() ? std::string() : back(); }
};

class ProxyAdapter;
class Proxy;
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;
using ProxyPtr = std::shared_ptr<Proxy>;

// The chain part shared by stream and packet connections through an outbound.
class Connection {
 public:
  virtual ~Connection() = default;
  // Appends the adapter's name as the connection passes outwards through it.
  virtual void AppendToChains(const ProxyAdapter& adapter) = 0;
  virtual Chain Chains() const = 0;
  // Names of the providers the chain's proxies came from.
  virtual Chain ProviderChains() const = 0;
  // The destination as the outbound reached it (host:port).
  virtual std::string RemoteDestination() const = 0;
};

// A stream connection through an outbound.
class Conn : public net::Conn, public Connection {};
using ConnPtr = std::shared_ptr<Conn>;

// A packet connection through an outbound.
class PacketConn : public net::PacketConn, public Connection {
 public:
  // Turns the metadata's Host into a DstIP the way this outbound wants, before the first packet
  // to a new host.
  virtual Task<Result<void>> ResolveUDP(const Context& ctx, Metadata& metadata) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// An outbound's dial settings, shown in the proxy JSON.
struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  int RoutingMark = 0;
  std::string ProviderName;
  std::string DialerProxy;
  bool operator==(const ProxyInfo&) const = default;
};

// One delay measurement; Delay 0 means the test failed.
struct DelayHistory {
  std::chrono::system_clock::time_point Time;
  uint16_t Delay = 0;
  bool operator==(const DelayHistory&) const = default;
};

struct ProxyState {
  bool Alive = false;
  std::vector<DelayHistory> History;
};

// {"time": RFC 3339 with up to nine fractional digits, "delay": n}
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const DelayHistory& h);
// {"alive": b, "history": [...]}; an empty history is written as null (a URL never measured).
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProxyState& s);

// One outbound protocol client, or a group.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;
  // The server address (host:port); empty for outbounds without a server.
  virtual std::string Addr() const = 0;
  // Releases the adapter's shared resources.
  virtual Result<void> Close() = 0;
  virtual Task<Result<ConnPtr>> DialContext(const Context& ctx, const Metadata& metadata) = 0;
  // True when this outbound carries IP packets and must be given an IP destination.
  virtual bool IsL3Protocol(const Metadata& metadata) const = 0;
  virtual Task<Result<PacketConnPtr>> ListenPacketContext(const Context& ctx, const Metadata& metadata) = 0;
  // The adapter's public description.
  virtual Result<boost::json::object> MarshalJSON() const = 0;
  virtual std::string Name() const = 0;
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  // ListenPacketContext may be used.
  virtual bool SupportUDP() const = 0;
  // UDP can be carried over a stream.
  virtual bool SupportUOT() const = 0;
  virtual AdapterType Type() const = 0;
  // For a group, the member it would use for this metadata (touch marks the group as used);
  // null for a plain outbound.
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) = 0;
};

// An adapter with liveness and delay history; every proxy and group is handed around as one.
class Proxy : public ProxyAdapter {
 public:
  virtual ProxyAdapterPtr Adapter() const = 0;
  virtual bool AliveForTestUrl(const std::string& url) const = 0;
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  // Per extra test URL state.
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // Milliseconds; 65535 when unknown or failed.
  virtual uint16_t LastDelayForTestUrl(const std::string& url) const = 0;
  // Measures the delay to url; a status outside expectedStatus marks the URL dead.
  virtual Task<Result<uint16_t>> URLTest(const Context& ctx, std::string url,
                                         utils::IntRanges<uint16_t> expectedStatus) = 0;
};

// Dials streams and opens packet sockets: the system dialer and the proxy dialers.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Task<Result<net::ConnPtr>> DialContext(const Context& ctx, std::string network, std::string address) = 0;
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, std::string network, std::string address,
                                                        AddrPort rAddrPort) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

// A dialer's DialContext bound to it, for clients that take a plain dialing callable. The
// dialer is kept alive by the running dial itself, not only by the callable.
using DialFunc = std::function<Task<Result<net::ConnPtr>>(const Context&, std::string, std::string)>;
DialFunc BindDialContext(DialerPtr d);

}  // namespace vantorel::constant

template <>
struct fmt::formatter<vantorel::constant::AdapterType> : vantorel::NameFormatter {
  auto format(vantorel::constant::AdapterType v, fmt::format_context& ctx) const {
    return FormatName(vantorel::constant::String(v), ctx);
  }
};
