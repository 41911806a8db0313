// The core's big replies as the app decodes them: the proxies object into the group list, and the
// same text as a provider list and a traffic sample. Malformed input must end in the app's own
// failure kinds, nothing else.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/core_facade.h"
#include "core/proxies_decode.h"
#include "runtime/errors.h"

namespace {

using namespace vantorel::app;

template <class F>
void expectAppFailureOnly(F decode) {
  try {
    decode();
  } catch (const TypeError&) {
  } catch (const ArgumentError&) {
  } catch (const FormatError&) {
  } catch (...) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  expectAppFailureOnly([&] {
    for (const auto& group : core::decodeProxies(text)) (void)group.toJson();
  });
  expectAppFailureOnly([&] { (void)core::decodeProviders(text); });
  expectAppFailureOnly([&] { (void)core::decodeTraffic(text); });
  return 0;
}
