#pragma once
// What every protocol server shares: its default additions, the stream security of its sockets
// (TLS from a reloading key pair with the client-certificate modes, ECH on the engine's own TLS
// 1.3 server, or REALITY), listening on each address of a comma-separated list with one accept
// task per socket, the deadline on reading a request header, and clean-up when set-up fails half
// way. The local HTTP, SOCKS and mixed listeners use the same stream security.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "constant/listener.h"
#include "constant/tunnel.h"
#include "frame/reality.h"
#include "frame/reality_config.h"
#include "inbound/addition.h"

namespace vantorel::ca {
class ServerTLS;  // component/ca/server_tls.h
}  // namespace vantorel::ca
namespace vantorel::tls {
struct ServerConfig;  // component/tls/server.h
}  // namespace vantorel::tls

namespace vantorel::xhttp {
class Exchange;  // transport/xhttp/http_server.h
}  // namespace vantorel::xhttp

namespace vantorel::frame {

// The fields of a server option record that decide its stream security.
struct SecurityOptions {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealityServerConfig RealityConfig;  // on when RealityConfig.PrivateKey is not empty
  // ALPN in the server's order (the HTTP front puts "h2" and "http/1.1" here).
  std::vector<std::string> NextProtos;
  // The engine's TLS 1.3 server without ECH too, unless a client-certificate mode asks for
  // OpenSSL: the VLESS Vision flow looks through the TLS layer, which only the engine's shows.
  bool PreferEngineTLS = false;
};

// The stream-security fields of a server settings record (the VMess, VLESS and Trojan ones).
template <class Record>
SecurityOptions SecurityOptionsOf(const Record& r) {
  SecurityOptions so;
  so.Certificate = r.Certificate;
  so.PrivateKey = r.PrivateKey;
  so.ClientAuthType = r.ClientAuthType;
  so.ClientAuthCert = r.ClientAuthCert;
  so.EchKey = r.EchKey;
  so.RealityConfig = r.RealityConfig;
  return so;
}

// How accepted connections are secured; built once per server, shared read-only.
class StreamSecurity {
 public:
  enum class Kind { Plain, TLS, ECH, Reality };

  // Construction steps 4 and 5 of a server, errors in this order: the key-pair loader's, the ECH
  // keys', the client-certificate loader's, "certificate is unavailable in reality", "client-auth
  // is unavailable in reality", Build's. Only one of certificate and private key, or ECH keys
  // without a certificate: plain.
  static Result<std::shared_ptr<const StreamSecurity>> New(const SecurityOptions& options, constant::TunnelPtr tunnel);

  Kind kind() const { return kind_; }
  bool Plain() const { return kind_ == Kind::Plain; }

  // The server handshake on one accepted connection, bounded by ctx (which the caller gives the
  // header deadline): the secured connection, or conn itself when plain. On failure conn is
  // closed.
  Task<Result<net::ConnPtr>> Secure(Context ctx, net::ConnPtr conn) const;

  std::shared_ptr<const ca::ServerTLS> OpenSSL() const { return openssl_; }
  std::shared_ptr<const tls::ServerConfig> EngineTLS() const { return engine_; }
  reality::BuilderPtr Reality() const { return reality_; }

