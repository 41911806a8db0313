#include "adapter/provider/parser.h"

namespace vantorel::provider {

const Error& ErrProxyProviderNotBuilt() {
  static const Error e = Error::New("proxy provider not built yet");
  return e;
}

Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(const std::string&, const structure::Value&,
                                                                constant::TunnelPtr) {
  return Fail(ErrProxyProviderNotBuilt());
}

}  // namespace vantorel::provider
