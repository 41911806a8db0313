// The TrustTunnel service's Proxy-Authorization parser: "Basic" in any letter case, strict
// standard Base64, the first colon splitting user and password. What it accepts encodes back
// to a header it accepts again with the same result.
#include <cstdint>
#include <string_view>

#include "protocol/trusttunnel/protocol.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = trusttunnel::ParseBasicAuth(in);
  if (!r) return 0;
  if (r->user.find(':') != std::string::npos) __builtin_trap();
  auto again = trusttunnel::ParseBasicAuth(trusttunnel::BasicAuthorization(r->user, r->password));
  if (!again || again->user != r->user || again->password != r->password) __builtin_trap();
  return 0;
}
