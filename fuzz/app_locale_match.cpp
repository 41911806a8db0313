// A locale name from the settings or the platform: canonicalising, taking the language and
// matching it never read outside the text, and a match is always one of the known names.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "i18n/locale_match.h"
#include "i18n/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  std::string canonical = vantorel::app::i18n::canonicalLocaleName(name);
  if (canonical.size() > name.size() + 6) std::abort();  // "C" -> "en_ISO" is the only growth
  vantorel::app::i18n::languagePart(name);
  auto matched = vantorel::app::i18n::matchLocale(name, [](const std::string& n) { return n == "en" || n == "zh_CN"; });
  if (matched && *matched != "en" && *matched != "zh_CN") std::abort();
  auto* table = vantorel::app::i18n::findMessagesFor(name);
  if (table && table != &vantorel::app::i18n::enMessages() && table != &vantorel::app::i18n::zhCnMessages())
    std::abort();
  if (table) (*table)[name];
  return 0;
}
