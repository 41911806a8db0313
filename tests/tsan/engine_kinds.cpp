// The registry of kinds for the stress tests that build without the protocol area: the engine's
// own kinds only. The tests make the connections they drive themselves.
#include "adapter/parser.h"
#include "adapter/registry.h"

namespace vantorel::adapter {

const ProtocolRegistry& Protocols() {
  static const ProtocolRegistry registry = [] {
    ProtocolRegistry r;
    RegisterEngineKinds(r);
    return r;
  }();
  return registry;
}

}  // namespace vantorel::adapter
