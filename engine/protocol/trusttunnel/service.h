#pragma once
// The TrustTunnel server: authenticated CONNECT requests over HTTP/1.1 and HTTP/2 (with TLS, or
// in clear with prior knowledge) on a TCP listener and over HTTP/3 on a UDP socket, each turned
// into a stream or a UDP session for the handler. 200 goes out before the handler reaches the
// destination: a destination that cannot be reached shows to the client only as the tunnel ending.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/context.h"
#include "common/net/conn.h"
#include "common/net/listener.h"

namespace vantorel::tls {
struct ServerConfig;
}  // namespace vantorel::tls

namespace vantorel::trusttunnel {

// The context value (std::string) that carries the authenticated user's name to the handler.
inline constexpr std::string_view kUserContextKey = "trusttunnel-user";
inline constexpr std::string_view kProtocolName = "trusttunnel";

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<Result<void>> NewConnection(Context ctx, net::ConnPtr conn, std::string protocol, NetAddr source,
                                           NetAddr destination) = 0;
  virtual Task<Result<void>> NewPacketConnection(Context ctx, net::PacketConnPtr conn, std::string protocol,
                                                 NetAddr source, NetAddr destination) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

class ICMPHandler {
 public:
  virtual ~ICMPHandler() = default;
  virtual Task<> NewICMPConnection(Context ctx, net::ConnPtr conn) = 0;
};
using ICMPHandlerPtr = std::shared_ptr<ICMPHandler>;

struct ServiceOptions {
  Context Ctx = Context::Background();
  std::map<std::string, std::string> Users;
  HandlerPtr Handler;
  ICMPHandlerPtr ICMP;
  std::string QUICCongestionControl;
  int64_t QUICCwnd = 0;
  std::string QUICBBRProfile;
};

struct ServiceTLS {
  // Secures an accepted TCP connection (closing it on failure); none: cleartext HTTP/1.1 and h2c.
  std::function<Task<Result<net::ConnPtr>>(Context, net::ConnPtr)> Secure;
  // The QUIC side's TLS 1.3 server (its ALPN becomes "h3").
  std::shared_ptr<const tls::ServerConfig> QUIC;
};

// Longest time Close waits for requests under way.
inline constexpr std::chrono::seconds kShutdownTimeout{5};
inline constexpr std::chrono::seconds kIdleTimeout{30};
// Concurrent request streams one HTTP/3 connection may open.
inline constexpr int64_t kMaxQUICStreams = 1024;

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(ServiceOptions options);
  ~Service();

  // Serves on the TCP listener and/or the UDP socket (either may be none). An HTTP/3 set-up error
  // is returned; the TCP side keeps serving until Close.
  Result<void> Start(net::ListenerPtr tcp, net::PacketConnPtr udp, ServiceTLS tls);
  // Stops accepting, lets requests under way end within 5 s, then closes everything; the
  // time-out is reported.
  Result<void> Close();

  // A request as either HTTP server hands it over.
  struct Exchange;
  // "Basic" credentials of a known user, compared in constant time: the user's name.
  std::optional<std::string> Verify(std::string_view authorization) const;

 private:
  explicit Service(ServiceOptions o);
  // Spawned on other executors, so they may first run after the last other owner let go: each is
  // handed the service when made.
  Task<> acceptTCP(std::shared_ptr<Service> self, net::ListenerPtr l);
  Task<> acceptQUIC(std::shared_ptr<Service> self);
  Task<> serveConn(std::shared_ptr<Service> self, net::ConnPtr conn);
  Task<> serveHTTP1(net::ConnPtr conn);
  Task<> serveExchange(std::shared_ptr<Exchange> x);
  void enter();
  void leave();

  struct h3State;
  ServiceOptions opts_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  ServiceTLS tls_;
  net::ListenerPtr tcp_;
  net::PacketConnPtr udp_;
  std::shared_ptr<h3State> h3_;

  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
  bool closed_ = false;
  uint64_t nextId_ = 0;
  // Connections being served, to end at Close: GoAway then Shutdown for HTTP/2, a close for the rest.
  std::map<uint64_t, std::function<void(bool graceful)>> conns_;
};
using ServicePtr = std::shared_ptr<Service>;

}  // namespace vantorel::trusttunnel
