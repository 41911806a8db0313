// A PATCH /configs body from untrusted bytes: decoded and checked, never applied. Any input must
// end in a patch or a refusal, never a crash.

#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "hub/route/config_patch.h"
#include "listener/listener.h"
#include "quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorel;
  fuzzing::QuietLogs();
  boost::system::error_code ec;
  auto v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec || !v.is_object()) return 0;
  boost::beast::http::status status{};
  // Decoding reads the running listeners' settings (for the ports a patch leaves as they are);
  // none run here.
  static const listener::Manager& listeners = *new listener::Manager();
  (void)route::DecodeConfigPatch(listeners, v.as_object(), status);
  return 0;
}
