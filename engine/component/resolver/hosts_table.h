#pragma once
// The hosts table: names (with the domain trie's wildcard forms) mapped to addresses or to another
// name.
// Built whole by the configuration and never changed once installed.

#include <string>
#include <vector>

#include "component/resolver/resolver.h"
#include "component/trie/domain_trie.h"

namespace vantorel::resolver {

// An entry from texts: one address, several addresses, or one name (an alias).
Result<HostValue> NewHostValue(const std::vector<std::string>& values);
// An alias entry: the name without leading and trailing dots, at least two labels.
Result<HostValue> NewHostValueByDomain(std::string domain);

class HostsTable final : public Hosts {
 public:
  // False for a pattern the trie does not take.
  bool Insert(std::string_view pattern, HostValue value) {
    if (!trie_.Insert(pattern, std::move(value))) return false;
    size_++;
    return true;
  }
  // The entry of the best-matching pattern, without following aliases; null when none.
  const HostValue* Find(std::string_view name) const;
  // Entries inserted so far (a pattern given twice counts twice).
  size_t Size() const { return size_; }
  void Optimize() { trie_.Optimize(); }

  // Follows aliases to an address entry (isDomain false) or returns the first entry (isDomain
  // true). An alias chain that comes back to a name it has visited stops there, the alias
  // unmatched. Without an entry, an address search may ask the system hosts file.
  std::pair<std::optional<HostValue>, bool> Search(const std::string& name, bool isDomain) const override;

 private:
  trie::DomainTrie<HostValue> trie_;
  size_t size_ = 0;
};

}  // namespace vantorel::resolver
