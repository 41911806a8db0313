#include "transport/xhttp/config.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <random>

namespace vantorel::xhttp {

namespace {

// Strips ASCII white space from both ends. The result is a view into the argument, so it must not
// outlive that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

// Go's strconv.Atoi, with its error texts, narrowed to the 32 bits a range holds.
Result<int32_t> atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Requires digits only once the sign is gone. from_chars would accept a minus of its own, so
  // without this test "+-5" would pass.
  bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!ok) return Fail(Error::New(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", s)));
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Parsed in 64 bits so that values just over the limit are seen: 2147483647 passes and
  // 2147483648 does not. The size is tested before the sign is applied, so the negation below
  // cannot overflow.
  if (ec != std::errc() || p != digits.data() + digits.size() || v > INT32_MAX) {
    return Fail(Error::New(fmt::format("strconv.Atoi: parsing \"{}\": value out of range", s)));
  }
  return static_cast<int32_t>(neg ? -v : v);
}

// One generator per thread, seeded at first use, so callers need no lock. It is not cryptographic
// and only picks sizes within ranges; the characters of tokenish padding come from RAND_bytes.
std::mt19937_64& fastRand() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

// Parses one setting and puts its configuration key in front of any error. nonZero looks at the
// upper end only: "0" is refused while "0-5" is kept.
Result<Range> normalized(std::string_view text, std::string_view def, std::string_view key, bool nonZero) {
  auto r = ParseRange(text, def);
  if (!r) return Fail(Errorf("invalid %s: %w", key, r.error()));
  if (nonZero && r->Max == 0) return Fail(Error::New(fmt::format("invalid {}: must be greater than zero", key)));
  return *r;
}

}  // namespace

// Both ends are included. A range whose ends are equal gives that value without touching the
// generator.
int32_t Range::Rand() const {
  if (Min >= Max) return Min;
  std::uniform_int_distribution<int64_t> d(Min, Max);
  return static_cast<int32_t>(d(fastRand()));
}

// Accepts "n", meaning n-n, or "lo-hi"; blank text takes the default. Since the text is split at
// every dash, "-5" becomes an empty part and "5" and fails on the empty part, so no negative value
// gets through.
Result<Range> ParseRange(std::string_view text, std::string_view def) {
  std::string_view t = trim(text);
  if (t.empty()) t = trim(def);
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    auto dash = t.find('-', from);
    parts.push_back(t.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from));
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  if (parts.size() == 1) {
    auto v = atoi(parts[0]);
    if (!v) return Fail(v.error());
    return Range{*v, *v};
  }
  if (parts.size() == 2) {
    auto lo = atoi(trim(parts[0]));
    if (!lo) return Fail(lo.error());
    auto hi = atoi(trim(parts[1]));
    if (!hi) return Fail(hi.error());
    // A reversed pair such as "9-3" falls through to the error below, as does "1-2-3" with its
    // three parts. That error quotes the text as it was given.
    if (*lo >= 0 && *hi >= *lo) return Range{*lo, *hi};
  }
  return Fail(Error::New(fmt::format("invalid range: {}", text)));
}

// Unset limits become 0-0, and an explicit zero is accepted as well. The first setting that fails
// to parse decides the error.
Result<std::pair<Range, Range>> ReuseConfig::ResolveManagerConfig() const {
  auto c = normalized(MaxConcurrency, "0", "max-concurrency", false);
  if (!c) return Fail(c.error());
  auto n = normalized(MaxConnections, "0", "max-connections", false);
  if (!n) return Fail(n.error());
  return std::pair{*c, *n};
}

Result<ReuseConfig::EntryRanges> ReuseConfig::ResolveEntryConfig() const {
  auto a = normalized(CMaxReuseTimes, "0", "c-max-reuse-times", false);
  if (!a) return Fail(a.error());
  auto b = normalized(HMaxRequestTimes, "0", "h-max-request-times", false);
  if (!b) return Fail(b.error());
  auto c = normalized(HMaxReusableSecs, "0", "h-max-reusable-secs", false);
  if (!c) return Fail(c.error());
  // The ranges are filled in by position, so this order has to follow the member order of
  // EntryRanges.
  return EntryRanges{*a, *b, *c};
}

