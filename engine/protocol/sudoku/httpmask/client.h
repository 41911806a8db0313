#pragma once
// The client side of the Sudoku HTTP mask tunnel: one full-duplex byte stream carried by HTTP
// requests to the tunnel server (server.h).
//   "stream": a session request, then long GETs for the downlink and batched POSTs for the uplink;
//   "poll":   the same endpoints with base64 lines and short GETs;
//   "auto":   stream, and poll when stream has not worked within 3 s;
//   "ws":     one WebSocket to "/ws".
// The requests look like a browser's (headers drawn from the mask tables) and each carries the
// tunnel token. Requests go through the engine's HTTP client with its idle pool; every TCP
// connection is opened with the caller's dial function to the server address (a host override
// names the host presented in URLs, Host and TLS server name).
//
// Wiring (the Sudoku outbound): set TunnelDialOptions from the configuration (AuthKey: the client
// AEAD seed of the key; Upgrade: the Sudoku client handshake with the mask off; EarlyHandshake:
// the hello carried in the first request, sudoku::NewClientHTTPMaskEarlyHandshake) and call
// DialTunnel, or, to share one connection pool between dials (modes stream, poll, auto),
// TunnelClient::New once and its DialTunnel per connection (no early handshake there). In mode
// "auto" a poll attempt after a failed stream attempt drops the early handshake: its hello may
// have reached the server already and would be refused as a replay.
//
// A download answered "410 Gone" ends the downlink (our server's answer once the Sudoku side's
// output has ended): reads then give end of stream and uploads go on. Sessions close when their
// dial's Scope ends (the owner, such as the proxy, closed), so that nothing keeps retrying for an
// owner that is gone.

#include <memory>
#include <string>

#include "common/context.h"
#include "common/net/conn.h"
#include "component/ca/config.h"
#include "component/http/client.h"
#include "protocol/sudoku/httpmask/mask.h"

namespace vantorel::sudoku::httpmask {

struct TunnelDialOptions {
  std::string Mode;
  bool TLSEnabled = false;
  std::string HostOverride;
  std::string PathRoot;
  std::string AuthKey;
  ClientEarlyHandshakePtr EarlyHandshake;
  UpgradeFunc Upgrade;
  std::string Multiplex;  // carried for the caller
  http::DialFunc DialContext;
  ca::TLSConfigPtr TLSConfig;  // base settings for https/wss (the server name is set here)
  // The owner's lifetime: once it is cancelled, the sessions of this dial close with its cause.
  Context Scope = Context::Background();
};

// Where the requests go: scheme, host:port of URLs, the TCP dial address, the TLS server name and
// the Host header (the scheme's default port dropped).
struct DialTarget {
  std::string scheme;
  std::string urlHost;
  std::string dialAddress;
  std::string serverName;
  std::string headerHost;
};
Result<DialTarget> NormalizeHTTPDialTarget(std::string_view serverAddress, bool tls, std::string_view hostOverride);
Result<DialTarget> NormalizeWSDialTarget(std::string_view serverAddress, bool tls, std::string_view hostOverride);

// One tunnel connection with a connection pool of its own.
Task<Result<net::ConnPtr>> DialTunnel(const Context& ctx, std::string serverAddress, TunnelDialOptions opts);

// A connection pool shared by many tunnel dials (not for "ws").
class TunnelClient {
 public:
  static Result<std::shared_ptr<TunnelClient>> New(std::string serverAddress, bool tls, std::string hostOverride,
                                                   http::DialFunc dial, size_t maxIdleConns,
                                                   ca::TLSConfigPtr tlsConfig = nullptr);
  Task<Result<net::ConnPtr>> DialTunnel(const Context& ctx, TunnelDialOptions opts);
  void CloseIdleConnections();

  TunnelClient(http::ClientPtr client, DialTarget target) : client_(std::move(client)), target_(std::move(target)) {}

 private:
  http::ClientPtr client_;
  DialTarget target_;
};
using TunnelClientPtr = std::shared_ptr<TunnelClient>;

}  // namespace vantorel::sudoku::httpmask
