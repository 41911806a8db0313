// The rendezvous service's connect request.

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <cctype>
#include <charconv>
#include <optional>

#include "common/utils/hash.h"
#include "component/http/client.h"
#include "protocol/hysteria2/rendezvous/rendezvous.h"

namespace vantorel::hysteria2::rendezvous {
namespace {

// Applies to good answers as well: longer JSON is cut here and then fails to parse.
constexpr size_t kMaxBody = 65536;

std::string hexLower(std::span<const std::byte> b) {
  return utils::HexEncode(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

Result<std::vector<std::byte>> hexDecode(std::string_view s) {
  // An even length lets the loop read two characters at a time without running past the end.
  if (s.size() % 2) return Fail(Error::New("odd length hex string"));
  std::vector<std::byte> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    uint8_t v = 0;
    auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    // from_chars stops at the first character that is no hex digit, so "1g" yields 1 with no error
    // code; only the end position shows that a character was left over.
    if (ec != std::errc{} || end != s.data() + i + 2) return Fail(Error::New("invalid byte in hex string"));
    out.push_back(std::byte{v});
  }
  return out;
}

template <size_t N>
Result<void> decodeFixed(std::string_view text, const char* what, std::array<std::byte, N>& out) {
  auto b = hexDecode(text);
  if (!b) return Fail(Errorf("decode %s: %w", what, b.error()));
  // A field missing from the JSON arrives as empty text, decodes to 0 bytes and fails here as
  // "invalid nonce length: 0". The output array is written only after this check.
  if (b->size() != N) return Fail(Errorf("invalid %s length: %d", what, int(b->size())));
  std::copy(b->begin(), b->end(), out.begin());
  return {};
}

// Reads up to limit bytes of the body; what lies beyond is left unread (the body is closed).
Task<std::string> readBounded(http::Body& body, size_t limit) {
  std::string out;
  std::vector<std::byte> b(4096);
  while (out.size() < limit) {
    // The last read is shortened to what is left, so the result never exceeds limit.
    auto n = std::min(b.size(), limit - out.size());
    auto r = co_await body.Read(std::span(b).first(n));
    // The end of the body and a broken connection look the same here: the text read so far is
    // returned, and a cut JSON text is left for the parser to refuse.
    if (!r) break;
    out.append(reinterpret_cast<const char*>(b.data()), *r);
  }
  body.Close();
  co_return out;
}

std::string stringField(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  // A missing field and one of another type both come back empty, so callers test for empty only.
  return v && v->is_string() ? std::string(v->as_string()) : std::string{};
}

// A refused call: "control STATUS/CODE: MESSAGE" from the error body when it has them.
Error controlError(int status, std::string_view text) {
  std::string code, message;
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (!ec && v.is_object()) {
    code = stringField(v.as_object(), "error");
    message = stringField(v.as_object(), "message");
  }
  // Status 403 with error "forbidden" and message "bad token" reads "control 403/forbidden: bad
  // token"; a 502 with an HTML page leaves both fields empty and reads "control 502/".
  std::string e = "control " + std::to_string(status) + "/" + code;
  if (!message.empty()) e += ": " + message;
  return Error::New(e);
}

struct Answer {
  int status = 0;
  std::string body;
};

// One request to the service; the body of the answer is read up to kMaxBody bytes. The bearer
// never reaches an error text.
Task<Result<Answer>> call(const Context& ctx, http::Client& client, std::string method, std::string target,
                          std::string bearer, std::optional<std::string> body) {
  // The parsed URL is a view into target, which therefore has to outlive it; as a by-value
  // parameter, target lives in the coroutine frame.
  auto url = boost::urls::parse_uri(target);
  if (!url) co_return Fail(Error::New("invalid rendezvous server URL"));
  http::Request req;
  req.Method = std::move(method);
  req.URL = *url;
  if (body) {
    req.Header["Content-Type"] = {"application/json"};
    req.Body = std::move(*body);
  }
  // With an empty bearer the header is left out rather than sent without a value.
  if (!bearer.empty()) req.Header["Authorization"] = {"Bearer " + bearer};
  auto doing = client.Do(ctx, std::move(req));
  auto resp = co_await std::move(doing);
  if (!resp) co_return Fail(resp.error());
  // rs refers into the response held by resp, so resp has to stay alive until the body has been
  // read below.
  auto& rs = **resp;
  auto reading = readBounded(*rs.Body, kMaxBody);
  Answer a;
  a.status = rs.StatusCode;
  a.body = co_await std::move(reading);
  co_return a;
}

bool ok(const Answer& a) { return a.status >= 200 && a.status <= 299; }

// The body shared by Register, Heartbeat and AnswerConnect. Connect builds its own because it adds
// the secret.
std::string addressesBody(const std::vector<AddrPort>& addresses) {
  boost::json::object body;
  boost::json::array addrs;
  for (auto& a : addresses) addrs.emplace_back(a.String());
  body["addresses"] = std::move(addrs);
  return boost::json::serialize(body);
}

}  // namespace

std::string RealmPath(std::string_view serverURL, std::string_view realmID) {
  while (!serverURL.empty() && serverURL.back() == '/') serverURL.remove_suffix(1);
  std::string out(serverURL);
  out += "/v1/";
  static constexpr char digits[] = "0123456789ABCDEF";
  for (unsigned char c : realmID) {
    bool plain = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
                 c == ':' || c == '=' || c == '@';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0f]);
    }
  }
  return out;
}