// Zero is allowed here, and GeneratePadding then returns an empty string.
Result<Range> Config::GetNormalizedXPaddingBytes() const {
  return normalized(XPaddingBytes, "100-1000", "x-padding-bytes", false);
}
// Zero is refused because a post limited to zero bytes could carry no upload.
Result<Range> Config::GetNormalizedScMaxEachPostBytes() const {
  return normalized(ScMaxEachPostBytes, "1000000", "sc-max-each-post-bytes", true);
}
Result<Range> Config::GetNormalizedScMinPostsIntervalMs() const {
  return normalized(ScMinPostsIntervalMs, "30", "sc-min-posts-interval-ms", true);
}
Result<Range> Config::GetNormalizedScMaxBufferedPosts() const {
  return normalized(ScMaxBufferedPosts, "30", "sc-max-buffered-posts", true);
}
Result<Range> Config::GetNormalizedScStreamUpServerSecs() const {
  return normalized(ScStreamUpServerSecs, "20-80", "sc-stream-up-server-secs", false);
}

// An unset or zero size falls back to one that suits the placement: 2048-3072 for cookies,
// 3072-4096 for headers. For body and auto it is the limit of a whole post, so an error in
// sc-max-each-post-bytes can surface here.
Result<Range> Config::GetNormalizedUplinkChunkSize() const {
  auto byPlacement = [&]() -> Result<Range> {
    auto p = GetNormalizedUplinkDataPlacement();
    if (p == kPlacementCookie) return Range{2048, 3072};
    if (p == kPlacementHeader) return Range{3072, 4096};
    return GetNormalizedScMaxEachPostBytes();
  };
  if (trim(UplinkChunkSize).empty()) return byPlacement();
  auto r = ParseRange(UplinkChunkSize, "");
  if (!r) return Fail(Errorf("invalid uplink-chunk-size: %w", r.error()));
  if (r->Max == 0) return byPlacement();
  // Raises both ends to at least 64, so "10-100" becomes 64-100 and "5" becomes 64-64. Very small
  // chunks would spread a payload over a great many headers or cookies.
  return Range{std::max(r->Min, 64), std::max(r->Max, 64)};
}

// The result begins and ends with a slash: "" gives "/", and "xhttp" gives "/xhttp/". With such a
// base path, ExtractDozeFromRequest is left with the session as the first segment once the base is
// removed.
std::string Config::NormalizedPath() const {
  std::string p = Path.empty() ? "/" : Path;
  if (p.front() != '/') p.insert(p.begin(), '/');
  if (p.back() != '/') p.push_back('/');
  return p;
}

// Only fills in the default. Other text is returned unchecked, so the caller has to reject unknown
// modes.
std::string Config::NormalizedMode() const { return Mode.empty() ? std::string(kModeAuto) : Mode; }

namespace {
std::string placementOr(const std::string& p) { return p.empty() ? std::string(kPlacementPath) : p; }
std::string keyFor(const std::string& key, const std::string& placement, std::string_view lower,
                   std::string_view header) {
  if (!key.empty()) return key;
  if (placement == kPlacementQuery || placement == kPlacementCookie) return std::string(lower);
  if (placement == kPlacementHeader) return std::string(header);
  return "";
}
}  // namespace

std::string Config::GetNormalizedSessionPlacement() const { return placementOr(SessionPlacement); }
std::string Config::GetNormalizedSeqPlacement() const { return placementOr(SeqPlacement); }
std::string Config::GetNormalizedSessionKey() const {
  return keyFor(SessionKey, GetNormalizedSessionPlacement(), "x_session", "X-Session");
}
std::string Config::GetNormalizedSeqKey() const {
  return keyFor(SeqKey, GetNormalizedSeqPlacement(), "x_seq", "X-Seq");
}
std::string Config::GetNormalizedUplinkDataPlacement() const {
  return UplinkDataPlacement.empty() ? std::string(kPlacementBody) : UplinkDataPlacement;
}
std::string Config::GetNormalizedUplinkHTTPMethod() const {
  return UplinkHTTPMethod.empty() ? "POST" : UplinkHTTPMethod;
}

