/*
 * Accepts QUIC connections, runs one coroutine per connection and one per request stream, and
 * passes each well-formed request to the Handle callback. Serve hands accepted connections to
 * ServeConn, which starts an H3Conn and spawns handleRequest for the streams it accepts. Close
 * shares closed_, conns_ and listeners_ with these coroutines, so they are touched only under mu_.
 * The object must be owned by a shared_ptr, as NewServer arranges, because the coroutines keep it
 * alive through shared_from_this.
 */
#include <list>

#include "common/asio.h"
#include "common/log/log.h"
#include "transport/http3/conn.h"
#include "transport/http3/qpack.h"

namespace vantorel::http3 {

namespace {

class server final : public Server, public std::enable_shared_from_this<server> {
 public:
  server(ServerOptions o, std::vector<SettingEntry> settings) : opts_(std::move(o)), settings_(std::move(settings)) {}
  // Running coroutines hold a reference, so dropping the last outside pointer does not stop a
  // serving server; Close has to be called for that.
  ~server() override { (void)Close(); }

  Task<Result<void>> Serve(Context ctx, quic::ListenerPtr l) override;
  Task<Result<void>> ServeConn(Context ctx, quic::ConnectionPtr c) override;
  Result<void> Close() override;

 private:
  Task<> serveConnTask(Context ctx, quic::ConnectionPtr c);
  Task<> handleRequest(H3ConnPtr c, quic::StreamPtr s);

  const ServerOptions opts_;
  const std::vector<SettingEntry> settings_;
  std::mutex mu_;
  bool closed_ = false;
  // Weak, so the list does not prolong a connection's life; ServeConn removes expired entries
  // whenever it adds a new one.
  std::list<std::weak_ptr<H3Conn>> conns_;
  std::list<quic::ListenerPtr> listeners_;
};

Task<Result<void>> server::Serve(Context ctx, quic::ListenerPtr l) {
  auto self = shared_from_this();
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(ErrServerClosed());
    listeners_.push_back(l);
  }
  for (;;) {
    auto c = co_await l->Accept(ctx);
    if (!c) {
      std::lock_guard lk(mu_);
      listeners_.remove(l);
      // Close makes the pending Accept fail by closing the listener, so closed_ decides whether
      // the caller sees a shutdown or the listener's own error.
      if (closed_) co_return Fail(ErrServerClosed());
      co_return Fail(c.error());
    }
    auto conn = *c;
    // The completion handler holds self while the task runs, and drops an exception so that one
    // connection cannot end the accept loop.
    asio::co_spawn(conn->Executor(), serveConnTask(ctx, conn), [self](std::exception_ptr) {});
  }
}

Task<> server::serveConnTask(Context ctx, quic::ConnectionPtr c) {
  auto r = co_await ServeConn(ctx, std::move(c));
  (void)r;
}

Task<Result<void>> server::ServeConn(Context ctx, quic::ConnectionPtr qc) {
  auto self = shared_from_this();
  auto c = std::make_shared<H3Conn>(qc, true, opts_.EnableDatagrams, settings_);
  {
    std::lock_guard lk(mu_);
    // Checked under the same lock as the insertion: a connection is either refused here or in the
    // list that Close takes over.
    if (closed_) {
      (void)qc->CloseWithError(H3_NO_ERROR, "");
      co_return Fail(ErrServerClosed());
    }
    conns_.remove_if([](const std::weak_ptr<H3Conn>& w) { return w.expired(); });
    conns_.push_back(c);
  }
  c->Start();
  // The server's context ends the connection too.
  auto reg = ctx.OnCancel([qc](const Error&) { (void)qc->CloseWithError(H3_NO_ERROR, ""); });
  auto cctx = qc->Ctx();
  for (;;) {
    auto s = co_await qc->AcceptStream(cctx);
    if (!s) break;
    c->SawStream((*s)->ID());
    asio::co_spawn(qc->Executor(), handleRequest(c, *s), [self](std::exception_ptr) {});
  }
  std::lock_guard lk(mu_);
  if (closed_) co_return Fail(ErrServerClosed());
  co_return Result<void>{};
}

Task<> server::handleRequest(H3ConnPtr c, quic::StreamPtr s) {
  auto self = shared_from_this();
  auto reader = std::make_shared<FrameReader>(s);
  auto head = co_await ReadHead(true, *reader);
  if (!head) {
    auto* d = head.error().As<ProtocolError>();
    // A malformed message costs only its stream, while another protocol error aborts the whole
    // connection. Any other failure just closes the stream.
    if (d && d->Code == H3_MESSAGE_ERROR) {
      s->CancelRead(H3_MESSAGE_ERROR);
      s->CancelWrite(H3_MESSAGE_ERROR);
    } else if (d) {
      c->AbortWith(head.error());
    }
    (void)s->Close();
    co_return;
  }
  if (!*head) {
    // The client ended the stream without a request.
    s->CancelWrite(H3_REQUEST_INCOMPLETE);
    (void)s->Close();
    co_return;
  }
  auto req = ParseRequestFields(std::move(**head));
  if (!req) {
    log::Debugln("[HTTP3] malformed request from %s: %s", c->QUIC()->RemoteAddr().String(), req.error());
    s->CancelRead(H3_MESSAGE_ERROR);
    s->CancelWrite(H3_MESSAGE_ERROR);
    (void)s->Close();
    co_return;
  }
  // A request in 0-RTT data may be a replay: only safe methods are served before the handshake
  // completes; the others wait for it.
  if (req->Method != "GET" && req->Method != "HEAD" && req->Method != "OPTIONS") {
    auto hs = co_await c->WaitHandshake(c->QUIC()->Ctx());
    if (!hs) {
      (void)s->Close();
      co_return;
    }
  }
  auto w = std::make_shared<StreamImpl>(c, s, reader);
  w->SetRequest(std::move(*req));
  if (c->DatagramsEnabled()) c->Register(s->ID(), w);
  co_await opts_.Handle(w);
  if (!w->HeadSent()) {
    const Headers none;
    auto hr = co_await w->WriteHead(500, none);
    (void)hr;
  }
  // The response ends here unless the handler kept the writer (a tunnel): then when it lets go.
  if (w.use_count() == 1) (void)w->Close();
}

Result<void> server::Close() {
  std::list<std::weak_ptr<H3Conn>> conns;
  std::list<quic::ListenerPtr> ls;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    // Taken out under the lock but closed after it is released, because Serve and ServeConn lock
    // mu_ themselves when their accepts fail.
    conns.swap(conns_);
    ls.swap(listeners_);
  }
  for (auto& l : ls) (void)l->Close();
  for (auto& w : conns) {
    // Shutdown runs on the connection's own executor and Close does not wait for it; the handler's
    // copy of c keeps the connection alive until then.
    if (auto c = w.lock()) asio::co_spawn(c->QUIC()->Executor(), c->Shutdown(), [c](std::exception_ptr) {});
  }
  return {};
}

}  // namespace

Result<ServerPtr> NewServer(ServerOptions opts) {
  if (!opts.Handle) return Fail(Error::New("http3: server without a handler"));
  // Must come before opts is moved below; a bad extra setting is reported here, before any server
  // exists.
  auto settings = OurSettings(true, opts.EnableDatagrams, opts.ExtraSettings);
  if (!settings) return Fail(settings.error());
  return std::make_shared<server>(std::move(opts), std::move(*settings));
}

}  // namespace vantorel::http3
