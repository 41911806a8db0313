#pragma once
// The session layers the multiplexer runs over one connection, behind one interface.

#include <memory>

#include "common/net/conn.h"
#include "transport/mux/protocol.h"

namespace vantorel::mux {

class Session {
 public:
  virtual ~Session() = default;
  virtual Task<Result<net::ConnPtr>> Open() = 0;
  // The next stream the peer opened; an error once the session has ended.
  virtual Task<Result<net::ConnPtr>> Accept() = 0;
  virtual int NumStreams() const = 0;
  virtual bool IsClosed() const = 0;
  // Whether a new stream may be opened now (HTTP/2 asks its connection).
  virtual bool CanTakeNewRequest() const { return !IsClosed(); }
  virtual Result<void> Close() = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// The session layer of `protocol` on conn.
Result<SessionPtr> NewClientSession(net::ConnPtr conn, Protocol protocol);
Result<SessionPtr> NewServerSession(net::ConnPtr conn, Protocol protocol);

}  // namespace vantorel::mux
