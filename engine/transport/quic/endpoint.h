#pragma once
// One UDP socket and the QUIC connections on it. A read loop on the socket's executor receives
// datagrams in batches and hands each to its connection: a client endpoint has exactly one, a
// server endpoint routes by destination connection ID and gives what matches none to its
// listener (new Initials, version negotiation, stateless resets). Sends of all connections go
// through Send, one batch at a time.
//
// Everything here runs on the socket's executor.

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
  virtual Task<> OnUnrouted(MonoTime now, const RecvDatagram& d) = 0;
  // The endpoint's read loop ended with `err` (socket closed or failed).
  virtual void OnEndpointDone(const Error& err) = 0;
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(SocketPtr sock, bool ownsSocket);
  ~Endpoint();

  // Client: every datagram goes to this connection.
  void SetClient(const std::shared_ptr<ConnImpl>& c) { client_ = c; }
  // Server: unrouted datagrams go here.
  void SetHandler(std::weak_ptr<UnroutedHandler> h) { handler_ = std::move(h); }
  void AddRoute(const ConnectionID& cid, const std::shared_ptr<ConnImpl>& c);
  void RemoveRoute(const ConnectionID& cid, const ConnImpl* c);
  bool HasRoute(const ConnectionID& cid) const { return routes_.count(cid) != 0; }
  size_t Routes() const { return routes_.size(); }

  // Starts the read loop (call on the executor, once).
  void Start();
  // Ends the read loop; closes the socket when the endpoint owns it. Idempotent.
  void Stop();
  bool Stopped() const { return stopped_; }
  bool OwnsSocket() const { return owns_; }
  // Stops once the last route is gone (at once when there is none).
  void StopWhenIdle();

  // Sends the batches; concurrent callers take turns.
  Task<Result<void>> Send(std::span<const SendBatch> batches);

  // A Send is under way (its batch is still in the sender's buffer).
  bool Sending() const { return sending_; }
  const SocketPtr& Sock() const { return sock_; }
  asio::any_io_executor Executor() const { return ex_; }

 private:
  Task<> readLoop();
  Task<> route(MonoTime now, std::span<RecvDatagram> batch);

  asio::any_io_executor ex_;
  SocketPtr sock_;
  bool owns_;
  bool started_ = false, stopped_ = false, stopWhenIdle_ = false;
  bool sending_ = false;
  Signal sendFree_;
  asio::cancellation_signal stopSig_;
  std::weak_ptr<ConnImpl> client_;
  std::weak_ptr<UnroutedHandler> handler_;
  std::unordered_map<ConnectionID, std::weak_ptr<ConnImpl>, ConnectionIDHash> routes_;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

}  // namespace vantorel::quic
