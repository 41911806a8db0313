#include <algorithm>

#include <boost/url.hpp>

#include "adapter/convert/base64.h"
#include "adapter/convert/link.h"
#include "adapter/registry.h"
#include "protocol/shadowsocks/core/cipher.h"
#include "protocol/shadowsocks/outbound.h"
#include "protocol/shadowsocks/server.h"

namespace vantorel::protocol::shadowsocks {

using namespace convert;

namespace {

namespace urls = boost::urls;

std::optional<ValueMap> parse(Names& names, std::string_view line) {
  auto l = Link::Parse(line);
  if (!l) return std::nullopt;
  std::string name = names.Unique(l->fragment);
  std::string holder;
  if (l->port.empty()) {
    auto decoded = DecodeBase64(l->u.encoded_host(), {.urlSafe = false, .padded = false});
    if (!decoded) return std::nullopt;
    holder = "ss://" + *decoded;
    auto again = Link::Parse(holder);
    if (!again) return std::nullopt;
    again->fragment = l->fragment;
    l = again;
  }
  std::string cipher, password;
  if (l->hasPassword) {
    cipher = l->user;
    password = l->password;
  } else {
    auto d = DecodeBase64(l->user, {.urlSafe = true, .padded = false});
    if (!d) d = DecodeBase64(l->user, {.urlSafe = false, .padded = true});
    std::string text = d.value_or("");
    size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    cipher = text.substr(0, colon);
    password = text.substr(colon + 1);
    // Links name ciphers in two encodings: the URL-safe reading stands only when the outbound can
    // set that cipher up with that password.
    if (!vantorel::shadowsocks::core::PickCipher(cipher, {}, password)) {
      std::string raw = DecodeBase64(l->user, {.urlSafe = false, .padded = false}).value_or("");
      size_t c = raw.find(':');
      cipher = raw.substr(0, c);
      password = c == std::string::npos ? std::string() : raw.substr(c + 1);
    }
  }
  ValueMap m;
  m.Set("name", name);
  m.Set("type", "ss");
  m.Set("server", l->server);
  m.Set("port", l->port);
  m.Set("cipher", cipher);
  m.Set("password", password);
  m.Set("udp", true);
  if (l->Q("udp-over-tcp") == "true" || l->Q("uot") == "1") m.Set("udp-over-tcp", true);
  std::string plugin = l->Q("plugin");
  if (plugin.find(';') != std::string::npos) {
    std::string q = plugin;
    std::replace(q.begin(), q.end(), ';', '&');
    q = "x:?pluginName=" + q;
    auto pu = urls::parse_uri(q);
    auto get = [&](std::string_view k) -> std::string {
      if (!pu) return {};
      for (auto p : pu->params()) {
        if (p.key == k) return std::string(p.value);
      }
      return {};
    };
    std::string pluginName = get("pluginName");
    if (pluginName.find("obfs") != std::string::npos) {
      m.Set("plugin", "obfs");
      m.Set("plugin-opts", ValueMap{{"mode", get("obfs")}, {"host", get("obfs-host")}});
    } else if (pluginName.find("v2ray-plugin") != std::string::npos) {
      std::string mode = get("mode"), host = get("host");
      m.Set("plugin", "v2ray-plugin");
      m.Set("plugin-opts", ValueMap{{"mode", mode.empty() ? get("obfs") : mode},
                                    {"host", host.empty() ? get("obfs-host") : host},
                                    {"path", get("path")},
                                    {"tls", plugin.find("tls") != std::string::npos}});
    }
  }
  return m;
}

void parseLink(Names& names, std::string_view line, std::vector<Value>& out) {
  if (auto m = parse(names, line)) out.emplace_back(std::move(*m));
}

}  // namespace

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("ss", adapter::OutboundOf<outbound::ShadowSocksOption>(&outbound::NewShadowSocks));
  r.Link("ss", &parseLink);
  r.Inbound("shadowsocks", adapter::InboundOf<vantorel::shadowsocks::server::ShadowSocksOption>(
                               &vantorel::shadowsocks::server::NewInbound));
}

}  // namespace vantorel::protocol::shadowsocks
