#include "protocol/tuic/service.h"

#include "common/asio.h"
#include "common/net/buffered_conn.h"
#include "common/sync.h"
#include "common/utils/uuid.h"
#include "protocol/tuic/v5/server.h"
#include "transport/congestion/controller.h"
#include "transport/quic/stream_conn.h"

namespace vantorel::tuic {

namespace {

// State of one connection. Serve fills it before the tasks start and nothing here changes it
// afterwards; a null `v4` or `v5` means that version is not configured.
struct connHandler {
  quic::ConnectionPtr conn;
  ServerHandlerPtr v4;
  ServerHandlerPtr v5;
  quic::ConfigPtr quicConfig;
  std::chrono::nanoseconds authTimeout{};

  // Null stands for an unknown version as well as one that is not configured, so callers must
  // check. The pointer is borrowed and holds only as long as the connHandler does.
  ServerHandler* byVersion(uint8_t v) const {
    if (v == 4) return v4.get();
    if (v == 5) return v5.get();
    return nullptr;
  }
};
using connHandlerPtr = std::shared_ptr<connHandler>;

Task<> handleDatagram(connHandlerPtr h, buf::Buffer d) {
  // The version byte is read next, so an empty datagram has to be dropped first.
  if (d.IsNull() || d.Empty()) co_return;
  if (auto* v = h->byVersion(uint8_t(d.Bytes()[0]))) (void)co_await v->HandleMessage(std::move(d));
}

Task<> receiveDatagrams(connHandlerPtr h) {
  for (;;) {
    auto d = co_await h->conn->ReceiveDatagram(Context::Background());
    if (!d) co_return;
    // Each datagram gets its own task, so a slow handler does not hold up receiving; datagrams may
    // therefore finish out of order.
    asio::co_spawn(h->conn->Executor(), handleDatagram(h, std::move(*d)), asio::detached);
  }
}

Task<> handleStream(connHandlerPtr h, quic::StreamPtr s) {
  auto sc = quic::NewQuicStreamConn(s, h->conn->LocalAddr(), h->conn->RemoteAddr(), kStreamResetCode);
  auto bc = net::NewBufferedConn(sc);
  auto first = co_await bc->Peek(1);
  if (first.data.empty()) {
    (void)bc->Close();
    co_return;
  }
  auto* v = h->byVersion(uint8_t(first.data[0]));
  if (!v) {
    // Neither version: refuse the stream both ways rather than leave it open.
    s->CancelRead(0);
    s->CancelWrite(0);
    (void)bc->Close();
    co_return;
  }
  (void)co_await v->HandleStream(bc);
}

Task<> acceptStreams(connHandlerPtr h) {
  for (;;) {
    auto s = co_await h->conn->AcceptStream(Context::Background());
    if (!s) co_return;
    asio::co_spawn(h->conn->Executor(), handleStream(h, std::move(*s)), asio::detached);
  }
}

Task<> handleUniStream(connHandlerPtr h, quic::ReceiveStreamPtr s) {
  auto bc = net::NewBufferedConn(s);
  auto first = co_await bc->Peek(1);
  if (!first.data.empty()) {
    if (auto* v = h->byVersion(uint8_t(first.data[0]))) (void)co_await v->HandleUniStream(bc);
  }
  // Reached with or without a matching handler: once the handler is done, nothing more is read
  // from the stream.
  s->CancelRead(0);
}

Task<> acceptUniStreams(connHandlerPtr h) {
  for (;;) {
    auto s = co_await h->conn->AcceptUniStream(Context::Background());
    if (!s) co_return;
    asio::co_spawn(h->conn->Executor(), handleUniStream(h, std::move(*s)), asio::detached);
  }
}

// Starts the authentication timer once the handshake is done (or given up on).
Task<> authTimer(connHandlerPtr h) {
  {
    // With 0-RTT a connection can be accepted before its handshake is complete, so the time
    // allowed for authentication is counted only from the end of this wait.
    auto [ctx, cancel] = WithDeadline(h->conn->Ctx(), Clock::now() + h->quicConfig->HandshakeIdleTimeout);
    (void)co_await h->conn->HandshakeComplete(ctx);
    cancel();
  }
  co_await Sleep(h->authTimeout);
  // Also when the connection has ended meanwhile: requests still waiting for the decision are let go.
  if ((h->v4 && h->v4->AuthOk()) || (h->v5 && h->v5->AuthOk())) co_return;
  // Success in one version would have been enough. With neither authenticated, both handlers are
  // told, since requests may be waiting in either.
  if (h->v4) h->v4->HandleTimeout();
  if (h->v5) h->v5->HandleTimeout();
}

class serverImpl final : public Server {
 public:
  serverImpl(ServerOption opt, quic::ListenerPtr ln, std::shared_ptr<const v4::ServerOption> v4,
             std::shared_ptr<const v5::ServerOption> v5)
      : opt_(std::move(opt)), ln_(std::move(ln)), v4_(std::move(v4)), v5_(std::move(v5)) {}

