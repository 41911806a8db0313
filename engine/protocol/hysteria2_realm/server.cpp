/*
 * Runs an HTTP rendezvous service: an owner registers a realm name with its addresses, and a
 * peer's connect request exchanges addresses with that owner. Core::Serve routes each request to a
 * handler. Registering yields a session token, which the owner then uses for heartbeats, its event
 * stream and its answers. A connect puts an Attempt in the session's pending table, queues a punch
 * event and waits for the owner's answer, the session's end, the client's departure or a deadline.
 * The realm, session and per-IP tables share one mutex, and a sweeper drops sessions that stop
 * renewing.
 */
#include "protocol/hysteria2_realm/server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include <boost/json.hpp>
#include <deque>
#include <map>
#include <mutex>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/waiters.h"
#include "common/netip.h"
#include "common/runtime.h"
#include "common/structure/marshal.h"
#include "common/structure/value.h"
#include "common/utils/hash.h"
#include "component/http/client.h"
#include "frame/frame.h"
#include "frame/kind.h"
#include "transport/xhttp/http_server.h"

namespace vantorel::hysteria2_realm {

// ---- Pieces -------------------------------------------------------------------------------------

namespace {

// Folds only A to Z, by adding 32 ('O' is 79 and becomes 'o', 111), so "Obfs" equals "obfs". Other
// bytes must match exactly, whatever the locale.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A JSON text member into a string: null leaves it, anything but a string fails.
bool intoString(const boost::json::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.as_string());
  return true;
}

// Gives the digit's value, or -1 for any other character; percentDecode and ValidateHexField both
// test for the negative result.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes %XX escapes: "%2F" gives h = 2 and l = 15, and 2 << 4 | 15 is 47, the slash. A '+' stays
// a plus sign, and a decoded byte may have any value, zero included.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text: for "%4", i is 0 and the size is 2, so 0 + 2 >= 2
    // refuses it before s[i + 2] is read.
    if (i + 2 >= s.size()) return std::nullopt;
    int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    out.push_back(static_cast<char>(h << 4 | l));
    // The loop's own step then moves past the second digit.
    i += 2;
  }
  return out;
}

}  // namespace

