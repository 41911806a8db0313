#pragma once
// The multiplexer's server side: reads the preface, runs the session layer and hands every inner
// stream to a handler as a TCP stream or a packet connection.

#include <memory>

#include "common/context.h"
#include "transport/mux/session.h"

namespace vantorel::mux {

// Where inner streams go (the shared inbound handler).
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual Task<Result<void>> NewConnection(Context ctx, net::ConnPtr conn, NetAddr source, NetAddr destination) = 0;
  virtual Task<Result<void>> NewPacketConnection(Context ctx, net::PacketConnPtr conn, NetAddr source,
                                                 NetAddr destination) = 0;
  virtual void NewError(const Context& ctx, const Error& e) = 0;
};

struct ServiceOptions {
  bool Padding = false;  // the server requires padded connections
  bool Brutal = false;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // "TCP Brutal is only supported on Linux" when brutal is asked for: this system cannot apply it.
  static Result<std::shared_ptr<Service>> New(std::weak_ptr<ServerHandler> handler, ServiceOptions o);
  Service(std::weak_ptr<ServerHandler> handler, ServiceOptions o) : handler_(std::move(handler)), o_(o) {}

  // Serves one multiplexed connection until its session ends; each inner stream runs in a task of
  // its own, which keeps the handler alive until it ends. Streams that arrive once the handler is
  // gone are closed.
  Task<Result<void>> NewConnection(Context ctx, net::ConnPtr conn, NetAddr source);

 private:
  static Task<> serveStream(std::shared_ptr<ServerHandler> handler, Context ctx, net::ConnPtr stream, NetAddr source);

  std::weak_ptr<ServerHandler> handler_;
  ServiceOptions o_;
};

}  // namespace vantorel::mux
