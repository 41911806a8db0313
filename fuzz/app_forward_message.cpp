// What a later launch forwards to the running app, end to end on the receiving side: the socket
// line read as a message, and a forwarded link read by the app-link parser.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/single_instance.h"
#include "runtime/errors.h"
#include "shell/app_links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (size > 4096) return 0;  // the socket reader never hands on more
  auto message = vantorel::app::host::parseInstanceMessage(line);
  if (!message || message->kind != vantorel::app::host::InstanceMessage::Kind::openLink) return 0;
  if (message->link.empty()) std::abort();
  try {
    (void)vantorel::app::shell::parseInstallConfigLink(message->link);
  } catch (const vantorel::app::FormatError&) {
  }
  return 0;
}
