#include "protocol/sudoku/httpmask/mask.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "common/net/forward_conn.h"
#include "common/netip.h"
#include "common/text/strings.h"
#include "common/text/url_guard.h"

namespace vantorel::sudoku::httpmask {

const std::array<std::string_view, 8> kMaskUserAgents = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Mobile "
    "Safari/537.36",
};
const std::array<std::string_view, 4> kMaskAccepts = {
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "application/json, text/plain, */*", "application/octet-stream", "*/*"};
const std::array<std::string_view, 5> kMaskAcceptLanguages = {
    "en-US,en;q=0.9", "en-GB,en;q=0.9", "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7", "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7",
    "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"};
const std::array<std::string_view, 3> kMaskAcceptEncodings = {"gzip, deflate, br", "gzip, deflate",
                                                              "br, gzip, deflate"};
const std::array<std::string_view, 10> kMaskPaths = {"/api/v1/upload", "/data/sync", "/uploads/raw",  "/api/report",
                                                     "/feed/update",   "/v2/events", "/v1/telemetry", "/session",
                                                     "/stream",        "/ws"};
const std::array<std::string_view, 3> kMaskContentTypes = {"application/octet-stream", "application/x-protobuf",
                                                           "application/json"};

uint64_t RandomBelow(uint64_t n) {
  thread_local std::mt19937_64 gen(uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) ^
                                   uint64_t(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  if (n <= 1) return 0;
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
}

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::span<const std::byte> b, std::string_view alpha, bool pad) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]);
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += alpha[v >> 6 & 63];
    out += alpha[v & 63];
  }
  size_t rest = b.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(b[i]) << 16;
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8;
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += alpha[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Strict: padded input must be padded to a multiple of 4, unpadded input must carry none, and the
// unused low bits of the last character must be zero.
std::optional<Bytes> decode64(std::string_view s, std::string_view alpha, bool pad) {
  int8_t map[256];
  std::memset(map, -1, sizeof map);
  for (size_t i = 0; i < alpha.size(); ++i) map[(unsigned char)alpha[i]] = int8_t(i);
  size_t n = s.size();
  if (pad) {
    if (n % 4 != 0) return std::nullopt;
    size_t p = 0;
    while (p < 2 && n > 0 && s[n - 1] == '=') {
      --n;
      ++p;
    }
  } else if (n % 4 == 1) {
    return std::nullopt;
  }
  if (n % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int8_t v = map[(unsigned char)s[i]];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(std::byte(acc >> bits & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string_view trim(std::string_view s) { return text::TrimSpace(s); }

std::string upper(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = char(std::toupper((unsigned char)c));
  return o;
}

bool pathRootChar(char c) { return std::isalnum((unsigned char)c) || c == '-' || c == '_'; }

}  // namespace

std::string EncodeStdBase64(std::span<const std::byte> b) { return encode64(b, kStdAlphabet, true); }
std::optional<Bytes> DecodeStdBase64(std::string_view s) { return decode64(s, kStdAlphabet, true); }
std::string EncodeRawURLBase64(std::span<const std::byte> b) { return encode64(b, kURLAlphabet, false); }
std::optional<Bytes> DecodeRawURLBase64(std::string_view s) { return decode64(s, kURLAlphabet, false); }

std::string NormalizeTunnelMode(std::string_view mode) {
  std::string m = text::AsciiLower(trim(mode));
  if (m == "ws" || m == "auto" || m == "poll" || m == "stream") return m;
  return "legacy";
}

std::string NormalizePathRoot(std::string_view root) {
  std::string_view r = trim(root);
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  if (r.empty() || !std::all_of(r.begin(), r.end(), pathRootChar)) return "";
  return "/" + std::string(r);
}

std::string JoinPathRoot(std::string_view root, std::string_view path) {
  std::string r = NormalizePathRoot(root);
  if (r.empty()) return std::string(path);
  if (path.empty()) return r;
  if (path.front() != '/') return r + "/" + std::string(path);
  return r + std::string(path);
}

std::optional<std::string> StripPathRoot(std::string_view root, std::string_view path) {
  std::string r = NormalizePathRoot(root);
  if (r.empty()) return std::string(path);
  if (path.size() <= r.size() || path.substr(0, r.size()) != r || path[r.size()] != '/') return std::nullopt;
  return std::string(path.substr(r.size()));
}

bool IsAllowedBasePath(std::string_view path) {
  return std::find(kMaskPaths.begin(), kMaskPaths.end(), path) != kMaskPaths.end();
}

std::string TrimPortForHost(std::string_view host) {
  if (host.empty()) return std::string(host);
  auto hp = SplitHostPort(host);
  if (hp && !hp->host.empty()) return hp->host;
  return std::string(host);
}

// ---- tunnel token -------------------------------------------------------------------------------

std::shared_ptr<const TunnelAuth> TunnelAuth::New(std::string_view key, std::chrono::seconds skew) {
  std::string_view k = trim(key);
  if (k.empty()) return nullptr;
  auto a = std::make_shared<TunnelAuth>();
  std::string label = "sudoku-httpmask-auth-v1:" + std::string(k);
  unsigned int len = 0;
  EVP_Digest(label.data(), label.size(), a->key_.data(), &len, EVP_sha256(), nullptr);
  OPENSSL_cleanse(label.data(), label.size());
  a->skew_ = skew.count() > 0 ? skew : std::chrono::seconds(60);
  return a;
}

std::array<std::byte, 16> TunnelAuth::sign(std::string_view mode, std::string_view method, std::string_view path,
                                           int64_t seconds) const {
  std::string m = upper(trim(method));
  if (m.empty()) m = "GET";
  std::string msg;
  msg.append(mode);
  msg.push_back('\0');
  msg.append(m);
  msg.push_back('\0');
  msg.append(trim(path));
  msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(char(uint64_t(seconds) >> (i * 8) & 0xFF));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key_.data(), int(key_.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac,
       &n);
  std::array<std::byte, 16> out;
  std::memcpy(out.data(), mac, 16);
  return out;
}

std::string TunnelAuth::Token(std::string_view mode, std::string_view method, std::string_view path,
                              std::chrono::system_clock::time_point now) const {
  int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::array<std::byte, 24> raw;
  for (int i = 0; i < 8; ++i) raw[i] = std::byte(uint64_t(sec) >> ((7 - i) * 8) & 0xFF);
  auto sig = sign(mode, method, path, sec);
  std::memcpy(raw.data() + 8, sig.data(), 16);
  return EncodeRawURLBase64(raw);
}

bool TunnelAuth::Verify(std::string_view value, std::string_view mode, std::string_view method, std::string_view path,
                        std::chrono::system_clock::time_point now) const {
  std::string_view v = trim(value);
  if (v.empty()) return false;
  if (v.size() > 7 && text::AsciiLower(v.substr(0, 7)) == "bearer ") {
    v = trim(v.substr(7));
    if (v.empty()) return false;
  }
  auto raw = DecodeRawURLBase64(v);
  if (!raw || raw->size() != 24) return false;
  int64_t ts = 0;
  for (int i = 0; i < 8; ++i) ts = int64_t(uint64_t(ts) << 8 | uint64_t((*raw)[i]));
  int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Computed without overflow for any received value.
  uint64_t diff = nowSec >= ts ? uint64_t(nowSec) - uint64_t(ts) : uint64_t(ts) - uint64_t(nowSec);
  if (diff > uint64_t(skew_.count())) return false;
  auto want = sign(mode, method, path, ts);
  return CRYPTO_memcmp(want.data(), raw->data() + 8, 16) == 0;
}

// ---- legacy request header ----------------------------------------------------------------------

namespace {

void appendCommonHeaders(std::string& b, std::string_view host) {
  b += "Host: ";
  b += host;
  b += "\r\nUser-Agent: ";
  b += kMaskUserAgents[RandomBelow(kMaskUserAgents.size())];
  b += "\r\nAccept: ";
  b += kMaskAccepts[RandomBelow(kMaskAccepts.size())];
  b += "\r\nAccept-Language: ";
  b += kMaskAcceptLanguages[RandomBelow(kMaskAcceptLanguages.size())];
  b += "\r\nAccept-Encoding: ";
  b += kMaskAcceptEncodings[RandomBelow(kMaskAcceptEncodings.size())];
  b += "\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n";
}

}  // namespace

std::string RandomRequestHeader(std::string_view host, std::string_view pathRoot) {
  std::string path = JoinPathRoot(pathRoot, kMaskPaths[RandomBelow(kMaskPaths.size())]);
  std::string_view ctype = kMaskContentTypes[RandomBelow(kMaskContentTypes.size())];
  std::string b;
  b.reserve(1024);
  if (RandomBelow(10) >= 2) {
    uint64_t length = 4096 + RandomBelow(10481665);
    b += "POST " + path + " HTTP/1.1\r\n";
    appendCommonHeaders(b, host);
    b += "Content-Type: ";
    b += ctype;
    b += "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    if (RandomBelow(2) == 0) b += "X-Requested-With: XMLHttpRequest\r\n";
    if (RandomBelow(3) == 0) b += "Referer: https://" + TrimPortForHost(host) + "/\r\n";
    b += "\r\n";
  } else {
    std::array<std::byte, 16> key;
    for (auto& k : key) k = std::byte(RandomBelow(256));
    b += "GET " + path + " HTTP/1.1\r\n";
    appendCommonHeaders(b, host);
    b += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
    b += "Sec-WebSocket-Key: " + EncodeStdBase64(key) + "\r\n";
    b += "Origin: https://" + TrimPortForHost(host) + "\r\n\r\n";
  }
  return b;
}

Task<Result<void>> WriteRandomRequestHeader(net::Conn& c, std::string_view host, std::string_view pathRoot) {
  std::string h = RandomRequestHeader(host, pathRoot);
  auto w = c.Write(std::as_bytes(std::span(h.data(), h.size())));
  auto r = co_await std::move(w);
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

bool LooksLikeHTTPRequestStart(std::span<const std::byte> first4) {
  if (first4.size() != 4) return false;
  std::string_view s(reinterpret_cast<const char*>(first4.data()), 4);
  for (std::string_view m : {"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"}) {
    if (s == m) return true;
  }
  return false;
}

namespace {

// One line (with its LF) through the buffered connection, appended to out. A line that fills the
// whole buffer without LF fails with the buffer-full error.
Task<Result<void>> readLine(net::BufferedConn& c, std::string& out) {
  size_t n = 0;
  for (;;) {
    if (n >= net::BufferedConn::kSize) co_return Fail(net::ErrBufferFull());
    auto b = co_await c.ReadByte();
    if (!b) co_return Fail(b.error());
    out.push_back(char(*b));
    ++n;
    if (*b == std::byte('\n')) co_return Result<void>{};
  }
}

}  // namespace

Task<ConsumedHeader> ConsumeHeader(net::BufferedConn& c) {
  ConsumedHeader out;
  if (auto r = co_await readLine(c, out.bytes); !r) {
    out.err = r.error();
    co_return out;
  }
  std::string_view first = out.bytes;
  bool ok = false;
  for (std::string_view m : {"POST ", "GET ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH "}) {
    if (first.substr(0, m.size()) == m) ok = true;
  }
  if (!ok) {
    out.err = Errorf("invalid method or garbage: %s", std::string(trim(first)));
    co_return out;
  }
  for (;;) {
    size_t start = out.bytes.size();
    if (auto r = co_await readLine(c, out.bytes); !r) {
      out.err = r.error();
      co_return out;
    }
    std::string_view line = std::string_view(out.bytes).substr(start);
    if (line == "\r\n" || line == "\n") co_return out;
  }
}

// ---- early handshake carriage -------------------------------------------------------------------

class EarlyHandshakeConn final : public net::ForwardConn<> {
 public:
  EarlyHandshakeConn(net::ConnPtr c, std::string hash) : ForwardConn(std::move(c)), hash_(std::move(hash)) {}
  const std::string& UserHash() const { return hash_; }

 private:
  std::string hash_;
};

net::ConnPtr WrapEarlyHandshakeConn(net::ConnPtr c, std::string userHash) {
  return std::make_shared<EarlyHandshakeConn>(std::move(c), std::move(userHash));
}

std::optional<std::string> EarlyHandshakeUserHash(const net::ConnPtr& c) {
  if (auto* e = dynamic_cast<const EarlyHandshakeConn*>(c.get())) return e->UserHash();
  return std::nullopt;
}

void SortQuery(boost::urls::url& u) {
  std::vector<std::pair<std::string, std::string>> params;
  for (auto p : u.params()) params.emplace_back(p.key, p.has_value ? p.value : "");
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  u.remove_query();
  for (auto& [k, v] : params) u.params().append({k, v});
}

Result<std::string> SetEarlyDataQuery(std::string_view url, std::span<const std::byte> payload) {
  if (payload.empty()) return std::string(url);
  if (!text::ParsableURL(url)) return Fail(Errorf("parse %s: not a URL this client sends", text::Quote(url)));
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return Fail(Errorf("parse %s: %s", text::Quote(url), u.error().message()));
  boost::urls::url out(*u);
  out.params().set("ed", EncodeRawURLBase64(payload));
  SortQuery(out);
  return std::string(out.buffer());
}

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded (and "+" as a space when form is set); nullopt when one is malformed.
std::optional<std::string> unescape(std::string_view s, bool form) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (form && s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> queryUnescape(std::string_view s) { return unescape(s, true); }
}  // namespace

std::optional<RequestTarget> ParseRequestTarget(std::string_view target) {
  if (target.empty()) return std::nullopt;
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = target;
  if (rest.front() != '/') {
    // scheme ":" [ "//" authority ] path: the scheme is a letter, then letters, digits, "+-."
    size_t colon = rest.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(rest[0])) return std::nullopt;
    for (char c : rest.substr(0, colon)) {
      if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    rest.remove_prefix(colon + 1);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      rest.remove_prefix(std::min(rest.find_first_of("/?#"), rest.size()));
    } else if (!rest.starts_with("/")) {
      // An opaque URI has no path; its query, if any, still counts.
      rest.remove_prefix(std::min(rest.find_first_of("?#"), rest.size()));
    }
  }
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  size_t q = rest.find('?');
  RequestTarget out;
  auto path = unescape(rest.substr(0, q), false);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  if (q != std::string_view::npos) {
    out.rawQuery = std::string(rest.substr(q + 1));
    if (!unescape(out.rawQuery, true)) return std::nullopt;
  }
  return out;
}

std::string QueryValue(std::string_view query, std::string_view key) {
  for (;;) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    auto k = queryUnescape(piece.substr(0, eq));
    if (k && *k == key) {
      auto v = queryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
      if (v) return std::move(*v);
    }
    if (amp == std::string_view::npos) return "";
    query = query.substr(amp + 1);
  }
}

Result<Bytes> ParseEarlyDataQuery(std::string_view target) {
  // A malformed escape makes the query unreadable, as it would for the URL parser.
  auto qpos = target.find('?');
  if (qpos == std::string_view::npos) return Bytes{};
  std::string_view query = target.substr(qpos + 1);
  if (auto h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
  if (!queryUnescape(query)) return Bytes{};
  std::string val = QueryValue(query, "ed");
  std::string_view t = trim(val);
  if (t.empty()) return Bytes{};
  auto d = DecodeRawURLBase64(t);
  if (!d) return Fail(Error::New("illegal base64 data in early data"));
  return *d;
}

std::string FindAuthorizeField(std::string_view body, std::string_view prefix) {
  for (auto& line : text::Split(trim(body), '\n')) {
    std::string_view l = trim(line);
    if (l.substr(0, prefix.size()) == prefix) return std::string(trim(l.substr(prefix.size())));
  }
  return "";
}

Result<AuthorizeResponse> ParseAuthorizeResponse(std::string_view body) {
  std::string_view b = trim(body);
  size_t at = b.find("token=");
  if (at == std::string_view::npos) return Fail(Error::New("missing token"));
  size_t i = at + 6, j = i;
  while (j < b.size() && (std::isalnum((unsigned char)b[j]) || b[j] == '-' || b[j] == '_')) ++j;
  if (j == i) return Fail(Error::New("empty token"));
  AuthorizeResponse out;
  out.token = std::string(b.substr(i, j - i));
  std::string ed = FindAuthorizeField(b, "ed=");
  if (!ed.empty()) {
    auto d = DecodeRawURLBase64(ed);
    if (!d) return Fail(Errorf("decode early authorize payload failed: %w", Error::New("illegal base64 data")));
    out.earlyPayload = std::move(*d);
  }
  return out;
}

Task<Result<net::ConnPtr>> ApplyEarlyHandshakeOrUpgrade(net::ConnPtr c, const ClientEarlyHandshakePtr& early,
                                                        const UpgradeFunc& upgrade) {
  if (early && early->Ready()) {
    auto w = early->WrapConn(c);
    auto r = co_await std::move(w);
    if (!r) co_return Fail(r.error());
    co_return *r ? *r : c;
  }
  if (upgrade) {
    auto w = upgrade(c);
    auto r = co_await std::move(w);
    if (!r) co_return Fail(r.error());
    co_return *r ? *r : c;
  }
  co_return c;
}

}  // namespace vantorel::sudoku::httpmask
