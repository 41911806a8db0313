#include "listener/tun/stack.h"

#include "listener/tun/system.h"

namespace vantorel::listener::tun {

Result<StackPtr> NewStack(std::string_view name, StackOptions options) {
  // "mixed" takes the system stack's TCP and the user-space stack's UDP, which is served from the
  // packets by the same code as the system stack's.
  if (name == "system" || name == "mixed") return NewSystemStack(std::move(options), TCPMode::Kernel);
  if (name == "gvisor") return NewSystemStack(std::move(options), TCPMode::UserSpace);
  return Fail(Errorf("unknown stack: %s", std::string(name)));
}

}  // namespace vantorel::listener::tun