Result<void> Config::CheckPlacements() const {
  auto up = GetNormalizedUplinkDataPlacement();
  if (up != kPlacementBody && up != kPlacementAuto && up != kPlacementCookie && up != kPlacementHeader) {
    return Fail(Error::New(
        fmt::format("invalid uplink-data-placement: \"{}\" (one of body, auto, cookie, header)", UplinkDataPlacement)));
  }
  if (!XPaddingObfsMode) return {};
  const auto& p = XPaddingPlacement;
  if (p != kPlacementHeader && p != kPlacementQueryInHeader && p != kPlacementQuery && p != kPlacementCookie) {
    return Fail(Error::New(fmt::format(
        "x-padding-obfs-mode: invalid x-padding-placement \"{}\" (one of header, queryInHeader, query, cookie)", p)));
  }
  if ((p == kPlacementHeader || p == kPlacementQueryInHeader) && XPaddingHeader.empty()) {
    return Fail(Error::New(fmt::format("x-padding-obfs-mode: x-padding-placement {} needs x-padding-header", p)));
  }
  if (p != kPlacementHeader && XPaddingKey.empty()) {
    return Fail(Error::New(fmt::format("x-padding-obfs-mode: x-padding-placement {} needs x-padding-key", p)));
  }
  if (!XPaddingMethod.empty() && XPaddingMethod != kPaddingRepeatX && XPaddingMethod != kPaddingTokenish) {
    return Fail(Error::New(
        fmt::format("x-padding-obfs-mode: invalid x-padding-method \"{}\" (repeat-x or tokenish)", XPaddingMethod)));
  }
  return {};
}

// ---- Requests ------------------------------------------------------------------------------------

std::string HeaderGet(const http::Header& h, std::string_view name) {
  // Looks up the canonical spelling, so entries must be stored under it, as HeaderSet does. A
  // missing header and an empty one both give "", and only the first of several values is
  // returned.
  auto it = h.find(http::CanonicalHeaderKey(name));
  if (it == h.end() || it->second.empty()) return "";
  return it->second.front();
}

void HeaderSet(http::Header& h, std::string_view name, std::string value) {
  h[http::CanonicalHeaderKey(name)] = {std::move(value)};
}

void AddCookie(Request& req, std::string_view name, std::string_view value) {
  // Keeps all cookies on one Cookie line, "a=1; b=2", instead of adding a line per cookie. Name
  // and value are written unescaped, so neither may contain a semicolon.
  auto& v = req.Header["Cookie"];
  std::string c = fmt::format("{}={}", name, value);
  if (v.empty() || v.front().empty()) {
    v = {std::move(c)};
  } else {
    v.front() += "; " + c;
  }
}

// Searches every Cookie line and returns the first match. nullopt means the cookie is absent,
// while a cookie with an empty value gives an empty string. Names are compared with case.
std::optional<std::string> GetCookie(const Request& req, std::string_view name) {
  auto it = req.Header.find("Cookie");
  if (it == req.Header.end()) return std::nullopt;
  for (const auto& line : it->second) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || trim(part.substr(0, eq)) != name) continue;
      std::string_view val = trim(part.substr(eq + 1));
      // Removes one pair of surrounding quotes. The size test keeps a value that is a single quote
      // character from being cut as if it were a pair.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return std::nullopt;
}