std::string JSONQuote(std::string_view s) {
  std::string plain;
  structure::AppendJSONString(plain, s);
  // HTML's special characters and the two JavaScript line separators escaped too, so that the
  // text is safe wherever a browser may show it.
  std::string out;
  out.reserve(plain.size());
  for (size_t i = 0; i < plain.size(); i++) {
    char c = plain[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < plain.size() && plain[i + 1] == '\x80' &&
               (plain[i + 2] == '\xa8' || plain[i + 2] == '\xa9')) {
      // In UTF-8 the bytes E2 80 A8 are U+2028 and E2 80 A9 are U+2029. The escape stands for all
      // three bytes, so the other two are skipped.
      out += plain[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Fills only the members it finds, so a missing `addresses` stays distinct from an empty list.
// Empty means that the text holds nothing but blanks; a heartbeat accepts that, the other callers
// do not. Unknown members are ignored. When the result is Invalid, `out` may be partly filled and
// must not be used.
BodyStatus DecodeBody(std::string_view text, RequestBody& out) {
  size_t start = 0;
  while (start < text.size() && isBlank(text[start])) start++;
  if (start == text.size()) return BodyStatus::Empty;
  boost::json::parse_options po;
  po.allow_invalid_utf8 = true;
  boost::json::parser p(boost::json::storage_ptr(), po);
  boost::system::error_code ec;
  // Takes the first complete value and leaves what follows it.
  p.write_some(text.data() + start, text.size() - start, ec);
  if (ec) return BodyStatus::Invalid;
  auto v = p.release();
  // A bare null counts as an object without members.
  if (v.is_null()) return BodyStatus::Ok;
  if (!v.is_object()) return BodyStatus::Invalid;
  bool ok = true;
  // A wrong type does not stop the loop, it only turns the final result to Invalid. Keys that
  // differ only in case, such as `nonce` and `Nonce`, land in the same field and the later one
  // wins. A later null, though, keeps the earlier text of `nonce` and `obfs`, while it clears
  // `addresses`.
  for (const auto& [key, val] : v.as_object()) {
    std::string_view k(key.data(), key.size());
    if (equalFoldASCII(k, "addresses")) {
      if (val.is_null()) {
        out.Addresses.reset();
        continue;
      }
      if (!val.is_array()) {
        ok = false;
        continue;
      }
      std::vector<std::string> list;
      for (const auto& e : val.as_array()) {
        std::string s;
        if (!intoString(e, s)) ok = false;
        // A null element goes in as an empty string instead of being dropped.
        list.push_back(std::move(s));
      }
      out.Addresses = std::move(list);
    } else if (equalFoldASCII(k, "nonce")) {
      if (!intoString(val, out.Nonce)) ok = false;
    } else if (equalFoldASCII(k, "obfs")) {
      if (!intoString(val, out.Obfs)) ok = false;
    }
  }
  return ok ? BodyStatus::Ok : BodyStatus::Invalid;
}

// Returns the message for the first problem, or nothing when the list is good; the handlers send
// that message in a 400 reply. The count is checked first, so an overlong list is refused without
// parsing it.
std::optional<std::string> ValidateAddresses(const std::vector<std::string>& addrs) {
  if (addrs.empty()) return "at least one address required";
  if (addrs.size() > kMaxAddresses) return fmt::format("too many addresses (max {})", kMaxAddresses);
  for (const auto& a : addrs) {
    if (!AddrPort::Parse(a)) return "invalid address: " + a;
  }
  return std::nullopt;
}

// `length` counts hex characters, not bytes: 32 of them stand for 16 bytes. Both letter cases pass
// and the text is not normalised, so later comparisons see it as it was sent.
std::optional<std::string> ValidateHexField(std::string_view name, std::string_view value, size_t length) {
  if (value.size() != length) return fmt::format("{} must be {} hex characters", name, length);
  for (char c : value) {
    if (hexVal(c) < 0) return fmt::format("{} must be valid hex", name);
  }
  return std::nullopt;
}

// Splits what follows `/v1/` into segments and picks the route by their number and the second one.
// POST `/v1/home/connects/ab` gives ConnectResponse with id `home` and nonce `ab`; the nonce's
// form is checked later, by the handler. A known path with the wrong method becomes
// MethodNotAllowed, and any other shape leaves the kind at its default.
Route RouteOf(std::string_view method, std::string_view encodedPath) {
  Route r;
  constexpr std::string_view prefix = "/v1/";
  if (!encodedPath.starts_with(prefix)) return r;
  std::vector<std::string> segs;
  std::string_view rest = encodedPath.substr(prefix.size());
  for (;;) {
    auto slash = rest.find('/');
    // Decoding comes after splitting, so an escaped slash (`a%2Fb`) stays inside one segment. An
    // empty segment, as in `/v1/home/` or `/v1//events`, or a broken escape returns the default
    // route.
    auto seg = percentDecode(rest.substr(0, slash));
    if (!seg || seg->empty()) return r;
    segs.push_back(std::move(*seg));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  // segs[0] exists here, because the loop above breaks only after it has added a segment.
  auto pick = [&](std::string_view want, Route::Kind k) {
    r.kind = method == want ? k : Route::MethodNotAllowed;
    r.id = segs[0];
  };
  if (segs.size() == 1) {
    r.id = segs[0];
    r.kind = method == "POST" ? Route::Register : method == "DELETE" ? Route::Deregister : Route::MethodNotAllowed;
  } else if (segs.size() == 2 && segs[1] == "heartbeat") {
    pick("POST", Route::Heartbeat);
  } else if (segs.size() == 2 && segs[1] == "events") {
    pick("GET", Route::Events);
  } else if (segs.size() == 2 && segs[1] == "connect") {
    pick("POST", Route::Connect);
  } else if (segs.size() == 3 && segs[1] == "connects") {
    pick("POST", Route::ConnectResponse);
    r.nonce = segs[2];
  }
  return r;
}

// Gives the text that registrations are counted under. The first entry of a configured header wins
// if it parses as an IP; otherwise the connection's own address is used, and if that does not
// parse either, its host text as it stands. Unmap turns an IPv4-mapped IPv6 address into plain
// IPv4, so that both spellings count as one client.
std::string ClientIP(std::string_view headerValue, bool headerConfigured, std::string_view remoteAddr) {
  auto trimmed = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  // host:port or [v6]:port to the host; anything else unchanged.
  auto hostOf = [](std::string_view s) -> std::string_view {
    // `[v6]:port` loses its brackets and port. Brackets with no port after them, or with a second
    // colon behind the first, come back whole.
    if (!s.empty() && s.front() == '[') {
      auto close = s.find(']');
      if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == ':' &&
          s.find(':', close + 2) == std::string_view::npos)
        return s.substr(1, close - 1);
      return s;
    }
    auto colon = s.find(':');
    // Exactly one colon means host:port, so `host:80` gives `host`. Two or more are taken as a
    // bare IPv6 address, which must not be cut.
    if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) return s.substr(0, colon);
    return s;
  };
  if (headerConfigured && !headerValue.empty()) {
    auto first = trimmed(headerValue.substr(0, headerValue.find(',')));
    if (auto ip = IPAddr::Parse(hostOf(first))) return ip->Unmap().String();
  }
  auto host = hostOf(remoteAddr);
  if (auto ip = IPAddr::Parse(host)) return ip->Unmap().String();
  return std::string(host);
}

// ---- The service --------------------------------------------------------------------------------

namespace {

using Strings = std::vector<std::string>;

std::string jsonList(const Strings& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ',';
    out += JSONQuote(v[i]);
  }
  return out + "]";
}

// The payload of a `punch` event: the peer's addresses, and the nonce that the owner has to repeat
// in its answer.
std::string punchData(const Strings& addrs, const std::string& nonce, const std::string& obfs) {
  return "{\"addresses\":" + jsonList(addrs) + ",\"nonce\":" + JSONQuote(nonce) + ",\"obfs\":" + JSONQuote(obfs) + "}";
}

std::string ttlJSON() { return "{\"ttl\":" + std::to_string(kSessionTTLSeconds) + "}"; }

// Makes 16 random bytes into 32 hex characters. An empty result means the generator failed;
// doRegister has to refuse it, since an empty id would match a request whose bearer token is
// empty.
std::string randToken() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return {};
  return utils::HexEncode(b);
}

struct Event {
  std::string kind;
  // doEvents puts this on a single `data:` line, so it must not contain a raw line feed.
  std::string data;  // compact JSON
};

// One waiting connect, shared by the session's pending table and the doConnect that made it. That
// handler's own pointer keeps the attempt readable after the table entry is gone. Both fields are
// read and written under Core::mu_.
struct Attempt {
  std::optional<Strings> answer;
  bool closed = false;
};

// One registered realm. The parts that change (addresses, expires, events, closed, pending) are
// guarded by Core::mu_. The id, realmID and clientIP are set before the session enters the tables
// and must then stay as they are, because removeLocked finds the table entries and the per-IP
// count through them.
struct Session {
  std::string id, realmID;
  Strings addresses;
  Clock::time_point expires;
  std::deque<Event> events;
  // Goes from false to true once, in endLocked. Handlers may still hold the session by then, so
  // they have to test this again after any stretch without the lock.
  bool closed = false;
  std::string clientIP;
  // Keyed by the nonce text as sent, so the owner's answer must repeat it in the same letter case.
  std::map<std::string, std::shared_ptr<Attempt>> pending;
  // Woken on every change a reader or a waiting connect looks for (events, the end, answers,
  // a request that ended).
  net::Waiters changed;
};
using SessionPtr = std::shared_ptr<Session>;

struct Reply {
  int status = 200;
  std::string body;  // JSON text and its line feed; empty: no body
};

Reply jsonReply(int status, std::string json) {
  json += '\n';
  return {status, std::move(json)};
}

Reply errReply(int status, std::string_view code, std::string_view message) {
  return jsonReply(status, "{\"error\":" + JSONQuote(code) + ",\"message\":" + JSONQuote(message) + "}");
}

// The service's state and its handlers. Methods whose names end in Locked expect the caller to
// hold mu_; they must not call one that takes it, since std::mutex cannot be locked twice by one
// thread. The handlers do not hold mu_ while a body is read or a response is written; the only
// suspensions entered with it are the Waiters::Wait calls, which are given the lock.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(const Hysteria2RealmServer& cfg, std::unique_ptr<RE2> pattern, Timings t)
      : token_(cfg.Token),
        maxRealms_(cfg.MaxRealms),
        maxRealmsPerIP_(cfg.MaxRealmsPerIP),
        proxyHeader_(cfg.TrustedProxyHeader),
        pattern_(std::move(pattern)),
        t_(std::move(t)) {
    // Session expiry runs on this replaceable clock, while the connect deadline and the sweeper's
    // pauses use Clock::now() directly.
    if (!t_.Now) t_.Now = [] { return Clock::now(); };
  }

  ~Core() {
    std::lock_guard lk(mu_);
    for (auto& [_, s] : sessions_) endLocked(*s);
  }

  // Answers one request. `self` is this core, held while the exchange runs.
  Task<> Serve(std::shared_ptr<Core> self, xhttp::ExchangePtr ex) {
    const auto& req = ex->Req();
    // The answers to requests that no route takes are the same every time: made once.
    static const Reply kNotFound = errReply(404, "not_found", "unknown path");
    static const Reply kNotAllowed = errReply(405, "bad_request", "method not allowed");
    static const Reply kBadName = errReply(400, "bad_request", "invalid realm name");
    auto route = RouteOf(req.Method, std::string_view(req.URL.encoded_path()));
    (void)self;
    const Reply* fixed = nullptr;
    if (route.kind == Route::NotFound) {
      fixed = &kNotFound;
    } else if (route.kind == Route::MethodNotAllowed) {
      fixed = &kNotAllowed;
    } else if (!pattern_->pattern().empty() && !RE2::PartialMatch(route.id, *pattern_)) {
      // The name is tested after percent-decoding, and for every route that takes one. The match
      // is partial: a pattern without anchors, such as `[a-z]+`, accepts any name that contains a
      // lower-case letter. An empty pattern skips the test.
      fixed = &kBadName;
    }
    if (fixed) {
      (void)co_await send(*ex, *fixed);
      co_return;
    }
    std::string ip =
        ClientIP(proxyHeader_.empty() ? std::string() : xhttp::HeaderGet(req.Header, canonical(proxyHeader_)),
                 !proxyHeader_.empty(), req.RemoteAddr);
    // Stays empty when the handler has written its own response (doEvents) or when nobody is left
    // to answer (doConnect).
    std::optional<Reply> r;
    switch (route.kind) {
      case Route::Register: r = co_await doRegister(*ex, route.id, ip); break;
      case Route::Deregister: r = doDeregister(*ex, route.id, ip); break;
      case Route::Heartbeat: r = co_await doHeartbeat(*ex, route.id, ip); break;
      case Route::Events: co_await doEvents(*ex, route.id, ip); break;
      case Route::Connect: r = co_await doConnect(*ex, route.id, ip); break;  // none: the client left
      case Route::ConnectResponse: r = co_await doConnectResponse(*ex, route, ip); break;
      default: break;
    }
    if (r) (void)co_await send(*ex, *r);
  }

  // Works in two passes: it collects under the lock, then removes one session at a time so that
  // requests can get in between. The second pass tests again because a heartbeat may have renewed
  // the session, or a deregister ended it, in the meantime. Removing inside the first loop would
  // erase from the map being walked.
  void Sweep() {
    auto now = t_.Now();
    std::vector<SessionPtr> expired;
    {
      std::lock_guard lk(mu_);
      for (auto& [_, s] : sessions_)
        if (now > s->expires) expired.push_back(s);
    }
    for (auto& s : expired) {
      std::lock_guard lk(mu_);
      if (s->closed || !(t_.Now() > s->expires)) continue;
      log::Debugln("[RealmServer] session expired: realm=%s ip=%s", s->realmID, s->clientIP);
      removeLocked(s);
    }
  }

  size_t SessionCount() const {
    std::lock_guard lk(mu_);
    return sessions_.size();
  }

  // The sweeper: every interval until Stop. It holds the core from its creation: it may first run
  // after the listener has let go of it.
  static Task<> Reaper(std::shared_ptr<Core> self) {
    std::unique_lock lk(self->mu_);
    while (!self->stopped_) {
      co_await self->reaperWake_.Wait(lk, Clock::now() + self->t_.SweepInterval);
      // The wait ends at its deadline or through Stop; the flag tells which.
      if (self->stopped_) break;
      // Sweep takes mu_ itself, so keeping it here would deadlock.
      lk.unlock();
      self->Sweep();
      lk.lock();
    }
  }
  // The sweeper holds a strong pointer to the core, so without this call it would keep the core
  // alive for good. The flag is set before the wake because Reaper tests it right after waiting.
  void Stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    reaperWake_.NotifyAll();
  }

  const Timings& timings() const { return t_; }

 private:
  static std::string canonical(const std::string& name) { return http::CanonicalHeaderKey(name); }

  // Writes the reply; it is read while the returned task runs (not a coroutine of its own: one
  // frame fewer on every answer).
  static Task<Result<void>> send(xhttp::Exchange& ex, const Reply& r) {
    // A reply without a body, such as the 204 ones, needs only its status.
    if (r.body.empty()) return ex.WriteHeader(r.status);
    return ex.WriteResponse(r.status, r.body, "application/json");
  }

  // The body, at most kMaxBodyBytes; none when it is longer or its reading failed.
  static Task<std::optional<std::string>> readBody(xhttp::Exchange& ex) {
    std::string out;
    std::array<std::byte, 1024> b{};
    for (;;) {
      auto n = co_await ex.ReadBody(b);
      if (!n) {
        if (n.error().Is(net::ErrEOF())) break;
        co_return std::nullopt;
      }
      out.append(reinterpret_cast<const char*>(b.data()), *n);
      // Tested after each piece of at most 1024 bytes, so `out` exceeds the limit by one piece at
      // most. A body of exactly kMaxBodyBytes passes.
      if (out.size() > kMaxBodyBytes) {
        ex.CloseBody();
        co_return std::nullopt;
      }
    }
    co_return out;
  }

  // Guards register and connect. With no token configured it refuses both for everyone.
  bool realmTokenOK(const xhttp::Exchange& ex) const {
    auto tok = bearer(ex);
    if (!tok || token_.empty()) return false;
    // Equal-length digests: neither the token's bytes nor its length show in the time taken.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> a{}, b{};
    SHA256(reinterpret_cast<const unsigned char*>(tok->data()), tok->size(), a.data());
    SHA256(reinterpret_cast<const unsigned char*>(token_.data()), token_.size(), b.data());
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
  }

  // The scheme must match exactly: `Bearer abc` gives `abc`, `bearer abc` gives none, and any
  // further space becomes part of the token.
  static std::optional<std::string> bearer(const xhttp::Exchange& ex) {
    auto v = xhttp::HeaderGet(ex.Req().Header, "Authorization");
    constexpr std::string_view prefix = "Bearer ";
    if (!std::string_view(v).starts_with(prefix)) return std::nullopt;
    return v.substr(prefix.size());
  }

  // The live session of this realm the request's session token names.
  SessionPtr sessionOf(const xhttp::Exchange& ex, const std::string& realm) {
    // The token alone is not enough, the path must name the same realm. The result holds only as
    // long as mu_ does, so callers that lock again later have to allow for a session that ended in
    // between.
    auto tok = bearer(ex);
    if (!tok) return nullptr;
    std::lock_guard lk(mu_);
    auto it = sessions_.find(*tok);
    if (it == sessions_.end()) return nullptr;
    auto& s = it->second;
    if (s->closed || t_.Now() > s->expires || s->realmID != realm) return nullptr;
    // The pointer is copied while the lock is held, so the session outlives its removal from the
    // map.
    return s;
  }

  // Ends the session for both its event streams and its waiting connects. Waiters need mu_ to go
  // on, so they find the attempts marked although the wake comes first.
  void endLocked(Session& s) {
    s.closed = true;
    s.changed.NotifyAll();
    for (auto& [_, a] : s.pending) a->closed = true;
    s.pending.clear();
  }

  // Takes a session out of all three tables. A second call does nothing, so the per-IP count drops
  // once per session. The caller must pass a pointer of its own, not a reference to a table's
  // entry, because the erase would destroy that while `s` is still in use.
  void removeLocked(const SessionPtr& s) {
    if (s->closed) return;
    endLocked(*s);
    if (auto it = realms_.find(s->realmID); it != realms_.end() && it->second == s) realms_.erase(it);
    if (auto it = sessions_.find(s->id); it != sessions_.end()) {
      // The entry goes when its count reaches zero, so the table lists only IPs that have
      // registered sessions.
      if (auto c = ipCounts_.find(s->clientIP); c != ipCounts_.end() && --c->second <= 0) ipCounts_.erase(c);
      sessions_.erase(it);
    }
  }

  // False means the event was not queued, because the session has ended or kEventQueue events are
  // already waiting. Without an open event stream nothing takes events out, so the queue fills up.
  bool sendEventLocked(Session& s, Event e) {
    if (s.closed || s.events.size() >= kEventQueue) return false;
    s.events.push_back(std::move(e));
    s.changed.NotifyAll();
    return true;
  }

  // Reads and checks the body before taking the lock, since reading suspends. From the first table
  // lookup to the last insert the lock is held throughout, so two requests for one name cannot
  // both find it free.
  Task<Reply> doRegister(xhttp::Exchange& ex, const std::string& realm, const std::string& ip) {
    if (!realmTokenOK(ex)) {
      log::Debugln("[RealmServer] register unauthorized: realm=%s ip=%s", realm, ip);
      co_return errReply(401, "invalid_token", "invalid realm token");
    }
    auto text = co_await readBody(ex);
    RequestBody body;
    if (!text || DecodeBody(*text, body) != BodyStatus::Ok) co_return errReply(400, "bad_request", "invalid json");
    Strings addrs = body.Addresses.value_or(Strings{});
    if (auto m = ValidateAddresses(addrs)) co_return errReply(400, "bad_request", *m);
    std::lock_guard lk(mu_);
    // A session past its expiry still holds its name until Sweep removes it.
    if (realms_.contains(realm)) {
      log::Debugln("[RealmServer] register conflict: realm=%s ip=%s", realm, ip);
      co_return errReply(409, "realm_taken", "realm already registered");
    }
    if (maxRealms_ > 0 && static_cast<int64_t>(realms_.size()) >= maxRealms_) {
      log::Debugln("[RealmServer] register refused, global realm limit: realm=%s ip=%s", realm, ip);
      co_return errReply(429, "realm_limit_reached", "global realm limit reached");
    }
    // With a limit of 4, a count of 4 refuses the fifth registration from that IP.
    if (auto c = ipCounts_.find(ip); maxRealmsPerIP_ > 0 && c != ipCounts_.end() && c->second >= maxRealmsPerIP_) {
      log::Debugln("[RealmServer] register refused, per-ip realm limit: realm=%s ip=%s", realm, ip);
      co_return errReply(429, "ip_limit_reached", "per-ip realm limit reached");
    }
    auto s = std::make_shared<Session>();
    s->id = randToken();
    if (s->id.empty() || sessions_.contains(s->id)) co_return errReply(500, "internal_error", "no session token");
    s->realmID = realm;
    s->addresses = std::move(addrs);
    s->expires = t_.Now() + std::chrono::seconds(kSessionTTLSeconds);
    s->clientIP = ip;
    // These three updates belong together; removeLocked undoes all of them.
    realms_[realm] = s;
    sessions_[s->id] = s;
    ipCounts_[ip]++;
    log::Debugln("[RealmServer] registered: realm=%s ip=%s addresses=%d", realm, ip, int(s->addresses.size()));
    co_return jsonReply(200,
                        "{\"session_id\":" + JSONQuote(s->id) + ",\"ttl\":" + std::to_string(kSessionTTLSeconds) + "}");
  }

  Reply doDeregister(xhttp::Exchange& ex, const std::string& realm, const std::string& ip) {
    auto s = sessionOf(ex, realm);
    if (!s) {
      log::Debugln("[RealmServer] deregister unauthorized: realm=%s ip=%s", realm, ip);
      return errReply(401, "invalid_token", "invalid session token");
    }
    std::lock_guard lk(mu_);
    // The session may have ended since sessionOf found it. removeLocked then does nothing, and the
    // reply is 204 all the same.
    removeLocked(s);
    log::Debugln("[RealmServer] deregistered: realm=%s ip=%s", realm, ip);
    return Reply{204, {}};
  }

  // Renews the session for a full TTL counted from now, and replaces its addresses if the body
  // brings a list. An empty body is accepted and only renews.
  Task<Reply> doHeartbeat(xhttp::Exchange& ex, const std::string& realm, const std::string& ip) {
    auto s = sessionOf(ex, realm);
    if (!s) {
      log::Debugln("[RealmServer] heartbeat unauthorized: realm=%s ip=%s", realm, ip);
      co_return errReply(401, "invalid_token", "invalid session token");
    }
    auto text = co_await readBody(ex);
    RequestBody body;
    if (!text) co_return errReply(400, "bad_request", "invalid json");
    if (DecodeBody(*text, body) == BodyStatus::Invalid) co_return errReply(400, "bad_request", "invalid json");
    if (body.Addresses) {
      if (auto m = ValidateAddresses(*body.Addresses)) co_return errReply(400, "bad_request", *m);
    }
    std::lock_guard lk(mu_);
    // The body was read without the lock, so a sweep or a deregister may have ended the session
    // since sessionOf found it.
    if (s->closed) {
      log::Debugln("[RealmServer] heartbeat on an ended session: realm=%s ip=%s", realm, ip);
      co_return errReply(401, "invalid_token", "invalid session token");
    }
    s->expires = t_.Now() + std::chrono::seconds(kSessionTTLSeconds);
    if (body.Addresses) s->addresses = *body.Addresses;
    // A full queue costs only the acknowledgement on the event stream; the renewal stands and the
    // HTTP reply still carries the TTL.
    if (!sendEventLocked(*s, {"heartbeat_ack", ttlJSON()})) {
      log::Debugln("[RealmServer] heartbeat acknowledgement dropped, event queue full: realm=%s ip=%s", realm, ip);
    }
    log::Debugln("[RealmServer] heartbeat: realm=%s ip=%s addresses_changed=%s", realm, ip,
                 body.Addresses ? "true" : "false");
    co_return jsonReply(200, ttlJSON());
  }

  // Wakes the session's waiters once the request has ended (the client went away).
  std::function<bool()> wakeOnEnd(xhttp::Exchange& ex, const SessionPtr& s) {
    // Weak pointers, so that a late callback neither prolongs the life of the core and the session
    // nor touches freed ones.
    std::weak_ptr<Core> weak = weak_from_this();
    std::weak_ptr<Session> ws = s;
    return AfterFunc(ex.Ctx(), [weak, ws] {
      auto self = weak.lock();
      auto sess = ws.lock();
      if (!self || !sess) return;
      std::lock_guard lk(self->mu_);
      sess->changed.NotifyAll();
    });
  }

  // Streams the session's queue as server-sent events until the session or the client ends. Events
  // leave the queue as they are taken, so with two streams open on one session each event goes to
  // just one of them.
  Task<> doEvents(xhttp::Exchange& ex, const std::string& realm, const std::string& ip) {
    auto s = sessionOf(ex, realm);
    if (!s) {
      log::Debugln("[RealmServer] events unauthorized: realm=%s ip=%s", realm, ip);
      auto r = errReply(401, "invalid_token", "invalid session token");
      (void)co_await send(ex, r);
      co_return;
    }
    auto& h = ex.Header();
    h["Content-Type"] = {"text/event-stream"};
    h["Cache-Control"] = {"no-cache"};
    h["Connection"] = {"keep-alive"};
    if (!(co_await ex.WriteHeader(200))) co_return;
    log::Debugln("[RealmServer] events opened: realm=%s ip=%s", realm, ip);
    auto stop = wakeOnEnd(ex, s);
    std::unique_lock lk(mu_);
    for (;;) {
      // Tested before `closed`, so that events queued ahead of the session's end are still
      // written.
      if (!s->events.empty()) {
        auto e = std::move(s->events.front());
        s->events.pop_front();
        // Writing may suspend, so the lock is dropped for it and the state is tested anew
        // afterwards.
        lk.unlock();
        std::string text = "event: " + e.kind + "\ndata: " + e.data + "\n\n";
        (void)co_await ex.Write(std::as_bytes(std::span(text)));
        lk.lock();
        continue;
      }
      if (s->closed) {
        log::Debugln("[RealmServer] events ended, session ended: realm=%s ip=%s", realm, ip);
        break;
      }
      if (ex.Ctx().Done()) {
        log::Debugln("[RealmServer] events ended by the client: realm=%s ip=%s", realm, ip);
        break;
      }
      co_await s->changed.Wait(lk);
    }
    lk.unlock();
    stop();
  }

  // None: the client went away, nothing is written.
  Task<std::optional<Reply>> doConnect(xhttp::Exchange& ex, const std::string& realm, const std::string& ip) {
    // Tells the realm's owner about the peer and replies with the owner's addresses. If the owner
    // answers in time these are the fresh ones; at the deadline they are the ones the session had
    // when the connect came in, also with status 200.
    if (!realmTokenOK(ex)) {
      log::Debugln("[RealmServer] connect unauthorized: realm=%s ip=%s", realm, ip);
      co_return errReply(401, "invalid_token", "invalid realm token");
    }
    auto text = co_await readBody(ex);
    RequestBody body;
    if (!text || DecodeBody(*text, body) != BodyStatus::Ok) co_return errReply(400, "bad_request", "invalid json");
    Strings peer = body.Addresses.value_or(Strings{});
    if (auto m = ValidateAddresses(peer)) co_return errReply(400, "bad_request", *m);
    if (auto m = ValidateHexField("nonce", body.Nonce, 32)) co_return errReply(400, "bad_request", *m);
    if (auto m = ValidateHexField("obfs", body.Obfs, 64)) co_return errReply(400, "bad_request", *m);

    SessionPtr s;
    Strings owner;
    {
      std::lock_guard lk(mu_);
      auto it = realms_.find(realm);
      if (it == realms_.end() || it->second->closed || t_.Now() > it->second->expires) {
        log::Debugln("[RealmServer] connect, realm not found: realm=%s ip=%s", realm, ip);
        co_return errReply(404, "realm_not_found", "realm not registered");
      }
      s = it->second;
      // Serves as the fallback on a timeout. It is copied under the lock because a heartbeat may
      // replace the list.
      owner = s->addresses;
    }
    auto attempt = std::make_shared<Attempt>();
    {
      std::lock_guard lk(mu_);
      // The lock was released after the lookup, so the session may have ended since. A nonce
      // already in use is refused too: storing it again would replace the first attempt, which
      // could then no longer be answered.
      if (s->closed || s->pending.size() >= kMaxPending || s->pending.contains(body.Nonce)) {
        log::Debugln("[RealmServer] connect refused, too many in-flight attempts: realm=%s ip=%s", realm, ip);
        co_return errReply(503, "rate_limited", "too many in-flight connect attempts");
      }
      // Has to come before the punch event is queued: the owner may answer at once, and
      // doConnectResponse finds the attempt only through this entry.
      s->pending[body.Nonce] = attempt;
    }
    // From here on the attempt leaves the pending table when the handler ends.
    struct Cancel {
      Core* core;
      SessionPtr s;
      std::string nonce;
      std::shared_ptr<Attempt> a;
      // Runs on every way out, co_return included. Comparing the pointers spares a later attempt
      // that took the same nonce after this one was answered.
      ~Cancel() {
        std::lock_guard lk(core->mu_);
        if (auto it = s->pending.find(nonce); it != s->pending.end() && it->second == a) s->pending.erase(it);
      }
    } cancel{this, s, body.Nonce, attempt};
    {
      // This lock is local to the inner block, so the early return releases it before `cancel` is
      // destroyed. The destructor takes mu_ as well and would deadlock the other way round.
      std::lock_guard lk(mu_);
      if (!sendEventLocked(*s, {"punch", punchData(peer, body.Nonce, body.Obfs)})) {
        log::Debugln("[RealmServer] connect refused, event buffer full: realm=%s ip=%s", realm, ip);
        co_return errReply(503, "rate_limited", "server event buffer full");
      }
    }
    log::Debugln("[RealmServer] connect notified: realm=%s ip=%s peer_addresses=%d owner_addresses=%d", realm, ip,
                 int(peer.size()), int(owner.size()));
    auto stop = wakeOnEnd(ex, s);
    auto deadline = Clock::now() + t_.ConnectWait;
    std::optional<Reply> out;
    bool gone = false;
    {
      std::unique_lock lk(mu_);
      for (;;) {
        // Tested first, so an answer that arrived just before the session ended still counts.
        if (attempt->answer) {
          if (!attempt->answer->empty()) {
            owner = *attempt->answer;
            log::Debugln("[RealmServer] connect, fresh addresses: realm=%s ip=%s addresses=%d", realm, ip,
                         int(owner.size()));
          }
          break;
        }
        if (attempt->closed || s->closed) {
          log::Debugln("[RealmServer] connect, session ended while waiting: realm=%s ip=%s", realm, ip);
          out = errReply(404, "realm_not_found", "realm not registered");
          break;
        }
        if (ex.Ctx().Done()) {
          log::Debugln("[RealmServer] connect canceled by the client: realm=%s ip=%s", realm, ip);
          gone = true;
          break;
        }
        if (Clock::now() >= deadline) {
          log::Debugln("[RealmServer] connect timed out waiting for the owner: realm=%s ip=%s", realm, ip);
          // `out` stays empty here, so the reply below uses the owner list copied earlier.
          break;
        }
        // A wake may be meant for an event stream or another attempt of the same session, so each
        // round tests all conditions again.
        co_await s->changed.Wait(lk, deadline);
      }
    }
    stop();
    if (gone) co_return std::nullopt;
    if (out) co_return out;
    co_return jsonReply(200, "{\"addresses\":" + jsonList(owner) + ",\"nonce\":" + JSONQuote(body.Nonce) +
                                 ",\"obfs\":" + JSONQuote(body.Obfs) + "}");
  }

  // The owner's half of a connect: it hands a fresh address list to the doConnect waiting under
  // this nonce. It needs the session token, not the realm token.
  Task<Reply> doConnectResponse(xhttp::Exchange& ex, const Route& route, const std::string& ip) {
    if (auto m = ValidateHexField("nonce", route.nonce, 32)) co_return errReply(400, "bad_request", *m);
    auto s = sessionOf(ex, route.id);
    if (!s) {
      log::Debugln("[RealmServer] connect-response unauthorized: realm=%s ip=%s", route.id, ip);
      co_return errReply(401, "invalid_token", "invalid session token");
    }
    auto text = co_await readBody(ex);
    RequestBody body;
    if (!text || DecodeBody(*text, body) != BodyStatus::Ok) co_return errReply(400, "bad_request", "invalid json");
    Strings addrs = body.Addresses.value_or(Strings{});
    if (auto m = ValidateAddresses(addrs)) co_return errReply(400, "bad_request", *m);
    std::lock_guard lk(mu_);
    auto it = s->pending.find(route.nonce);
    // The connect may have timed out or been abandoned while the body was read. A second answer to
    // the same nonce ends here too, since the first one erased the entry.
    if (s->closed || it == s->pending.end()) {
      log::Debugln("[RealmServer] connect-response, no pending attempt: realm=%s ip=%s", route.id, ip);
      co_return errReply(404, "attempt_not_found", "no pending attempt for nonce");
    }
    it->second->answer = std::move(addrs);
    // The waiting doConnect has its own pointer to the attempt, so the answer survives the erase.
    s->pending.erase(it);
    s->changed.NotifyAll();
    log::Debugln("[RealmServer] connect-response delivered: realm=%s ip=%s", route.id, ip);
    co_return Reply{204, {}};
  }

  const std::string token_;
  const int64_t maxRealms_, maxRealmsPerIP_;
  const std::string proxyHeader_;
  std::unique_ptr<RE2> pattern_;
  Timings t_;

  // Guards the three tables, the changing parts of sessions and attempts, and stopped_. It is
  // mutable so that the const SessionCount can lock it.
  mutable std::mutex mu_;
  // Keyed by realm name, and holds the same sessions as sessions_, which is keyed by session
  // token.
  std::map<std::string, SessionPtr, std::less<>> realms_;
  std::map<std::string, SessionPtr, std::less<>> sessions_;
  std::map<std::string, int64_t, std::less<>> ipCounts_;
  bool stopped_ = false;
  net::Waiters reaperWake_;
};

