#pragma once
// The engine's own web requests (provider files, geo databases, updates). Their connections obey
// the engine's routing: each is handed to the tunnel, or dialled directly while no tunnel takes
// them. The process-wide user agent and the engine's TLS trust apply.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/context.h"
#include "component/ca/config.h"
#include "component/http/client.h"

namespace vantorel::http {

struct Options {
  std::string SpecialProxy;  // every connection leaves through this proxy or group; empty: rules
  ca::Option CAOption;       // the TLS trust of the request
};
using Option = std::function<void(Options&)>;

Option WithSpecialProxy(std::string name);
Option WithCAOption(ca::Option option);

// Replaces the process-wide user agent (empty until a configuration sets it).
void SetUA(std::string ua);
std::string UA();

// Sends one request; the caller closes the response body. The context governs the whole
// exchange, reading the body included. Redirects are followed (at most 10); a redirect to another
// host does not carry the Authorization header on.
Task<Result<ResponsePtr>> HttpRequest(const Context& ctx, std::string url, std::string method, Header header = {},
                                      std::optional<std::string> body = std::nullopt, std::vector<Option> options = {});

}  // namespace vantorel::http
