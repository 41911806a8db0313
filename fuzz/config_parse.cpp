// A profile from untrusted bytes: read over the defaults and parsed into a Config. Any input
// must end in a Config or a clear error, within bounded memory.

#include <cstdint>
#include <string_view>

#include "common/log/log.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    vantorel::log::SetLevel(vantorel::log::LogLevel::Silent);
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto raw = vantorel::config::UnmarshalRawConfig(text);
  if (!raw) return 0;
  (void)vantorel::config::ParseRawConfig(*raw);
  return 0;
}
