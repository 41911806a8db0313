// The router: CORS first (it sees every request, preflights end there), then the guard of a
// server without secret, then authentication, then the route groups.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "common/log/log.h"
#include "common/netip.h"
#include "common/runtime.h"
#include "component/memory/memory.h"
#include "constant/version.h"
#include "hub/route/http.h"

namespace vantorel::route {

namespace {

// Turns one parsed HTTP request into one answer by narrowing it step by step: Route is the entry,
// and each stage either replies and ends the coroutine or lets the request fall through to the
// next. The stages share the Ctx, whose position c.at moves forward as path segments are matched,
// so a handler sees only the part of the path after its own name. The string and host helpers feed
// the origin and host checks, which Route uses in a stricter form when no secret is set. Dashboard
// files are read off the I/O thread and only from below the configured folder.
std::string lower(std::string_view s) {
  std::string out(s);
  // The cast keeps bytes above 127 in the range std::tolower accepts; a negative char would be
  // undefined behaviour.
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// Strips spaces and tabs only. The result is a view into the argument, so the caller's text must
// outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "content-type" -> "Content-Type".
std::string canonicalHeader(std::string_view s) {
  std::string out(s);
  bool up = true;
  for (auto& ch : out) {
    auto u = static_cast<unsigned char>(ch);
    ch = static_cast<char>(up ? std::toupper(u) : std::tolower(u));
    // A hyphen makes the next character upper case. Names in this form can be compared with plain
    // literals in applyCors.
    up = ch == '-';
  }
  return out;
}

// An empty list counts as the catch-all, the same as a list that holds "*".
bool wildcardOrigins(const Cors& cors) {
  return cors.AllowOrigins.empty() ||
         std::find(cors.AllowOrigins.begin(), cors.AllowOrigins.end(), "*") != cors.AllowOrigins.end();
}

// An entry of the list (not the catch-all) names the origin.
bool listedOrigin(const Cors& cors, std::string_view origin) {
  // Both sides are lowered, so the comparison ignores case.
  std::string o = lower(origin);
  for (const auto& raw : cors.AllowOrigins) {
    std::string e = lower(raw);
    if (e == "*") continue;
    // Only the first star is a wildcard; a second one would be part of post and has to match
    // literally.
    auto star = e.find('*');
    if (star == std::string::npos) {
      if (e == o) return true;
      continue;
    }
    std::string_view pre = std::string_view(e).substr(0, star), post = std::string_view(e).substr(star + 1);
    // The length check keeps prefix and suffix from sharing characters: "ab*bc" must not match
    // "abc", which starts with "ab" and ends with "bc" but has 3 characters where 4 are needed.
    if (o.size() >= pre.size() + post.size() && o.starts_with(pre) && o.ends_with(post)) return true;
  }
  return false;
}

bool originAllowed(const Cors& cors, std::string_view origin) {
  return wildcardOrigins(cors) || listedOrigin(cors, origin);
}

// HEAD and OPTIONS are not in the set. applyCors lets OPTIONS through by its own test, while a
// HEAD request from another origin gets no allow-origin header.
bool methodAllowed(std::string_view m) {
  auto u = upper(m);
  return u == "GET" || u == "POST" || u == "PUT" || u == "PATCH" || u == "DELETE";
}

// A host name or IP literal that only this machine answers to.
bool loopbackHost(std::string_view host) {
  // An IPv6 literal stands in brackets in a URL, and the address parser gets it without them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (lower(host) == "localhost") return true;
  auto ip = IPAddr::Parse(host);
  return ip && ip->IsLoopback();
}

// The Host header names this machine: localhost or any IP literal (a DNS name could be rebound
// to 127.0.0.1 by a hostile page).
bool hostHeaderSafe(std::string_view host) {
  // Must come first: front() below needs a non-empty string.
  if (host.empty()) return false;
  std::string_view name = host;
  if (name.front() == '[') {
    auto end = name.find(']');
    if (end == std::string_view::npos) return false;
    // For "[::1]:9090" the closing bracket is at 4, so the 3 characters "::1" are parsed. What
    // follows the bracket, such as a port, is not looked at.
    return IPAddr::Parse(name.substr(1, end - 1)).has_value();
  }
  // Cuts the port at the last colon: "localhost:9090" becomes "localhost".
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  return lower(name) == "localhost" || IPAddr::Parse(name).has_value();
}

bool loopbackOrigin(std::string_view origin) {
  // An opaque origin is sent as the word "null". It has no scheme, does not parse as a URI and so
  // counts as not local.
  auto u = boost::urls::parse_uri(origin);
  if (!u) return false;
  if (u->scheme() != "http" && u->scheme() != "https") return false;
  return loopbackHost(u->encoded_host());
}

// Applies the CORS layer; true when the request was a preflight and is answered.
Task<bool> applyCors(Ctx& c) {
  auto& headers = c.extra;
  const auto& cors = c.settings.Cors;
  auto originIt = c.req.find(http::field::origin);
  auto acrm = c.req[http::field::access_control_request_method];
  // A preflight needs all three: OPTIONS, an Origin and a requested method. A plain OPTIONS
  // request goes on to the routes like any other.
  if (c.Method() == http::verb::options && originIt != c.req.end() && !acrm.empty()) {
    auto res = c.Reply(http::status::ok);
    // set replaces the field while insert adds further ones, so the answer carries three Vary
    // fields. They go out on a refusal too, since a cache must not reuse that for another origin.
    res.set(http::field::vary, "Origin");
    res.insert(http::field::vary, "Access-Control-Request-Method");
    res.insert(http::field::vary, "Access-Control-Request-Headers");
    std::string origin(originIt->value());
    // A refused preflight still answers 200. The browser reads the refusal from the allow headers
    // that are then left out.
    bool ok = originAllowed(cors, origin) && methodAllowed(acrm);
    std::vector<std::string> hdrs;
    std::string_view list = c.req[http::field::access_control_request_headers];
    // Walks the comma-separated list and stops at the first header that is not permitted. For
    // "content-type, x-a" the first item becomes Content-Type and passes, the second becomes X-A
    // and clears ok.
    while (ok && !list.empty()) {
      auto comma = list.find(',');
      auto item = trim(list.substr(0, comma));
      // Without a comma this was the last item, and the emptied list ends the loop.
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      // Empty items, as in "a,,b", are skipped and refuse nothing.
      if (item.empty()) continue;
      auto h = canonicalHeader(item);
      if (h != "Content-Type" && h != "Authorization" && h != "Origin") ok = false;
      hdrs.push_back(std::move(h));
    }
    if (ok) {
      res.set(http::field::access_control_allow_origin, wildcardOrigins(cors) ? std::string("*") : origin);
      res.set(http::field::access_control_allow_methods, upper(acrm));
      if (!hdrs.empty()) {
        std::string joined;
        for (const auto& h : hdrs) joined += (joined.empty() ? "" : ", ") + h;
        res.set(http::field::access_control_allow_headers, joined);
      }
      // Granted only when the browser asks for it and the settings permit it.
      if (cors.AllowPrivateNetwork && c.req["Access-Control-Request-Private-Network"] == "true")
        res.set("Access-Control-Allow-Private-Network", "true");
      // In seconds: the browser may reuse this permission for five minutes.
      res.set(http::field::access_control_max_age, "300");
    }
    res.prepare_payload();
    co_await c.ex.Send(std::move(res));
    co_return true;
  }
  // Set even when the request has no Origin, because the answer would differ if it had one.
  headers.set(http::field::vary, "Origin");
  if (originIt != c.req.end()) {
    std::string origin(originIt->value());
    // An origin or method that is not allowed does not stop the request here. The answer only
    // lacks the header that would let the page read it.
    bool m = c.Method() == http::verb::options || methodAllowed(c.req.method_string());
    if (m && originAllowed(cors, origin))
      headers.set(http::field::access_control_allow_origin, wildcardOrigins(cors) ? std::string("*") : origin);
  }
  co_return false;
}

bool authorized(const Ctx& c) {
  const auto& secret = c.settings.Secret;
  // With no secret there is nothing to compare; Route has by then checked the Host and Origin
  // headers instead.
  if (secret.empty()) return true;
  // Browser scripts cannot set an Authorization header on a WebSocket, so the secret may come in
  // the query. A non-empty token decides alone; the header is tried only when the token is empty.
  if (c.req[http::field::upgrade] == "websocket") {
    auto token = c.Query("token");
    if (!token.empty()) return SafeEqual(token, secret);
  }
  std::string_view header = c.req[http::field::authorization];
  auto space = header.find(' ');
  if (space == std::string_view::npos) return false;
  // The scheme is compared exactly, so "bearer" in lower case is refused. Everything after the
  // first space is the secret.
  return header.substr(0, space) == "Bearer" && SafeEqual(header.substr(space + 1), secret);
}

// Looks the extension up without regard to case; an unknown or missing one gives the generic
// binary type.
std::string_view contentTypeOf(const std::filesystem::path& p) {
  static const std::pair<std::string_view, std::string_view> types[] = {{".html", "text/html; charset=utf-8"},
                                                                        {".htm", "text/html; charset=utf-8"},
                                                                        {".js", "text/javascript; charset=utf-8"},
                                                                        {".mjs", "text/javascript; charset=utf-8"},
                                                                        {".css", "text/css; charset=utf-8"},
                                                                        {".json", "application/json"},
                                                                        {".svg", "image/svg+xml"},
                                                                        {".png", "image/png"},
                                                                        {".jpg", "image/jpeg"},
                                                                        {".ico", "image/x-icon"},
                                                                        {".webp", "image/webp"},
                                                                        {".woff", "font/woff"},
                                                                        {".woff2", "font/woff2"},
                                                                        {".txt", "text/plain; charset=utf-8"},
                                                                        {".wasm", "application/wasm"},
                                                                        {".webmanifest", "application/manifest+json"}};
  auto ext = lower(p.extension().string());
  for (auto [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

// A regular file below the dashboard folder's real path (links resolved), or none.
std::optional<std::filesystem::path> uiFile(const std::string& root, std::string_view rel) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // canonical needs an existing path and resolves its links, so base can be compared with the
  // resolved file below.
  auto base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  std::string decoded;
  if (auto pv = boost::urls::make_pct_string_view(rel)) {
    decoded = pv->decode();
  } else {
    return std::nullopt;
  }
  // A NUL would end the name early in the system calls, which would then open another path than
  // the one checked here.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  // relative_path drops the leading slash; joining an absolute path would replace base altogether.
  // canonical then resolves ".." and links, so the prefix check sees where the path really leads.
  auto p = fs::canonical(base / fs::path(decoded).relative_path(), ec);
  if (ec) return std::nullopt;
  // A folder stands for its index.html, which is resolved again because it may itself be a link.
  if (fs::is_directory(p, ec)) p = fs::canonical(p / "index.html", ec);
  if (ec || !fs::is_regular_file(p, ec)) return std::nullopt;
  // The slash makes the prefix end at a folder border: with base "/srv/ui", the path "/srv/ui2/x"
  // must not match.
  auto b = base.string() + "/";
  if (!p.string().starts_with(b)) return std::nullopt;
  return p;
}

Task<void> serveUI(Ctx& c) {
  if (c.Method() != http::verb::get && c.Method() != http::verb::head)
    co_return co_await SendMethodNotAllowed(c, "GET");
  // Nothing follows "ui" in the path. The redirect adds the slash so that relative links in the
  // page resolve below the folder and not beside it.
  if (c.Left() == 0) {
    auto res = c.Reply(http::status::temporary_redirect);
    res.set(http::field::location, "/ui/");
    res.prepare_payload();
    co_await c.ex.Send(std::move(res));
    co_return;
  }
  std::string rel;
  // The segments are joined still percent-encoded; uiFile decodes them.
  for (size_t i = c.at; i < c.segs.size(); ++i) rel += "/" + c.segs[i];
  auto root = c.settings.UIPath;
  // Holds its own copies of root and rel and touches nothing of c, as it runs on another thread
  // than the request. A file that cannot be opened gives the same 404 as a missing one.
  auto read = [root, rel]() -> std::optional<std::pair<std::string, std::string>> {
    auto p = uiFile(root, rel);
    if (!p) return std::nullopt;
    std::ifstream in(*p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::pair{std::move(body), std::string(contentTypeOf(*p))};
  };
  auto file = co_await RunBlocking(std::move(read));
  if (!file) co_return co_await SendNotFound(c);
  auto res = c.Reply(http::status::ok);
  res.set(http::field::content_type, file->second);
  res.body() = std::move(file->first);
  res.prepare_payload();
  co_await c.ex.Send(std::move(res));
}

Task<void> serveDebug(Ctx& c) {
  // Gives unused memory back to the system and answers 200 with an empty body.
  if (c.Left() == 1 && c.Seg() == "gc") {
    if (c.Method() != http::verb::put) co_return co_await SendMethodNotAllowed(c, "PUT");
    memory::FreeOSMemory();
    auto res = c.Reply(http::status::ok);
    res.prepare_payload();
    co_await c.ex.Send(std::move(res));
    co_return;
  }
  co_await SendNotFound(c);
}

Task<void> routeAuthenticated(Ctx& c) {
  if (c.Left() == 0) {
    if (c.Method() != http::verb::get) co_return co_await SendMethodNotAllowed(c, "GET");
    boost::json::object o;
    o["hello"] = "kestrovan";
    co_return co_await SendJSON(c, std::move(o));
  }
  const std::string& first = c.Seg();
  if (first == "version" && c.Left() == 1) {
    if (c.Method() != http::verb::get) co_return co_await SendMethodNotAllowed(c, "GET");
    boost::json::object o;
    o["kelm"] = true;
    o["version"] = std::string(constant::EngineVersion);
    co_return co_await SendJSON(c, std::move(o));
  }
  // These four share one handler, so it is called before the position moves and can still read
  // which name was asked for.
  if ((first == "logs" || first == "traffic" || first == "memory" || first == "connections"))
    co_return co_await ServeStreams(c);
  // From here the handlers see only what follows the group's name. first still holds the old
  // segment.
  ++c.at;
  if (first == "configs") co_return co_await ServeConfigs(c);
  if (first == "proxies") co_return co_await ServeProxies(c);
  if (first == "group") co_return co_await ServeGroups(c);
  if (first == "rules") co_return co_await ServeRules(c);
  if (first == "providers" && c.Left() >= 1 && (c.Seg() == "proxies" || c.Seg() == "rules")) {
    // One co_await per branch: GCC 12 destroys the frame of an awaitable chosen by ?: twice.
    bool proxies = c.Seg() == "proxies";
    // Steps past the second name as well, which is why it was read into proxies first.
    ++c.at;
    if (proxies) co_return co_await ServeProviders(c);
    co_return co_await ServeRuleProviders(c);
  }
  if (first == "cache") co_return co_await ServeCache(c);
  if (first == "dns") co_return co_await ServeDNS(c);
  if (first == "storage") co_return co_await ServeStorage(c);
  if (first == "restart") co_return co_await ServeRestart(c);
  if (first == "upgrade") co_return co_await ServeUpgrade(c);
  // Outside debug mode the path falls through and answers 404, like a name that does not exist.
  if (first == "debug" && c.settings.IsDebug) co_return co_await serveDebug(c);
  co_await SendNotFound(c);
}

}  // namespace

// Unequal lengths return at once. For equal lengths every byte is read, so the time does not tell
// where the first difference lies.
bool SafeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  // XOR gives 0 for equal bytes and OR keeps any bit that ever differed: 'a' against 'c' is 0x61 ^
  // 0x63 = 0x02, and acc stays non-zero from then on.
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Keeps the compiler from ending the loop early on a non-zero accumulator.
  asm volatile("" : "+r"(acc));
  return acc == 0;
}

// The order matters: a preflight carries no credentials, so it has to be answered before any check
// that could refuse it.
Task<void> Route(Ctx& c) {
  if (co_await applyCors(c)) co_return;
  const auto& s = c.settings;
  if (s.Secret.empty()) {
    // Without a secret only this machine may talk to the server: a page elsewhere may neither
    // reach it through a rebound name nor drive it with simple cross-site requests.
    if (!hostHeaderSafe(c.req[http::field::host]))
      co_return co_await SendError(c, http::status::forbidden, "Host not allowed");
    auto origin = c.req.find(http::field::origin);
    // A foreign origin passes only if the list names it. The catch-all, written or implied by an
    // empty list, is not enough here, because listedOrigin skips it.
    if (origin != c.req.end() && !loopbackOrigin(origin->value()) && !listedOrigin(s.Cors, origin->value()))
      co_return co_await SendError(c, http::status::forbidden, "Origin not allowed");
  }
  // The DNS-over-HTTPS path and the dashboard lie outside authentication.
  if (s.DohServer.size() > 1 && s.DohServer.front() == '/') {
    // Compares the path without its query. With no '?' find gives npos and the whole target is
    // taken.
    std::string path = c.req.target().substr(0, c.req.target().find('?'));
    if (path == s.DohServer) co_return co_await ServeDoH(c);
  }
  // Without a dashboard folder "ui" is no special name and goes on to authentication.
  if (!s.UIPath.empty() && c.Left() >= 1 && c.Seg() == "ui") {
    ++c.at;
    co_return co_await serveUI(c);
  }
  if (!authorized(c)) co_return co_await SendError(c, http::status::unauthorized, kUnauthorized);
  co_await routeAuthenticated(c);
}

}  // namespace vantorel::route
