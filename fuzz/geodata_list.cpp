// GeoSite and GeoIP list files: the whole-file decoder, the memory-conserving scan for one entry,
// and the matchers built from what they give. Any bytes must end in records or a clear error.

#include <cstdint>
#include <cstdio>
#include <string>

#include "component/geodata/geodata.h"
#include "component/geodata/loader.h"
#include "component/geodata/strmatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorel::geodata;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (auto sites = DecodeGeoSiteList(bytes)) {
    for (const auto& s : *sites) {
      // Keep regular expressions out: their compiler is not what is fuzzed here.
      std::vector<Domain> plain;
      for (const auto& d : s.domain) {
        if (d.type != DomainType::Regex) plain.push_back(d);
      }
      if (auto m = NewSuccinctMatcherGroup(plain)) (void)(*m)->ApplyDomain("www.example.com");
      if (auto m = NewMphMatcherGroup(plain)) (void)(*m)->ApplyDomain("www.example.com");
    }
  }
  if (auto ips = DecodeGeoIPList(bytes)) {
    for (const auto& g : *ips) {
      if (auto m = NewGeoIPMatcher(g.cidr)) (void)(*m)->Match(vantorel::IPAddr::V4(0x0A000001));
    }
  }
  if (std::FILE* f = ::fmemopen(bytes.data(), bytes.size(), "rb")) {
    auto r = ScanForEntry(f, "cn");
    if (r.outcome == ScanResult::Outcome::Found) (void)DecodeGeoSite(r.entry);
    std::fclose(f);
  }
  return 0;
}
