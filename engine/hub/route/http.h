#pragma once
// What every route handler of the control server sees: the parsed request, its path segments and
// query, and the connection it came on (for whole replies, streamed replies and take-over).

#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url.hpp>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.h"
#include "hub/route/route.h"

namespace vantorel::listener {
class Manager;  // listener/listener.h
}  // namespace vantorel::listener

namespace vantorel::route {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The connection (HTTP/1.1) or stream (HTTP/2) a request came on. Both versions hand the router
// the same Request; only the way a reply travels differs.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Writes a whole response; false when the peer is gone.
  virtual Task<bool> Send(Response res) = 0;
  // Starts a reply whose body follows piece by piece and never ends on its own (the streams);
  // false when the peer is gone.
  virtual Task<bool> BeginStream(Response head) = 0;
  // One piece of such a body, handed to the peer before this returns; false when it is gone.
  virtual Task<bool> WriteBody(std::string_view piece) = 0;
  // Writes bytes as they are, after a take-over (HTTP/1.1 only); false when the peer is gone.
  virtual Task<bool> Write(std::string_view bytes) = 0;
  // The connection leaves its server: the server's close no longer reaches it and no further
  // request is read from it (WebSocket streams outlive a re-creation).
  virtual void TakeOver() = 0;
  // No further request is read after the current one.
  virtual void CloseAfter() = 0;
  // f runs once the peer is known to be gone before the handler ended (an HTTP/2 stream reset
  // or its connection lost; on plain HTTP/1.1 the client's end of its connection), so that a
  // stream waiting for its next record ends now; an empty f clears it. Under TLS, HTTP/1.1 learns
  // of a departed peer only when a write fails.
  virtual void OnGone(std::function<void()> f) { (void)f; }
};

// The settings one router was built with.
struct RouterSettings {
  bool IsDebug = false;
  std::string Secret;
  std::string DohServer;
  route::Cors Cors;
  std::string UIPath;
  listener::Manager* Listeners = nullptr;  // of the configuration routes
};

struct Ctx {
  Exchange& ex;
  const Request& req;
  const RouterSettings& settings;
  std::vector<std::string> segs;  // path segments as the client escaped them
  boost::urls::params_view params;
  size_t at = 0;       // segments consumed by the route prefixes so far
  http::fields extra;  // headers every reply carries (CORS)

  // First value of a query parameter; empty when missing.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // The segments not consumed yet.
  size_t Left() const { return segs.size() - at; }
  const std::string& Seg(size_t i = 0) const { return segs[at + i]; }
  http::verb Method() const { return req.method(); }
  // Response with the request's version and keep-alive.
  Response Reply(http::status status) const;
};

// The JSON text of v followed by a line feed, with <, > and & escaped.
std::string EncodeJSON(const boost::json::value& v);
// A request body read as one JSON value; whatever follows that value is ignored. An empty body
// or a value cut short sets ec.
boost::json::value ParseBody(std::string_view body, error_code& ec);

// Replies of the route conventions.
// The value is consumed: a large table is not copied on its way out.
Task<void> SendJSON(Ctx& c, boost::json::value&& v, http::status status = http::status::ok);
Task<void> SendJSON(Ctx& c, boost::json::object&& v, http::status status = http::status::ok);
// The JSON text as it is (already encoded, line feed included).
Task<void> SendRawJSON(Ctx& c, std::string body, http::status status = http::status::ok);
Task<void> SendError(Ctx& c, http::status status, std::string_view message);
Task<void> SendNoContent(Ctx& c);
Task<void> SendText(Ctx& c, http::status status, std::string_view text);
Task<void> SendNotFound(Ctx& c);
// `allowed`: the methods the path accepts, separated by spaces.
Task<void> SendMethodNotAllowed(Ctx& c, std::string_view allowed);
Task<void> SendOK(Ctx& c);  // {"status": "ok"}

inline constexpr std::string_view kBodyInvalid = "Body invalid";
inline constexpr std::string_view kNotFound = "Resource not found";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kUnauthorized = "Unauthorized";

// A path segment percent-decoded once more; unchanged when it holds a malformed escape.
std::string GetEscapeParam(std::string_view segment);

// Route groups; each is given the request with its prefix consumed.
Task<void> ServeStreams(Ctx& c);        // /logs, /traffic, /memory, /connections
Task<void> ServeProxies(Ctx& c);        // /proxies
Task<void> ServeGroups(Ctx& c);         // /group
Task<void> ServeProviders(Ctx& c);      // /providers/proxies
Task<void> ServeRuleProviders(Ctx& c);  // /providers/rules
Task<void> ServeRules(Ctx& c);          // /rules
Task<void> ServeDNS(Ctx& c);            // /dns
Task<void> ServeCache(Ctx& c);          // /cache
Task<void> ServeStorage(Ctx& c);        // /storage
Task<void> ServeConfigs(Ctx& c);        // /configs
Task<void> ServeRestart(Ctx& c);        // /restart
Task<void> ServeUpgrade(Ctx& c);        // /upgrade
Task<void> ServeDoH(Ctx& c);            // the DNS-over-HTTPS path
Task<void> UpdateGeoDatabases(Ctx& c);

// Bounds every request is held to, whatever its HTTP version.
inline constexpr uint64_t kBodyLimit = 16 << 20;  // a whole profile fits; storage checks its own 1 MiB
inline constexpr uint32_t kHeaderLimit = 8 << 10;

// Routes one parsed request: its target split, then Route. A target that is no path is answered
// 400; false then.
Task<bool> ServeRequest(Exchange& ex, const Request& req, const RouterSettings& settings);

// The router of one server: CORS, then the loopback guard and authentication, then the routes.
Task<void> Route(Ctx& c);

// Constant-time comparison of two texts of equal length.
bool SafeEqual(std::string_view a, std::string_view b);

// WebSocket server side: the handshake on a parsed request (answering failures itself; true when
// the connection was switched) and one unmasked, unfragmented frame.
Task<bool> WsUpgrade(Ctx& c);
std::string WsFrameHeader(uint8_t opcode, size_t length);

}  // namespace vantorel::route
