#pragma once
// The TrustTunnel client: every TCP connection and UDP session is one CONNECT request to the
// server, a stream of one HTTP/2 connection over the engine's TLS client (so the browser hello and
// ECH apply) or of one HTTP/3 connection over QUIC. The request body carries the client's bytes,
// the response body the server's. A Client keeps one such connection, dialled on demand and again
// after it ended; a PoolClient spreads tunnels over several Clients.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "common/net/waiters.h"
#include "component/dialer/dialer.h"
#include "constant/adapters.h"
#include "protocol/trusttunnel/conn.h"
#include "transport/v2ray/tls.h"

namespace vantorel::trusttunnel {

// The health check's time; tests drive one by hand.
class HealthClock {
 public:
  virtual ~HealthClock() = default;
  virtual Clock::time_point Now() = 0;
  // Returns once `until` has come or ctx has ended.
  virtual Task<> SleepUntil(const Context& ctx, Clock::time_point until) = 0;
};
using HealthClockPtr = std::shared_ptr<HealthClock>;

struct ClientOptions {
  constant::DialerPtr Dialer;
  std::function<std::vector<dialer::Option>()> DialOptions;
  std::string Server;  // host:port
  std::string Username, Password;
  v2ray::TLSConfig TLSConfig;
  bool QUIC = false;
  std::string QUICCongestionControl;
  int64_t QUICCwnd = 0;
  std::string QUICBBRProfile;
  bool HealthCheck = false;
  int64_t MaxConnections = 0, MinStreams = 0, MaxStreams = 0;
  // None: the steady clock.
  HealthClockPtr Clock;
};

inline constexpr std::chrono::seconds kAnswerTimeout{5};
inline constexpr std::chrono::seconds kHealthCheckInterval{7};
inline constexpr std::chrono::seconds kH2IdleTimeout{30};
inline constexpr std::chrono::seconds kQUICIdleTimeout{74};

// "require alpn h2" / "require alpn h3"
const Error& ErrRequireH2();
const Error& ErrRequireH3();

class Client : public std::enable_shared_from_this<Client> {
 public:
  virtual ~Client() = default;
  // A TCP tunnel to target ("host:port"), returned at once; its failure shows on the first read.
  virtual net::ConnPtr Dial(asio::any_io_executor ex, std::string target) = 0;
  // A UDP session tunnel, returned at once.
  virtual net::PacketConnPtr ListenPacket(asio::any_io_executor ex) = 0;
  // One "_check" request.
  virtual Task<Result<void>> HealthCheck(const Context& ctx) = 0;
  virtual Result<void> Close() = 0;
  // Tunnels open now.
  virtual int64_t Count() const = 0;
  // Health checks sent so far (for tests).
  virtual int64_t Checks() const = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// Prepares the transport; opens no connection.
Result<ClientPtr> NewClient(const Context& ctx, ClientOptions options);

class PoolClient {
 public:
  // All three limits 0: 8, 5 and 0.
  static Result<std::shared_ptr<PoolClient>> New(const Context& ctx, ClientOptions options);

  Result<net::ConnPtr> Dial(asio::any_io_executor ex, std::string target);
  Result<net::PacketConnPtr> ListenPacket(asio::any_io_executor ex);
  // Closes every client; the pool stays usable (the next tunnel starts a fresh client).
  Result<void> Close();

  std::vector<ClientPtr> Clients() const;
  int64_t MaxConnections() const { return maxConnections_; }
  int64_t MinStreams() const { return minStreams_; }
  int64_t MaxStreams() const { return maxStreams_; }

 private:
  Result<ClientPtr> pick();

  mutable std::mutex mu_;
  int64_t maxConnections_ = 0, minStreams_ = 0, maxStreams_ = 0;
  Context ctx_ = Context::Background();
  ClientOptions options_;
  std::vector<ClientPtr> clients_;
};
using PoolClientPtr = std::shared_ptr<PoolClient>;

}  // namespace vantorel::trusttunnel
