// The rendezvous service's connect request.

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <cctype>
#include <charconv>

#include "common/utils/hash.h"
#include "component/http/client.h"
#include "transport/hysteria2/rendezvous/rendezvous.h"

namespace vantorel::hysteria2::rendezvous {
namespace {

// A longer reply is cut at this size, so an oversized JSON document fails later as invalid JSON
// instead of growing in memory.
constexpr size_t kMaxBody = 65536;

std::string hexLower(std::span<const std::byte> b) {
  return utils::HexEncode(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

// Takes two digits per byte, so the length must be even. An empty string gives an empty vector
// rather than an error; decodeFixed catches that by length.
Result<std::vector<std::byte>> hexDecode(std::string_view s) {
  if (s.size() % 2) return Fail(Error::New("odd length hex string"));
  std::vector<std::byte> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    uint8_t v = 0;
    auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    // from_chars stops at the first character that is not a hex digit and still reports success:
    // "4g" yields 4 with end one short. Checking end as well as ec is what rejects such a pair.
    if (ec != std::errc{} || end != s.data() + i + 2) return Fail(Error::New("invalid byte in hex string"));
    out.push_back(std::byte{v});
  }
  return out;
}

template <size_t N>
Result<void> decodeFixed(std::string_view text, const char* what, std::array<std::byte, N>& out) {
  auto b = hexDecode(text);
  if (!b) return Fail(Errorf("decode %s: %w", what, b.error()));
  // The size is checked before the copy, so out is untouched on failure. A missing field arrives
  // as empty text and is reported as length 0.
  if (b->size() != N) return Fail(Errorf("invalid %s length: %d", what, int(b->size())));
  std::copy(b->begin(), b->end(), out.begin());
  return {};
}

// Reads up to limit bytes of the body; what lies beyond is left unread (the body is closed).
Task<std::string> readBounded(http::Body& body, size_t limit) {
  std::string out;
  std::vector<std::byte> b(4096);
  while (out.size() < limit) {
    // The last read is shortened so that out never passes limit, whatever the buffer size.
    auto n = std::min(b.size(), limit - out.size());
    auto r = co_await body.Read(std::span(b).first(n));
    // A failed read ends the loop and keeps what has arrived so far; the caller judges the text by
    // parsing it.
    if (!r) break;
    out.append(reinterpret_cast<const char*>(b.data()), *r);
  }
  body.Close();
  co_return out;
}

// A missing key and a value of another type both give empty text, so callers need no separate type
// check.
std::string stringField(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string{};
}

Result<ConnectResult> decodeConnect(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return Fail(Error::New("decode connect response: invalid JSON"));
  auto& o = v.as_object();
  ConnectResult r;
  // An absent or non-array "addresses" leaves the list empty without an error, but one bad element
  // fails the whole response.
  if (auto* a = o.if_contains("addresses"); a && a->is_array()) {
    for (auto& e : a->as_array()) {
      if (!e.is_string()) return Fail(Error::New("decode connect response: address is not a text"));
      auto ap = AddrPort::Parse(std::string_view(e.as_string()));
      if (!ap) return Fail(Errorf("decode connect response: invalid address \"%s\"", std::string(e.as_string())));
      r.Addresses.push_back(*ap);
    }
  }
  auto nonce = decodeFixed(stringField(o, "nonce"), "nonce", r.Metadata.Nonce);
  if (!nonce) return Fail(Errorf("decode connect response metadata: %w", nonce.error()));
  auto obfs = decodeFixed(stringField(o, "obfs"), "obfs", r.Metadata.ObfuscationKey);
  if (!obfs) return Fail(Errorf("decode connect response metadata: %w", obfs.error()));
  return r;
}

}  // namespace

// Trailing slashes are dropped so that the joined path has exactly one before "v1". The realm ID
// is escaped as a single path segment: "a/b c" becomes "a%2Fb%20c".
std::string RealmPath(std::string_view serverURL, std::string_view realmID) {
  while (!serverURL.empty() && serverURL.back() == '/') serverURL.remove_suffix(1);
  std::string out(serverURL);
  out += "/v1/";
  static constexpr char digits[] = "0123456789ABCDEF";
  // The unsigned type matters: a negative char would be invalid for isalnum and would index
  // outside digits after the shift.
  for (unsigned char c : realmID) {
    bool plain = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                 c == '+' || c == ':' || c == '=' || c == '@';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits come first: '/' is 0x2F, which gives digits 2 and F, so "%2F".
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0f]);
    }
  }
  return out;
}

Task<Result<ConnectResult>> Connect(const Context& ctx, http::Client& client, std::string_view serverURL,
                                    std::string_view token, std::string_view realmID,
                                    const std::vector<AddrPort>& addresses, const PunchMetadata& proposal) {
  std::string target = RealmPath(serverURL, realmID) + "/connect";
  // Parsing the joined text refuses a server URL without a scheme before anything is sent. The
  // result is a view into target, which stays alive in the coroutine frame until Connect ends.
  auto url = boost::urls::parse_uri(target);
  if (!url) co_return Fail(Error::New("connect: invalid rendezvous server URL"));
  boost::json::object body;
  boost::json::array addrs;
  for (auto& a : addresses) addrs.emplace_back(a.String());
  body["addresses"] = std::move(addrs);
  body["nonce"] = hexLower(proposal.Nonce);
  body["obfs"] = hexLower(proposal.ObfuscationKey);
  http::Request req;
  req.Method = "POST";
  req.URL = *url;
  req.Header["Content-Type"] = {"application/json"};
  // An empty token sends no Authorization header at all, rather than a bare "Bearer ".
  if (!token.empty()) req.Header["Authorization"] = {"Bearer " + std::string(token)};
  req.Body = boost::json::serialize(body);
  auto doing = client.Do(ctx, std::move(req));
  auto resp = co_await std::move(doing);
  if (!resp) co_return Fail(Errorf("connect: %w", resp.error()));
  auto& rs = **resp;
  // The body is read before the status is looked at, because both the error and the success path
  // need its text.
  auto text = co_await readBounded(*rs.Body, kMaxBody);
  if (rs.StatusCode < 200 || rs.StatusCode > 299) {
    std::string code, message;
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (!ec && v.is_object()) {
      code = stringField(v.as_object(), "error");
      message = stringField(v.as_object(), "message");
    }
    // Status 404 with error "missing" and message "no realm" reads "control 404/missing: no
    // realm". A body that is not a JSON object leaves only "control 404/".
    std::string e = "control " + std::to_string(rs.StatusCode) + "/" + code;
    if (!message.empty()) e += ": " + message;
    co_return Fail(Errorf("connect: %w", Error::New(e)));
  }
  auto r = decodeConnect(text);
  if (!r) co_return Fail(Errorf("connect: %w", r.error()));
  co_return *r;
}

}  // namespace vantorel::hysteria2::rendezvous