// Joins the core to the listening frame. The listener owns the core, the connection handler refers
// to it weakly between requests, and the sweeper holds it until Close stops it.
class RealmListener final : public Listener {
 public:
  RealmListener(Hysteria2RealmServer cfg, std::shared_ptr<Core> core) : cfg_(std::move(cfg)), core_(std::move(core)) {}
  ~RealmListener() override { (void)Close(); }

  std::vector<NetAddr> AddrList() const override { return frame_ ? frame_->AddrList() : std::vector<NetAddr>{}; }
  // A second call succeeds without doing anything, so the destructor may follow an explicit Close.
  // It also works when start has failed and there is no frame.
  Result<void> Close() override {
    if (closed_) return {};
    closed_ = true;
    core_->Stop();
    if (!frame_) return {};
    return frame_->Close();
  }
  std::string Config() const override { return structure::JSONString(cfg_); }
  void Sweep() override { core_->Sweep(); }
  size_t SessionCount() const override { return core_->SessionCount(); }

  static Task<void> nothing() { co_return; }
  static Task<> serveConn(net::ConnPtr c, xhttp::HTTPHandler handler, xhttp::HTTPServerOptions opts) {
    co_await xhttp::ServeConn(c, std::move(handler), std::move(opts));
    (void)c->Close();
  }

