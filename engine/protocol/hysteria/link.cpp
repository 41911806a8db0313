// The hysteria:// share link.
#include "adapter/convert/link.h"
#include "adapter/registry.h"

namespace vantorel::protocol::hysteria {

using namespace convert;

namespace {

// A line that does not parse adds nothing to out, so a bad link is skipped without an error. The
// TLS server name comes from the link's "peer" parameter.
void parseLink(Names& names, std::string_view line, std::vector<Value>& out) {
  auto l = Link::Parse(line);
  if (!l) return;
  ValueMap m = EntryOf(names, *l, "hysteria");
  m.Set("sni", l->Q("peer"));
  m.Set("obfs", l->Q("obfs"));
  if (auto a = l->Q("alpn"); !a.empty()) m.Set("alpn", SplitList(a));
  m.Set("auth_str", l->Q("auth"));
  m.Set("protocol", l->Q("protocol"));
  std::string up = l->Q("up"), down = l->Q("down");
  // A value under "up" or "down" wins; "upmbps" and "downmbps" are read only when it is empty.
  m.Set("up", up.empty() ? l->Q("upmbps") : up);
  m.Set("down", down.empty() ? l->Q("downmbps") : down);
  m.Set("skip-cert-verify", Truth(l->Q("insecure")));
  out.emplace_back(std::move(m));
}

}  // namespace

void RegisterLink(adapter::ProtocolRegistry& r) { r.Link("hysteria", &parseLink); }

}  // namespace vantorel::protocol::hysteria
