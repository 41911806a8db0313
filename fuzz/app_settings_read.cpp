// Saved settings texts from the preferences store into the engine and app settings holders. Any
// input must end in a holder or a thrown app error, and what a holder writes must read back to
// the same text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "model/config.h"
#include "model/values.h"
#include "model/zelvo_config.h"
#include "runtime/errors.h"

namespace {

using namespace vantorel::app;

template <class Read>
void roundTrip(const boost::json::value& v, Read read) {
  std::string first;
  try {
    first = toJsonText(read(v)->toJson());
  } catch (const TypeError&) {
    return;
  } catch (const ArgumentError&) {
    return;
  } catch (const FormatError&) {
    return;
  }
  if (toJsonText(read(parseJsonText(first))->toJson()) != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The settings reader prints a console line per read; libFuzzer reports on standard error.
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::json::value v;
  try {
    v = parseJsonText(text);
  } catch (const FormatError&) {
    return 0;
  }
  roundTrip(v, [](const boost::json::value& j) { return ZelvoConfig::fromJson(j); });
  roundTrip(v, [](const boost::json::value& j) { return Config::fromJson(j); });
  return 0;
}
