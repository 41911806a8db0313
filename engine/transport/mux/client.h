#pragma once
// The multiplexer's client: a pool of sessions over connections it dials to the reserved
// destination, and the TCP and UDP streams it opens on them.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/context.h"
#include "transport/mux/session.h"

namespace vantorel::net {
class DialMutex;
}

namespace vantorel::mux {

struct ClientOptions {
  // Dials a new underlying connection (to the reserved destination).
  std::function<Task<Result<net::ConnPtr>>(Context)> Dial;
  Protocol protocol = Protocol::H2Mux;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  bool Brutal = false;
  uint64_t BrutalReceiveBps = 0;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static constexpr auto kOpenTimeout = std::chrono::seconds(5);
  explicit Client(ClientOptions o);

  // A TCP stream to destination.
  Task<Result<net::ConnPtr>> DialContext(const Context& ctx, const NetAddr& destination);
  // A UDP stream in packet-address mode (every packet names its address); the request names
  // destination, or the reserved destination when it is not a valid address.
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, const NetAddr& destination);
  // Closes every session.
  Result<void> Close();
  int NumSessions() const;

 private:
  Task<Result<net::ConnPtr>> openStream(const Context& ctx);
  Task<Result<SessionPtr>> newSession(const Context& ctx);
  // The session a new stream goes to, or none when a new one should be made.
  SessionPtr pick();
  // A stream chosen for s until its open has returned (the session counts it only once open).
  void reserve(const SessionPtr& s, int delta);

  ClientOptions o_;
  // Held from the session choice to the end of a new session's dial.
  std::shared_ptr<net::DialMutex> choose_;
  mutable std::mutex mu_;  // guards sessions_ and opening_
  std::vector<SessionPtr> sessions_;
  // The streams chosen for each session whose open has not returned yet.
  std::map<const Session*, int> opening_;
};

// The client's bandwidth exchange on a fresh session: "brutal exchange" with the cause on failure.
Task<Result<uint64_t>> BrutalExchange(Session& s, uint64_t receiveBps);

}  // namespace vantorel::mux
