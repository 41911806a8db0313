// Any text as an app link: either a clear FormatError or a non-empty address of at most 4096
// bytes without control characters.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "i18n/localized_messages.h"
#include "runtime/errors.h"
#include "shell/app_links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool localeLoaded = vantorel::app::i18n::loadLocaleSetting(std::string("zh_CN"));
  (void)localeLoaded;
  std::string_view link(reinterpret_cast<const char*>(data), size);
  std::string url;
  try {
    url = vantorel::app::shell::parseInstallConfigLink(link);
  } catch (const vantorel::app::FormatError&) {
    return 0;
  }
  if (url.empty() || url.size() > 4096) std::abort();
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) std::abort();
  (void)vantorel::app::shell::importDialogContent(url);
  return 0;
}
