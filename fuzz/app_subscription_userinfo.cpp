// A subscription-userinfo header from any server: read without failing, and a trailing ";" never
// changes what is read.

#include <cstdint>
#include <string>
#include <string_view>

#include "net/subscription_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorel::app::net;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto a = parseSubscriptionUserinfo(in);
  auto b = parseSubscriptionUserinfo(std::string(in) + ";");
  if (!(a == b)) __builtin_trap();
  return 0;
}
