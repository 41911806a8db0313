#pragma once
// IP address and endpoint values. An `IPAddr` is none, IPv4, or IPv6 with an optional zone; it is
// a small value type, cheap to copy and hash, and converts to and from Asio's addresses.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/task.h"

namespace vantorel {

class IPAddr {
 public:
  IPAddr() = default;  // none
  static IPAddr V4(std::array<uint8_t, 4> b);
  static IPAddr V4(uint32_t hostOrder);
  static IPAddr V6(const std::array<uint8_t, 16>& b, std::string zone = {});
  static IPAddr FromAsio(const asio::ip::address& a);
  // Parses dotted decimal or RFC 4291 text (with an optional %zone); none on failure.
  static std::optional<IPAddr> Parse(std::string_view s);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;
  int BitLen() const { return bits_; }
  IPAddr Unmap() const;  // ::ffff:a.b.c.d -> a.b.c.d, else unchanged
  const std::string& Zone() const { return zone_; }
  IPAddr WithZone(std::string z) const;
  bool IsUnspecified() const;
  bool IsLoopback() const;
  // 16 bytes for IPv6; the first 4 bytes for IPv4.
  const std::array<uint8_t, 16>& Bytes() const { return b_; }
  std::array<uint8_t, 4> As4() const { return {b_[0], b_[1], b_[2], b_[3]}; }
  std::array<uint8_t, 16> As16() const;  // IPv4 as ::ffff:a.b.c.d
  uint32_t V4Uint() const;
  // "invalid IP" for none.
  std::string String() const;
  asio::ip::address ToAsio() const;

  auto operator<=>(const IPAddr& o) const = default;
  bool operator==(const IPAddr& o) const = default;
  size_t Hash() const;

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t bits_ = 0;
  std::string zone_;
};

// An address and port.
struct AddrPort {
  IPAddr addr;
  uint16_t port = 0;
  bool IsValid() const { return addr.IsValid(); }
  // a.b.c.d:p or [v6]:p; "invalid AddrPort" for none.
  std::string String() const;
  static std::optional<AddrPort> Parse(std::string_view s);
  static AddrPort FromAsio(const asio::ip::basic_endpoint<asio::ip::tcp>& e);
  static AddrPort FromAsio(const asio::ip::basic_endpoint<asio::ip::udp>& e);
  asio::ip::basic_endpoint<asio::ip::tcp> Tcp() const;
  asio::ip::basic_endpoint<asio::ip::udp> Udp() const;
  auto operator<=>(const AddrPort&) const = default;
  bool operator==(const AddrPort&) const = default;
};

// A network address as connections and packets report it: an endpoint, or a host name and port
// for destinations known only by name. The network text is "tcp", "udp" or another kind's name.
struct NetAddr {
  std::string network;
  AddrPort ap;       // when the address is numeric
  std::string host;  // when known only by name
  uint16_t hostPort = 0;

  bool IsValid() const { return ap.IsValid() || !host.empty(); }
  std::string String() const;
  static NetAddr Tcp(AddrPort a) { return {"tcp", a, {}, 0}; }
  static NetAddr Udp(AddrPort a) { return {"udp", a, {}, 0}; }
  bool operator==(const NetAddr&) const = default;
};

// Splits host:port at the last colon, with an IPv6 host in brackets. Fails as the usual
// host/port splitter does ("missing port in address", "too many colons in address", ...).
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> SplitHostPort(std::string_view s, std::string* err = nullptr);
// host:port, bracketing a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace vantorel

template <>
struct std::hash<vantorel::IPAddr> {
  size_t operator()(const vantorel::IPAddr& a) const noexcept { return a.Hash(); }
};
