#pragma once
// The KCP tunnel's client (a small pool of sessions, each a smux session over one KCP session,
// opened on demand) and server (smux server sessions over the KCP sessions of one packet socket).

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "common/net/dial_mutex.h"
#include "common/net/waiters.h"
#include "common/sync.h"
#include "protocol/shadowsocks/kcptun/config.h"
#include "protocol/shadowsocks/kcptun/crypt.h"
#include "protocol/shadowsocks/kcptun/session.h"
#include "transport/smux/smux.h"

namespace vantorel::kcptun {

// The multiplexer settings of a record, checked as the peers check theirs.
Result<smux::Config> SmuxConfig(const Config& c);

// Opens an unconnected UDP socket and names the server's address.
struct Dialed {
  net::PacketConnPtr pc;
  NetAddr server;
};
using DialFunc = std::function<Task<Result<Dialed>>(const Context&)>;

// "kcptun client closed": OpenStream after Close.
const Error& ErrClientClosed();

class Client final : public std::enable_shared_from_this<Client> {
 public:
  // Copies the record, fills its defaults and builds its cipher; opens nothing. A pool size
  // outside 1-65535 or a keep-alive that is not positive is refused.
  static Result<std::shared_ptr<Client>> New(Config c);
  ~Client();

  // A new stream on the pool's next session (made when its slot is empty, ended or expired).
  Task<Result<net::ConnPtr>> OpenStream(const Context& ctx, DialFunc dial);
  // Stops the scavenger and closes every session of the pool and the scavenger's list; later
  // OpenStream calls fail with ErrClientClosed.
  void Close();
  const Config& config() const { return config_; }
  // Sessions held (pool slots in use plus the scavenger's list), for tests.
  size_t NumSessions() const;

 private:
  struct TimedSession {
    smux::SessionPtr session;
    net::TimePoint expiry;
  };
  Client(Config c, PacketCryptPtr block) : config_(std::move(c)), block_(std::move(block)) {}
  Task<Result<smux::SessionPtr>> newSession(const Context& ctx, const DialFunc& dial);
  static Task<> scavenger(std::weak_ptr<Client> w, asio::any_io_executor ex);
  void scavenge();

  Config config_;
  PacketCryptPtr block_;
  Once once_;
  // Serialises slot choice and session set-up (held across the dial: a dial that comes back to
  // this client, its server reached through a group holding it, fails instead of waiting).
  net::DialMutex connMu_;

  mutable std::mutex mu_;  // guards what follows
  bool closed_ = false;
  uint16_t numconn_ = 0, rr_ = 0;
  std::vector<TimedSession> muxes_;
  std::list<TimedSession> scavenged_;
  std::shared_ptr<asio::steady_timer> tick_;
};
using ClientPtr = std::shared_ptr<Client>;

class Server {
 public:
  using Handler = std::function<Task<>(net::ConnPtr)>;
  static Result<std::shared_ptr<Server>> New(Config c);

  // Serves KCP sessions on pc (which stays the caller's) and gives each smux stream to handler
  // in a task of its own; returns when the session listener fails (pc closed). maxSessions bounds
  // the sessions held at once.
  Task<Result<void>> Serve(net::PacketConnPtr pc, Handler handler, size_t maxSessions = Listener::kDefaultMaxSessions);
  const Config& config() const { return config_; }

 private:
  Server(Config c, PacketCryptPtr block) : config_(std::move(c)), block_(std::move(block)) {}
  Config config_;
  PacketCryptPtr block_;
};
using ServerPtr = std::shared_ptr<Server>;

// Applies the record's per-session KCP settings.
void ConfigureSession(Session& s, const Config& c);

}  // namespace vantorel::kcptun
