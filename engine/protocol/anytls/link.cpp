// The anytls:// share link.
#include "adapter/convert/link.h"
#include "adapter/registry.h"

namespace vantorel::protocol::anytls {

using namespace convert;

namespace {

void parseLink(Names& names, std::string_view line, std::vector<Value>& out) {
  auto l = Link::Parse(line);
  // A link without server or port adds nothing to out.
  if (!l || l->server.empty() || l->port.empty()) return;
  ValueMap m;
  m.Set("name", names.Unique(l->fragment.empty() ? l->server + ":" + l->port : l->fragment));
  m.Set("type", "anytls");
  m.Set("server", l->server);
  m.Set("port", l->port);
  m.Set("username", l->user);
  // In a link with only a user part, that part is the password: secret@host:443 sets both username
  // and password to "secret".
  m.Set("password", l->hasPassword ? l->password : l->user);
  m.Set("sni", l->Q("sni"));
  m.Set("fingerprint", l->Q("hpkp"));
  // Only the exact value "1" turns verification off; "true" leaves it on.
  m.Set("skip-cert-verify", l->Q("insecure") == "1");
  m.Set("udp", true);
  out.emplace_back(std::move(m));
}

}  // namespace

void RegisterLink(adapter::ProtocolRegistry& r) { r.Link("anytls", &parseLink); }

}  // namespace vantorel::protocol::anytls
