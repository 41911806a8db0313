#pragma once
// The static hosts table a configuration builds from its `hosts` key.

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "component/resolver/resolver.h"
#include "component/trie/domain_trie.h"

namespace vantorel::config {

// An address entry from texts that all read as addresses, or from one text an alias for a name
// of at least two labels ("value is empty", "invalid domain", or the address parser's error).
Result<resolver::HostValue> NewHostValue(const std::vector<std::string>& texts);

class HostsTable final : public resolver::Hosts {
 public:
  // False when the table refuses the domain pattern.
  bool Insert(const std::string& domain, const resolver::HostValue& value) {
    if (!table_.Insert(domain, value)) return false;
    size_++;
    return true;
  }
  const resolver::HostValue* Find(const std::string& name) const {
    auto* n = table_.Search(name);
    return n ? &n->Data() : nullptr;
  }
  void Optimize() { table_.Optimize(); }
  // Follows aliases to an address entry unless isDomain asks for the alias itself.
  std::pair<std::optional<resolver::HostValue>, bool> Search(const std::string& name, bool isDomain) const override;
  // Entries inserted so far (a pattern given twice counts twice).
  size_t Size() const { return size_; }

 private:
  trie::DomainTrie<resolver::HostValue> table_;
  size_t size_ = 0;
};

}  // namespace vantorel::config
