#pragma once
// The adapter factory: one proxy entry (a key-value map from a profile or a provider payload)
// becomes a ready Proxy. The kind is looked up by its "type" text in the protocol registry
// (adapter/registry.h); kinds that are specified but not built yet fail with their own error.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/error.h"
#include "common/structure/decoder.h"
#include "common/structure/value.h"
#include "constant/adapters.h"
#include "constant/tunnel.h"

namespace vantorel::adapter {

class ProtocolRegistry;

// "missing type"
const Error& ErrMissingType();
// A kind that is known but has no constructor in this build; the error names the type.
const Error& ErrTypeNotBuilt();

// The caller's extra settings.
struct ProxyOption {
  constant::DialerPtr DialerForAPI;
  constant::TunnelPtr TunnelForAPI;
  std::string ProviderName;
};
using ProxyOptionSetter = std::function<void(ProxyOption&)>;
ProxyOptionSetter WithTunnelForAPI(constant::TunnelPtr tunnel);
ProxyOptionSetter WithProviderName(std::string name);

// The engine's own outbound kinds (direct, dns, reject), which are not protocols; the list file
// adds them to the registry with the protocols.
void RegisterEngineKinds(ProtocolRegistry& registry);

// The entry's kind by its exact "type" text, decoded and built, wrapped (multiplexer when asked,
// auto-close, then the Proxy record with liveness and delay history). Without a registered
// multiplexer an enabled "smux" map fails the entry.
Result<constant::ProxyPtr> ParseProxy(const structure::ValueMap& mapping,
                                      const std::vector<ProxyOptionSetter>& options = {});

// The option decoder of proxy entries: tag "proxy", weakly typed, "_" read as "-".
const structure::Decoder& ProxyDecoder();

}  // namespace vantorel::adapter