namespace {

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: "+" is a blank; a malformed escape makes the pair invalid.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%4" is malformed, while "%41" gives 4 * 16 + 1 =
      // 65, the letter A.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The inverse of queryUnescape: a blank becomes "+", and bytes outside letters, digits and "-_.~"
// become %XX. Iterating as unsigned char keeps c >> 4 within the 16 hex digits for bytes above
// 127.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Setting bit 0x20 folds upper case onto lower case, so one range test covers both.
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // A pair containing a semicolon is dropped whole, as is one with a malformed escape further
    // down; the remaining pairs are still read. Order and duplicate keys are preserved, and a name
    // without "=" gets an empty value.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = queryUnescape(pair.substr(0, eq));
    auto v = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::optional<std::string> QueryGet(std::string_view rawQuery, std::string_view key) {
  for (auto& [k, v] : ParseQuery(rawQuery)) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Replaces every pair of that key with a single one and rebuilds the query sorted by key. Setting
// c=3 on "b=2&a=1&a=0" gives "a=1&a=0&b=2&c=3": the stable sort keeps equal keys in order. Pairs
// that ParseQuery drops are missing from the result.
std::string QuerySet(std::string_view rawQuery, std::string_view key, std::string_view value) {
  auto q = ParseQuery(rawQuery);
  std::erase_if(q, [&](const auto& p) { return p.first == key; });
  q.emplace_back(std::string(key), std::string(value));
  std::stable_sort(q.begin(), q.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

namespace {

void applyOne(Request& req, std::string_view placement, std::string_view key, std::string_view value) {
  // An empty value leaves the request alone, which is how a request without a sequence gets no
  // extra path segment.
  if (value.empty()) return;
  if (placement == kPlacementPath) {
    std::string p(req.URL.path());
    // Adds the separator only where it is missing: "/a/" with "s1" becomes "/a/s1", and a
    // following "7" makes "/a/s1/7".
    if (p.empty() || p.back() != '/') p += '/';
    p += value;
    req.URL.set_path(p);
  } else if (placement == kPlacementQuery) {
    req.URL.set_encoded_query(QuerySet(req.URL.encoded_query(), key, value));
  } else if (placement == kPlacementCookie) {
    AddCookie(req, key, value);
  } else if (placement == kPlacementHeader) {
    HeaderSet(req.Header, key, std::string(value));
  }
}

// The reading side of applyOne for the named placements. A path segment cannot be found by key, so
// the caller handles that placement, and an absent value comes back as "".
std::string extractOne(const Request& req, std::string_view placement, std::string_view key) {
  if (placement == kPlacementQuery) return QueryGet(req.URL.encoded_query(), key).value_or("");
  if (placement == kPlacementCookie) return GetCookie(req, key).value_or("");
  if (placement == kPlacementHeader) return HeaderGet(req.Header, key);
  return "";
}

}  // namespace

void ApplyDozeToRequest(const Config& c, Request& req, std::string_view sessionId, std::string_view seqStr) {
  // The session has to go first. When both values are in the path, ExtractDozeFromRequest tells
  // them apart only by position.
  applyOne(req, c.GetNormalizedSessionPlacement(), c.GetNormalizedSessionKey(), sessionId);
  applyOne(req, c.GetNormalizedSeqPlacement(), c.GetNormalizedSeqKey(), seqStr);
}

std::pair<std::string, std::string> ExtractDozeFromRequest(const Config& c, const Request& req,
                                                           std::string_view basePath) {
  auto sp = c.GetNormalizedSessionPlacement();
  auto qp = c.GetNormalizedSeqPlacement();
  std::vector<std::string> parts;
  if (sp == kPlacementPath || qp == kPlacementPath) {
    std::string path(req.URL.path());
    std::string_view rest = path;
    if (rest.starts_with(basePath)) {
      rest.remove_prefix(basePath.size());
    } else {
      rest = {};
    }
    if (!rest.empty()) {
      for (size_t from = 0;;) {
        auto slash = rest.find('/', from);
        parts.emplace_back(rest.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
        if (slash == std::string_view::npos) break;
        from = slash + 1;
      }
    }
  }
  std::string session, seq;
  bool sessionFromPath = false;
  if (sp == kPlacementPath) {
    if (!parts.empty()) session = parts[0];
    sessionFromPath = true;
  } else {
    session = extractOne(req, sp, c.GetNormalizedSessionKey());
  }
  if (qp == kPlacementPath) {
    size_t at = sessionFromPath ? 1 : 0;
    if (parts.size() > at) seq = parts[at];
  } else {
    seq = extractOne(req, qp, c.GetNormalizedSeqKey());
  }
  return {session, seq};
}

// ---- Upload data ---------------------------------------------------------------------------------

namespace {
// A character's position is its 6-bit value, for encoding and decoding alike. The last two
// characters are the URL-safe ones.
constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64URLRaw(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Reads bytes as unsigned; a negative char would fill the upper bits of the group when shifted.
  auto b = [&](size_t k) { return static_cast<uint8_t>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kB64Url[(v >> s) & 63];
  }
  // One leftover byte makes two characters and two make three, with no "=" added. The single byte
  // 'z' (122) gives the values 30 and 32, written "eg".
  if (in.size() - i == 1) {
    uint32_t v = b(i) << 16;
    out += kB64Url[(v >> 18) & 63];
    out += kB64Url[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kB64Url[(v >> 18) & 63];
    out += kB64Url[(v >> 12) & 63];
    out += kB64Url[(v >> 6) & 63];
  }
  return out;
}
}  // namespace

// Encodes the payload once and cuts the text, so a cut can fall inside a base64 group and the
// receiver must join the chunks in order before decoding. The size is drawn anew for each chunk,
// and an empty payload gives no chunks.
std::vector<std::string> UplinkChunks(std::string_view payload, const Range& chunkSize) {
  std::string enc = base64URLRaw(payload);
  std::vector<std::string> out;
  std::string_view rest = enc;
  while (!rest.empty()) {
    // At least one character is taken per round; a drawn size of zero would otherwise loop
    // forever.
    size_t n = static_cast<size_t>(std::max(chunkSize.Rand(), 1));
    out.emplace_back(rest.substr(0, n));
    rest.remove_prefix(std::min(n, rest.size()));
  }
  return out;
}

std::string UplinkHeaderName(std::string_view key, size_t i) {
  return http::CanonicalHeaderKey(fmt::format("{}-{}", key, i));
}
std::string UplinkCookieName(std::string_view key, size_t i) { return fmt::format("{}_{}", key, i); }

// Takes the joined chunks. Characters outside the alphabet, "=" included, give nullopt, while
// empty input decodes to an empty string, so callers can tell bad data from no data.
std::optional<std::string> DecodeUplinkChunks(std::string_view s) {
  // Unpadded: a final group of one character cannot be.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    auto at = kB64Url.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    // acc is not masked. Bits shifted off the top are harmless because at most the lowest 12 are
    // read before the next character arrives.
    acc = (acc << 6) | static_cast<uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Strict decoding: the unused low bits of the last character must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// ---- X-padding -----------------------------------------------------------------------------------

namespace {

// Code lengths in bits of bytes 0-255 in the static Huffman code of HPACK (RFC 7541 Appendix B).
constexpr std::array<uint8_t, 256> kHuffmanBits = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,  //
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,  //
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,   //
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,  //
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,   //
    7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,   //
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,   //
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,  //
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,  //
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,  //
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,  //
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,  //
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,  //
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,  //
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,  //
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,  //
};

constexpr std::string_view kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// n characters of the charset from the cryptographic generator by rejection sampling; empty when
// the generator fails.
std::string randStringFromCharset(size_t n, std::string_view charset) {
  // The largest multiple of the charset size that fits in 256. For 62 characters it is 248, so
  // bytes 248-255 are skipped and each character is produced by exactly four byte values. A plain
  // modulo would favour the first ones.
  const unsigned limit = 256 - (256 % charset.size());
  std::string out;
  out.reserve(n);
  std::array<unsigned char, 256> buf{};
  while (out.size() < n) {
    if (RAND_bytes(buf.data(), buf.size()) != 1) return "";
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out += charset[b % charset.size()];
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace

// The size of s in bytes once Huffman-coded, rounded up: "a" takes 5 bits and counts as 1, "XXX"
// takes 24 bits and counts as 3.
int HuffmanEstimate(std::string_view s) {
  int64_t bits = 0;
  for (unsigned char c : s) bits += kHuffmanBits[c];
  return static_cast<int>((bits + 7) / 8);
}

std::string GenerateTokenishPaddingBase62(int n) {
  // n is the wanted size after Huffman coding, not a number of characters. Base62 characters
  // average about 6.4 bits, or 0.8 bytes, so n = 100 starts with 125 characters.
  size_t count = std::max<size_t>(1, static_cast<size_t>(std::ceil(static_cast<double>(n) / 0.8)));
  std::string s = randStringFromCharset(count, kBase62);
  if (s.empty()) return s;
  bool x = true;
  for (int i = 0; i < 150; i++) {
    int d = HuffmanEstimate(s) - n;
    // Stops within 2 bytes of the target, the same slack that IsPaddingValid grants. The loop is
    // limited to 150 corrections.
    if (std::abs(d) < 3) break;
    if (d < 0) {
      // X and Z both take 8 bits, so each one raises the estimate by exactly one byte. Alternating
      // them avoids a run of a single letter.
      s += x ? 'X' : 'Z';
      x = !x;
    } else {
      if (s.size() < 2) break;
      s.pop_back();
    }
  }
  return s;
}

// For tokenish, length is the Huffman-coded size; for any other method it is the number of X
// characters. If the random generator fails, tokenish falls back to X, so a positive length does
// not yield an empty string.
std::string GeneratePadding(std::string_view method, int length) {
  if (length <= 0) return "";
  if (method == kPaddingTokenish) {
    auto s = GenerateTokenishPaddingBase62(length);
    if (!s.empty()) return s;
  }
  return std::string(static_cast<size_t>(length), 'X');
}

PaddingPlace RequestPaddingPlace(const Config& c, std::string_view url) {
  // Outside obfs mode the place is fixed: the request URL goes into Referer with x_padding as its
  // query. The fields are filled by position, in the order placement, key, header, URL, method.
  if (!c.XPaddingObfsMode) return {kPlacementQueryInHeader, "x_padding", "Referer", url, kPaddingRepeatX};
  return {c.XPaddingPlacement, c.XPaddingKey, c.XPaddingHeader, url, c.XPaddingMethod};
}

// A response has no URL of its own to carry, so with queryInHeader the header holds only
// "?key=padding".
PaddingPlace ResponsePaddingPlace(const Config& c) {
  if (!c.XPaddingObfsMode) return {kPlacementHeader, "", "X-Padding", "", kPaddingRepeatX};
  return {c.XPaddingPlacement, c.XPaddingKey, c.XPaddingHeader, "", c.XPaddingMethod};
}

void ApplyXPaddingToHeader(http::Header& h, int length, const PaddingPlace& p) {
  std::string padding = GeneratePadding(p.Method, length);
  if (p.Placement == kPlacementHeader) {
    HeaderSet(h, p.Header, std::move(padding));
  } else if (p.Placement == kPlacementQueryInHeader) {
    auto parsed = boost::urls::parse_uri_reference(p.URL);
    // A URL that cannot be parsed leaves the header unset, and the caller is not told.
    if (!parsed) return;
    boost::urls::url u(*parsed);
    // The raw query is replaced as it is: the padding alphabets need no escaping.
    u.set_encoded_query(fmt::format("{}={}", p.Key, padding));
    HeaderSet(h, p.Header, std::string(u.buffer()));
  }
}

void ApplyPaddingToQuery(boost::urls::url& u, std::string_view key, std::string_view padding) {
  // An empty key or padding leaves the query untouched. Otherwise QuerySet replaces earlier
  // padding under the same key and also re-sorts the rest of the query.
  if (key.empty() || padding.empty()) return;
  u.set_encoded_query(QuerySet(u.encoded_query(), key, padding));
}

void ApplyXPaddingToRequest(Request& req, int length, const PaddingPlace& p) {
  if (p.Placement == kPlacementHeader || p.Placement == kPlacementQueryInHeader) {
    ApplyXPaddingToHeader(req.Header, length, p);
  } else if (p.Placement == kPlacementQuery) {
    ApplyPaddingToQuery(req.URL, p.Key, GeneratePadding(p.Method, length));
  } else if (p.Placement == kPlacementCookie) {
    auto padding = GeneratePadding(p.Method, length);
    if (!p.Key.empty() && !padding.empty()) AddCookie(req, p.Key, padding);
  }
}

// There is no branch for the query placement, since a response has no query; with that setting the
// response gets no padding.
void ApplyXPaddingToResponse(http::Header& h, int length, const PaddingPlace& p) {
  if (p.Placement == kPlacementHeader || p.Placement == kPlacementQueryInHeader) {
    ApplyXPaddingToHeader(h, length, p);
  } else if (p.Placement == kPlacementCookie) {
    auto padding = GeneratePadding(p.Method, length);
    // Appended so that other Set-Cookie lines survive, because each cookie needs a line of its
    // own. Path=/ makes the cookie apply to every path of the host.
    if (!p.Key.empty() && !padding.empty()) h["Set-Cookie"].push_back(fmt::format("{}={}; Path=/", p.Key, padding));
  }
}

std::string ExtractXPaddingFromRequest(const Config& c, const Request& req, bool obfsMode) {
  // Without obfs mode the Referer decides if there is one: when it parses but lacks x_padding the
  // result is "", and the request's own query is not consulted.
  if (!obfsMode) {
    auto referer = req.Header.find("Referer");
    if (referer == req.Header.end() || referer->second.empty()) {
      return QueryGet(req.URL.encoded_query(), "x_padding").value_or("");
    }
    auto parsed = boost::urls::parse_uri_reference(referer->second.front());
    if (parsed) return QueryGet(parsed->encoded_query(), "x_padding").value_or("");
  }
  // From here cookie, header and query are tried in that order, whatever placement is configured.
  // The placement only decides whether the header's value is the padding itself or a URL carrying
  // it.
  if (!c.XPaddingKey.empty()) {
    if (auto v = GetCookie(req, c.XPaddingKey); v && !v->empty()) return *v;
  }
  if (!c.XPaddingHeader.empty()) {
    auto v = HeaderGet(req.Header, c.XPaddingHeader);
    if (!v.empty()) {
      if (c.XPaddingPlacement == kPlacementHeader) return v;
      auto parsed = boost::urls::parse_uri_reference(v);
      if (parsed) return QueryGet(parsed->encoded_query(), c.XPaddingKey).value_or("");
    }
  }
  if (!c.XPaddingKey.empty()) {
    auto v = QueryGet(req.URL.encoded_query(), c.XPaddingKey);
    if (v && !v->empty()) return *v;
  }
  return "";
}

bool IsPaddingValid(const Config& c, std::string_view padding, int min, int max, std::string_view method) {
  if (padding.empty()) return false;
  // A max below 1 means the caller gave no limits, so those of the configuration, or its default
  // 100-1000, are used instead.
  if (max < 1) {
    if (auto r = ParseRange(c.XPaddingBytes, "100-1000")) {
      min = r->Min;
      max = r->Max;
    }
  }
  if (method == kPaddingTokenish) {
    // Measured as GenerateTokenishPaddingBase62 measures it, with its 2 bytes of slack on both
    // sides: a range of 100-1000 accepts estimates from 98 to 1002.
    int est = HuffmanEstimate(padding);
    return est >= std::max(min - 2, 0) && est <= max + 2;
  }
  return padding.size() >= static_cast<size_t>(std::max(min, 0)) && padding.size() <= static_cast<size_t>(max);
}

}  // namespace vantorel::xhttp
