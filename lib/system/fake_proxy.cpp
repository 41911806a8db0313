/*
 * Records each backend call as a line of text in calls and answers from settings and succeed,
 * running no program.
 */
#include "system/proxy_backends.h"

namespace vantorel::app::system {

Task<boost::json::object> FakeSystemProxyBackend::snapshot() {
  calls.push_back("snapshot");
  co_return settings;
}

Task<bool> FakeSystemProxyBackend::enable(int port, std::vector<std::string> bypass) {
  std::string b;
  // An empty bypass list leaves a trailing space, as in "enable 7890 ".
  for (const auto& d : bypass) b += (b.empty() ? "" : ",") + d;
  calls.push_back("enable " + std::to_string(port) + " " + b);
  co_return succeed;
}

Task<bool> FakeSystemProxyBackend::restore(boost::json::object saved) {
  calls.push_back("restore " + boost::json::serialize(saved));
  co_return succeed;
}

}  // namespace vantorel::app::system
