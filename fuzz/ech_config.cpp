// ECH configuration lists (from profiles and DNS HTTPS records) and ECH key files on arbitrary
// bytes: no crash, no read past the input, and every parsed entry lies within its list.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "component/ech/key.h"
#include "component/tls/ech_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto list = vantorel::tls::ParseECHConfigList(in);
  if (list) {
    size_t total = 0;
    for (const auto& c : *list) {
      if (c.raw.size() != size_t(c.Length) + 4 || c.Version != vantorel::tls::kECHVersion) __builtin_trap();
      total += c.raw.size();
    }
    if (total > size) __builtin_trap();
  }
  bool skip = false;
  (void)vantorel::tls::ParseECHConfig(in, skip);
  auto keys = vantorel::ech::UnmarshalECHKeys(in);
  if (keys && keys->empty()) __builtin_trap();
  (void)vantorel::ech::ReadECHKeysPEM(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
