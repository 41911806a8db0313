// Binary bodies of domain sets and IP range sets from downloaded rule sets: any bytes must end in
// a set or a clear error, and look-ups on a set read from them must stay in bounds and end. The
// set's hashed table must answer as the succinct walk of the same body does.

#include <cstdint>
#include <sstream>
#include <string>

#include "component/cidr/ipcidr_set.h"
#include "component/trie/domain_set.h"
#include "component/trie/succinct_set.h"
#include "component/wildcard/wildcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::istringstream in(bytes);
    auto set = vantorel::trie::ReadDomainSetBin(in);
    std::istringstream again(bytes);
    auto walk = vantorel::trie::SuccinctSet::Read(again);
    if (set && *set && walk) {
      std::vector<std::string> names = {"a.com", "www.example.com", "*.x", "", "a.b.c.d.e.f.g", "\xc3\xa9.test"};
      // Names near the stored keys: each key as a name, with a label more and a byte less.
      size_t n = 0;
      for (const auto& k : (*set)->Keys()) {
        if (++n > 16) break;
        std::string name;
        vantorel::trie::ReverseRunes(k, name);
        names.push_back(name);
        names.push_back("x." + name);
        if (!name.empty()) names.push_back(name.substr(1));
      }
      for (const auto& name : names) {
        std::string key;
        vantorel::trie::ReverseRunes(name, key);
        if ((*set)->Has(name) != walk->HasKey(vantorel::wildcard::ToLower(key))) __builtin_trap();
      }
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
