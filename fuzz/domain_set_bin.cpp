// Binary bodies of domain sets and IP range sets from downloaded rule sets: any bytes must end in
// a set or a clear error, and look-ups on a set read from them must stay in bounds and end.

#include <cstdint>
#include <sstream>
#include <string>

#include "component/cidr/ipcidr_set.h"
#include "component/trie/domain_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::istringstream in(bytes);
    auto set = vantorel::trie::ReadDomainSetBin(in);
    if (set && *set) {
      for (const char* name : {"a.com", "www.example.com", "*.x", "", "a.b.c.d.e.f.g", "\xc3\xa9.test"}) {
        (void)(*set)->Has(name);
      }
      (void)(*set)->Keys();
    }
  }
  {
    std::istringstream in(bytes);
    auto set = vantorel::cidr::ReadIpCidrSet(in);
    if (set) {
      (void)set->IsContain(vantorel::IPAddr::V4(0x0A000001));
      (void)set->IsContain(*vantorel::IPAddr::Parse("2001:db8::1"));
    }
  }
  return 0;
}
