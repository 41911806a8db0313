#pragma once
// The Hysteria2 client: one QUIC connection at a time to the server, opened on first use and
// again after it ended, authenticated by one HTTP/3 request answered with status 233. TCP
// connections are bidirectional streams that start with a TCP request; UDP sessions are ids in
// UDP messages carried by QUIC datagrams, fragmented above the UDP message limit.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "component/tls/handshake.h"
#include "constant/adapters.h"
#include "transport/quic/quic.h"

namespace vantorel::http {
class Client;
}

namespace vantorel::hysteria2 {

// The status of a successful authentication.
inline constexpr int kStatusAuthOK = 233;
// The defaults of the client (the option record leaves them 0).
inline constexpr uint64_t kDefaultStreamReceiveWindow = 8388608;
inline constexpr uint64_t kDefaultConnectionReceiveWindow = 20971520;
inline constexpr size_t kDefaultUDPMTU = 1197;

// Opens a QUIC connection to `address` over sockets from `packetDialer` (which yields the
// obfuscated, possibly port-hopping socket).
using QuicDialFunc = std::function<Task<Result<quic::ConnectionPtr>>(
    const Context& ctx, std::string address, constant::DialerPtr packetDialer, tls::ConfigPtr tlsConfig,
    quic::ConfigPtr quicConfig, bool early)>;
// Installs the ordinary controller (BBR) on a connection.
using CongestionFunc = std::function<void(quic::Connection& conn)>;
// Resolves a host name to addresses of the wanted families (rendezvous STUN servers).
using HostResolveFunc =
    std::function<Task<Result<std::vector<IPAddr>>>(const Context& ctx, std::string host, bool ipv4, bool ipv6)>;

struct RealmOptions {
  std::string ServerURL;
  std::string Token;
  std::string RealmID;
  std::vector<std::string> StunServers;
  std::shared_ptr<http::Client> HTTPClient;  // the client of the rendezvous service
  HostResolveFunc Resolve;
};

struct ClientConfig {
  QuicDialFunc QuicDial;             // required
  constant::DialerPtr PacketDialer;  // required: the adapter's dialer
  std::string ServerAddress;         // host:port
  std::vector<uint16_t> HopPorts;    // port hopping when not empty
  std::chrono::seconds HopIntervalMin{30}, HopIntervalMax{30};
  uint64_t SendBPS = 0;     // bytes per second; 0: BBR
  uint64_t ReceiveBPS = 0;  // announced to the server; 0: unknown
  std::string SalamanderPassword;
  std::string GeckoPassword;
  int GeckoMinPacketSize = 0, GeckoMaxPacketSize = 0;
  std::string Password;
  tls::ConfigPtr TLSConfig;                  // required
  std::shared_ptr<quic::Config> QUICConfig;  // required; 0 windows get the defaults
  bool DisableUDP = false;
  std::optional<RealmOptions> Realm;
  CongestionFunc InstallBBR;
  size_t UDPMTU = kDefaultUDPMTU;
};

class Client {
 public:
  virtual ~Client() = default;
  // A TCP connection to `address` ("host:port") through the server.
  virtual Task<Result<net::ConnPtr>> DialConn(const Context& ctx, std::string address) = 0;
  // A UDP session: WriteTo any address, ReadFrom the answers.
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx) = 0;
  // Ends the client for good: the connection closes, every later call fails with err.
  virtual void CloseWithError(const Error& err) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// Checks the configuration ("realm and port hopping are mutually exclusive", "gecko: invalid packet
// size range", "create control client: control server URL is required") and applies the defaults.
// Nothing is dialed.
Result<ClientPtr> NewClient(ClientConfig config);

// The server's answer to the authentication, as the client reads it.
struct AuthResult {
  bool UDPEnabled = false;
  bool RxAuto = false;  // "auto": the client must find its rate (BBR)
  uint64_t RxBPS = 0;   // 0: no limit
};
// Reads the 233 answer's fields; a rate that is neither a number nor "auto" counts as 0.
AuthResult ParseAuthResponse(std::optional<std::string_view> udp, std::optional<std::string_view> rx);
// The Brutal rate the client sends at, or none for BBR.
std::optional<uint64_t> ChooseSendRate(uint64_t configured, const AuthResult& server);

}  // namespace vantorel::hysteria2
