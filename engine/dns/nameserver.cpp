// The name-server entries of the engine's configuration: "8.8.8.8", "tls://dns.example#proxy",
// "https://dns.example/dns-query", "dhcp://en0", "rcode://refused" ...

#include "dns/nameserver.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/netip.h"

namespace vantorel::dns {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Decodes %XX only; a '+' stays a plus sign. One bad escape fails the whole string, so a caller
// never sees a half-decoded fragment.
Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both hex digits must lie inside the string: for "a%4", i is 1 and the size 3, so 3 >= 3
    // fails, while "%41" passes with 2 >= 3 false.
    if (i + 2 >= s.size()) return Fail(Errorf("invalid URL escape \"%s\"", s.substr(i, 3)));
    int h = hex(s[i + 1]), l = hex(s[i + 2]);
    if (h < 0 || l < 0) return Fail(Errorf("invalid URL escape \"%s\"", s.substr(i, 3)));
    // "%2F" gives h = 2 and l = 15, so 2 << 4 | 15 = 47, which is '/'. The loop's own i++ then
    // steps past the last digit.
    out.push_back(static_cast<char>(h << 4 | l));
    i += 2;
  }
  return out;
}

const std::vector<std::string_view> kRcodes = {"success",    "format_error",    "server_failure",
                                               "name_error", "not_implemented", "refused"};

}  // namespace

Result<NameServerURL> ParseNameServerURL(std::string_view s) {
  NameServerURL u;
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return Fail(Errorf("parse \"%s\": missing protocol scheme", s));
  for (char c : s.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return Fail(Errorf("parse \"%s\": first path segment in URL cannot contain colon", s));
  }
  u.scheme = lower(s.substr(0, sep));
  std::string_view rest = s.substr(sep + 3);
  // The fragment goes first, so a '?', '/' or '@' after the '#' belongs to it and can't be taken
  // for a query, a path or userinfo.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    auto f = unescape(rest.substr(h + 1));
    if (!f) return Fail(Errorf("parse \"%s\": %s", s, f.error().Message()));
    u.fragment = std::move(*f);
    rest = rest.substr(0, h);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  std::string_view authority = rest;
  if (size_t p = rest.find('/'); p != std::string_view::npos) {
    authority = rest.substr(0, p);
    // The path keeps its leading slash and stays empty when there is none, so it can be appended
    // straight after host:port.
    u.path = rest.substr(p);
  }
  // The last '@' ends the userinfo, so an earlier one stays part of the user text.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.user = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  for (char c : authority) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '%' || c == '"' || c == '<' || c == '>' || c == '\\')
      return Fail(Errorf("parse \"%s\": invalid character in host name", s));
  }
  u.host = authority;
  return u;
}

std::string ParsePureDNSServer(std::string_view server) {
  if (server == "system") return "system://";
  if (auto ip = IPAddr::Parse(server)) {
    return ip->Is4() ? "udp://" + std::string(server) : "udp://[" + std::string(server) + "]";
  }
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return "udp://" + std::string(server);
}

Result<std::string> HostWithDefaultPort(std::string_view host, std::string_view defPort) {
  std::string err;
  auto hp = SplitHostPort(host, &err);
  if (!hp) {
    // Only a missing port is mended by a second try; another split error is returned as it came.
    // With "53" as the default, "dns.example" is retried as "dns.example:53", while
    // "dns.example:5353" passes the first split and keeps its port.
    if (err.find("missing port") == std::string::npos) return Fail(Error::New(err));
    std::string withPort = std::string(host) + ":" + std::string(defPort);
    hp = SplitHostPort(withPort, &err);
    if (!hp) return Fail(Error::New(err));
  }
  return JoinHostPort(hp->host, hp->port);
}

// All or nothing: the first bad entry ends the parse and its index, counted from 0, goes into the
// message, so no partial list is returned.
Result<std::vector<NameServer>> ParseNameServer(const std::vector<std::string>& servers, bool respectRules,
                                                bool preferH3) {
  std::vector<NameServer> out;
  for (size_t i = 0; i < servers.size(); i++) {
    std::string entry = ParsePureDNSServer(servers[i]);
    auto u = ParseNameServerURL(entry);
    if (!u) return Fail(Errorf("DNS NameServer[%d] format error: %s", i, u.error().Message()));
    NameServer ns;
    if (!u->fragment.empty()) {
      std::string_view f = u->fragment;
      // Splits at '&'. "proxy&h3=true" sets ProxyName to "proxy" and Params["h3"] to "true". Empty
      // parts are skipped, and when a key or a bare name is repeated the last one wins.
      for (;;) {
        size_t amp = f.find('&');
        std::string_view part = f.substr(0, amp);
        if (size_t eq = part.find('='); eq != std::string_view::npos) {
          ns.Params.insert_or_assign(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
        } else if (!part.empty()) {
          ns.ProxyName = part;
        }
        if (amp == std::string_view::npos) break;
        f.remove_prefix(amp + 1);
      }
    }
    auto formatErr = [&](const std::string& what) { return Errorf("DNS NameServer[%d] format error: %s", i, what); };
    auto withPort = [&](std::string_view port) -> Result<std::string> {
      auto a = HostWithDefaultPort(u->host, port);
      if (!a) return Fail(formatErr(a.error().Message()));
      return a;
    };
    const std::string& scheme = u->scheme;
    if (scheme == "udp" || scheme == "tcp" || scheme == "tls" || scheme == "quic") {
      auto a = withPort(scheme == "tls" || scheme == "quic" ? "853" : "53");
      if (!a) return Fail(a.error());
      // Plain UDP is written as an empty Net; code that reads NameServer must expect "" there, not
      // "udp".
      ns.Net = scheme == "udp" ? "" : scheme;
      ns.Addr = *a;
    } else if (scheme == "https" || scheme == "http") {
      auto a = withPort(scheme == "https" ? "443" : "80");
      if (!a) return Fail(a.error());
      // Both schemes share Net "https"; the difference survives only in Addr, which is a full URL
      // here instead of host:port.
      ns.Net = "https";
      ns.Addr = scheme + "://" + (u->user.empty() ? "" : u->user + "@") + *a + u->path;
    } else if (scheme == "dhcp") {
      std::string rest = entry.substr(entry.find("://") + 3);
      if (rest == "system") {
        ns.Net = "system";
      } else {
        ns.Net = "dhcp";
        ns.Addr = rest;
      }
    } else if (scheme == "system") {
      ns.Net = "system";
    } else if (scheme == "rcode") {
      if (std::find(kRcodes.begin(), kRcodes.end(), u->host) == kRcodes.end())
        return Fail(formatErr(fmt::format("unsupported RCode type: {}", u->host)));
      ns.Net = "rcode";
      ns.Addr = u->host;
    } else if (scheme == "tailscale" || scheme == "ts") {
      if (u->host.empty()) return Fail(formatErr("missing Tailscale proxy name"));
      ns.Net = "tailscale";
      ns.Addr = u->host;
    } else {
      return Fail(Errorf("DNS NameServer[%d] unsupport scheme: %s", i, scheme));
    }
    if (respectRules && ns.ProxyName.empty()) ns.ProxyName = "RULES";
    ns.PreferH3 = preferH3;
    // A linear search over what was kept so far, so the first of equal entries holds its place in
    // the order.
    if (std::none_of(out.begin(), out.end(), [&](const NameServer& o) { return o.Equal(ns); }))
      out.push_back(std::move(ns));
  }
  return out;
}

}  // namespace vantorel::dns
