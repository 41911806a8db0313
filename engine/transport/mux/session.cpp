#include "transport/mux/session.h"

#include <boost/beast/http/status.hpp>
#include <deque>

#include "common/net/waiters.h"
#include "common/runtime.h"
#include "component/http/h2conn.h"
#include "transport/mux/client.h"
#include "transport/smux/smux.h"
#include "transport/yamux/yamux.h"

namespace vantorel::mux {
namespace {

// smux and yamux sessions share their shape.
template <class S>
class SessionOf final : public Session {
 public:
  explicit SessionOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
  ~SessionOf() override { (void)s_->Close(); }
  Task<Result<net::ConnPtr>> Open() override {
    auto r = co_await s_->OpenStream();
    if (!r) co_return Fail(r.error());
    // The library's own stream pointer is converted to the general connection type here, so
    // callers never see which session layer they are on.
    co_return net::ConnPtr(std::move(*r));
  }
  Task<Result<net::ConnPtr>> Accept() override {
    auto r = co_await s_->AcceptStream();
    if (!r) co_return Fail(r.error());
    co_return net::ConnPtr(std::move(*r));
  }
  int NumStreams() const override { return s_->NumStreams(); }
  bool IsClosed() const override { return s_->IsClosed(); }
  Result<void> Close() override { return s_->Close(); }

 private:
  std::shared_ptr<S> s_;
};

// h2mux: HTTP/2 with prior knowledge on the connection, one CONNECT request per stream.
constexpr auto kH2IdleTimeout = std::chrono::seconds(30);
constexpr uint32_t kH2MaxReadFrameSize = 32768;

class h2ClientSession final : public Session {
 public:
  explicit h2ClientSession(http::H2ClientConnPtr c) : c_(std::move(c)) {}
  ~h2ClientSession() override { (void)c_->Close(); }
  Task<Result<net::ConnPtr>> Open() override {
    http::H2Request req;
    req.Method = "CONNECT";
    req.Scheme = "https";
    req.Authority = "localhost";
    req.StreamBody = true;
    // Past the open timeout the stream is reset.
    auto [ctx, cancel] = WithTimeout(Context::Background(), Client::kOpenTimeout);
    auto r = co_await c_->RoundTrip(ctx, std::move(req));
    cancel();
    if (!r) co_return Fail(r.error());
    auto& [head, st] = *r;
    if (head.Status != 200) {
      (void)st->Close();
      auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(head.Status));
      co_return Fail(Errorf("unexpected status: %d %s", head.Status, std::string(text)));
    }
    co_return net::ConnPtr(std::move(st));
  }
  Task<Result<net::ConnPtr>> Accept() override {
    co_return Fail(Error::New("h2mux: a client session accepts no streams"));
  }
  int NumStreams() const override { return c_->ActiveStreams(); }
  bool IsClosed() const override { return c_->Closed(); }
  bool CanTakeNewRequest() const override { return c_->CanTakeNewRequest(); }
  Result<void> Close() override { return c_->Close(); }

 private:
  http::H2ClientConnPtr c_;
};

// Set once the stream handed to Accept has been closed or dropped: the request's handler waits
// for it, since its return ends the response.
struct h2StreamDone {
  std::mutex mu;
  net::Waiters waiters;
  bool done = false;
  // May run twice for one stream, from Close and again from the destructor; the second call
  // changes nothing. Because done stays true, a Wait that starts after Set returns at once.
  void Set() {
    std::lock_guard lk(mu);
    done = true;
    waiters.NotifyAll();
  }
  Task<> Wait() {
    std::unique_lock lk(mu);
    while (!done) co_await waiters.Wait(lk);
  }
};

class h2ServerStream final : public net::Conn {
 public:
  h2ServerStream(http::H2ServerStreamPtr st, std::shared_ptr<h2StreamDone> done)
      : st_(std::move(st)), done_(std::move(done)) {}
  ~h2ServerStream() override { done_->Set(); }
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return st_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return st_->Write(b); }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return st_->ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return st_->WriteBuffer(std::move(b)); }
  Result<void> Close() override {
    auto r = st_->Close();
    done_->Set();
    return r;
  }
  Result<void> Abort() override {
    auto r = st_->Abort();
    done_->Set();
    return r;
  }
  Result<void> CloseWrite() override { return st_->CloseWrite(); }
  NetAddr LocalAddr() const override { return st_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return st_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return st_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return st_->SetWriteDeadline(t); }
  net::Conn* Upstream() const override { return st_.get(); }
  asio::any_io_executor Executor() const override { return st_->Executor(); }

 private:
  http::H2ServerStreamPtr st_;
  std::shared_ptr<h2StreamDone> done_;
};

