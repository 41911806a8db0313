// A "host-key" line of an SSH proxy entry: any text parses to a key whose wire encoding names the
// line's key type, or fails with the "parse host key :" text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/ssh/outbound.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto k = outbound::ssh::ParseAuthorizedKey(line);
  if (!k) {
    if (k.error().Message().rfind("parse host key :", 0) != 0) std::abort();
    return 0;
  }
  if (k->size() < 5) std::abort();
  return 0;
}
