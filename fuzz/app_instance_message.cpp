// A line another process wrote to the instance socket: only the one known word is ever accepted.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto message = vantorel::app::host::parseInstanceMessage(line);
  if (message.has_value() != (line == "reopen")) std::abort();
  return 0;
}
