#include "adapter/convert/link.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/json.hpp>
#include <boost/url.hpp>

#include "adapter/convert/base64.h"
#include "adapter/convert/converter.h"
#include "adapter/outbound/random_headers.h"
#include "common/text/strings.h"
#include "common/utils/uuid.h"

namespace vantorel::convert {

namespace urls = boost::urls;

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::string Names::Unique(const std::string& name) {
  // The first use inserts 0 and returns the name as it is; repeats of "n" give "n-01", "n-02", and
  // from the tenth on "n-10" without the zero.
  auto [it, fresh] = counts_.try_emplace(name, 0);
  if (fresh) return name;
  ++it->second;
  return name + "-" + (it->second < 10 ? "0" : "") + std::to_string(it->second);
}

bool HasParams(const urls::url_view& u) { return u.has_query() && !u.encoded_query().empty(); }

std::optional<Link> Link::Parse(std::string_view line) {
  auto r = urls::parse_uri(line);
  if (!r) return std::nullopt;
  Link l;
  l.u = *r;
  // Without an authority part, server, port and user all stay empty, and callers have to test for
  // that.
  if (l.u.has_authority()) {
    std::string host = l.u.host_address();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    l.server = std::move(host);
    l.port = l.u.port();
    if (!l.port.empty() && !allDigits(l.port)) l.port.clear();
    if (l.u.has_userinfo()) {
      l.user = l.u.user();
      // Kept apart from the text because "u:@h" and "u@h" both give an empty password.
      l.hasPassword = l.u.has_password();
      l.password = l.u.password();
    }
  }
  if (l.u.has_fragment()) l.fragment = l.u.fragment();
  return l;
}

std::string Link::Q(std::string_view key) const {
  if (!HasParams(u)) return {};
  for (auto p : u.params()) {
    // The first match wins, so "a=1&a=2" gives "1". A missing key, a key without a value and an
    // empty value all read as "".
    if (p.key == key) return p.has_value ? std::string(p.value) : std::string();
  }
  return {};
}

std::vector<std::string> Link::All(std::string_view key) const {
  std::vector<std::string> out;
  if (!HasParams(u)) return out;
  for (auto p : u.params()) {
    // Keeps link order, and a key without a value adds an empty text, so positions still line up
    // with the query.
    if (p.key == key) out.emplace_back(p.value);
  }
  return out;
}

ValueMap EntryOf(Names& names, const Link& l, const char* type, const std::string& port) {
  ValueMap m;
  m.Set("name", names.Unique(l.fragment));
  m.Set("type", type);
  m.Set("server", l.server);
  // The port given in the link wins; the argument is only a fallback. Either way it is stored as
  // text.
  m.Set("port", l.port.empty() && !port.empty() ? port : l.port);
  return m;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// Text that is no recognised boolean counts as false.
bool Truth(const std::string& s) { return text::ParseBool(s).value_or(false); }

Value::List SplitList(const std::string& s) {
  Value::List out;
  for (auto& part : text::Split(s, ',')) out.emplace_back(std::move(part));
  return out;
}

void SetIf(ValueMap& m, const char* key, const std::string& v) {
  if (!v.empty()) m.Set(key, v);
}

std::optional<int64_t> Decimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so "12a", "+5", the empty string and values beyond 64 bits
  // give nothing, while "-5" is accepted.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> DecodeBase64Lenient(std::string_view s) {
  // Unpadded mode refuses '=', so "aGk=" fails here and succeeds in the second try. Text whose
  // length needs no padding already passes the first.
  if (auto d = DecodeBase64(s, {.urlSafe = false, .padded = false, .skipNewlines = true})) return d;
  return DecodeBase64(s, {.urlSafe = false, .padded = true, .skipNewlines = true});
}

void EarlyData(ValueMap& opts, const std::string& network, const std::string& ed, const std::string& eh) {
  if (!ed.empty()) {
    if (network == "ws") {
      // Dereferenced without a check: for "ws" the caller must have made sure that a non-empty ed
      // parses, as HandleVShareLink does.
      opts.Set("max-early-data", *Decimal(ed));
      opts.Set("early-data-header-name", "Sec-WebSocket-Protocol");
    } else if (network == "httpupgrade") {
      opts.Set("v2ray-http-upgrade-fast-open", true);
    }
  }
  // Comes last so that an explicit eh replaces the header name set above; it also applies when ed
  // is empty.
  if (!eh.empty()) opts.Set("early-data-header-name", eh);
}

Result<void> HandleVShareLink(Names& names, const Link& l, const std::string& scheme, ValueMap& m) {
  m.Set("name", names.Unique(l.fragment));
  if (l.server.empty()) return Fail(Error::New("url.Hostname() is empty"));
  if (l.port.empty()) return Fail(Error::New("url.Port() is empty"));
  m.Set("type", scheme);
  m.Set("server", l.server);
  m.Set("port", l.port);
  m.Set("uuid", l.user);
  m.Set("udp", true);
  std::string security = Lower(l.Q("security"));
  if (security.ends_with("tls") || security == "reality") {
    m.Set("tls", true);
    std::string fp = l.Q("fp");
    m.Set("client-fingerprint", fp.empty() ? "chrome" : fp);
    if (auto a = l.Q("alpn"); !a.empty()) m.Set("alpn", SplitList(a));
    SetIf(m, "fingerprint", l.Q("pcs"));
  }
  SetIf(m, "servername", l.Q("sni"));
  if (auto pbk = l.Q("pbk"); !pbk.empty())
    m.Set("reality-opts", ValueMap{{"public-key", pbk}, {"short-id", l.Q("sid")}});
  std::string pe = l.Q("packetEncoding");
  if (pe == "packet") {
    m.Set("packet-addr", true);
  } else if (pe != "none") {
    m.Set("xudp", true);
  }
  std::string network = Lower(l.Q("type"));
  if (network.empty()) network = "tcp";
  if (network == "tcp" && Lower(l.Q("headerType")) == "http") {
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
          if (auto* e = o.if_contains(k); e && e->is_string() && !e->get_string().empty())
            x.Set(to, std::string(e->get_string()));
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
    ValueMap ws{{"path", path}, {"headers", ValueMap{{"User-Agent", outbound::RandomUA()}, {"Host", host}}}};
    std::string ed = l.Q("ed");
    if (!ed.empty() && !Decimal(ed)) {
      return Fail(
          Errorf("bad WebSocket max early data size: strconv.Atoi: parsing %s: invalid syntax", text::Quote(ed)));
    }
    EarlyData(ws, network, ed, l.Q("eh"));
    m.Set("ws-opts", std::move(ws));
  }
  return {};
}

void AppendUserPassLink(Names& names, std::string_view line, const char* type, bool tls, std::vector<Value>& out) {
  auto l = Link::Parse(line);
  if (!l || l->server.empty() || l->port.empty()) return;
  // Taken after the checks, so unlike in HandleVShareLink a rejected link uses up no number.
  // Without a fragment the name is "server:port".
  std::string name = names.Unique(l->fragment.empty() ? l->server + ":" + l->port : l->fragment);
  std::string user, password;
  std::string info(l->u.encoded_userinfo());
  if (!info.empty()) {
    // The info may be Base64 or plain: "dTpw" decodes to "u:p", while a literal "u:p" fails on the
    // colon and is used as it stands.
    std::string plain = DecodeBase64Lenient(info).value_or(info);
    auto parts = text::Split(plain, ':');
    user = parts[0];
    if (parts.size() == 2) password = parts[1];
  }
  ValueMap m;
  m.Set("name", name);
  m.Set("type", type);
  m.Set("server", l->server);
  m.Set("port", l->port);
  m.Set("username", user);
  m.Set("password", password);
  m.Set("skip-cert-verify", false);
  if (tls) m.Set("tls", true);
  out.emplace_back(std::move(m));
}

}  // namespace vantorel::convert
