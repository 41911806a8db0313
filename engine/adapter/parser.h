#pragma once
// The adapter factory: one proxy entry (a key-value map from a profile or a provider payload)
// becomes a ready Proxy. Kinds register their constructors by "type" text; kinds that are
// specified but not built yet are registered as placeholders that fail with their own error.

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

// A kind's constructor: decodes the entry with `decoder` into its option record, whose dialing
// part starts as `basic`, and builds the adapter.
using ProxyConstructor = std::function<Result<outbound::ProxyAdapterPtr>(
    const structure::Decoder& decoder, const structure::ValueMap& mapping, const outbound::BasicOption& basic)>;
// Registers (or replaces) the constructor of a "type" text.
void RegisterProxyType(std::string type, ProxyConstructor constructor);

// Wraps an adapter in the stream multiplexer when an entry's "smux" map enables it; installed by
// the multiplexer. Without it, an enabled "smux" map fails the entry.
using SingMuxWrapper = std::function<Result<outbound::ProxyAdapterPtr>(
    outbound::ProxyAdapterPtr adapter, const structure::Decoder& decoder, const structure::ValueMap& smux)>;
void SetSingMuxWrapper(SingMuxWrapper wrapper);

// The entry's kind by its exact "type" text, decoded and built, wrapped (multiplexer when asked,
// auto-close, then the Proxy record with liveness and delay history).
Result<constant::ProxyPtr> ParseProxy(const structure::ValueMap& mapping,
                                      const std::vector<ProxyOptionSetter>& options = {});

// The option decoder of proxy entries: tag "proxy", weakly typed, "_" read as "-".
const structure::Decoder& ProxyDecoder();

}  // namespace vantorel::adapter
