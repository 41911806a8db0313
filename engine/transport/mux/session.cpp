#include "transport/mux/session.h"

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

// The multiplexer's smux settings: version 1, no keep-alive, 32768-byte frames, a 4 MiB session
// receive buffer and 64 KiB stream buffers. A server follows its client's version (ours speaks
// 1; 2 adds per-stream windows).
smux::Config smuxConfig(bool server) {
  smux::Config c;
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
      return SessionPtr(std::make_shared<SessionOf<yamux::Session>>(
          server ? yamux::Session::Server(std::move(conn), yamuxConfig())
                 : yamux::Session::Client(std::move(conn), yamuxConfig())));
    case Protocol::H2Mux:
      return Fail(Error::New("h2mux session: not built yet"));
  }
  return Fail(Errorf("unexpected protocol %d", int(protocol)));
}

}  // namespace

Result<SessionPtr> NewClientSession(net::ConnPtr conn, Protocol protocol) { return make(std::move(conn), protocol, false); }

Result<SessionPtr> NewServerSession(net::ConnPtr conn, Protocol protocol) {
  if (protocol > Protocol::H2Mux) return Fail(Errorf("unexpected protocol %d", int(protocol)));
  return make(std::move(conn), protocol, true);
}

}  // namespace vantorel::mux
