// A line another process wrote to the instance socket: only "reopen" and "open-link <link>" are
// accepted, and an accepted message writes back as exactly the line it was read from.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto message = vantorel::app::host::parseInstanceMessage(line);
  if (!message) return 0;
  if (line != "reopen" && line.substr(0, 10) != "open-link ") std::abort();
  auto again = vantorel::app::host::instanceMessageLine(*message);
  if (!again || *again != std::string(line) + "\n") std::abort();
  return 0;
}
