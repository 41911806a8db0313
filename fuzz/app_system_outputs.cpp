// What the system folder reads from outside: the output of getcap, stat and networksetup, the
// user's bypass patterns and the saved-settings file. The first byte picks the reader; any input
// must end in an answer or a FormatError.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/errors.h"
#include "system/privilege.h"
#include "system/proxy_backends.h"
#include "system/run_program.h"
#include "system/system_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorel::app;
  using namespace vantorel::app::system;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto space = in.find(' ');
      (void)hasNetworkCapabilities(in, in.substr(0, space == std::string_view::npos ? 0 : space));
      break;
    }
    case 1: (void)isRootAdminSetUid(in); break;
    case 2:
      (void)parseNetworksetupFields(in);
      (void)outputLines(std::string(in));
      break;
    case 3: {
      std::vector<std::string> patterns;
      for (size_t at = 0; at <= in.size();) {
        auto comma = in.find(',', at);
        if (comma == std::string_view::npos) comma = in.size();
        patterns.emplace_back(in.substr(at, comma - at));
        at = comma + 1;
      }
      for (const auto& h : desktopIgnoreHosts(patterns)) {
        if (h.empty()) __builtin_trap();  // an empty entry would match nothing or everything
      }
      break;
    }
    default: try { (void)decodeSavedSettings(in, "gsettings");
      } catch (const FormatError&) {
      }
  }
  return 0;
}