Result<ConnectResult> DecodeAddressesAndSecret(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return Fail(Errorf("decode %s: invalid JSON", what));
  auto& o = v.as_object();
  ConnectResult r;
  // A missing list, or a value that is no array, leaves Addresses empty without an error, whereas
  // one bad entry inside the array fails the whole answer.
  if (auto* a = o.if_contains("addresses"); a && a->is_array()) {
    for (auto& e : a->as_array()) {
      if (!e.is_string()) return Fail(Errorf("decode %s: address is not a text", what));
      auto ap = AddrPort::Parse(std::string_view(e.as_string()));
      if (!ap) return Fail(Errorf("decode %s: invalid address \"%s\"", what, std::string(e.as_string())));
      r.Addresses.push_back(*ap);
    }
  }
  // The nonce is checked before the key, so when both are bad the error names the nonce.
  auto nonce = decodeFixed(stringField(o, "nonce"), "nonce", r.Metadata.Nonce);
  if (!nonce) return Fail(Errorf("decode %s metadata: %w", what, nonce.error()));
  auto obfs = decodeFixed(stringField(o, "obfs"), "obfs", r.Metadata.ObfuscationKey);
  if (!obfs) return Fail(Errorf("decode %s metadata: %w", what, obfs.error()));
  return r;
}

Task<Result<ConnectResult>> Connect(const Context& ctx, http::Client& client, std::string_view serverURL,
                                    std::string_view token, std::string_view realmID,
                                    const std::vector<AddrPort>& addresses, const PunchMetadata& proposal) {
  boost::json::object body;
  boost::json::array addrs;
  for (auto& a : addresses) addrs.emplace_back(a.String());
  body["addresses"] = std::move(addrs);
  body["nonce"] = hexLower(proposal.Nonce);
  body["obfs"] = hexLower(proposal.ObfuscationKey);
  // The URL, token and body are passed as owned strings, so the request coroutine does not depend
  // on the caller's views.
  auto calling = call(ctx, client, "POST", RealmPath(serverURL, realmID) + "/connect", std::string(token),
                      boost::json::serialize(body));
  auto a = co_await std::move(calling);
  if (!a) co_return Fail(Errorf("connect: %w", a.error()));
  if (!ok(*a)) co_return Fail(Errorf("connect: %w", controlError(a->status, a->body)));
  auto r = DecodeAddressesAndSecret(a->body, "connect response");
  if (!r) co_return Fail(Errorf("connect: %w", r.error()));
  co_return *r;
}

Task<Result<Registration>> Register(const Context& ctx, http::Client& client, std::string_view serverURL,
                                    std::string_view token, std::string_view realmID,
                                    const std::vector<AddrPort>& addresses) {
  auto calling = call(ctx, client, "POST", RealmPath(serverURL, realmID), std::string(token), addressesBody(addresses));
  auto a = co_await std::move(calling);
  if (!a) co_return Fail(Errorf("register: %w", a.error()));
  if (!ok(*a)) co_return Fail(Errorf("register: %w", controlError(a->status, a->body)));
  boost::system::error_code ec;
  auto v = boost::json::parse(a->body, ec);
  if (ec || !v.is_object()) co_return Fail(Error::New("register: decode response: invalid JSON"));
  Registration r;
  r.SessionID = stringField(v.as_object(), "session_id");
  if (r.SessionID.empty()) co_return Fail(Error::New("register: decode response: no session id"));
  if (auto* ttl = v.as_object().if_contains("ttl"); ttl && ttl->is_number()) {
    auto secs = ttl->to_number<double>();
    if (secs >= 1 && secs <= 86400) r.TTL = std::chrono::seconds(int64_t(secs));
  }
  co_return r;
}

Task<Result<bool>> Heartbeat(const Context& ctx, http::Client& client, std::string_view serverURL,
                             std::string_view realmID, std::string_view session,
                             const std::vector<AddrPort>& addresses) {
  auto calling = call(ctx, client, "POST", RealmPath(serverURL, realmID) + "/heartbeat", std::string(session),
                      addressesBody(addresses));
  auto a = co_await std::move(calling);
  if (!a) co_return Fail(Errorf("heartbeat: %w", a.error()));
  if (a->status == 401) co_return false;
  if (!ok(*a)) co_return Fail(Errorf("heartbeat: %w", controlError(a->status, a->body)));
  co_return true;
}