  Result<void> start(frame::StreamSecurityPtr security) {
    std::weak_ptr<Core> weak = core_;
    xhttp::HTTPServerOptions opts;
    opts.MaxHeadBytes = 64 << 10;
    opts.HeaderTimeout = core_->timings().HeaderTimeout;
    opts.IdleTimeout = core_->timings().IdleTimeout;
    opts.BodyTimeout = core_->timings().BodyTimeout;
    // The coroutines take what they use as parameters: a coroutine lambda's captures live in the
    // lambda, which the closing listener may free while its exchanges still run.
    xhttp::HTTPHandler handler = [weak](xhttp::ExchangePtr ex) -> Task<void> {
      auto c = weak.lock();
      if (!c) return nothing();
      // Taken first because `c` is moved into the call's argument; that argument then keeps the
      // core alive while Serve runs.
      Core* core = c.get();
      return core->Serve(std::move(c), std::move(ex));
    };
    // Clients keep their connections and make small requests on them: each I/O context accepts
    // and serves its own, so that connections gather on the threads that are awake.
    auto f = frame::Frame::Listen(
        cfg_.Listen, std::move(security),
        [handler, opts](net::ConnPtr c) { return serveConn(std::move(c), handler, opts); },
        /*servedWhereAccepted=*/true);
    if (!f) return Fail(f.error());
    frame_ = std::move(*f);
    // Started only once listening has succeeded, so a failed start leaves no sweeper holding the
    // core.
    asio::co_spawn(Runtime::Default().Next(), Core::Reaper(core_), asio::detached);
    return {};
  }

