/*
 * Turns the texts of a hosts entry into addresses or one alias domain, and looks names up in the
 * table, following aliases to an address when the caller wants one.
 */
#include "config/hosts.h"

namespace vantorel::config {

Result<resolver::HostValue> NewHostValue(const std::vector<std::string>& texts) {
  if (texts.empty()) return Fail(Error::New("value is empty"));
  resolver::HostValue v;
  if (texts.size() == 1) {
    if (auto ip = IPAddr::Parse(texts[0])) {
      v.IPs.push_back(ip->Unmap());
      return v;
    }
    // Outer dots go first, so ".example.com." becomes "example.com", while "localhost" has no
    // inner dot and is refused.
    std::string_view d = texts[0];
    while (!d.empty() && d.front() == '.') d.remove_prefix(1);
    while (!d.empty() && d.back() == '.') d.remove_suffix(1);
    if (d.find('.') == std::string_view::npos) return Fail(Error::New("invalid domain"));
    v.IsDomain = true;
    v.Domain = std::string(d);
    return v;
  }
  for (const auto& t : texts) {
    auto ip = IPAddr::Parse(t);
    if (!ip) return Fail(Errorf("ParseAddr(\"%s\"): unable to parse IP", t));
    v.IPs.push_back(ip->Unmap());
  }
  return v;
}

std::pair<std::optional<resolver::HostValue>, bool> HostsTable::Search(const std::string& name, bool isDomain) const {
  const resolver::HostValue* v = table_.Search(name);
  if (!v) return {std::nullopt, false};
  if (isDomain) return {*v, v->IsDomain};
  // Alias chains are free of cycles (the parse refuses them); the bound guards other builders.
  for (size_t hops = 0; v->IsDomain && hops < 64; hops++) {
    const resolver::HostValue* next = table_.Search(v->Domain);
    // An alias whose target has no entry comes back itself with false, so the caller still gets
    // the last domain reached.
    if (!next) return {*v, false};
    v = next;
  }
  return {*v, !v->IsDomain};
}

}  // namespace vantorel::config