// The hand-over point between request handlers, which push streams, and Accept, which pops them.
// mu guards every field, and once closed is true nothing more is queued.
struct h2Accepted {
  std::mutex mu;
  net::Waiters waiters;
  std::deque<net::ConnPtr> queue;
  bool closed = false;
  std::optional<Error> err;
  // Ends the session: no more streams; those not accepted are dropped (outside the lock).
  void End(std::optional<Error> cause) {
    // Declared outside the locked block so that the streams are destroyed after mu is released;
    // their destructors wake the waiting request handlers.
    std::deque<net::ConnPtr> drop;
    {
      std::lock_guard lk(mu);
      // The first cause wins. If Close ends the session with no cause and serving then fails, err
      // stays empty and Accept reports a plain "h2mux session closed".
      if (!closed) err = cause;
      closed = true;
      drop.swap(queue);
      waiters.NotifyAll();
    }
  }
};

Task<void> serveH2Stream(std::weak_ptr<h2Accepted> weak, http::H2ServerStreamPtr st) {
  // Every request is answered 200.
  if (!st->WriteHeader(200)) co_return;
  auto done = std::make_shared<h2StreamDone>();
  {
    // The strong reference lives only in this block, so a long-lived stream does not hold the
    // accept state while its handler waits below.
    auto a = weak.lock();
    if (!a) co_return;
    // Created before the lock is taken, so on the closed path it is destroyed after the unlock.
    // Its destructor then closes nothing in the queue and only marks done.
    auto c = std::make_shared<h2ServerStream>(std::move(st), done);
    std::lock_guard lk(a->mu);
    if (a->closed) co_return;
    a->queue.push_back(std::move(c));
    a->waiters.NotifyAll();
  }
  co_await done->Wait();
}

class h2ServerSession final : public Session {
 public:
  h2ServerSession(std::shared_ptr<h2Accepted> a, http::H2ServerConnPtr sc) : a_(std::move(a)), sc_(std::move(sc)) {}
  ~h2ServerSession() override { (void)Close(); }
  Task<Result<net::ConnPtr>> Open() override { co_return Fail(Error::New("h2mux: a server session opens no streams")); }
  Task<Result<net::ConnPtr>> Accept() override {
    // A local reference keeps the mutex and queue valid while this coroutine is suspended, even if
    // the session is destroyed meanwhile. After this line the session object itself is not
    // touched.
    auto a = a_;
    std::unique_lock lk(a->mu);
    while (a->queue.empty() && !a->closed) co_await a->waiters.Wait(lk);
    if (!a->queue.empty()) {
      auto c = std::move(a->queue.front());
      a->queue.pop_front();
      co_return c;
    }
    if (a->err) co_return Fail(Errorf("h2mux session closed: %w", *a->err));
    co_return Fail(Error::New("h2mux session closed"));
  }
  int NumStreams() const override { return sc_->ActiveStreams(); }
  bool IsClosed() const override {
    std::lock_guard lk(a_->mu);
    return a_->closed;
  }
  Result<void> Close() override {
    // Ending the accept state before the shutdown means an error that the shutdown causes in
    // serveH2 is not recorded as the reason. Repeated calls are harmless here because End keeps
    // its first result.
    a_->End(std::nullopt);
    sc_->Shutdown();
    return {};
  }

 private:
  std::shared_ptr<h2Accepted> a_;
  http::H2ServerConnPtr sc_;
};

