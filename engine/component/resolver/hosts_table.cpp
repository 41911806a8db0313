/*
 * Builds hosts entries from texts and resolves names against the trie, following aliases from
 * entry to entry. Search asks the system hosts file only when the first name has no entry at all,
 * so an alias with an unknown target ends unmatched. Addresses from that file go through
 * NewHostValue and are unmapped like configured ones.
 */
#include "component/resolver/hosts_table.h"

#include <set>

#include "component/resolver/hosts/hosts.h"

namespace vantorel::resolver {

Result<HostValue> NewHostValue(const std::vector<std::string>& values) {
  static const Error& errEmpty = *new Error(Error::New("value is empty"));
  if (values.empty()) return Fail(errEmpty);
  if (values.size() == 1) {
    if (auto ip = IPAddr::Parse(values[0])) {
      HostValue v;
      v.IPs.push_back(ip->Unmap());
      return v;
    }
    return NewHostValueByDomain(values[0]);
  }
  HostValue v;
  // With several values each must be an address; one name among them fails the whole entry.
  for (const auto& s : values) {
    auto ip = IPAddr::Parse(s);
    if (!ip) return Fail(Errorf("ParseAddr(\"%s\"): unable to parse IP", s));
    v.IPs.push_back(ip->Unmap());
  }
  return v;
}

Result<HostValue> NewHostValueByDomain(std::string domain) {
  static const Error& errInvalid = *new Error(Error::New("invalid domain"));
  size_t b = domain.find_first_not_of('.');
  if (b == std::string::npos) return Fail(errInvalid);
  size_t e = domain.find_last_not_of('.');
  // For ".a.test." b is 1 and e is 6, which leaves the six characters "a.test".
  domain = domain.substr(b, e - b + 1);
  if (domain.find('.') == std::string::npos) return Fail(errInvalid);
  HostValue v;
  v.IsDomain = true;
  v.Domain = std::move(domain);
  return v;
}

const HostValue* HostsTable::Find(std::string_view name) const {
  while (name.ends_with('.')) name.remove_suffix(1);
  const auto* n = trie_.Search(name);
  return n ? &n->Data() : nullptr;
}

std::pair<std::optional<HostValue>, bool> HostsTable::Search(const std::string& name, bool isDomain) const {
  if (const HostValue* found = Find(name)) {
    HostValue cur = *found;
    auto key = [](std::string s) {
      for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      while (s.ends_with('.')) s.pop_back();
      return s;
    };
    std::set<std::string> visited{key(name)};
    for (;;) {
      if (isDomain && cur.IsDomain) return {cur, true};
      if (!cur.IsDomain) break;
      // An alias chain may come back to itself through wildcard keys: stop at the first repeat.
      if (!visited.insert(key(cur.Domain)).second) return {cur, false};
      const HostValue* next = Find(cur.Domain);
      if (!next) break;
      cur = *next;
    }
    // Reached with an address entry, or with an alias whose target has no entry; only an address
    // entry in an address search counts as matched.
    return {cur, cur.IsDomain == isDomain};
  }
  if (!isDomain && !NoSystemHosts() && UseSystemHosts()) {
    auto addrs = hosts::LookupStaticHost(name);
    // An empty address list fails in NewHostValue and so falls through to no match.
    if (auto v = NewHostValue(addrs)) return {*v, true};
  }
  return {std::nullopt, false};
}

}  // namespace vantorel::resolver
