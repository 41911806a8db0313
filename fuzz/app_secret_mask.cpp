// Saved settings text as the console shows it: whatever the JSON, the masked copy keeps no text
// under a secret member at any depth, and it serialises.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "desktop/secret_mask.h"

namespace {

void check(const boost::json::value& v) {
  if (const auto* o = v.if_object()) {
    for (const auto& [k, member] : *o) {
      if (member.is_string() && vantorel::app::desktop::isSecretKey(k) && member.get_string() != "***") std::abort();
      check(member);
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& item : *a) check(item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  boost::json::parse_options opt;
  opt.max_depth = 64;
  auto v = boost::json::parse(text, ec, {}, opt);
  if (ec) return 0;
  auto masked = vantorel::app::desktop::maskSecrets(v);
  check(masked);
  (void)boost::json::serialize(masked);
  return 0;
}
