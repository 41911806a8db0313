#pragma once
// The Hysteria2 server inbound: one UDP socket per listen address and one copy of the Hysteria2
// service over all of them: the ports of one listener (a port range a hopping client moves
// over) serve one set of connections. The service serves QUIC with TLS 1.3 ("h3" unless told otherwise), answers
// everyone who has not authenticated as a web server (the masquerade: static files, a reverse proxy through the tunnel,
// or 404), authenticates by password, and hands every proxied stream and UDP session to the shared listener handler
// with the user's name. Towards a client that announced its receive rate it sends with Brutal at that rate (capped by
// `up`), else with BBR.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "constant/listener.h"
#include "frame/handler.h"
#include "inbound/addition.h"
#include "protocol/hysteria2/options.h"
#include "protocol/hysteria2/rendezvous/rendezvous.h"
#include "transport/http3/http3.h"
#include "transport/quic/quic.h"

namespace vantorel::http {
class Client;
}  // namespace vantorel::http
namespace vantorel::resolver {
class Resolver;
}  // namespace vantorel::resolver
namespace vantorel::tls {
struct ServerConfig;
}  // namespace vantorel::tls

namespace vantorel::hysteria2::server {

inline constexpr const char* kDefaultInName = "DEFAULT-HYSTERIA2";
inline constexpr size_t kDefaultUDPMTU = 1197;

// Where the service registers itself (the realm client).
struct RealmOptions {
  std::string ServerURL, Token, RealmID;
  std::vector<std::string> STUNServers;
  std::shared_ptr<http::Client> HTTPClient;
  rendezvous::ResolverFunc Resolver;
};

// What the service is built from.
struct ServiceOptions {
  uint64_t SendBPS = 0;     // `up`; 0: no cap on Brutal
  uint64_t ReceiveBPS = 0;  // `down`, announced to clients; 0: no limit
  bool IgnoreClientBandwidth = false;
  std::string SalamanderPassword;
  std::string GeckoPassword;
  int GeckoMinPacketSize = 0, GeckoMaxPacketSize = 0;
  std::shared_ptr<const tls::ServerConfig> TLSConfig;
  std::shared_ptr<const quic::Config> QUICConfig;
  bool UDP = true;
  std::chrono::nanoseconds UDPTimeout{0};  // 0: the service's own idle handling
  frame::ListenerHandlerPtr Handler;
  http3::Handler Masquerade;  // null: 404
  std::optional<RealmOptions> Realm;
  // Puts a QUIC connection on BBR (the congestion hook of the engine).
  std::function<void(quic::Connection&)> InstallBBR;
  size_t UDPMTU = kDefaultUDPMTU;
};

class Service {
 public:
  virtual ~Service() = default;
  // Password to user name; set before the first copy starts, shared by every copy.
  virtual void UpdateUsers(std::map<std::string, std::string> passwordToName) = 0;
  // An instance of its own for a listener's sockets, with the same options and users.
  virtual std::shared_ptr<Service> Copy() const = 0;
  // Serves QUIC on the sockets (at least one, all on one executor) as one server until Close.
  virtual Task<Result<void>> Start(std::vector<net::PacketConnPtr> sockets) = 0;
  virtual Result<void> Close() = 0;
};
using ServicePtr = std::shared_ptr<Service>;
using ServiceFactory = std::function<Result<ServicePtr>(ServiceOptions)>;

// The service of this build. Errors: "gecko: invalid packet size range"; with realm options
// lacking the server URL, the realm id or STUN servers, "create realm server: " and the cause.
// With realm options the first socket of the first copy to start registers the realm (see
// rendezvous::Owner).
Result<ServicePtr> NewService(ServiceOptions options);

// The masquerade of a URL: "file" serves the files under the URL's path, "http" and "https" proxy
// to the URL through the tunnel. Errors: "parse masquerade URL: " with the cause,
// "unknown masquerade URL scheme: " with the scheme.
Result<http3::Handler> NewMasquerade(std::string_view url, constant::TunnelPtr tunnel);
// Static files under root: a cleaned request path, never "..", never a symlink leading out of the
// root (404); directories serve their index.html.
http3::Handler NewFileServer(std::string root);
// The file a request path (with its query) names under root, or none (404): the path
// percent-decoded and cleaned, ".." refused, and the file, symlinks followed, still under the
// resolved root; a directory gives its index.html.
std::optional<std::filesystem::path> MasqueradeFile(const std::filesystem::path& root, std::string_view requestPath);
// Each request to the target's scheme and host, the target's path joined in front of the request
// path and the queries merged, the client's Host kept; an unreachable upstream gives 502.
http3::Handler NewReverseProxy(std::string target, std::shared_ptr<http::Client> client);

// Asks r (null: the engine's proxy-server host resolver at the time of the call) for a host:
// every address when both or neither family is wanted, else only the wanted family's.
rendezvous::ResolverFunc RealmResolver(std::shared_ptr<resolver::Resolver> r = nullptr);

// The settings of a named `hysteria2` listener.
Hysteria2Server Hysteria2ServerOf(const Hysteria2Option& o, const std::string& listen);

// Starts the server with services from `factory` (nothing stays open when it fails).
Result<constant::MultiAddrListenerPtr> New(const Hysteria2Server& cfg, constant::TunnelPtr tunnel,
                                           vantorel::inbound::Additions additions,
                                           const ServiceFactory& factory = NewService);

// The named listener of kind `hysteria2` (opens nothing until Listen).
Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<Hysteria2Option> option);

}  // namespace vantorel::hysteria2::server
