#include "listener/tun/stack.h"

#include "listener/tun/system.h"

namespace vantorel::listener::tun {

Result<StackPtr> NewStack(std::string_view name, StackOptions options) {
  if (name == "system") return NewSystemStack(std::move(options));
  if (name == "gvisor" || name == "mixed")
    return Fail(Errorf("%s stack: the user-space network stack is not built yet", std::string(name)));
  return Fail(Errorf("unknown stack: %s", std::string(name)));
}

}  // namespace vantorel::listener::tun
