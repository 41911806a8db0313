// The trojan:// share link.
#include "adapter/convert/link.h"
#include "adapter/outbound/random_headers.h"
#include "adapter/registry.h"

namespace vantorel::protocol::trojan {

using namespace convert;

namespace {

void parseLink(Names& names, std::string_view line, std::vector<Value>& out) {
  auto l = Link::Parse(line);
  if (!l) return;
  ValueMap m = EntryOf(names, *l, "trojan");
  m.Set("password", l->user);
  m.Set("udp", true);
  m.Set("skip-cert-verify", Truth(l->Q("allowInsecure")));
  SetIf(m, "sni", l->Q("sni"));
  if (auto a = l->Q("alpn"); !a.empty()) m.Set("alpn", SplitList(a));
  std::string network = Lower(l->Q("type"));
  SetIf(m, "network", network);
  if (network == "ws") {
    m.Set("ws-opts",
          ValueMap{{"path", l->Q("path")}, {"headers", ValueMap{{"User-Agent", vantorel::outbound::RandomUA()}}}});
  } else if (network == "grpc") {
    m.Set("grpc-opts", ValueMap{{"grpc-service-name", l->Q("serviceName")}});
  }
  std::string fp = l->Q("fp");
  m.Set("client-fingerprint", fp.empty() ? "chrome" : fp);
  SetIf(m, "fingerprint", l->Q("pcs"));
  out.emplace_back(std::move(m));
}

}  // namespace

void RegisterLink(adapter::ProtocolRegistry& r) { r.Link("trojan", &parseLink); }

}  // namespace vantorel::protocol::trojan
