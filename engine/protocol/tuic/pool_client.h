#pragma once
// Spreads an outbound's TCP connections and UDP sessions over several TUIC clients, each with a
// QUIC connection of its own: the least busy client is chosen, a client at its stream limit makes
// way for a new one, and clients idle for half an hour are retired at the next choice. TCP and
// UDP never share a client.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "protocol/tuic/common/types.h"

namespace vantorel::tuic {

class PoolClient : public std::enable_shared_from_this<PoolClient> {
 public:
  // How the pool makes a client: one of a protocol version, with the pool's dial operation;
  // `udp` says the client carries UDP.
  using NewClientFunc = std::function<ClientPtr(bool udp)>;
  // Idle time after which a client without open streams is retired.
  static constexpr auto kIdleRetire = std::chrono::seconds(1800);

  // `now` is the clock of last use (the system clock when unset).
  explicit PoolClient(NewClientFunc newClient, std::function<VisitTime()> now = {});
  ~PoolClient();

  // The connection and session hold the pool (and so its clients) until they are closed.
  Task<Result<net::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata);
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, const constant::Metadata& metadata);

  // For tests: the clients of a list, newest first.
  std::vector<ClientPtr> Clients(bool udp);

 private:
  struct list {
    std::mutex mu;
    std::vector<ClientPtr> clients;  // newest first
  };
  list& listOf(bool udp) { return udp ? udp_ : tcp_; }
  // The chosen client, and whether it was made for this choice.
  std::pair<ClientPtr, bool> getClient(bool udp);
  ClientPtr newClient(bool udp);
  // Takes a client that a failed dial made out of its list and closes it: nothing else uses it
  // yet, and kept it would hold its connection (and socket) until it is retired.
  void dropClient(bool udp, const ClientPtr& c);
  template <class T>
  Task<Result<T>> dial(bool udp, const std::function<Task<Result<T>>(Client&)>& op);

  NewClientFunc newClientFn_;
  std::function<VisitTime()> now_;
  list tcp_;
  list udp_;
};
using PoolClientPtr = std::shared_ptr<PoolClient>;

}  // namespace vantorel::tuic
