#pragma once
// The AnyTLS client: TLS connections to one server, each authenticated by the preface (password
// digest and padding), carried by the session pool; a proxied connection is a stream whose first
// data is its destination.

#include <memory>
#include <string>

#include "constant/adapters.h"
#include "protocol/anytls/pool.h"
#include "transport/socks5/socks5.h"
#include "transport/v2ray/tls.h"

namespace vantorel::anytls {

struct ClientConfig {
  std::string Password;
  Clock::duration IdleSessionCheckInterval{0};
  Clock::duration IdleSessionTimeout{0};
  int MinIdleSession = 0;
  std::string Server;  // "host:port"
  constant::DialerPtr Dialer;
  v2ray::TLSConfig TLSConfig;
  std::function<Clock::time_point()> Now;  // none: the steady clock
};

class Client final : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(Context ctx, ClientConfig cfg);

  // A stream to destination: the destination in SOCKS form leaves as its first data frame.
  Task<Result<net::ConnPtr>> CreateProxy(const Context& ctx, const socks5::Addr& destination);
  Result<void> Close() { return sessionClient_->Close(); }

  const session::ClientPtr& Sessions() const { return sessionClient_; }
  const padding::HolderPtr& Padding() const { return padding_; }

 private:
  Client() = default;
  Task<Result<net::ConnPtr>> createOutboundTLSConnection(const Context& ctx);

  session::PasswordDigest passwordSha256_{};
  v2ray::TLSConfig tlsConfig_;
  constant::DialerPtr dialer_;
  std::string server_;
  session::ClientPtr sessionClient_;
  padding::HolderPtr padding_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace vantorel::anytls
