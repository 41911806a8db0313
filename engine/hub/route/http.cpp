// Answer conventions shared by every route.

#include "hub/route/http.h"

#include "common/collections/ordered_map.h"
#include "common/net/websocket.h"

namespace vantorel::route {

// The view decodes percent escapes, so token=se%20cret gives "se cret". A parameter present
// without a value also gives the empty text; HasQuery tells the two apart.
std::string Ctx::Query(std::string_view name) const {
  auto it = params.find(name);
  if (it == params.end()) return {};
  return std::string((*it).value);
}

bool Ctx::HasQuery(std::string_view name) const { return params.find(name) != params.end(); }

// The headers in extra go in with insert, not set, so a name held twice there stays two header
// lines. There is no Content-Length yet: a caller that adds a body calls prepare_payload
// afterwards.
Response Ctx::Reply(http::status status) const {
  Response res{status, req.version()};
  for (const auto& f : extra) res.insert(f.name_string(), f.value());
  res.keep_alive(req.keep_alive());
  return res;
}

std::string EncodeJSON(const boost::json::value& v) { return collections::detail::EncodeJSONValue(v); }

boost::json::value ParseBody(std::string_view body, error_code& ec) {
  boost::json::stream_parser p;
  // Stops at the end of the first value; a number at the very end needs the finish to close it.
  p.write_some(body.data(), body.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return nullptr;
  return p.release();
}

namespace {
// Takes the response by value, so the coroutine owns it for the whole write. Whether the peer was
// still there is dropped.
Task<void> sendResponse(Exchange& ex, Response res) { co_await ex.Send(std::move(res)); }
}  // namespace

// These helpers build the whole reply before the coroutine that writes it starts, so no
// temporary of a caller's co_await expression is kept across the write.
Task<void> SendRawJSON(Ctx& c, std::string body, http::status status) {
  auto res = c.Reply(status);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  // Comes after the body is set, since Content-Length is computed from it here.
  res.prepare_payload();
  return sendResponse(c.ex, std::move(res));
}

Task<void> SendJSON(Ctx& c, boost::json::value&& v, http::status status) {
  // The text is made before any coroutine starts, so v need not outlive this call.
  return SendRawJSON(c, EncodeJSON(v), status);
}

Task<void> SendJSON(Ctx& c, boost::json::object&& v, http::status status) {
  return SendRawJSON(c, EncodeJSON(boost::json::value(std::move(v))), status);
}

Task<void> SendError(Ctx& c, http::status status, std::string_view message) {
  boost::json::object o;
  // Copies the text, so message may view a temporary of the caller.
  o["message"] = message;
  return SendJSON(c, std::move(o), status);
}

// A 204 carries neither body nor Content-Length, hence no prepare_payload.
Task<void> SendNoContent(Ctx& c) { return sendResponse(c.ex, c.Reply(http::status::no_content)); }

Task<void> SendText(Ctx& c, http::status status, std::string_view text) {
  auto res = c.Reply(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  res.prepare_payload();
  return sendResponse(c.ex, std::move(res));
}

Task<void> SendNotFound(Ctx& c) { return SendText(c, http::status::not_found, "404 page not found\n"); }

// Each method becomes an Allow line of its own: "GET PUT" gives "Allow: GET" and "Allow: PUT".
Task<void> SendMethodNotAllowed(Ctx& c, std::string_view allowed) {
  auto res = c.Reply(http::status::method_not_allowed);
  while (!allowed.empty()) {
    auto sp = allowed.find(' ');
    // For the last method sp is npos, and substr then takes the rest of the text.
    res.insert(http::field::allow, allowed.substr(0, sp));
    allowed = sp == std::string_view::npos ? std::string_view{} : allowed.substr(sp + 1);
  }
  // Sets Content-Length: 0, without which a client on a kept connection could not tell where the
  // reply ends.
  res.prepare_payload();
  return sendResponse(c.ex, std::move(res));
}

Task<void> SendOK(Ctx& c) {
  boost::json::object o;
  o["status"] = "ok";
  return SendJSON(c, std::move(o));
}

Task<bool> ServeRequest(Exchange& ex, const Request& req, const RouterSettings& settings) {
  auto target = boost::urls::parse_origin_form(req.target());
  if (!target) {
    // Built by hand because a Ctx needs the parsed target; this reply therefore has no extra
    // headers.
    Response res{http::status::bad_request, req.version()};
    res.keep_alive(false);
    res.prepare_payload();
    co_await ex.Send(std::move(res));
    co_return false;
  }
  // params views the request's target text, so req must outlive the whole routing; the segments
  // are copied.
  Ctx c{ex, req, settings, {}, target->params()};
  // Kept escaped so that a name is decoded once, by GetEscapeParam: /proxies/sel%2Fone gives
  // "proxies" and "sel%2Fone".
  for (auto seg : target->encoded_segments()) c.segs.emplace_back(seg);
  // "/" has one empty segment; a trailing slash adds one.
  if (!c.segs.empty() && c.segs.back().empty()) c.segs.pop_back();
  co_await Route(c);
  co_return true;
}

// "sel%2Fone" gives "sel/one"; "50%" has a malformed escape and comes back as it is. A plus sign
// stays a plus sign.
std::string GetEscapeParam(std::string_view segment) {
  auto pv = boost::urls::make_pct_string_view(segment);
  if (!pv) return std::string(segment);
  return pv->decode();
}

std::string WsFrameHeader(uint8_t opcode, size_t length) {
  std::string h;
  // The high bit marks the final fragment: opcode 1 (text) gives 0x81.
  h.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  if (length <= 125) {
    // The top bit of this byte is the mask flag; a length up to 125 leaves it clear.
    h.push_back(static_cast<char>(length));
  } else if (length <= 65535) {
    // 126 announces a 16-bit length, high byte first: 300 is sent as 126, 1, 44.
    h.push_back(126);
    h.push_back(static_cast<char>(length >> 8));
    h.push_back(static_cast<char>(length));
  } else {
    h.push_back(127);
    // Eight bytes, high byte first. The widening keeps a shift by 56 defined where size_t has 32
    // bits.
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>(static_cast<uint64_t>(length) >> (8 * i)));
  }
  return h;
}

Task<bool> WsUpgrade(Ctx& c) {
  const auto& r = c.req;
  auto fail = [&](http::status st, std::string_view text, bool versionHeader = false) -> Task<bool> {
    auto res = c.Reply(st);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    if (versionHeader) res.set(http::field::sec_websocket_version, "13");
    res.body() = std::string(text);
    res.prepare_payload();
    co_await c.ex.Send(std::move(res));
    co_return false;
  };
  auto lowerOf = [](std::string_view s) {
    std::string o(s);
    for (auto& ch : o) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return o;
  };
  if (r.method() != http::verb::get)
    co_return co_await fail(http::status::method_not_allowed, "handshake error: bad HTTP request method");
  if (r.version() < 11)
    co_return co_await fail(http::status::http_version_not_supported, "handshake error: bad HTTP protocol version");
  if (r[http::field::host].empty())
    co_return co_await fail(http::status::bad_request, "handshake error: bad Host header");
  if (lowerOf(r[http::field::upgrade]) != "websocket")
    co_return co_await fail(http::status::bad_request, "handshake error: bad Upgrade header");
  auto conn = r[http::field::connection];
  if (conn != "Upgrade" && lowerOf(conn).find("upgrade") == std::string::npos)
    co_return co_await fail(http::status::bad_request, "handshake error: bad Connection header");
  auto key = r[http::field::sec_websocket_key];
  if (key.size() != 24)
    co_return co_await fail(http::status::bad_request, "handshake error: bad Sec-WebSocket-Key header");
  auto version = r[http::field::sec_websocket_version];
  if (version != "13")
    co_return co_await fail(version.empty() ? http::status::bad_request : http::status::upgrade_required,
                            "handshake error: bad Sec-WebSocket-Version header", !version.empty());
  c.ex.TakeOver();
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-Websocket-Accept: ";
  head += net::GetWebSocketSecAccept(key);
  head += "\r\nUpgrade: websocket\r\n\r\n";
  co_return co_await c.ex.Write(head);
}

}  // namespace vantorel::route
