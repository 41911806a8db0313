/*
 * Accepts TCP connections and, in a second listener, runs a handshake on each connection before
 * handing it out. That second listener starts its accept loop at the first Accept; the loop spawns
 * one task per connection, and the task passes a finished connection to Accept through a queue.
 * One once flag settles whether the loop starts or Close comes first, and the error that ended the
 * loop is kept for later Accept calls. A separate helper ties a connection to a context for the
 * length of a handshake.
 */
#include "common/net/listener.h"

#include "common/asio.h"
#include "common/net/tcp_conn.h"
#include "common/net/waiters.h"
#include "common/runtime.h"

namespace vantorel::net {

// Each step runs only while ec is clear, so the error returned is that of the first step that
// failed.
Result<std::shared_ptr<TcpListener>> TcpListener::Listen(asio::any_io_executor ex, const AddrPort& addr) {
  asio::ip::tcp::acceptor a(ex);
  error_code ec;
  auto ep = addr.Tcp();
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("listen tcp %s: %w", addr.String(), Error::FromCode(ec)));
  return std::make_shared<TcpListener>(std::move(a));
}

// ex_ is declared before acc_, so the executor is read from a before a is moved away.
TcpListener::TcpListener(asio::ip::tcp::acceptor a) : ex_(a.get_executor()), acc_(std::move(a)) {
  error_code ec;
  if (auto e = acc_.local_endpoint(ec); !ec) addr_ = NetAddr::Tcp(AddrPort::FromAsio(e));
}

// Called off the listener's executor, it runs itself again there, so the acceptor is used on one
// executor; shared_from_this keeps the listener alive meanwhile.
Task<Result<ConnPtr>> TcpListener::Accept() {
  if (!InThread(ex_)) {
    co_return co_await RunOn(ex_, shared_from_this(), Accept());
  }
  if (closed_.load()) co_return Fail(ErrClosed());
  auto res = co_await acc_.async_accept(kUseTuple);
  auto ec = std::get<0>(res);
  auto& sock = std::get<1>(res);
  if (ec) {
    // Closing the acceptor ends a pending accept with a cancellation code; the flag turns that
    // into ErrClosed.
    if (closed_.load()) co_return Fail(ErrClosed());
    co_return Fail(Error::FromCode(ec));
  }
  co_return ConnPtr(TcpConn::Accepted(std::move(sock)));
}

// The exchange lets one caller close and makes later calls succeed without effect. Off the
// executor the close is posted with a strong reference; when no shared owner is left to lock, it
// runs in place.
Result<void> TcpListener::Close() {
  if (closed_.exchange(true)) return {};
  auto doClose = [this] {
    error_code ec;
    acc_.close(ec);
  };
  if (InThread(ex_)) {
    doClose();
  } else if (auto self = weak_from_this().lock()) {
    asio::post(ex_, [self, doClose] { doClose(); });
  } else {
    doClose();
  }
  return {};
}

HandleContextListener::HandleContextListener(const Context& ctx, ListenerPtr inner, Handler handle, PanicLog panicLog)
    : inner_(std::move(inner)),
      ctx_(Context::Background()),
      handle_(std::move(handle)),
      panicLog_(std::move(panicLog)),
      conns_(inner_->Executor(), 0) {
  auto [c, cancel] = WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
}

std::shared_ptr<HandleContextListener> NewHandleContextListener(const Context& ctx, ListenerPtr inner,
                                                                HandleContextListener::Handler handle,
                                                                HandleContextListener::PanicLog panicLog) {
  return std::make_shared<HandleContextListener>(ctx, std::move(inner), std::move(handle), std::move(panicLog));
}

// Close uses the same once flag, so after a Close that came first this starts nothing.
void HandleContextListener::startLoop() {
  std::call_once(once_,
                 [this] { Spawn(inner_->Executor(), [self = shared_from_this()]() { return self->acceptLoop(); }); });
}

Task<> HandleContextListener::acceptLoop() {
  for (;;) {
    auto c = co_await inner_->Accept();
    if (!c) {
      {
        // Stored before the queue closes, so an Accept woken by the closing finds the reason.
        std::lock_guard lk(mu_);
        err_ = c.error();
      }
      conns_.Close();
      co_return;
    }
    Spawn(inner_->Executor(), [self = shared_from_this(), conn = *c]() { return self->handleConn(conn); });
  }
}

Task<> HandleContextListener::handleConn(ConnPtr c) {
  Result<ConnPtr> r = Fail(ErrClosed());
  try {
    r = co_await handle_(ctx_, c);
  } catch (...) {
    if (panicLog_) panicLog_(std::current_exception());
    (void)c->Close();
    co_return;
  }
  if (!r) {
    (void)c->Close();
    co_return;
  }
  ConnPtr out = *r;
  // Waits for an Accept caller; a queue closed meanwhile means nobody will take it.
  if (!co_await conns_.Send(out)) (void)out->Close();
}

Task<Result<ConnPtr>> HandleContextListener::Accept() {
  startLoop();
  auto c = co_await conns_.Receive();
  if (c) co_return *c;
  std::lock_guard lk(mu_);
  co_return Fail(err_ ? *err_ : ErrClosed());
}

Result<void> HandleContextListener::Close() {
  cancel_();
  bool started = true;
  // Winning the flag here means no accept loop will ever run, so Close must set the error and
  // close the queue itself. Otherwise the loop does both once the inner Accept fails.
  std::call_once(once_, [&] {
    started = false;
    std::lock_guard lk(mu_);
    err_ = ErrClosed();
  });
  if (!started) conns_.Close();
  auto r = inner_->Close();
  // Close what handlers still hand over until the accept loop closes the queue.
  Spawn(inner_->Executor(), [self = shared_from_this()]() -> Task<> {
    while (auto c = co_await self->conns_.Receive()) {
      ConnPtr conn = *c;
      Spawn(self->inner_->Executor(), [self, conn]() -> Task<> {
        try {
          (void)conn->Close();
        } catch (...) {
          if (self->panicLog_) self->panicLog_(std::current_exception());
        }
        co_return;
      });
    }
  });
  return r;
}

std::function<std::optional<Error>()> SetupContextForConn(const Context& ctx, ConnPtr c) {
  struct State {
    std::atomic<bool> stopped{false};
    CancelRegistration reg;
  };
  auto st = std::make_shared<State>();
  // The callback closes c before it sets stopped, so whoever waits on the flag goes on with c
  // already closed.
  st->reg = ctx.OnCancel([st, c](const Error&) {
    (void)c->Close();
    st->stopped.store(true);
    st->stopped.notify_all();
  });
  // A context that can never be cancelled registers nothing: there is nothing to wait for.
  if (!st->reg.Active() && !st->stopped.load()) return []() -> std::optional<Error> { return std::nullopt; };
  return [st, ctx]() -> std::optional<Error> {
    if (st->reg.Stop()) return std::nullopt;  // disarmed before the context ended: c stays open
    st->stopped.wait(false);                  // the close is short; c is closed when we go on
    return ctx.Err();
  };
}

}  // namespace vantorel::net
