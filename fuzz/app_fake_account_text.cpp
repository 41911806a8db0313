// The fake account service's readers of outside text: fault specs from the command line or the
// admin endpoint, query strings of request targets, and bodies masked for its console.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "../tests/fake_account/text_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  using namespace vantorel::fake_account;

  if (auto f = parseFaultSpec(text)) {
    const auto& [path, fault] = *f;
    if (!path.starts_with("/") || path.find('=') != std::string::npos) std::abort();
    if (fault.status != 0 && (fault.status < 100 || fault.status > 599)) std::abort();
    if (fault.delayMs < 0) std::abort();
  }

  std::string value = queryParam(text, "device_code");
  if (!value.empty() && text.find(value) == std::string::npos) std::abort();

  std::string shown = maskedForConsole(text);
  boost::system::error_code ec;
  boost::json::parse(text, ec);
  if (!ec) {
    boost::json::parse(shown, ec);
    if (ec) std::abort();  // a JSON body stays JSON on the console
  }
  return 0;
}
