// The ShadowsocksR outbound and the ssr:// share link (a base64 body).
#include "adapter/convert/link.h"
#include "adapter/registry.h"

#include <algorithm>

#include <boost/url.hpp>

#include "adapter/convert/base64.h"
#include "adapter/convert/converter.h"
#include "common/text/strings.h"
#include "protocol/shadowsocksr/outbound.h"

namespace vantorel::protocol::shadowsocksr {

using namespace convert;

namespace {

namespace urls = boost::urls;

// Reads server:port:protocol:cipher:obfs:password, then "/?" and the query. Any other number of
// fields, a missing "/?" or an unparsable query yields nullopt.
std::optional<ValueMap> shadowsocksR(Names& names, std::string_view body) {
  auto decoded = TryDecodeBase64(body);
  if (!decoded) return std::nullopt;
  size_t q = decoded->find("/?");
  if (q == std::string::npos) return std::nullopt;
  auto fields = text::Split(std::string_view(*decoded).substr(0, q), ':');
  if (fields.size() != 6) return std::nullopt;
  // Maps "a+b/" to "a-b_", so one decoder takes both base64 alphabets. The query gets this before
  // parsing, since a '+' there can be read as a space.
  auto urlSafe = [](std::string s) {
    std::replace(s.begin(), s.end(), '+', '-');
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
  };
  // Text that does not decode becomes an empty string; it does not reject the link.
  auto dec = [&](const std::string& s) {
    return DecodeBase64(urlSafe(s), {.urlSafe = true, .padded = false}).value_or("");
  };
  // parse_uri needs a scheme, so a dummy "x:" goes in front; q + 2 skips the "/?".
  std::string query = "x:?" + urlSafe(decoded->substr(q + 2));
  auto pu = urls::parse_uri(query);
  if (!pu) return std::nullopt;
  // The first parameter with the key wins; an absent one gives an empty string.
  auto get = [&](std::string_view k) -> std::string {
    if (!HasParams(*pu)) return {};
    for (auto p : pu->params()) {
      if (p.key == k) return std::string(p.value);
    }
    return {};
  };
  ValueMap m;
  m.Set("name", names.Unique(dec(get("remarks"))));
  m.Set("type", "ssr");
  m.Set("server", fields[0]);
  m.Set("port", fields[1]);
  m.Set("cipher", fields[3]);
  m.Set("password", dec(fields[5]));
  m.Set("obfs", fields[4]);
  m.Set("protocol", fields[2]);
  m.Set("udp", true);
  SetIf(m, "obfs-param", dec(get("obfsparam")));
  SetIf(m, "protocol-param", dec(get("protoparam")));
  return m;
}

// line must contain "://". A link that cannot be read adds nothing to out.
void parseLink(Names& names, std::string_view line, std::vector<Value>& out) {
  std::string_view body = line.substr(line.find("://") + 3);
  if (auto m = shadowsocksR(names, body)) out.emplace_back(std::move(*m));
}

}  // namespace

void Register(adapter::ProtocolRegistry& r) {
  // This name must match the "type" that shadowsocksR puts in its map.
  r.Outbound("ssr", adapter::OutboundOf<outbound::ShadowSocksROption>(&outbound::NewShadowSocksR));
  r.Link("ssr", &parseLink);
}

}  // namespace vantorel::protocol::shadowsocksr
