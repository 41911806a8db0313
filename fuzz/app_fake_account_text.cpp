// The fake account service's readers of outside text: fault specs from the command line or the
// admin endpoint, query strings of request targets, and bodies masked for its console.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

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
  // A JSON body stays JSON on the console, as far as Boost.JSON writes it back as JSON at all (it
  // writes an overflowing number as "Infinity").
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (!ec) {
    boost::json::parse(boost::json::serialize(v), ec);
    if (!ec) {
      boost::json::parse(shown, ec);
      if (ec) std::abort();
    }
  }
  return 0;
}