  Task<Result<void>> Serve() override {
    for (;;) {
      auto c = co_await ln_->Accept(Context::Background());
      if (!c) co_return Fail(c.error());
      quic::ConnectionPtr conn = *c;
      congestion::SetCongestionController(*conn, opt_.CongestionController, opt_.CWND, opt_.BBRProfile,
                                          *opt_.QuicConfig);
      auto h = std::make_shared<connHandler>();
      h->conn = conn;
      h->quicConfig = opt_.QuicConfig;
      h->authTimeout = opt_.AuthenticationTimeout;
      const auto uuid = utils::NewUUIDV4();
      if (v4_) h->v4 = v4::NewServerHandler(v4_, conn, utils::UUIDString(uuid));
      if (v5_) h->v5 = v5::NewServerHandler(v5_, conn, uuid);
      auto ex = conn->Executor();
      asio::co_spawn(ex, acceptUniStreams(h), asio::detached);
      asio::co_spawn(ex, acceptStreams(h), asio::detached);
      asio::co_spawn(ex, receiveDatagrams(h), asio::detached);
      asio::co_spawn(ex, authTimer(h), asio::detached);
    }
  }
  Result<void> Close() override { return ln_->Close(); }
  NetAddr Addr() const override { return ln_->Addr(); }

 private:
  ServerOption opt_;
  quic::ListenerPtr ln_;
  std::shared_ptr<const v4::ServerOption> v4_;
  std::shared_ptr<const v5::ServerOption> v5_;
};

}  // namespace

Result<ServerPtr> NewServer(ServerOption option, net::PacketConnPtr pc) {
  // A copy is changed, not the caller's object, which may be shared between several servers. It
  // also guarantees a configuration where none was given, as Serve dereferences it for every
  // connection.
  auto qc = std::make_shared<quic::Config>(option.QuicConfig ? *option.QuicConfig : quic::Config{});
  qc->Allow0RTT = true;
  option.QuicConfig = qc;
  // QUIC takes 0-RTT only where the TLS configuration allows it too.
  if (!option.TlsConfig) return Fail(Error::New("tuic: no TLS configuration"));
  // Copied for the same reason: the flag below must not show up in the caller's configuration.
  auto tc = std::make_shared<tls::ServerConfig>(*option.TlsConfig);
  tc->Allow0RTT = true;
  option.TlsConfig = tc;
  auto ln = quic::Listen(std::move(pc), option.TlsConfig, qc);
  if (!ln) return Fail(ln.error());
  std::shared_ptr<const v4::ServerOption> v4;
  // Without tokens `v4` stays null, so byVersion finds no handler and version 4 streams are
  // refused; the same goes for version 5 without users.
  if (!option.Tokens.empty()) {
    auto o = std::make_shared<v4::ServerOption>();
    o->HandleTcpFn = option.HandleTcpFn;
    o->HandleUdpFn = option.HandleUdpFn;
    o->Tokens = option.Tokens;
    o->MaxUdpRelayPacketSize = option.MaxUdpRelayPacketSize;
    v4 = o;
  }
  std::shared_ptr<const v5::ServerOption> v5;
  if (!option.Users.empty()) {
    auto o = std::make_shared<v5::ServerOption>();
    o->HandleTcpFn = option.HandleTcpFn;
    o->HandleUdpFn = option.HandleUdpFn;
    o->Users = option.Users;
    o->MaxUdpRelayPacketSize = option.MaxUdpRelayPacketSize;
    v5 = o;
  }
  return ServerPtr(std::make_shared<serverImpl>(std::move(option), std::move(*ln), std::move(v4), std::move(v5)));
}

}  // namespace vantorel::tuic
