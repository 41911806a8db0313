#pragma once
// Named local listeners (`listeners` entries of kind http, socks, mixed, redir, tproxy and
// tunnel): each wraps the local listener of its kind, opened once per configured address, and
// labels its connections with its name, sub-rules and fixed proxy. Constructors open nothing;
// Listen opens the sockets and Close releases every one opened, also after a failed Listen.

#include <memory>
#include <string>
#include <vector>

#include "constant/listener.h"
#include "frame/kind.h"
#include "listener/auth/auth.h"
#include "listener/config/config.h"
#include "listener/named/options.h"

namespace vantorel::listener::named {

// The default store when absent, a store without users when empty, else a store of its own.
auth::AuthStorePtr GetAuthStore(const frame::AuthUsers& users);

Result<constant::InboundListenerPtr> NewHTTP(std::shared_ptr<HTTPOption> option);
Result<constant::InboundListenerPtr> NewSocks(std::shared_ptr<SocksOption> option);
Result<constant::InboundListenerPtr> NewMixed(std::shared_ptr<MixedOption> option);
Result<constant::InboundListenerPtr> NewRedir(std::shared_ptr<RedirOption> option);
Result<constant::InboundListenerPtr> NewTProxy(std::shared_ptr<TProxyOption> option);
Result<constant::InboundListenerPtr> NewTunnel(std::shared_ptr<TunnelOption> option);
Result<constant::InboundListenerPtr> NewTun(std::shared_ptr<TunOption> option);

}  // namespace vantorel::listener::named
