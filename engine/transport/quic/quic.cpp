// Dial and Listen: the entry points of quic.h over the endpoint, connection and listener types.

#include "transport/quic/quic.h"

#include <algorithm>

#include "common/net/waiters.h"
#include "transport/quic/conn_impl.h"
#include "transport/quic/listener.h"

namespace vantorel::quic {

namespace {
// The error is allocated once and never freed, so references to it stay valid even during static
// destruction. Calling this directly on each use would leak; the accessors below hold the result
// in a function-local static, which initializes once even under concurrent first calls.
const Error& sentinel(const char* msg, bool timeout = false) {
  if (timeout) return *new Error(Error::Wrap(msg, {net::ErrDeadlineExceeded()}));
  return *new Error(Error::New(msg));
}

// The token-store key of a server: its name when the configuration gives one, else its address.
std::string tokenKey(const tls::Config& c, const NetAddr& remote) {
  // The name comes first so that a token earned at one address of a server is found again when the
  // same name is dialed at another.
  if (!c.Base.ServerName.empty()) return c.Base.ServerName;
  return remote.String();
}

Task<Result<ConnectionPtr>> dialOn(Context ctx, net::PacketConnPtr pc, bool ownsSocket, NetAddr remote,
                                   tls::ConfigPtr tlsConfig, ConfigPtr config, bool early) {
  auto sock = std::make_shared<Socket>(pc);
  auto ep = std::make_shared<Endpoint>(sock, ownsSocket);
  ClientOptions o;
  o.TLS = tlsConfig;
  o.Config = config;
  o.Local = sock->LocalAddr();
  o.Remote = remote;
  o.Early = early;
  o.MaxReceivePayload = sock->ReceivePayloadLimit();
  std::string key = tokenKey(*tlsConfig, remote);
  if (config->TokenStore) o.Token = config->TokenStore->Pop(key);
  auto core = ConnectionCore::NewClient(Now(), std::move(o));
  if (!core) {
    ep->Stop();
    co_return Fail(core.error());
  }
  auto conn = std::make_shared<ConnImpl>(ep, std::move(*core), config, std::move(key));
  // A server that went away answers with ICMP port unreachable: the connection ends at once
  // rather than at its idle time-out. Told after the socket call that read it; only on a socket of
  // its own, as a caller's socket would report the errors to its other readers too.
  if (ownsSocket)
    sock->WatchUnreachable([weak = std::weak_ptr<ConnImpl>(conn), ex = sock->Executor()](const NetAddr& to, int err) {
      asio::post(ex, [weak, to, err] {
        if (auto c = weak.lock()) c->OnUnreachable(to, err);
      });
    });
  ep->SetClient(conn);
  ep->Start();
  conn->Start();
  conn->Kick();
  auto r = co_await conn->WaitDialed(ctx, early);
  if (!r) {
    conn->Abandon(r.error());
    co_return Fail(r.error());
  }
  co_return ConnectionPtr(std::move(conn));
}
}  // namespace

const Error& ErrIdleTimeout() {
  static const Error& e = sentinel("timeout: no recent network activity", true);
  return e;
}
const Error& ErrHandshakeTimeout() {
  static const Error& e = sentinel("timeout: handshake did not complete in time", true);
  return e;
}
const Error& ErrStatelessReset() {
  static const Error& e = sentinel("received a stateless reset");
  return e;
}
const Error& ErrVersionNegotiation() {
  static const Error& e = sentinel("no compatible QUIC version found");
  return e;
}
const Error& Err0RTTRejected() {
  static const Error& e = sentinel("0-RTT rejected");
  return e;
}
const Error& ErrPeerUnreachable() {
  static const Error& e = sentinel("peer unreachable: ICMP port unreachable");
  return e;
}
const Error& ErrServerClosed() {
  static const Error& e = sentinel("quic: server closed");
  return e;
}
const Error& ErrTooManyOpenStreams() {
  static const Error& e = sentinel("too many open streams");
  return e;
}

Task<Result<ConnectionPtr>> Dial(const Context& ctx, net::PacketConnPtr pc, bool ownsSocket, const NetAddr& remote,
                                 tls::ConfigPtr tlsConfig, ConfigPtr config, bool early) {
  if (!pc) co_return Fail(Error::New("quic: packet connection is nil"));
  if (!tlsConfig) {
    // No endpoint has taken the socket over yet, so an owned one is closed here; a borrowed one
    // stays open for the caller.
    if (ownsSocket) (void)pc->Close();
    co_return Fail(Error::New("quic: a TLS configuration is required"));
  }
  // dialOn dereferences the configuration, so null becomes the defaults.
  if (!config) config = std::make_shared<const quic::Config>();
  auto ex = pc->Executor();
  auto t = dialOn(ctx, pc, ownsSocket, remote, std::move(tlsConfig), std::move(config), early);
  if (net::InThread(ex)) co_return co_await std::move(t);
  co_return co_await net::RunOn(ex, pc, std::move(t));
}

Result<ListenerPtr> Listen(net::PacketConnPtr pc, tls::ServerConfigPtr tlsConfig, ConfigPtr config) {
  std::vector<net::PacketConnPtr> pcs;
  pcs.push_back(std::move(pc));
  return Listen(std::move(pcs), std::move(tlsConfig), std::move(config));
}

Result<ListenerPtr> Listen(std::vector<net::PacketConnPtr> pcs, tls::ServerConfigPtr tlsConfig, ConfigPtr config) {
  if (pcs.empty() || std::find(pcs.begin(), pcs.end(), nullptr) != pcs.end())
    return Fail(Error::New("quic: packet connection is nil"));
  if (!tlsConfig) return Fail(Error::New("quic: a TLS configuration is required"));
  for (const auto& pc : pcs)
    if (pc->Executor() != pcs[0]->Executor())
      return Fail(Error::New("quic: the sockets of a listener must share one executor"));
  // The connections and the listener must agree on the reset key: a random one made here when
  // the configuration has none.
  auto cfg = std::make_shared<quic::Config>(config ? *config : quic::Config{});
  if (cfg->StatelessResetKey.empty()) {
    auto k = RandomResetKey();
    cfg->StatelessResetKey.assign(k.begin(), k.end());
  }
  std::vector<SocketPtr> socks;
  for (auto& pc : pcs) socks.push_back(std::make_shared<Socket>(std::move(pc)));
  auto ep = std::make_shared<Endpoint>(std::move(socks), false);
  auto l = std::make_shared<ListenerImpl>(ep, std::move(tlsConfig), std::move(cfg));
  l->Start();
  return ListenerPtr(std::move(l));
}

}  // namespace vantorel::quic
