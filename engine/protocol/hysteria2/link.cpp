// The hysteria2:// (and hy2://) share link.
#include "adapter/convert/link.h"
#include "adapter/registry.h"

namespace vantorel::protocol::hysteria2 {

using namespace convert;

namespace {

void parseLink(Names& names, std::string_view line, std::vector<Value>& out) {
  auto l = Link::Parse(line);
  if (!l) return;
  ValueMap m = EntryOf(names, *l, "hysteria2", "443");
  m.Set("obfs", l->Q("obfs"));
  m.Set("obfs-password", l->Q("obfs-password"));
  m.Set("sni", l->Q("sni"));
  m.Set("skip-cert-verify", Truth(l->Q("insecure")));
  if (auto a = l->Q("alpn"); !a.empty()) m.Set("alpn", SplitList(a));
  // The user information is the server's auth text; a link percent-encodes what it cannot hold
  // as it is (a space, "@", "/"), and the server compares the text itself.
  SetIf(m, "password", std::string(l->u.userinfo()));
  m.Set("fingerprint", l->Q("pinSHA256"));
  m.Set("down", l->Q("down"));
  m.Set("up", l->Q("up"));
  out.emplace_back(std::move(m));
}

}  // namespace

void RegisterLink(adapter::ProtocolRegistry& r) {
  r.Link("hysteria2", &parseLink);
  r.Link("hy2", &parseLink);
}

}  // namespace vantorel::protocol::hysteria2
