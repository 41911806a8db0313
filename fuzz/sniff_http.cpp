// HTTP Host sniffing on arbitrary bytes: no crash, no read past the input, and a name is always
// a view into the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "component/sniffer/wire.h"

using vantorel::sniffer::wire::Sniffed;
using vantorel::sniffer::wire::Status;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Sniffed r = vantorel::sniffer::wire::ParseHTTPHost(in);
  if (r.status == Status::kOk || !r.host.empty()) {
    auto p = reinterpret_cast<const uint8_t*>(r.host.data());
    if (!r.host.empty() && (p < data || p + r.host.size() > data + size)) __builtin_trap();
    if (r.status == Status::kOk && vantorel::sniffer::wire::IsIPLiteral(r.host)) __builtin_trap();
  }
  vantorel::sniffer::wire::ParseHost(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