 private:
  Hysteria2RealmServer cfg_;
  std::shared_ptr<Core> core_;
  frame::FramePtr frame_;
  bool closed_ = false;
};

}  // namespace

// Checks the pattern and then the TLS settings before anything listens, so a bad setting fails
// without opening a port. If listening itself fails, the listener is closed again and the error is
// passed on.
Result<ListenerPtr> New(const Hysteria2RealmServer& cfg, constant::TunnelPtr tunnel,
                        vantorel::inbound::Additions additions, Timings timings) {
  (void)additions;
  RE2::Options ro;
  // The caller gets the failure together with the pattern, so RE2 need not log it as well.
  ro.set_log_errors(false);
  auto pattern = std::make_unique<RE2>(cfg.RealmNamePattern, ro);
  if (!pattern->ok()) {
    return Fail(Errorf("invalid realm name pattern %q: %v", cfg.RealmNamePattern, pattern->error()));
  }
  frame::SecurityOptions so;
  so.Certificate = cfg.Certificate;
  so.PrivateKey = cfg.PrivateKey;
  so.ClientAuthType = cfg.ClientAuthType;
  so.ClientAuthCert = cfg.ClientAuthCert;
  so.EchKey = cfg.EchKey;
  auto sec = frame::StreamSecurity::New(so, std::move(tunnel));
  if (!sec) return Fail(sec.error());
  if (!cfg.TrustedProxyHeader.empty()) {
    log::Warnln(
        "[RealmServer] trusted-proxy-header %s: any client that reaches the port directly can choose the IP "
        "its registrations count under; use it only behind a proxy that sets this header",
        cfg.TrustedProxyHeader);
  }
  auto core = std::make_shared<Core>(cfg, std::move(pattern), std::move(timings));
  auto l = std::make_shared<RealmListener>(cfg, core);
  if (auto r = l->start(std::move(*sec)); !r) {
    (void)l->Close();
    return Fail(r.error());
  }
  return ListenerPtr(std::move(l));
}

