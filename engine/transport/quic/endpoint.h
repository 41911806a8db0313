#pragma once
// UDP sockets and the QUIC connections on them. A read loop per socket receives datagrams in
// batches and hands each to its connection: a client endpoint has exactly one socket and one
// connection; a server endpoint may have several sockets (the ports of one listener) that share
// one routing table, so a datagram of a known connection is taken on any of them. It routes by
// destination connection ID and gives what matches none to its listener (new Initials, version
// negotiation, stateless resets). Sends go through Send, one batch at a time per socket, through
// the socket the caller names (`via`, the index of a socket).
//
// Everything here runs on the sockets' executor (all sockets of an endpoint share one).

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/asio.h"
#include "transport/quic/connection.h"
#include "transport/quic/socket.h"

namespace vantorel::quic {

class ConnImpl;

// The monotonic time the connection cores run on.
MonoTime Now();
MonoTime ToMono(Clock::time_point t);
Clock::time_point FromMono(MonoTime t);

// Posts fn to ex unless ex's I/O context has stopped (it would never run, and a context being torn
// down must not be posted to by the destructors its handlers run).
void PostUnlessStopped(const asio::any_io_executor& ex, std::function<void()> fn);

// Coroutines of one executor (one thread) waiting for a change: Wait returns when Notify runs,
// at `until`, or when the awaiting coroutine is cancelled; the waiter then checks again.
class Signal {
 public:
  Task<> Wait(Clock::time_point until = Clock::time_point::max());
  void Notify();
  bool Waiting() const { return !waiters_.empty(); }

 private:
  std::vector<asio::steady_timer*> waiters_;
};

// What a server endpoint does with a datagram no connection claims.
class UnroutedHandler {
 public:
  virtual ~UnroutedHandler() = default;
  // `via`: the socket it came through (answers go back through it).
  virtual Task<> OnUnrouted(MonoTime now, const RecvDatagram& d, size_t via) = 0;
  // The endpoint's read loops ended; `err` is why the first one did (socket closed or failed).
  virtual void OnEndpointDone(const Error& err) = 0;
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(SocketPtr sock, bool ownsSocket);
  // A server endpoint over several sockets on one executor (at least one).
  Endpoint(std::vector<SocketPtr> socks, bool ownsSockets);
  ~Endpoint();

  // Client: every datagram goes to this connection.
  void SetClient(const std::shared_ptr<ConnImpl>& c) { client_ = c; }
  // Server: unrouted datagrams go here.
  void SetHandler(std::weak_ptr<UnroutedHandler> h) { handler_ = std::move(h); }
  void AddRoute(const ConnectionID& cid, const std::shared_ptr<ConnImpl>& c);
  void RemoveRoute(const ConnectionID& cid, const ConnImpl* c);
  bool HasRoute(const ConnectionID& cid) const { return routes_.count(cid) != 0; }
  size_t Routes() const { return routes_.size(); }

  // Starts the read loops (call on the executor, once).
  void Start();
  // Ends the read loops; closes the sockets when the endpoint owns them (else gives them back).
  // Idempotent.
  void Stop();
  bool Stopped() const { return stopped_; }
  bool OwnsSocket() const { return owns_; }
  // Stops once the last route is gone (at once when there is none).
  void StopWhenIdle();

  // Sends the batches through socket `via`; concurrent callers of one socket take turns.
  Task<Result<void>> Send(std::span<const SendBatch> batches, size_t via = 0);

  // A Send through socket `via` is under way (its batch is still in the sender's buffer).
  bool Sending(size_t via = 0) const { return ports_[via]->sending; }
  size_t Sockets() const { return ports_.size(); }
  const SocketPtr& Sock(size_t via = 0) const { return ports_[via]->sock; }
  asio::any_io_executor Executor() const { return ex_; }

 private:
  struct Port {
    SocketPtr sock;
    bool sending = false;
    Signal sendFree;
    asio::cancellation_signal stopSig;
  };
  Task<> readLoop(size_t via);
  Task<> route(MonoTime now, std::span<RecvDatagram> batch, size_t via);
  // The last read loop ended: every connection and the listener learn it.
  void ended();

  asio::any_io_executor ex_;
  std::vector<std::unique_ptr<Port>> ports_;
  bool owns_;
  bool started_ = false, stopped_ = false, stopWhenIdle_ = false;
  size_t running_ = 0;
  std::optional<Error> endErr_;
  std::weak_ptr<ConnImpl> client_;
  std::weak_ptr<UnroutedHandler> handler_;
  std::unordered_map<ConnectionID, std::weak_ptr<ConnImpl>, ConnectionIDHash> routes_;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

}  // namespace vantorel::quic
