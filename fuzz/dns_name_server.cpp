// Name-server entries of a profile (the dns section's lists, a tunnel's own dns list): each line of
// the input is one entry. Any text must give servers or an error, never a crash.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dns/nameserver.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  for (size_t at = 0; at <= in.size();) {
    size_t nl = in.find('\n', at);
    if (nl == std::string_view::npos) nl = in.size();
    entries.emplace_back(in.substr(at, nl - at));
    at = nl + 1;
  }
  auto r = dns::ParseNameServer(entries, (size & 1) != 0, (size & 2) != 0);
  if (r) {
    for (const auto& s : *r) (void)dns::ParseNameServerURL(s.Addr);
  }
  return 0;
}
