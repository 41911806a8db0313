#pragma once
// What the mieru outbound needs of a mieru client: its configuration, start and stop, dials to a
// destination and the packet adapter for UDP; plus the traffic-pattern text. The wire side is in
// protocol/mieru/wire.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/net/packet.h"
#include "common/netip.h"
#include "constant/adapters.h"

namespace vantorel::protocol::mieru {

enum class TransportProtocol : int { UDP = 1, TCP = 2 };

// The traffic pattern's fields that its exported text pins (see the decoder).
struct TrafficPattern {
  std::optional<int64_t> Seed;
  std::optional<bool> UnlockAll;
  struct TCPFragment {
    std::optional<bool> Enable;
    std::optional<int32_t> MaxSleepMs;
    bool operator==(const TCPFragment&) const = default;
  };
  std::optional<TCPFragment> TcpFragment;
  struct Nonce {
    std::optional<int32_t> Type;  // 0 unset, 1 random, 2 printable, 3 fixed, 4 printable subset
    std::optional<bool> ApplyToAllUDPPacket;
    std::optional<int32_t> MinLen, MaxLen;
    std::vector<std::string> CustomHexStrings;
    bool operator==(const Nonce&) const = default;
  };
  std::optional<Nonce> NonceOpt;
  bool operator==(const TrafficPattern&) const = default;
};

// Standard base64 of the pattern's protobuf message.
Result<TrafficPattern> DecodeTrafficPattern(std::string_view text);
Result<void> ValidateTrafficPattern(const TrafficPattern& p);

// Lends the client the engine's packet sockets.
class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  virtual Task<Result<net::ConnPtr>> DialContext(const Context& ctx, std::string network, std::string address) = 0;
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, std::string network, std::string laddr,
                                                        std::string raddr) = 0;
};

// Lends the client the engine's resolver for server names.
class DNSResolver {
 public:
  virtual ~DNSResolver() = default;
  virtual Task<Result<std::vector<IPAddr>>> LookupIP(const Context& ctx, std::string network, std::string host) = 0;
};

struct PortBinding {
  std::optional<int32_t> Port;
  std::optional<std::string> PortRange;
  TransportProtocol Protocol = TransportProtocol::TCP;
  bool operator==(const PortBinding&) const = default;
};

struct ServerEndpoint {
  std::optional<std::string> IPAddress;
  std::optional<std::string> DomainName;
  std::vector<PortBinding> PortBindings;
  bool operator==(const ServerEndpoint&) const = default;
};

struct ClientConfig {
  std::string ProfileName;
  std::string UserName;
  std::string Password;  // never logged
  std::vector<ServerEndpoint> Servers;
  std::optional<int> Multiplexing;   // DEFAULT 0, OFF 1, LOW 2, MIDDLE 3, HIGH 4
  std::optional<int> HandshakeMode;  // DEFAULT 0, STANDARD 1, NO_WAIT 2
  std::optional<TrafficPattern> Pattern;
  bool DNSBypassDialer = false;

  constant::DialerPtr Dialer;
  std::shared_ptr<PacketDialer> PacketDial;
  std::shared_ptr<DNSResolver> Resolver;
};

// A destination: a domain name or an IP, a port and the metadata's network ("tcp", "udp", "all").
struct NetAddrSpec {
  std::string FQDN;
  std::vector<uint8_t> IP;  // 4 or 16 bytes when FQDN is empty
  uint16_t Port = 0;
  std::string Net;
  std::string String() const;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<void> Store(const ClientConfig& cfg) = 0;
  virtual Result<ClientConfig> Load() = 0;
  virtual bool IsRunning() = 0;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop() = 0;
  virtual Task<Result<net::ConnPtr>> DialContext(const Context& ctx, const NetAddrSpec& dst) = 0;
  // A stream dialled for a UDP address as a packet connection (packet framing over the stream,
  // then the UDP-associate layer).
  virtual Result<net::PacketConnPtr> PacketConn(net::ConnPtr stream) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// Our client. `now` gives Unix seconds for the key schedule (the system clock when empty).
ClientPtr NewClient(std::function<int64_t()> now = {});

}  // namespace vantorel::protocol::mieru
