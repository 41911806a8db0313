// The MessagePack records of the cache file (a download's ETag with its content hash, a value of
// the control server's storage), as another build or a damaged file may have left them: any bytes
// decode to a record or a clear error, and a decoded record reads back the same once written.

#include <cstdint>
#include <span>
#include <string>

#include "component/profile/cachefile/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorel::cachefile;
  std::span<const uint8_t> in(data, size);
  auto bytes = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  if (auto e = DecodeEtagWithHash(in)) {
    auto again = DecodeEtagWithHash(bytes(Encode(*e)));
    if (!again || !(*again == *e)) __builtin_trap();
  }
  if (auto s = DecodeStorageData(in)) {
    auto again = DecodeStorageData(bytes(Encode(*s)));
    if (!again || !(*again == *s)) __builtin_trap();
  }
  return 0;
}