 private:
  Kind kind_ = Kind::Plain;
  std::shared_ptr<const ca::ServerTLS> openssl_;
  std::shared_ptr<const tls::ServerConfig> engine_;
  reality::BuilderPtr reality_;
};
using StreamSecurityPtr = std::shared_ptr<const StreamSecurity>;

// The time a client has to send a request header (the TLS or REALITY handshake included);
// relayed data has no deadline.
inline constexpr std::chrono::seconds kHeaderTimeout{60};
// Sets the read deadline to now + kHeaderTimeout; clear it with ClearHeaderDeadline once the
// header has been read.
Result<void> SetHeaderDeadline(net::Conn& conn);
Result<void> ClearHeaderDeadline(net::Conn& conn);
// The connection under the header deadline, carried (weakly) by a request's context to the code
// that knows when the header has been read: LiftHeaderDeadline clears it there (nothing without).
Context WithHeaderConn(const Context& ctx, const net::ConnPtr& conn);
void LiftHeaderDeadline(const Context& ctx);

// The additions a server uses: `given`, or when empty the in-name `defaultInName` and empty
// special rules (no defaults at all when defaultInName is empty).
vantorel::inbound::Additions DefaultAdditions(vantorel::inbound::Additions given, const std::string& defaultInName);

// The top-level text of a server (`ss-config`, `vmess-config`): scheme://user:password@host:port.
// The scheme is not looked at and a fragment is not used (a bad escape in it still fails); the
// user information ends at the last "@", the user name at its first ":", and both are
// percent-decoded. Without user information both are empty.
struct ServerURL {
  std::string addr;  // host and port
  std::string user;
  std::string password;
};
Result<ServerURL> ParseServerURL(std::string_view text);

// The listening half of a server: one TCP socket per address of `listen` (split at ","), each with
// an accept task that secures every connection (under the header deadline) and then gives it to
// the handler in a task of its own.
class Frame {
 public:
  // The sockets keep the handler while they live: it must not own the server that owns the
  // frame (capture a weak pointer), or neither is ever freed.
  using Handler = std::function<Task<>(net::ConnPtr)>;

  // On any failure every socket opened so far is closed before the error returns.
  // `servedWhereAccepted`: every I/O context accepts and serves what it accepts (inbound::TCPAcceptor).
  static Result<std::shared_ptr<Frame>> Listen(const std::string& listen, StreamSecurityPtr security, Handler handler,
                                               bool servedWhereAccepted = false);
  ~Frame();

  // The bound address of each socket, in the order opened.
  std::vector<NetAddr> AddrList() const;
  // Stops every accept task; connections already handed over go on. A second Close returns the
  // error of closing already closed sockets.
  Result<void> Close();

  struct Socket;

 private:
  Frame() = default;
  std::vector<std::shared_ptr<Socket>> sockets_;
};
using FramePtr = std::shared_ptr<Frame>;

// What a server's sockets do with each secured connection: serve it through `serve` (an HTTP
// front) when there is one, else give it to `direct`; either way it is closed at the end.
Frame::Handler ServeEach(std::function<Task<>(net::ConnPtr)> serve, std::function<Task<>(net::ConnPtr)> direct);

// The HTTP front of a server (VMess, Trojan, VLESS): on each secured connection, HTTP/1.1 with the
// WebSocket route `wsPath`, and HTTP/2 (TLS "h2", or prior knowledge without TLS) with the gRPC
// tunnel service; each tunnel stream goes to the handler in the request's task. Requests for
// anything else get 404; a failed upgrade gets 500 with the error text.
class HTTPFront {
 public:
  using Handler = std::function<Task<>(net::ConnPtr)>;
  // Nothing (null) when neither wsPath nor grpcServiceName is set.
  static Result<std::shared_ptr<const HTTPFront>> New(std::string wsPath, std::string grpcServiceName, Handler handler);
  // The TLS application protocols with the front: "h2" (with gRPC) then "http/1.1" (with
  // WebSocket), followed by `before`.
  std::vector<std::string> NextProtos(const std::vector<std::string>& before = {}) const;
  // Serves one secured connection until it ends.
  Task<> Serve(net::ConnPtr conn) const;
  // One request of another HTTP server (the XHTTP handler's, for requests outside its path): a
  // gRPC tunnel request is taken as Serve takes it, else an HTTP/1.1 upgrade on the WebSocket
  // path; anything else gets 404.
  Task<> ServeExchange(std::shared_ptr<xhttp::Exchange> ex) const;

  // The request path of a gRPC service name: itself when it begins with "/", else
  // "/" + name + "/Tun".
  static std::string ServicePath(const std::string& grpcServiceName);

 private:
  HTTPFront() = default;
  std::string wsPath_, grpcPath_, grpcName_;
  Handler handler_;
};
using HTTPFrontPtr = std::shared_ptr<const HTTPFront>;

}  // namespace vantorel::frame
