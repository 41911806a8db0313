#include "listener/common/auth_server.h"

#include "inbound/access.h"
#include "inbound/listen.h"
#include "listener/common/accept.h"

namespace vantorel::listener {

namespace {

const Error& errTLSUnsupported() {
  static const Error& e = *new Error(Error::New("TLS and REALITY on local listeners are not supported in this build"));
  return e;
}

}  // namespace

Result<void> CheckPlainListener(const AuthServer& cfg) {
  bool reality = !cfg.RealityConfig.PrivateKey.empty();
  bool cert = !cfg.Certificate.empty() && !cfg.PrivateKey.empty();
  if (reality) {
    if (cert) return Fail(Error::New("certificate is unavailable in reality"));
    if (!cfg.ClientAuthType.empty() || !cfg.ClientAuthCert.empty()) {
      return Fail(Error::New("client-auth is unavailable in reality"));
    }
  }
  if (reality || cert) return Fail(errTLSUnsupported());
  return {};
}

Result<std::shared_ptr<AuthListener>> AuthListener::Start(const AuthServer& cfg, constant::TunnelPtr tunnel,
                                                          vantorel::inbound::Additions additions,
                                                          const std::string& defaultName, ConnHandler handler) {
  bool isDefault = additions.empty();
  if (isDefault) additions = {vantorel::inbound::WithInName(defaultName), vantorel::inbound::WithSpecialRules("")};
  auto acc = vantorel::inbound::Listen("tcp", cfg.Listen);
  if (!acc) return Fail(acc.error());
  if (auto r = CheckPlainListener(cfg); !r) return Fail(r.error());
  auto store = cfg.AuthStore ? cfg.AuthStore : auth::Default();
  bool checks = isDefault || store == auth::Default();
  auto adds = std::make_shared<const vantorel::inbound::Additions>(std::move(additions));
  TCPAcceptor::Handler onConn = [tunnel, store, checks, adds, handler](net::ConnPtr conn) -> Task<> {
    auto chosen = store;
    if (checks) {
      auto remote = conn->RemoteAddr();
      if (!vantorel::inbound::IsRemoteAddrAllowed(remote)) {
        (void)conn->Close();
        co_return;
      }
      if (vantorel::inbound::SkipAuthRemoteAddr(remote)) chosen = auth::Nil();
    }
    co_await handler(std::move(conn), tunnel, std::move(chosen), *adds);
  };
  std::shared_ptr<AuthListener> l(new AuthListener());
  l->addr_ = cfg.Listen;
  l->acceptor_ = TCPAcceptor::Start(std::move(*acc), std::move(onConn));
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
