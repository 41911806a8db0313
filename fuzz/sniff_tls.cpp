// TLS ClientHello sniffing on arbitrary bytes: no crash, no read past the input, and a name is
// always a view into the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "component/sniffer/wire.h"

using vantorel::sniffer::wire::Sniffed;
using vantorel::sniffer::wire::Status;

static bool inside(const Sniffed& s, const uint8_t* data, size_t size) {
  auto p = reinterpret_cast<const uint8_t*>(s.host.data());
  return s.host.empty() || (p >= data && p + s.host.size() <= data + size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Sniffed r = vantorel::sniffer::wire::ParseTLSRecord(in);
  if (r.status == Status::kOk && !inside(r, data, size)) __builtin_trap();
  // The wanted length is always more than was given.
  if (r.status == Status::kNeedAtLeast && r.need <= size) __builtin_trap();
  Sniffed m = vantorel::sniffer::wire::ParseClientHello(in);
  if (m.status == Status::kOk && !inside(m, data, size)) __builtin_trap();
  return 0;
}
