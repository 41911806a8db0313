// One request line from the app's socket: it decodes into a request or fails cleanly, and every
// reply built from a decoded request (its default-value echoed, its id and method quoted) is one
// valid JSON object on one line.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>

#include "core/action.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto a = vantorel::core::DecodeAction(line);
  if (!a) return 0;
  std::string reply =
      vantorel::core::WrapMessage(a->Id, a->Method, vantorel::core::EncodeDefaultValue(a->DefaultValue));
  if (reply.find('\n') != std::string::npos) std::abort();
  boost::system::error_code ec;
  auto v = boost::json::parse(reply, ec);
  if (ec || !v.is_object()) std::abort();
  std::string text = vantorel::core::WrapText(a->Id, a->Method, a->DataText());
  v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) std::abort();
  return 0;
}
