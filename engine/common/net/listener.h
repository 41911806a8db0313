#pragma once
// Listeners of stream connections, and the listener that hands out only connections whose
// per-connection handshake succeeded.

#include <atomic>
#include <functional>
#include <memory>

#include "common/context.h"
#include "common/net/conn.h"
#include "common/net/socket_deadline.h"
#include "common/sync.h"

namespace vantorel::net {

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; the error once the listener is closed or broken.
  virtual Task<Result<ConnPtr>> Accept() = 0;
  // Stops listening; a pending Accept fails.
  virtual Result<void> Close() = 0;
  virtual NetAddr Addr() const = 0;
  virtual asio::any_io_executor Executor() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// A TCP listener whose connections are TcpConns on the listener's executor. Close is safe from
// any thread, like TcpConn's.
class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  static Result<std::shared_ptr<TcpListener>> Listen(asio::any_io_executor ex, const AddrPort& addr);
  explicit TcpListener(asio::ip::tcp::acceptor a);

  Task<Result<ConnPtr>> Accept() override;
  Result<void> Close() override;
  NetAddr Addr() const override { return addr_; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  asio::ip::tcp::acceptor acc_;
  NetAddr addr_;
  std::atomic<bool> closed_{false};
};

// Runs `handle` on every accepted connection in a task of its own and hands out, through
// Accept, only the connections whose handshake succeeded (a failed one is closed). Close ends
// every running handshake through the listener's context and closes connections still waiting
// to be taken. An exception escaping a handler goes to `panicLog` (when given) and does not stop
// the listener.
class HandleContextListener final : public Listener, public std::enable_shared_from_this<HandleContextListener> {
 public:
  using Handler = std::function<Task<Result<ConnPtr>>(Context, ConnPtr)>;
  using PanicLog = std::function<void(std::exception_ptr)>;
  HandleContextListener(const Context& ctx, ListenerPtr inner, Handler handle, PanicLog panicLog);

  Task<Result<ConnPtr>> Accept() override;
  Result<void> Close() override;
  NetAddr Addr() const override { return inner_->Addr(); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }

 private:
  Task<> acceptLoop();
  Task<> handleConn(ConnPtr c);
  void startLoop();

  ListenerPtr inner_;
  Context ctx_;
  CancelFunc cancel_;
  Handler handle_;
  PanicLog panicLog_;
  Channel<ConnPtr> conns_;
  std::once_flag once_;
  std::mutex mu_;
  std::optional<Error> err_;
};

std::shared_ptr<HandleContextListener> NewHandleContextListener(const Context& ctx, ListenerPtr inner,
                                                                HandleContextListener::Handler handle,
                                                                HandleContextListener::PanicLog panicLog = nullptr);

// Binds a handshake on c to ctx: when ctx ends before the handshake is done, c is closed (so the
// handshake's blocked read or write fails). Call the returned function when the handshake ends,
// on every way out: it disarms the binding and, when ctx ended first, returns ctx's error, which
// replaces whatever error the handshake saw (c is then closed before it returns).
std::function<std::optional<Error>()> SetupContextForConn(const Context& ctx, ConnPtr c);

}  // namespace vantorel::net