// Serves the connection until it ends, then ends the session's accepting.
Task<> serveH2(http::H2ServerConnPtr sc, std::weak_ptr<h2Accepted> weak) {
  // Serving is tied to no caller's context; it goes on until the connection ends or the session's
  // Close shuts it down.
  auto ctx = Context::Background();
  auto r = co_await sc->Serve(ctx);
  if (auto a = weak.lock()) a->End(r ? std::nullopt : std::optional<Error>(r.error()));
}

Result<SessionPtr> makeH2(net::ConnPtr conn, bool server) {
  if (!server) {
    http::H2ClientOptions o;
    o.ReadIdleTimeout = kH2IdleTimeout;
    o.MaxReadFrameSize = kH2MaxReadFrameSize;
    auto c = http::NewH2ClientConn(std::move(conn), o);
    if (!c) return Fail(c.error());
    return SessionPtr(std::make_shared<h2ClientSession>(std::move(*c)));
  }
  http::H2ServerOptions o;
  o.IdleTimeout = kH2IdleTimeout;
  o.MaxReadFrameSize = kH2MaxReadFrameSize;
  auto a = std::make_shared<h2Accepted>();
  // Taken before conn is moved into the HTTP/2 connection, as it is needed afterwards to start the
  // serving task.
  auto ex = conn->Executor();
  // The callback is kept by the connection, so it gets a weak reference; a strong one would let
  // the connection hold the accept state, and the streams queued in it, beyond the session.
  std::weak_ptr<h2Accepted> weak = a;
  auto sc = http::NewH2ServerConn(std::move(conn), o, [weak](http::H2ServerRequest, http::H2ServerStreamPtr st) {
    return serveH2Stream(weak, std::move(st));
  });
  if (!sc) return Fail(sc.error());
  // Started only once the connection exists. Streams that arrive before the first Accept wait in
  // the queue.
  Spawn(ex, serveH2(*sc, weak));
  return SessionPtr(std::make_shared<h2ServerSession>(std::move(a), std::move(*sc)));
}

// The multiplexer's smux settings: version 1, no keep-alive, 32768-byte frames, a 4 MiB session
// receive buffer and 64 KiB stream buffers. A server follows its client's version (ours speaks
// 1; 2 adds per-stream windows).
smux::Config smuxConfig(bool server) {
  smux::Config c;
  // Only the version is set here; the other settings come from smux::Config's defaults, so a
  // change to those defaults changes this multiplexer too.
  c.Version = server ? 0 : 1;
  return c;
}

// The yamux settings both sides use (yamux::Config's defaults are the multiplexer's).
yamux::Config yamuxConfig() { return {}; }

Result<SessionPtr> make(net::ConnPtr conn, Protocol protocol, bool server) {
  switch (protocol) {
    case Protocol::Smux:
      return SessionPtr(std::make_shared<SessionOf<smux::Session>>(
          server ? smux::Session::Server(std::move(conn), smuxConfig(true))
                 : smux::Session::Client(std::move(conn), smuxConfig(false))));
    case Protocol::Yamux:
      return SessionPtr(
          std::make_shared<SessionOf<yamux::Session>>(server ? yamux::Session::Server(std::move(conn), yamuxConfig())
                                                             : yamux::Session::Client(std::move(conn), yamuxConfig())));
    case Protocol::H2Mux: return makeH2(std::move(conn), server);
  }
  return Fail(Errorf("unexpected protocol %d", int(protocol)));
}

}  // namespace

Result<SessionPtr> NewClientSession(net::ConnPtr conn, Protocol protocol) {
  return make(std::move(conn), protocol, false);
}

Result<SessionPtr> NewServerSession(net::ConnPtr conn, Protocol protocol) {
  // The server's value is a byte from the peer's preface, cast without a check. A 3, for example,
  // fails here with "unexpected protocol 3" before any session is built.
  if (protocol > Protocol::H2Mux) return Fail(Errorf("unexpected protocol %d", int(protocol)));
  return make(std::move(conn), protocol, true);
}

}  // namespace vantorel::mux
