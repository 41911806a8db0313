// The mieru traffic-pattern text of a proxy entry: base64 of a protobuf message. A decoded
// pattern is validated; neither step may fail other than by returning an error.
#include <cstdint>
#include <string_view>

#include "protocol/mieru/client.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = protocol::mieru::DecodeTrafficPattern(text);
  if (p) (void)protocol::mieru::ValidateTrafficPattern(*p);
  return 0;
}
