// The vmess:// share link: a base64 JSON body, or the query form VLESS links use too.
#include "adapter/convert/link.h"
#include "adapter/registry.h"

#include <algorithm>

#include <boost/json.hpp>
#include <boost/url.hpp>

#include "common/log/log.h"

namespace vantorel::protocol::vmess {

using namespace convert;

namespace {

namespace urls = boost::urls;

// Turns the decoded text into a proxy map, or gives nullopt when it is not JSON, not an object or
// has no string "ps". The other fields are not checked here: a missing "add", "port" or "id" goes
// into the map as an empty Value.
std::optional<ValueMap> vmessJSON(Names& names, const std::string& decoded) {
  boost::system::error_code ec;
  boost::json::stream_parser p;
  p.write_some(decoded, ec);  // the first JSON value; what follows it is ignored
  if (ec && !p.done()) return std::nullopt;
  if (!p.done()) {
    // Marks the end of the input: a body cut off inside its object fails here instead of being
    // taken as complete.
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
  // A number or any other non-string value reads as empty text, just like an absent key.
  auto textOf = [&](const char* k) -> std::string {
    auto* e = o.if_contains(k);
    return e && e->is_string() ? std::string(e->get_string()) : std::string();
  };
  ValueMap m;
  // The name is claimed only after the checks above, so a rejected body does not use one up.
  m.Set("name", names.Unique(std::string(ps->get_string())));
  m.Set("type", "vmess");
  m.Set("server", field("add"));
  m.Set("port", field("port"));
  m.Set("uuid", field("id"));
  m.Set("alterId", o.contains("aid") ? field("aid") : Value(int64_t(0)));
  m.Set("udp", true);
  m.Set("xudp", true);
  auto* tls = o.if_contains("tls");
  // Tested by suffix: "tls" and "XTLS" both turn TLS on, while an empty text or "none" leaves it
  // off.
  m.Set("tls", tls && tls->is_string() && Lower(tls->get_string()).ends_with("tls"));
  m.Set("skip-cert-verify", false);
  std::string scy = textOf("scy");
  m.Set("cipher", scy.empty() ? "auto" : scy);
  SetIf(m, "servername", textOf("sni"));
  auto* alpn = o.if_contains("alpn");
  if (tls && tls->is_string() && alpn && alpn->is_string()) m.Set("alpn", SplitList(std::string(alpn->get_string())));
  auto* net = o.if_contains("net");
  if (!net || !net->is_string()) return m;
  std::string network = Lower(net->get_string());
  auto* type = o.if_contains("type");
  // "type" decides first: net "tcp" with type "http" becomes "http", and net "http" without that
  // type becomes "h2".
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
      // The path may be relative, such as "/vm?ed=2048", or a whole URL with a scheme. If neither
      // parse succeeds, the text is stored as it is.
      auto pu = urls::parse_relative_ref(path);
      if (!pu) pu = urls::parse_uri(path);
      if (pu && HasParams(*pu)) {
        urls::url rebuilt(*pu);
        std::string ed, eh;
        for (auto q : pu->params()) {
          if (q.key == "ed" && ed.empty()) ed = q.value;
          if (q.key == "eh" && eh.empty()) eh = q.value;
        }
        // With a decimal "ed", "/vm?ed=2048&b=2&a=1" hands 2048 to EarlyData and leaves the path
        // "/vm?a=1&b=2". Otherwise the path keeps its query unchanged.
        if (!ed.empty() && Decimal(ed)) {
          EarlyData(ws, network, ed, "");
          // The path without "ed", its query re-encoded with sorted keys.
          std::vector<std::pair<std::string, std::string>> rest;
          for (auto q : pu->params()) {
            if (q.key != "ed") rest.emplace_back(q.key, q.value);
          }
          // The stable sort keeps repeated keys in their order within the link.
          std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
          rebuilt.remove_query();
          if (!rest.empty()) {
            for (const auto& [k, val] : rest) rebuilt.params().append({k, val});
          }
          // pu is a view into path, so path may be overwritten only here, after the last read
          // through pu; ed, eh and rest hold copies.
          path = std::string(rebuilt.buffer());
        }
        // Set after EarlyData, so a header name from the link has the last word. It applies
        // without "ed" too.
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

// Expects a line with "://" in it. A body that decodes as base64 is handled as JSON only: if that
// fails the link is dropped and the query form is not tried.
void parseLink(Names& names, std::string_view line, std::vector<Value>& out) {
  std::string_view body = line.substr(line.find("://") + 3);
  if (auto decoded = DecodeBase64Lenient(body)) {
    if (auto m = vmessJSON(names, *decoded)) out.emplace_back(std::move(*m));
    return;
  }
  auto l = Link::Parse(line);
  if (!l) return;
  ValueMap m;
  auto r = HandleVShareLink(names, *l, "vmess", m);
  if (!r) {
    log::Warnln("error:%s line:%s", r.error().Message(), std::string(line));
    return;
  }
  m.Set("alterId", int64_t(0));
  std::string enc = l->Q("encryption");
  m.Set("cipher", enc.empty() ? "auto" : enc);
  out.emplace_back(std::move(m));
}

}  // namespace

void RegisterLink(adapter::ProtocolRegistry& r) { r.Link("vmess", &parseLink); }

}  // namespace vantorel::protocol::vmess
