#pragma once
// The local HTTP proxy: CONNECT requests become one tunnel connection each; absolute-form requests
// are forwarded through in-memory connections that the tunnel receives (one per target host,
// reused by later requests of the same client connection), so that rules see the request's host;
// upgrade requests are forwarded once and relayed both ways after "101".
//
// Clients authenticate with Basic proxy credentials. Every request of a connection is checked:
// wrong credentials are refused even after an earlier request authenticated, and the in-user of
// a connection is always a user the authenticator verified. Reading a request head (including
// the wait for it on a kept-alive connection) has a time limit.

#include <chrono>
#include <memory>
#include <string>

#include "common/net/buffered_conn.h"
#include "constant/tunnel.h"
#include "inbound/addition.h"
#include "listener/auth/auth.h"
#include "listener/common/auth_server.h"
#include "listener/config/config.h"

namespace vantorel::listener::http {

inline constexpr const char* kDefaultInName = "DEFAULT-HTTP";
// How long a connection may take to deliver a request head, idle time before it included.
inline constexpr std::chrono::seconds kReadHeadTimeout{60};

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

// Serves the connection until it ends or is handed to the tunnel.
Task<> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                  vantorel::inbound::Additions additions);

// "Basic <base64>" (scheme in any case) to the credentials text; empty when absent.
std::string ParseBasicProxyAuthorization(std::string_view header);
// Strict standard Base64, split at the first ":"; "invalid login" without one.
Result<std::pair<std::string, std::string>> DecodeBasicProxyAuthorization(std::string_view credentials);

}  // namespace vantorel::listener::http
