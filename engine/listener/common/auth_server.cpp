/*
 * Runs a TCP listener that screens each client by address, secures the connection if configured
 * and passes it to a protocol handler with the user store to check against. Start prepares
 * everything fallible first and leaves the accepting to a TCPAcceptor, which runs the connection
 * coroutine.
 */
#include "listener/common/auth_server.h"

#include "frame/frame.h"
#include "inbound/accept.h"
#include "inbound/access.h"
#include "inbound/listen.h"

namespace vantorel::listener {

Result<std::shared_ptr<const frame::StreamSecurity>> ListenerSecurity(const AuthServer& cfg,
                                                                      constant::TunnelPtr tunnel) {
  return frame::StreamSecurity::New({.Certificate = cfg.Certificate,
                                     .PrivateKey = cfg.PrivateKey,
                                     .ClientAuthType = cfg.ClientAuthType,
                                     .ClientAuthCert = cfg.ClientAuthCert,
                                     .EchKey = cfg.EchKey,
                                     .RealityConfig = cfg.RealityConfig,
                                     .NextProtos = {}},
                                    std::move(tunnel));
}

Result<std::shared_ptr<AuthListener>> AuthListener::Start(const AuthServer& cfg, constant::TunnelPtr tunnel,
                                                          vantorel::inbound::Additions additions,
                                                          const std::string& defaultName, ConnHandler handler) {
  bool isDefault = additions.empty();
  if (isDefault) additions = {vantorel::inbound::WithInName(defaultName), vantorel::inbound::WithSpecialRules("")};
  // Comes before the socket is opened, so bad key material fails without taking the port.
  auto security = ListenerSecurity(cfg, tunnel);
  if (!security) return Fail(security.error());
  auto acc = vantorel::inbound::Listen("tcp", cfg.Listen);
  if (!acc) return Fail(acc.error());
  // The store is captured, not its current table, so users replaced in it later also count for
  // this running listener.
  auto store = cfg.AuthStore ? cfg.AuthStore : auth::Default();
  // A listener with its own additions and its own store skips the address lists; one using the
  // default store obeys them either way.
  bool checks = isDefault || store == auth::Default();
  auto adds = std::make_shared<const vantorel::inbound::Additions>(std::move(additions));
  inbound::TCPAcceptor::Handler onConn = [tunnel, store, checks, adds, handler,
                                          sec = *security](net::ConnPtr conn) -> Task<> {
    // A copy for this connection, so exempting one client leaves the others authenticated.
    auto chosen = store;
    if (checks) {
      auto remote = conn->RemoteAddr();
      // Checked before the handshake, so a refused client costs no cryptographic work.
      if (!vantorel::inbound::IsRemoteAddrAllowed(remote)) {
        (void)conn->Close();
        co_return;
      }
      if (vantorel::inbound::SkipAuthRemoteAddr(remote)) chosen = auth::Nil();
    }
    if (!sec->Plain()) {
      // The handshake is a request header like any other: bounded in time.
      auto [ctx, cancel] = WithTimeout(Context::Background(), frame::kHeaderTimeout);
      auto secured = co_await sec->Secure(ctx, conn);
      cancel();
      if (!secured) co_return;  // closed by Secure
      conn = std::move(*secured);
    }
    co_await handler(std::move(conn), tunnel, std::move(chosen), *adds);
  };
  std::shared_ptr<AuthListener> l(new AuthListener());
  l->addr_ = cfg.Listen;
  l->acceptor_ = inbound::TCPAcceptor::Start(std::move(*acc), std::move(onConn));
  return l;
}

std::string AuthListener::Address() const { return acceptor_->Address(); }

AuthListener::~AuthListener() {
  if (acceptor_) acceptor_->Close();
}

Result<void> AuthListener::Close() {
  acceptor_->Close();
  return {};
}

}  // namespace vantorel::listener
