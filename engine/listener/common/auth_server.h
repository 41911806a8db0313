#pragma once
// The listening set-up shared by the HTTP, SOCKS and mixed listeners: open the socket with the
// inbound listen configuration, secure each connection with TLS, ECH or REALITY when configured,
// and on a default listener (or one guarded by the default user
// store) refuse clients outside the allowed prefixes and exempt the skip-auth prefixes from
// authentication before the protocol handler sees the connection.

#include <functional>
#include <memory>
#include <string>

#include "constant/tunnel.h"
#include "inbound/addition.h"
#include "listener/auth/auth.h"
#include "listener/config/config.h"

namespace vantorel::inbound {
class TCPAcceptor;  // inbound/accept.h
}  // namespace vantorel::inbound

namespace vantorel::frame {
class StreamSecurity;  // frame/frame.h
}  // namespace vantorel::frame

namespace vantorel::listener {

// Serves one accepted connection with the store chosen for it.
using ConnHandler =
    std::function<Task<>(net::ConnPtr, constant::TunnelPtr, auth::AuthStorePtr, const vantorel::inbound::Additions&)>;

class AuthListener {
 public:
  // Opens cfg.Listen. Without additions the defaults are the in-name `defaultName` and empty
  // special rules, and the listener counts as a default listener.
  static Result<std::shared_ptr<AuthListener>> Start(const AuthServer& cfg, constant::TunnelPtr tunnel,
                                                     vantorel::inbound::Additions additions,
                                                     const std::string& defaultName, ConnHandler handler);
  ~AuthListener();

  // The bound address ("127.0.0.1:7890").
  std::string Address() const;
  // The configured address text.
  const std::string& RawAddress() const { return addr_; }
  Result<void> Close();

 private:
  AuthListener() = default;
  std::shared_ptr<inbound::TCPAcceptor> acceptor_;
  std::string addr_;
};
using AuthListenerPtr = std::shared_ptr<AuthListener>;

// The TLS, ECH or REALITY set-up of a local listener (plain when none is configured).
Result<std::shared_ptr<const frame::StreamSecurity>> ListenerSecurity(const AuthServer& cfg,
                                                                      constant::TunnelPtr tunnel);

}  // namespace vantorel::listener