Task<Result<void>> Deregister(const Context& ctx, http::Client& client, std::string_view serverURL,
                              std::string_view realmID, std::string_view session) {
  // No body means no Content-Type header either.
  auto calling = call(ctx, client, "DELETE", RealmPath(serverURL, realmID), std::string(session), std::nullopt);
  auto a = co_await std::move(calling);
  if (!a) co_return Fail(Errorf("deregister: %w", a.error()));
  if (!ok(*a)) co_return Fail(Errorf("deregister: %w", controlError(a->status, a->body)));
  co_return Result<void>{};
}

Task<Result<void>> AnswerConnect(const Context& ctx, http::Client& client, std::string_view serverURL,
                                 std::string_view realmID, std::string_view session, const PunchMetadata& m,
                                 const std::vector<AddrPort>& addresses) {
  // The nonce in hex, as the last path segment, tells the service which connect attempt is being
  // answered.
  auto calling = call(ctx, client, "POST", RealmPath(serverURL, realmID) + "/connects/" + hexLower(m.Nonce),
                      std::string(session), addressesBody(addresses));
  auto a = co_await std::move(calling);
  if (!a) co_return Fail(Errorf("connect response: %w", a.error()));
  if (!ok(*a)) co_return Fail(Errorf("connect response: %w", controlError(a->status, a->body)));
  co_return Result<void>{};
}

Task<Result<http::ResponsePtr>> OpenEvents(const Context& ctx, http::Client& client, std::string_view serverURL,
                                           std::string_view realmID, std::string_view session) {
  // This request does not go through call(), which would read the body up to its limit and close
  // it; the stream has to stay open for the caller.
  std::string target = RealmPath(serverURL, realmID) + "/events";
  auto url = boost::urls::parse_uri(target);
  if (!url) co_return Fail(Error::New("events: invalid rendezvous server URL"));
  http::Request req;
  req.URL = *url;
  req.Header["Accept"] = {"text/event-stream"};
  req.Header["Authorization"] = {"Bearer " + std::string(session)};
  auto doing = client.Do(ctx, std::move(req));
  auto resp = co_await std::move(doing);
  if (!resp) co_return Fail(Errorf("events: %w", resp.error()));
  // Stricter than ok(): another 2xx status is refused as well. The refusal's body is read with the
  // usual limit to build the error.
  if ((*resp)->StatusCode != 200) {
    auto reading = readBounded(*(*resp)->Body, kMaxBody);
    auto text = co_await std::move(reading);
    co_return Fail(Errorf("events: %w", controlError((*resp)->StatusCode, text)));
  }
  co_return *resp;
}

// Parser state lives in the members, so a line or an event may be split anywhere between two
// calls. When a call fails, the events it had already completed are not returned.
Result<std::vector<Event>> EventReader::Feed(std::string_view bytes) {
  std::vector<Event> out;
  for (char c : bytes) {
    if (c != '\n') {
      // Checked before the character is added, so a line of exactly 16,384 characters still
      // passes.
      if (line_.size() >= kMaxEventBytes) return Fail(Error::New("event stream: line too long"));
      line_.push_back(c);
      continue;
    }
    std::string_view line(line_);
    // Lines may end in CR LF or LF; one CR is removed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      // An empty line ends an event. Repeated empty lines produce nothing, but an event line
      // without data still yields an event with empty Data.
      if (!kind_.empty() || hasData_) out.push_back({kind_.empty() ? "message" : kind_, data_});
      kind_.clear();
      data_.clear();
      hasData_ = false;
    } else if (line.front() != ':') {
      auto colon = line.find(':');
      // Without a colon, find returns npos and substr takes the whole line as the field, with an
      // empty value.
      std::string_view field = line.substr(0, colon), value;
      if (colon != std::string_view::npos) {
        value = line.substr(colon + 1);
        // Only one space is dropped, so "data:  x" keeps the second.
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      }
      if (field == "event") {
        kind_ = std::string(value);
      } else if (field == "data") {
        // Relies on the flag rather than on data_ being empty, so an empty first data line counts:
        // "data:" followed by "data: b" gives a line feed and then "b".
        if (hasData_) data_.push_back('\n');
        data_.append(value);
        hasData_ = true;
        if (data_.size() > kMaxEventBytes) return Fail(Error::New("event stream: event too long"));
      }
    }
    // Cleared only here because line, field and value are views into line_.
    line_.clear();
  }
  return out;
}

}  // namespace vantorel::hysteria2::rendezvous
