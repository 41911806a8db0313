// The system resolver configuration's reader on arbitrary text: no crash, and every address it
// returns parses again to the same text, and there are never more than the bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/netip.h"
#include "dns/system_clients.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto servers = vantorel::dns::parseResolvConf(text);
  if (servers.size() > vantorel::dns::kMaxSystemServers) std::abort();
  for (const auto& a : servers) {
    auto ip = vantorel::IPAddr::Parse(a);
    if (!ip || ip->String() != a) std::abort();
  }
  return 0;
}
