// The list of the engine's protocols. Adding a protocol is its folder plus one line here; a kind
// that is specified but not built yet has a NOT_BUILT line, which its protocol's change removes.
// The registry is built once, on first use, and read-only after: no protocol registers itself
// from a static initialiser, which a static library would drop unseen.

#include "adapter/parser.h"
#include "adapter/registry.h"

#define VANTOREL_PROTOCOLS(PROTOCOL) \
  PROTOCOL(http)                     \
  PROTOCOL(socks)                    \
  PROTOCOL(shadowsocks)              \
  PROTOCOL(gost)                     \
  PROTOCOL(mux)                      \
  PROTOCOL(shadowsocksr)             \
  PROTOCOL(snell)                    \
  PROTOCOL(vmess)                    \
  PROTOCOL(vless)                    \
  PROTOCOL(trojan)                   \
  PROTOCOL(hysteria)                 \
  PROTOCOL(hysteria2)                \
  PROTOCOL(hysteria2_realm)          \
  PROTOCOL(tuic)                     \
  PROTOCOL(anytls)                   \
  PROTOCOL(mieru)                    \
  PROTOCOL(wireguard)                \
  PROTOCOL(sudoku)                   \
  PROTOCOL(openvpn)                  \
  PROTOCOL(tailscale)                \
  PROTOCOL(ssh)                      \
  PROTOCOL(masque)                   \
  PROTOCOL(trusttunnel)              \
  /* end of the list: every protocol's line ends in a backslash */

#define VANTOREL_NOT_BUILT(NOT_BUILT) /* end of the list */

#define DECLARE_REGISTER(name)                 \
  namespace vantorel::protocol::name {         \
  void Register(adapter::ProtocolRegistry& r); \
  }
VANTOREL_PROTOCOLS(DECLARE_REGISTER)
#undef DECLARE_REGISTER

namespace vantorel::adapter {

const ProtocolRegistry& Protocols() {
  static const ProtocolRegistry registry = [] {
    ProtocolRegistry r;
    RegisterEngineKinds(r);
#define CALL_REGISTER(name) protocol::name::Register(r);
    VANTOREL_PROTOCOLS(CALL_REGISTER)
#undef CALL_REGISTER
#define ADD_NOT_BUILT(type) r.NotBuilt(type);
    VANTOREL_NOT_BUILT(ADD_NOT_BUILT)
#undef ADD_NOT_BUILT
    return r;
  }();
  return registry;
}

}  // namespace vantorel::adapter