// Resolves the listen address through frame::Base and copies the record into the server's config.
// Listening itself is left to `start`, which needs a tunnel.
Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<Hysteria2RealmServerOption> option) {
  auto b = frame::Base::New(static_cast<frame::BaseOption&>(*option));
  if (!b) return Fail(b.error());
  Hysteria2RealmServer s;
  s.Enable = true;
  s.Listen = b->RawAddress();
  s.Token = option->Token;
  s.MaxRealms = option->MaxRealms;
  s.MaxRealmsPerIP = option->MaxRealmsPerIP;
  s.TrustedProxyHeader = option->TrustedProxyHeader;
  s.RealmNamePattern = option->RealmNamePattern;
  s.Certificate = option->Certificate;
  s.PrivateKey = option->PrivateKey;
  s.ClientAuthType = option->ClientAuthType;
  s.ClientAuthCert = option->ClientAuthCert;
  s.EchKey = option->EchKey;
  s.ALPN = option->ALPN;
  // Captures the config by value, as it may be called after this function has returned. Each call
  // builds a new listener from the same settings.
  auto start = [s](constant::TunnelPtr t, vantorel::inbound::Additions adds) -> Result<constant::MultiAddrListenerPtr> {
    auto l = New(s, std::move(t), std::move(adds));
    if (!l) return Fail(l.error());
    return constant::MultiAddrListenerPtr(std::move(*l));
  };
  // `option` and `b` are moved away here, so everything taken from them must be copied before this
  // line.
  return frame::NewServerKind(std::move(option), std::move(*b), "Hysteria2_Realm", "hysteria2-realm", start);
}

}  // namespace vantorel::hysteria2_realm
