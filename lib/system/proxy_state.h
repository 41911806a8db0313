#pragma once
// What the system proxy follows: whether proxying runs, the user's switch, the bypass list and the
// port of the core's mixed listener.
#include <string>
#include <vector>

namespace vantorel::app::system {

struct ProxyState {
  bool isStart = false;
  bool systemProxy = true;
  std::vector<std::string> bassDomain;
  int port = 7790;
  bool operator==(const ProxyState&) const = default;
};

}  // namespace vantorel::app::system
