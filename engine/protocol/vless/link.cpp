// The vless:// share link, in the query form VMess links use too.
#include "adapter/convert/link.h"
#include "adapter/registry.h"

#include "common/log/log.h"

namespace vantorel::protocol::vless {

using namespace convert;

namespace {

// Appends at most one map to out. A line that Link::Parse rejects is skipped silently, while one
// that HandleVShareLink refuses is logged and dropped.
void parseLink(Names& names, std::string_view line, std::vector<Value>& out) {
  auto l = Link::Parse(line);
  if (!l) return;
  ValueMap m;
  // Some links carry the host and port in base64.
  if (auto host = DecodeBase64Lenient(l->u.encoded_host_and_port()); host && !host->empty()) {
    const auto& u = l->u;
    std::string holder = std::string(u.scheme()) + "://";
    if (u.has_userinfo()) holder += std::string(u.encoded_userinfo()) + "@";
    holder += *host + std::string(u.encoded_path());
    if (u.has_query()) holder += "?" + std::string(u.encoded_query());
    if (u.has_fragment()) holder += "#" + std::string(u.encoded_fragment());
    if (auto again = Link::Parse(holder)) {
      auto r = HandleVShareLink(names, *again, "vless", m);
      if (!r) {
        log::Warnln("error:%s line:%s", r.error().Message(), std::string(line));
        return;
      }
      // Lower-cased because NewVless compares the flow with the Vision name byte for byte. Set is
      // unconditional here, unlike the SetIf on the plain path.
      m.Set("flow", Lower(again->Q("flow")));
      SetIf(m, "encryption", again->Q("encryption"));
      out.emplace_back(std::move(m));
      return;
    }
  }
  auto r = HandleVShareLink(names, *l, "vless", m);
  if (!r) {
    log::Warnln("error:%s line:%s", r.error().Message(), std::string(line));
    return;
  }
  SetIf(m, "flow", Lower(l->Q("flow")));
  SetIf(m, "encryption", l->Q("encryption"));
  out.emplace_back(std::move(m));
}

}  // namespace

void RegisterLink(adapter::ProtocolRegistry& r) { r.Link("vless", &parseLink); }

}  // namespace vantorel::protocol::vless
