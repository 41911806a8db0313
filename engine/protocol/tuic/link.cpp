// The tuic:// share link.
#include "adapter/convert/link.h"
#include "adapter/registry.h"

namespace vantorel::protocol::tuic {

using namespace convert;

namespace {

// Appends one entry for a link that parses; any other line leaves `out` untouched.
void parseLink(Names& names, std::string_view line, std::vector<Value>& out) {
  auto l = Link::Parse(line);
  if (!l) return;
  ValueMap m = EntryOf(names, *l, "tuic");
  m.Set("udp", true);
  // A password part means a version 5 entry with uuid and password. Without one the user part
  // becomes the token, which makes NewTuic choose version 4.
  if (l->hasPassword) {
    m.Set("uuid", l->user);
    m.Set("password", l->password);
  } else {
    m.Set("token", l->user);
  }
  SetIf(m, "congestion-controller", l->Q("congestion_control"));
  if (auto a = l->Q("alpn"); !a.empty()) m.Set("alpn", SplitList(a));
  SetIf(m, "sni", l->Q("sni"));
  if (l->Q("disable_sni") == "1") m.Set("disable-sni", true);
  SetIf(m, "udp-relay-mode", l->Q("udp_relay_mode"));
  out.emplace_back(std::move(m));
}

}  // namespace

void RegisterLink(adapter::ProtocolRegistry& r) { r.Link("tuic", &parseLink); }

}  // namespace vantorel::protocol::tuic
