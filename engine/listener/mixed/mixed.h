#pragma once
// HTTP proxy requests and SOCKS4, SOCKS4a and SOCKS5 on one TCP port, told apart by the first
// byte of each connection. UDP for its SOCKS5 clients is served by a SOCKS UDP listener on the
// same address, opened beside it by its creator.

#include <memory>
#include <string>

#include "constant/tunnel.h"
#include "inbound/addition.h"
#include "listener/auth/auth.h"
#include "listener/common/auth_server.h"
#include "listener/config/config.h"

namespace vantorel::listener::mixed {

inline constexpr const char* kDefaultInName = "DEFAULT-MIXED";

class Listener {
 public:
  static Result<std::shared_ptr<Listener>> NewWithConfig(const AuthServer& cfg, constant::TunnelPtr tunnel,
                                                         vantorel::inbound::Additions additions);
  std::string Address() const { return l_->Address(); }
  const std::string& RawAddress() const { return l_->RawAddress(); }
  Result<void> Close() { return l_->Close(); }

 private:
  AuthListenerPtr l_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// 4: SOCKS4, 5: SOCKS5, anything else: HTTP. The first byte comes within the header time-out.
Task<> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                  vantorel::inbound::Additions additions);

}  // namespace vantorel::listener::mixed
