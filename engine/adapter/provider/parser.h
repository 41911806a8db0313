#pragma once
// Proxy providers named in a profile's `proxy-providers` (file, http and inline content).

#include <string>

#include "common/error.h"
#include "common/structure/value.h"
#include "constant/provider/interface.h"
#include "constant/tunnel.h"

namespace vantorel::provider {

// "proxy provider not built yet": providers with their own content arrive with the resource
// fetcher; until then every configured provider fails with this error.
const Error& ErrProxyProviderNotBuilt();

Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(const std::string& name,
                                                                const structure::Value& mapping,
                                                                constant::TunnelPtr tunnel);

}  // namespace vantorel::provider
