#pragma once
// Named local listeners (`listeners` entries of kind http, socks, mixed, redir, tproxy and
// tunnel): each wraps the local listener of its kind, opened once per configured address, and
// labels its connections with its name, sub-rules and fixed proxy. Constructors open nothing;
// Listen opens the sockets and Close releases every one opened, also after a failed Listen.

#include <memory>
#include <string>
#include <vector>

#include "common/netip.h"
#include "common/structure/value.h"
#include "common/utils/ranges.h"
#include "constant/listener.h"
#include "inbound/addition.h"
#include "listener/auth/auth.h"
#include "listener/config/config.h"
#include "listener/named/options.h"

namespace vantorel::listener::inbound {

using Additions = vantorel::inbound::Additions;

// The parts every named listener shares.
class Base {
 public:
  // Fills an empty `listen` with "0.0.0.0" in the record, parses it (an IP literal) and the port
  // list (ports above 65535 are refused, not cut).
  static Result<Base> New(BaseOption& option);

  const std::string& Name() const { return name_; }
  // One "ip:port" per port, joined with ","; port 0 when no port is given.
  std::string RawAddress() const;
  std::vector<std::string> RawAddresses() const;
  // In-name, special rules and special proxy.
  Additions GetAdditions() const;
  const utils::IntRanges<uint16_t>& Ports() const { return ports_; }

 private:
  std::string name_;
  std::string specialRules_;
  std::string specialProxy_;
  IPAddr listenAddr_;
  utils::IntRanges<uint16_t> ports_;
};

// The default store when absent, a store without users when empty, else a store of its own.
auth::AuthStorePtr GetAuthStore(const AuthUsers& users);

// The server-side REALITY settings of a `reality-config` entry (all empty when absent).
RealityServerConfig RealityServerConfigOf(const std::optional<RealityConfig>& r);

// The port list syntax of `port`, refusing numbers above 65535.
Result<utils::IntRanges<uint16_t>> ParsePorts(std::string_view text);

Result<constant::InboundListenerPtr> NewHTTP(std::shared_ptr<HTTPOption> option);
Result<constant::InboundListenerPtr> NewSocks(std::shared_ptr<SocksOption> option);
Result<constant::InboundListenerPtr> NewMixed(std::shared_ptr<MixedOption> option);
Result<constant::InboundListenerPtr> NewRedir(std::shared_ptr<RedirOption> option);
Result<constant::InboundListenerPtr> NewTProxy(std::shared_ptr<TProxyOption> option);
Result<constant::InboundListenerPtr> NewTunnel(std::shared_ptr<TunnelOption> option);
Result<constant::InboundListenerPtr> NewTun(std::shared_ptr<TunOption> option);

}  // namespace vantorel::listener::inbound
