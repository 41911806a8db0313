#include "transport/mux/session.h"

#include "transport/smux/smux.h"

namespace vantorel::mux {
namespace {

class SmuxSession final : public Session {
 public:
  explicit SmuxSession(smux::SessionPtr s) : s_(std::move(s)) {}
  ~SmuxSession() override { (void)s_->Close(); }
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
  smux::SessionPtr s_;
};

// The multiplexer's smux settings: version 1, no keep-alive, 32768-byte frames, a 4 MiB session
// receive buffer and 64 KiB stream buffers.
smux::Config smuxConfig(bool server) {
  smux::Config c;
  // A server follows its client's version (ours speaks 1; 2 adds per-stream windows).
  c.Version = server ? 0 : 1;
  return c;
}

Result<SessionPtr> notBuilt(Protocol p) {
  return Fail(Errorf("%s session: not built yet", p == Protocol::Yamux ? "yamux" : "h2mux"));
}

}  // namespace

Result<SessionPtr> NewClientSession(net::ConnPtr conn, Protocol protocol) {
  if (protocol != Protocol::Smux) return notBuilt(protocol);
  return SessionPtr(std::make_shared<SmuxSession>(smux::Session::Client(std::move(conn), smuxConfig(false))));
}

Result<SessionPtr> NewServerSession(net::ConnPtr conn, Protocol protocol) {
  if (protocol > Protocol::H2Mux) return Fail(Errorf("unexpected protocol %d", int(protocol)));
  if (protocol != Protocol::Smux) return notBuilt(protocol);
  return SessionPtr(std::make_shared<SmuxSession>(smux::Session::Server(std::move(conn), smuxConfig(true))));
}

}  // namespace vantorel::mux
