#include "adapter/convert/converter.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <random>
#include <unordered_map>

#include <boost/json.hpp>
#include <boost/url.hpp>

#include "adapter/convert/base64.h"
#include "adapter/convert/lists.h"
#include "common/text/strings.h"
#include "common/utils/uuid.h"
#include "log/log.h"

namespace vantorel::convert {

namespace urls = boost::urls;
using structure::Value;
using structure::ValueMap;

namespace {

std::atomic<CipherCheck> cipherCheck{nullptr};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::mt19937_64& rng() {
  thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

// Lenient decoding for whole bodies, VMess bodies, VLESS hosts and user information: standard
// alphabet without padding, then with padding; line breaks inside are skipped.
std::optional<std::string> tryDecodeBase64(std::string_view s) {
  if (auto d = DecodeBase64(s, {.urlSafe = false, .padded = false, .skipNewlines = true})) return d;
  return DecodeBase64(s, {.urlSafe = false, .padded = true, .skipNewlines = true});
}

class Names {
 public:
  Names() { counts_.reserve(200); }
  std::string Unique(const std::string& name) {
    auto [it, fresh] = counts_.try_emplace(name, 0);
    if (fresh) return name;
    ++it->second;
    return name + "-" + (it->second < 10 ? "0" : "") + std::to_string(it->second);
  }

 private:
  std::unordered_map<std::string, int> counts_;
};

// Boost.URL 1.81 asserts when it walks the parameters of an empty query ("h?#x"): such a URL has
// none.
bool hasParams(const urls::url_view& u) { return u.has_query() && !u.encoded_query().empty(); }

// A parsed link with the accessors the handlers share.
struct Link {
  urls::url_view u;
  std::string server, port, user, password, fragment;
  bool hasPassword = false;

  static std::optional<Link> Parse(std::string_view line) {
    auto r = urls::parse_uri(line);
    if (!r) return std::nullopt;
    Link l;
    l.u = *r;
    if (l.u.has_authority()) {
      std::string host = l.u.host_address();
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      l.server = std::move(host);
      l.port = l.u.port();
      if (!l.port.empty() && !allDigits(l.port)) l.port.clear();
      if (l.u.has_userinfo()) {
        l.user = l.u.user();
        l.hasPassword = l.u.has_password();
        l.password = l.u.password();
      }
    }
    if (l.u.has_fragment()) l.fragment = l.u.fragment();
    return l;
  }

  std::string Q(std::string_view key) const {
    if (!hasParams(u)) return {};
    for (auto p : u.params()) {
      if (p.key == key) return p.has_value ? std::string(p.value) : std::string();
    }
    return {};
  }
  std::vector<std::string> All(std::string_view key) const {
    std::vector<std::string> out;
    if (!hasParams(u)) return out;
    for (auto p : u.params()) {
      if (p.key == key) out.emplace_back(p.value);
    }
    return out;
  }
};

bool truth(const std::string& s) { return text::ParseBool(s).value_or(false); }

Value::List splitList(const std::string& s) {
  Value::List out;
  for (auto& part : text::Split(s, ',')) out.emplace_back(std::move(part));
  return out;
}

void setIf(ValueMap& m, const char* key, const std::string& v) {
  if (!v.empty()) m.Set(key, v);
}

std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string randomUA() { return std::string(kUserAgents[rng()() % kUserAgents.size()]); }

// ---- handlers ----

std::optional<ValueMap> shadowsocks(Names& names, std::string_view line) {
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
    CipherCheck check = cipherCheck.load();
    if (check && !check(cipher, password)) {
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

std::optional<ValueMap> shadowsocksR(Names& names, std::string_view body) {
  auto decoded = TryDecodeBase64(body);
  if (!decoded) return std::nullopt;
  size_t q = decoded->find("/?");
  if (q == std::string::npos) return std::nullopt;
  auto fields = text::Split(std::string_view(*decoded).substr(0, q), ':');
  if (fields.size() != 6) return std::nullopt;
  auto urlSafe = [](std::string s) {
    std::replace(s.begin(), s.end(), '+', '-');
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
  };
  auto dec = [&](const std::string& s) {
    return DecodeBase64(urlSafe(s), {.urlSafe = true, .padded = false}).value_or("");
  };
  std::string query = "x:?" + urlSafe(decoded->substr(q + 2));
  auto pu = urls::parse_uri(query);
  if (!pu) return std::nullopt;
  auto get = [&](std::string_view k) -> std::string {
    if (!hasParams(*pu)) return {};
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
  setIf(m, "obfs-param", dec(get("obfsparam")));
  setIf(m, "protocol-param", dec(get("protoparam")));
  return m;
}

void earlyData(ValueMap& opts, const std::string& network, const std::string& ed, const std::string& eh) {
  if (!ed.empty()) {
    if (network == "ws") {
      opts.Set("max-early-data", *decimal(ed));
      opts.Set("early-data-header-name", "Sec-WebSocket-Protocol");
    } else if (network == "httpupgrade") {
      opts.Set("v2ray-http-upgrade-fast-open", true);
    }
  }
  if (!eh.empty()) opts.Set("early-data-header-name", eh);
}

Result<void> handleVShareLink(Names& names, const Link& l, const std::string& scheme, ValueMap& m) {
  m.Set("name", names.Unique(l.fragment));
  if (l.server.empty()) return Fail(Error::New("url.Hostname() is empty"));
  if (l.port.empty()) return Fail(Error::New("url.Port() is empty"));
  m.Set("type", scheme);
  m.Set("server", l.server);
  m.Set("port", l.port);
  m.Set("uuid", l.user);
  m.Set("udp", true);
  std::string security = lower(l.Q("security"));
  if (security.ends_with("tls") || security == "reality") {
    m.Set("tls", true);
    std::string fp = l.Q("fp");
    m.Set("client-fingerprint", fp.empty() ? "chrome" : fp);
    if (auto a = l.Q("alpn"); !a.empty()) m.Set("alpn", splitList(a));
    setIf(m, "fingerprint", l.Q("pcs"));
  }
  setIf(m, "servername", l.Q("sni"));
  if (auto pbk = l.Q("pbk"); !pbk.empty()) m.Set("reality-opts", ValueMap{{"public-key", pbk}, {"short-id", l.Q("sid")}});
  std::string pe = l.Q("packetEncoding");
  if (pe == "packet") {
    m.Set("packet-addr", true);
  } else if (pe != "none") {
    m.Set("xudp", true);
  }
  std::string network = lower(l.Q("type"));
  if (network.empty()) network = "tcp";
  if (network == "tcp" && lower(l.Q("headerType")) == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  m.Set("network", network);
  std::string path = l.Q("path"), host = l.Q("host");
  if (network == "h2") {
    m.Set("h2-opts", ValueMap{{"path", path.empty() ? "/" : path}, {"host", Value::List{host}}});
  } else if (network == "grpc") {
    m.Set("grpc-opts", ValueMap{{"grpc-service-name", l.Q("serviceName")}});
  } else if (network == "http") {
    m.Set("http-opts", ValueMap{{"path", Value::List{path.empty() ? "/" : path}},
                                {"method", l.Q("method")},
                                {"headers", ValueMap{{"Host", Value::List{host}}}}});
  } else if (network == "xhttp") {
    ValueMap x{{"path", path}, {"host", host}, {"mode", l.Q("mode")}};
    if (auto extra = l.Q("extra"); !extra.empty()) {
      boost::system::error_code ec;
      auto v = boost::json::parse(extra, ec);
      if (!ec && v.is_object()) {
        // The keys the transport reads, copied only with the stated JSON types.
        const auto& o = v.get_object();
        auto text = [&](const char* k, const char* to) {
          if (auto* e = o.if_contains(k); e && e->is_string() && !e->get_string().empty()) x.Set(to, std::string(e->get_string()));
        };
        auto number = [&](const char* k, const char* to) {
          if (auto* e = o.if_contains(k); e && e->is_number()) x.Set(to, static_cast<int64_t>(e->to_number<double>()));
        };
        if (auto* e = o.if_contains("noGRPCHeader"); e && e->is_bool() && e->get_bool()) x.Set("no-grpc-header", true);
        text("xPaddingBytes", "x-padding-bytes");
        if (auto* e = o.if_contains("xPaddingObfsMode"); e && e->is_bool()) x.Set("x-padding-obfs-mode", e->get_bool());
        text("xPaddingKey", "x-padding-key");
        text("xPaddingHeader", "x-padding-header");
        text("xPaddingPlacement", "x-padding-placement");
        text("xPaddingMethod", "x-padding-method");
        text("uplinkHttpMethod", "uplink-http-method");
        text("sessionPlacement", "session-placement");
        text("sessionKey", "session-key");
        text("seqPlacement", "seq-placement");
        text("seqKey", "seq-key");
        text("uplinkDataPlacement", "uplink-data-placement");
        text("uplinkDataKey", "uplink-data-key");
        number("uplinkChunkSize", "uplink-chunk-size");
        number("scMaxEachPostBytes", "sc-max-each-post-bytes");
        number("scMinPostsIntervalMs", "sc-min-posts-interval-ms");
      }
    }
    m.Set("xhttp-opts", std::move(x));
  } else if (network == "ws" || network == "httpupgrade") {
    ValueMap ws{{"path", path}, {"headers", ValueMap{{"User-Agent", randomUA()}, {"Host", host}}}};
    std::string ed = l.Q("ed");
    if (!ed.empty() && !decimal(ed)) {
      return Fail(Errorf("bad WebSocket max early data size: strconv.Atoi: parsing %s: invalid syntax", text::Quote(ed)));
    }
    earlyData(ws, network, ed, l.Q("eh"));
    m.Set("ws-opts", std::move(ws));
  }
  return {};
}

std::optional<ValueMap> vmessJSON(Names& names, const std::string& decoded) {
  boost::system::error_code ec;
  boost::json::stream_parser p;
  p.write_some(decoded, ec);  // the first JSON value; what follows it is ignored
  if (ec && !p.done()) return std::nullopt;
  if (!p.done()) {
    p.finish(ec);
    if (ec) return std::nullopt;
  }
  auto v = p.release();
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  auto* ps = o.if_contains("ps");
  if (!ps || !ps->is_string()) return std::nullopt;
  auto field = [&](const char* k) -> Value {
    auto* e = o.if_contains(k);
    return e ? structure::FromJSONValue(*e) : Value();
  };
  auto textOf = [&](const char* k) -> std::string {
    auto* e = o.if_contains(k);
    return e && e->is_string() ? std::string(e->get_string()) : std::string();
  };
  ValueMap m;
  m.Set("name", names.Unique(std::string(ps->get_string())));
  m.Set("type", "vmess");
  m.Set("server", field("add"));
  m.Set("port", field("port"));
  m.Set("uuid", field("id"));
  m.Set("alterId", o.contains("aid") ? field("aid") : Value(int64_t(0)));
  m.Set("udp", true);
  m.Set("xudp", true);
  auto* tls = o.if_contains("tls");
  m.Set("tls", tls && tls->is_string() && lower(tls->get_string()).ends_with("tls"));
  m.Set("skip-cert-verify", false);
  std::string scy = textOf("scy");
  m.Set("cipher", scy.empty() ? "auto" : scy);
  setIf(m, "servername", textOf("sni"));
  auto* alpn = o.if_contains("alpn");
  if (tls && tls->is_string() && alpn && alpn->is_string()) m.Set("alpn", splitList(std::string(alpn->get_string())));
  auto* net = o.if_contains("net");
  if (!net || !net->is_string()) return m;
  std::string network = lower(net->get_string());
  auto* type = o.if_contains("type");
  if (type && type->is_string() && type->get_string() == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  m.Set("network", network);
  std::string host = textOf("host"), path = textOf("path");
  if (network == "h2") {
    ValueMap h2{{"path", path.empty() ? "/" : path}};
    if (!host.empty()) h2.Set("host", Value::List{host});
    m.Set("h2-opts", std::move(h2));
  } else if (network == "ws" || network == "httpupgrade") {
    ValueMap headers;
    if (!host.empty()) headers.Set("Host", host);
    ValueMap ws{{"path", "/"}, {"headers", std::move(headers)}};
    if (!path.empty()) {
      auto pu = urls::parse_relative_ref(path);
      if (!pu) pu = urls::parse_uri(path);
      if (pu && hasParams(*pu)) {
        urls::url rebuilt(*pu);
        std::string ed, eh;
        for (auto q : pu->params()) {
          if (q.key == "ed" && ed.empty()) ed = q.value;
          if (q.key == "eh" && eh.empty()) eh = q.value;
        }
        if (!ed.empty() && decimal(ed)) {
          earlyData(ws, network, ed, "");
          // The path without "ed", its query re-encoded with sorted keys.
          std::vector<std::pair<std::string, std::string>> rest;
          for (auto q : pu->params()) {
            if (q.key != "ed") rest.emplace_back(q.key, q.value);
          }
          std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
          rebuilt.remove_query();
          if (!rest.empty()) {
            for (const auto& [k, val] : rest) rebuilt.params().append({k, val});
          }
          path = std::string(rebuilt.buffer());
        }
        if (!eh.empty()) ws.Set("early-data-header-name", eh);
      }
      ws.Set("path", path);
    }
    m.Set("ws-opts", std::move(ws));
  } else if (network == "grpc") {
    m.Set("grpc-opts", ValueMap{{"grpc-service-name", field("path")}});
  } else if (network == "http") {
    ValueMap headers;
    if (!host.empty()) headers.Set("Host", Value::List{host});
    m.Set("http-opts", ValueMap{{"path", Value::List{path.empty() ? "/" : path}}, {"headers", std::move(headers)}});
  }
  return m;
}

void convertLine(Names& names, std::string_view line, std::vector<Value>& out) {
  size_t sep = line.find("://");
  std::string scheme = lower(line.substr(0, sep));
  std::string_view body = line.substr(sep + 3);
  auto parseVShare = [&](std::string_view ln, const std::string& type, ValueMap& m) -> bool {
    auto l = Link::Parse(ln);
    if (!l) return false;
    if (type == "vless") {
      if (auto host = tryDecodeBase64(l->u.encoded_host_and_port()); host && !host->empty()) {
        const auto& u = l->u;
        std::string holder = std::string(u.scheme()) + "://";
        if (u.has_userinfo()) holder += std::string(u.encoded_userinfo()) + "@";
        holder += *host + std::string(u.encoded_path());
        if (u.has_query()) holder += "?" + std::string(u.encoded_query());
        if (u.has_fragment()) holder += "#" + std::string(u.encoded_fragment());
        auto again = Link::Parse(holder);
        if (again) {
          auto r = handleVShareLink(names, *again, type, m);
          if (!r) log::Warnln("error:%s line:%s", r.error().Message(), std::string(ln));
          if (r) {
            m.Set("flow", lower(again->Q("flow")));
            setIf(m, "encryption", again->Q("encryption"));
          }
          return r.has_value();
        }
      }
    }
    auto r = handleVShareLink(names, *l, type, m);
    if (!r) {
      log::Warnln("error:%s line:%s", r.error().Message(), std::string(ln));
      return false;
    }
    if (type == "vless") {
      setIf(m, "flow", lower(l->Q("flow")));
      setIf(m, "encryption", l->Q("encryption"));
    } else {
      m.Set("alterId", int64_t(0));
      std::string enc = l->Q("encryption");
      m.Set("cipher", enc.empty() ? "auto" : enc);
    }
    return true;
  };

  if (scheme == "ss") {
    if (auto m = shadowsocks(names, line)) out.emplace_back(std::move(*m));
  } else if (scheme == "ssr") {
    if (auto m = shadowsocksR(names, body)) out.emplace_back(std::move(*m));
  } else if (scheme == "vmess") {
    if (auto decoded = tryDecodeBase64(body)) {
      if (auto m = vmessJSON(names, *decoded)) out.emplace_back(std::move(*m));
      return;
    }
    ValueMap m;
    if (parseVShare(line, "vmess", m)) out.emplace_back(std::move(m));
  } else if (scheme == "vless") {
    ValueMap m;
    if (parseVShare(line, "vless", m)) out.emplace_back(std::move(m));
  } else if (scheme == "trojan") {
    auto l = Link::Parse(line);
    if (!l) return;
    ValueMap m;
    m.Set("name", names.Unique(l->fragment));
    m.Set("type", "trojan");
    m.Set("server", l->server);
    m.Set("port", l->port);
    m.Set("password", l->user);
    m.Set("udp", true);
    m.Set("skip-cert-verify", truth(l->Q("allowInsecure")));
    setIf(m, "sni", l->Q("sni"));
    if (auto a = l->Q("alpn"); !a.empty()) m.Set("alpn", splitList(a));
    std::string network = lower(l->Q("type"));
    setIf(m, "network", network);
    if (network == "ws") {
      m.Set("ws-opts", ValueMap{{"path", l->Q("path")}, {"headers", ValueMap{{"User-Agent", randomUA()}}}});
    } else if (network == "grpc") {
      m.Set("grpc-opts", ValueMap{{"grpc-service-name", l->Q("serviceName")}});
    }
    std::string fp = l->Q("fp");
    m.Set("client-fingerprint", fp.empty() ? "chrome" : fp);
    setIf(m, "fingerprint", l->Q("pcs"));
    out.emplace_back(std::move(m));
  } else if (scheme == "hysteria") {
    auto l = Link::Parse(line);
    if (!l) return;
    ValueMap m;
    m.Set("name", names.Unique(l->fragment));
    m.Set("type", "hysteria");
    m.Set("server", l->server);
    m.Set("port", l->port);
    m.Set("sni", l->Q("peer"));
    m.Set("obfs", l->Q("obfs"));
    if (auto a = l->Q("alpn"); !a.empty()) m.Set("alpn", splitList(a));
    m.Set("auth_str", l->Q("auth"));
    m.Set("protocol", l->Q("protocol"));
    std::string up = l->Q("up"), down = l->Q("down");
    m.Set("up", up.empty() ? l->Q("upmbps") : up);
    m.Set("down", down.empty() ? l->Q("downmbps") : down);
    m.Set("skip-cert-verify", truth(l->Q("insecure")));
    out.emplace_back(std::move(m));
  } else if (scheme == "hysteria2" || scheme == "hy2") {
    auto l = Link::Parse(line);
    if (!l) return;
    ValueMap m;
    m.Set("name", names.Unique(l->fragment));
    m.Set("type", "hysteria2");
    m.Set("server", l->server);
    m.Set("port", l->port.empty() ? "443" : l->port);
    m.Set("obfs", l->Q("obfs"));
    m.Set("obfs-password", l->Q("obfs-password"));
    m.Set("sni", l->Q("sni"));
    m.Set("skip-cert-verify", truth(l->Q("insecure")));
    if (auto a = l->Q("alpn"); !a.empty()) m.Set("alpn", splitList(a));
    setIf(m, "password", std::string(l->u.encoded_userinfo()));
    m.Set("fingerprint", l->Q("pinSHA256"));
    m.Set("down", l->Q("down"));
    m.Set("up", l->Q("up"));
    out.emplace_back(std::move(m));
  } else if (scheme == "tuic") {
    auto l = Link::Parse(line);
    if (!l) return;
    ValueMap m;
    m.Set("name", names.Unique(l->fragment));
    m.Set("type", "tuic");
    m.Set("server", l->server);
    m.Set("port", l->port);
    m.Set("udp", true);
    if (l->hasPassword) {
      m.Set("uuid", l->user);
      m.Set("password", l->password);
    } else {
      m.Set("token", l->user);
    }
    setIf(m, "congestion-controller", l->Q("congestion_control"));
    if (auto a = l->Q("alpn"); !a.empty()) m.Set("alpn", splitList(a));
    setIf(m, "sni", l->Q("sni"));
    if (l->Q("disable_sni") == "1") m.Set("disable-sni", true);
    setIf(m, "udp-relay-mode", l->Q("udp_relay_mode"));
    out.emplace_back(std::move(m));
  } else if (scheme == "anytls") {
    auto l = Link::Parse(line);
    if (!l || l->server.empty() || l->port.empty()) return;
    ValueMap m;
    m.Set("name", names.Unique(l->fragment.empty() ? l->server + ":" + l->port : l->fragment));
    m.Set("type", "anytls");
    m.Set("server", l->server);
    m.Set("port", l->port);
    m.Set("username", l->user);
    m.Set("password", l->hasPassword ? l->password : l->user);
    m.Set("sni", l->Q("sni"));
    m.Set("fingerprint", l->Q("hpkp"));
    m.Set("skip-cert-verify", l->Q("insecure") == "1");
    m.Set("udp", true);
    out.emplace_back(std::move(m));
  } else if (scheme == "mierus") {
    auto l = Link::Parse(line);
    if (!l || l->server.empty()) return;
    std::string base = l->fragment;
    if (base.empty()) base = l->Q("profile");
    if (base.empty()) base = l->server;
    auto ports = l->All("port");
    auto protocols = l->All("protocol");
    if (ports.empty() || ports.size() != protocols.size()) return;
    for (size_t i = 0; i < ports.size(); i++) {
      std::string name = names.Unique(base) + ":" + ports[i] + "/" + protocols[i];
      ValueMap m;
      m.Set("name", name);
      m.Set("type", "mieru");
      m.Set("server", l->server);
      m.Set("transport", protocols[i]);
      m.Set("udp", true);
      m.Set("username", l->user);
      m.Set("password", l->password);
      if (ports[i].find('-') != std::string::npos) {
        m.Set("port-range", ports[i]);
      } else if (auto p = decimal(ports[i])) {
        m.Set("port", *p);
      } else {
        continue;
      }
      setIf(m, "multiplexing", l->Q("multiplexing"));
      setIf(m, "handshake-mode", l->Q("handshake-mode"));
      setIf(m, "traffic-pattern", l->Q("traffic-pattern"));
      out.emplace_back(std::move(m));
    }
  } else if (scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" ||
             scheme == "socks5h") {
    auto l = Link::Parse(line);
    if (!l || l->server.empty() || l->port.empty()) return;
    std::string name = names.Unique(l->fragment.empty() ? l->server + ":" + l->port : l->fragment);
    std::string user, password;
    std::string info(l->u.encoded_userinfo());
    if (!info.empty()) {
      std::string plain = tryDecodeBase64(info).value_or(info);
      auto parts = text::Split(plain, ':');
      user = parts[0];
      if (parts.size() == 2) password = parts[1];
    }
    ValueMap m;
    m.Set("name", name);
    m.Set("type", scheme == "http" || scheme == "https" ? "http" : "socks5");
    m.Set("server", l->server);
    m.Set("port", l->port);
    m.Set("username", user);
    m.Set("password", password);
    m.Set("skip-cert-verify", false);
    if (scheme == "https") m.Set("tls", true);
    out.emplace_back(std::move(m));
  }
}

}  // namespace

void SetCipherCheck(CipherCheck check) { cipherCheck.store(check); }

Result<std::string> TryDecodeBase64(std::string_view s) {
  const bool padded = s.size() % 4 == 0;
  if (auto d = DecodeBase64(s, {.urlSafe = false, .padded = padded})) return *d;
  if (auto d = DecodeBase64(s, {.urlSafe = true, .padded = padded})) return *d;
  static const Error& e = *new Error(Error::New("invalid base64-encoded string"));
  return Fail(e);
}

Result<std::vector<Value>> ConvertsV2Ray(std::string_view data) {
  std::string text;
  if (auto d = tryDecodeBase64(data)) {
    text = std::move(*d);
  } else {
    text = std::string(data);
  }
  Names names;
  std::vector<Value> out;
  auto lines = text::Split(text, '\n');
  out.reserve(lines.size());
  for (auto& line : lines) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (line.empty() || line.find("://") == std::string::npos) continue;
    convertLine(names, line, out);
  }
  if (out.empty()) {
    static const Error& e = *new Error(Error::New("convert v2ray subscribe error: format invalid"));
    return Fail(e);
  }
  return out;
}

std::string RandHost() {
  auto id = utils::NewUUIDV4();
  std::string s;
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : id) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      s.push_back(alphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) s.push_back(alphabet[(acc << (6 - bits)) & 63]);
  s = lower(s);
  std::erase_if(s, [](char c) { return c == '-' || c == '_'; });
  while (s.size() < 8) s.push_back('0');  // practically never: keeps the form whole
  std::string out = s.substr(0, 3) + "---" + s.substr(6, 2) + "-" + s.substr(s.size() - 8);
  return out + std::string(kHostSuffixes[rng()() % kHostSuffixes.size()]);
}

void SetUserAgent(std::map<std::string, std::vector<std::string>>& header) {
  auto it = header.find("User-Agent");
  if (it != header.end() && !it->second.empty() && !it->second.front().empty()) return;
  header["User-Agent"] = {randomUA()};
}

}  // namespace vantorel::convert
