#pragma once
// The static hosts table a configuration builds from its `hosts` key.

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "component/resolver/resolver.h"
#include "config/domain_table.h"

namespace vantorel::config {

// An address entry from texts that all read as addresses, or from one text an alias for a name
// of at least two labels ("value is empty", "invalid domain", or the address parser's error).
Result<resolver::HostValue> NewHostValue(const std::vector<std::string>& texts);

class HostsTable final : public resolver::Hosts {
 public:
  // False when the table refuses the domain pattern.
  bool Insert(const std::string& domain, const resolver::HostValue& value) { return table_.Insert(domain, value); }
  const resolver::HostValue* Find(const std::string& name) const { return table_.Search(name); }
  // Follows aliases to an address entry unless isDomain asks for the alias itself.
  std::pair<std::optional<resolver::HostValue>, bool> Search(const std::string& name, bool isDomain) const override;
  size_t Size() const { return table_.Size(); }

 private:
  DomainTable<resolver::HostValue> table_;
};

}  // namespace vantorel::config
