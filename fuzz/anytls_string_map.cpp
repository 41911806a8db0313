// Settings texts a peer sends, read with StringMapFromBytes; writing the map back and reading it
// again never gives more entries.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/anytls/util.h"

using namespace vantorel::anytls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = StringMapFromBytes(std::as_bytes(std::span(data, size)));
  auto again = StringMapFromBytes(m.ToBytes());
  if (again.Size() > m.Size()) std::abort();
  (void)m.Get("v");
  return 0;
}
