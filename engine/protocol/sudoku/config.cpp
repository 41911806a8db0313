#include "protocol/sudoku/config.h"

#include <cctype>
#include <charconv>

#include "protocol/sudoku/record.h"
#include "transport/socks5/socks5.h"

namespace vantorel::sudoku {

// The Error is allocated once and never deleted, so the reference stays valid even while static
// objects are destroyed at exit.
const Error& ErrUnexpectedEOF() {
  static const Error& e = *new Error(Error::New("unexpected EOF"));
  return e;
}

const Error& ErrShortWrite() {
  static const Error& e = *new Error(Error::New("short write"));
  return e;
}

// Blank input returns early; past that point a last non-blank character must exist. For " ws\n", b
// is 1 and the last match is 2, so two characters are kept.
std::string TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string ToLower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, which a plain char can hold,
  // hence the cast.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A blank mode counts as legacy, so an unset option is true here and false in
// HTTPTunnelModeEnabled. An unknown mode is false in both.
bool IsLegacyHTTPMaskMode(std::string_view mode) {
  auto m = ToLower(TrimSpace(mode));
  return m.empty() || m == "legacy";
}

bool ServerTakesLegacyHTTPMask(std::string_view mode) {
  return IsLegacyHTTPMaskMode(mode) || ToLower(TrimSpace(mode)) == "auto";
}

bool HTTPTunnelModeEnabled(std::string_view mode) {
  auto m = ToLower(TrimSpace(mode));
  return m == "stream" || m == "poll" || m == "auto" || m == "ws";
}

// Unknown text silently becomes "off" here; Validate is the place that rejects it.
std::string NormalizeHTTPMaskMultiplex(std::string_view m) {
  auto v = ToLower(TrimSpace(m));
  return v == "on" || v == "auto" ? v : "off";
}

std::vector<TablePtr> ProtocolConfig::TableList() const {
  if (!Tables.empty()) return Tables;
  if (Table) return {Table};
  return {};
}

// Stops at the first failure, so the order of checks decides which message the user sees.
// Normalized text lives only in locals: c keeps its original spelling, and later readers have to
// normalize again.
Result<void> Validate(const ProtocolConfig& c) {
  if (!c.Table && c.Tables.empty()) return Fail(Error::New("table cannot be nil (or provide tables)"));
  // Null entries are refused even when Table is set, because TableList prefers a non-empty Tables.
  for (size_t i = 0; i < c.Tables.size(); ++i)
    if (!c.Tables[i]) return Fail(Errorf("tables[%d] cannot be nil", i));
  if (c.Key.empty()) return Fail(Error::New("key cannot be empty"));
  // Compared exactly, unlike the mask options below: "AES-128-GCM" or a trailing space is refused.
  if (c.AEADMethod != "aes-128-gcm" && c.AEADMethod != "chacha20-poly1305" && c.AEADMethod != "none") {
    return Fail(Errorf("invalid aead-method: %s, must be one of: aes-128-gcm, chacha20-poly1305, none", c.AEADMethod));
  }
  if (c.PaddingMin < 0 || c.PaddingMin > 100)
    return Fail(Errorf("padding-min must be between 0 and 100, got %d", c.PaddingMin));
  if (c.PaddingMax < 0 || c.PaddingMax > 100)
    return Fail(Errorf("padding-max must be between 0 and 100, got %d", c.PaddingMax));
  if (c.PaddingMax < c.PaddingMin) {
    return Fail(Errorf("padding-max (%d) must be >= padding-min (%d)", c.PaddingMax, c.PaddingMin));
  }
  if (c.HandshakeTimeoutSeconds < 0)
    return Fail(Errorf("handshake-timeout must be >= 0, got %d", c.HandshakeTimeoutSeconds));
  auto mode = ToLower(TrimSpace(c.HTTPMaskMode));
  if (!(mode.empty() || mode == "legacy" || mode == "stream" || mode == "poll" || mode == "auto" || mode == "ws")) {
    return Fail(Errorf("invalid http-mask-mode: %s, must be one of: legacy, stream, poll, auto, ws", c.HTTPMaskMode));
  }
  // Blank skips the check. Otherwise outer slashes are dropped: "/api/" has b = 1 and a last match
  // at 3, giving "api". "///" leaves nothing and "/a/b" keeps an inner slash, so both fail.
  auto root = TrimSpace(c.HTTPMaskPathRoot);
  if (!root.empty()) {
    auto b = root.find_first_not_of('/');
    std::string seg = b == std::string::npos ? std::string() : root.substr(b, root.find_last_not_of('/') - b + 1);
    if (seg.empty() || seg.find('/') != std::string::npos) {
      return Fail(Error::New("invalid http-mask-path-root: must be a single path segment"));
    }
    for (char ch : seg) {
      unsigned char u = static_cast<unsigned char>(ch);
      // isalnum depends on the locale and may accept bytes above 0x7F, so those are excluded
      // explicitly.
      if (!std::isalnum(u) || u > 0x7F) {
        if (ch == '-' || ch == '_') continue;
        // Makes the character readable inside the quoted message: a newline shows as \x0a, and a
        // quote or backslash gets a backslash in front.
        std::string q = std::isprint(u) ? std::string(1, ch) : fmt::format("\\x{:02x}", u);
        if (ch == '\'' || ch == '\\') q = "\\" + q;
        return Fail(Error::New("invalid http-mask-path-root: contains invalid character '" + q + "'"));
      }
    }
  }
  auto mux = ToLower(TrimSpace(c.HTTPMaskMultiplex));
  if (!(mux.empty() || mux == "off" || mux == "auto" || mux == "on")) {
    return Fail(Errorf("invalid http-mask-multiplex: %s, must be one of: off, auto, on", c.HTTPMaskMultiplex));
  }
  return {};
}

Result<void> ValidateClient(const ProtocolConfig& c) {
  if (auto r = Validate(c); !r) return r;
  if (c.ServerAddress.empty()) return Fail(Error::New("server address cannot be empty"));
  if (c.TargetAddress.empty()) return Fail(Error::New("target address cannot be empty"));
  return {};
}

Result<std::string> NormalizeTableType(std::string_view t) {
  auto r = NormalizeASCIIMode(t);
  if (!r) {
    return Fail(
        Error::New("table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or "
                   "up_entropy_down_ascii"));
  }
  return r;
}

namespace {

// The list wins over the single text. The result is never empty: with no custom layout it holds
// one blank pattern, so one table still gets built.
std::vector<std::string> normalizeCustomPatterns(std::string_view text, const std::vector<std::string>& list) {
  if (!list.empty()) return list;
  if (!TrimSpace(text).empty()) return {std::string(text)};
  return {std::string()};
}

}  // namespace

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                          std::string_view customTable,
                                                          const std::vector<std::string>& customTables) {
  // A bad type is reported before any table is built.
  if (auto m = ParseASCIIMode(tableType); !m) return Fail(m.error());
  std::vector<TablePtr> out;
  for (const auto& p : normalizeCustomPatterns(customTable, customTables)) {
    auto t = NewTableWithCustom(seed, tableType, TrimSpace(p));
    if (!t) return Fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                                std::string_view customTable,
                                                                const std::vector<std::string>& customTables) {
  auto m = ParseASCIIMode(tableType);
  if (!m) return Fail(m.error());
  // front() exists because normalizeCustomPatterns returns at least one entry. With an "entropy"
  // uplink, {"A", "B"} becomes {"", "A", "B"}; a list that already starts with a blank is left
  // alone.
  auto patterns = normalizeCustomPatterns(customTable, customTables);
  // A server with custom layouts still accepts clients that use the standard one.
  if (m->up == "entropy" && !TrimSpace(patterns.front()).empty()) patterns.insert(patterns.begin(), std::string());
  return NewTablesWithCustomPatterns(seed, tableType, "", patterns);
}

namespace {

// Accepts either case; "1f" gives 1 << 4 | 15 = 31. On a bad digit, out keeps the bytes decoded so
// far, so use it only after true.
bool hexDecode(std::string_view h, std::vector<unsigned char>& out) {
  if (h.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int a = v(h[i]), b = v(h[i + 1]);
    if (a < 0 || b < 0) return false;
    out.push_back(static_cast<unsigned char>(a << 4 | b));
  }
  return true;
}

// Steps 1-3 of the seed rule: blank, not hex, or a point. True when the seed is settled.
bool seedPrefix(std::string_view key, std::string& seed, bool* ambiguous) {
  // The trimmed key is stored before any test, so the caller has a usable seed even when this
  // returns false.
  auto k = TrimSpace(key);
  seed = k;
  if (k.empty()) return true;
  std::vector<unsigned char> raw;
  if (!hexDecode(k, raw)) return true;
  // Re-encoding from the bytes gives upper-case and lower-case spellings of one point the same
  // seed.
  if (raw.size() == 32 && IsValidPoint(raw)) {
    Point p;
    std::copy(raw.begin(), raw.end(), p.begin());
    seed = EncodePoint(p);
    if (ambiguous) *ambiguous = true;
    return true;
  }
  return false;
}

}  // namespace

std::string ClientAEADSeed(std::string_view key, bool* ambiguous) {
  if (ambiguous) *ambiguous = false;
  std::string seed;
  if (seedPrefix(key, seed, ambiguous)) return seed;
  // 64 or 128 hex digits are 32 or 64 bytes. Turning a private key into its public point lets a
  // peer holding either one reach the same seed; if recovery fails, the text itself is used.
  if (seed.size() == 64 || seed.size() == 128) {
    if (auto p = RecoverPublicKey(seed)) return EncodePoint(*p);
  }
  return seed;
}

std::string ServerAEADSeed(std::string_view key) { return ClientAEADSeed(key); }

// Writes a type byte, the address and a big-endian port. "example.com:443" gives 3, 11, the 11
// name bytes, then 1 and 187 (443 = 0x01BB): 15 bytes.
Result<std::vector<std::byte>> EncodeAddress(std::string_view hostPort) {
  std::string err;
  auto hp = SplitHostPort(hostPort, &err);
  if (!hp) return Fail(Error::New(err.empty() ? "address " + std::string(hostPort) + ": invalid" : err));
  unsigned port = 0;
  // from_chars stops at the first non-digit, so the end check is what rejects "80x". 70000 fits in
  // unsigned and is caught by the 65535 limit.
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (hp->port.empty() || ec != std::errc() || end != hp->port.data() + hp->port.size() || port > 65535) {
    return Fail(Errorf("strconv.ParseUint: parsing %q: %s", hp->port,
                       ec == std::errc::result_out_of_range || port > 65535 ? "value out of range" : "invalid syntax"));
  }
  std::string host = hp->host;
  // The binary form has no field for a zone: "fe80::1%eth0" is encoded as "fe80::1".
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  std::vector<std::byte> out;
  auto push = [&](uint8_t b) { out.push_back(std::byte(b)); };
  if (auto ip = IPAddr::Parse(host)) {
    auto u = ip->Unmap();
    if (u.Is4()) {
      push(1);
      for (auto b : u.As4()) push(b);
    } else {
      push(4);
      for (auto b : u.Bytes()) push(b);
    }
  } else {
    // The length goes out as a single byte.
    if (host.size() > 255) return Fail(Error::New("domain too long"));
    push(3);
    push(uint8_t(host.size()));
    for (char ch : host) push(uint8_t(ch));
  }
  push(uint8_t(port >> 8));
  push(uint8_t(port));
  return out;
}

Result<std::string> DecodeAddress(std::span<const std::byte>& b) {
  if (b.empty()) return Fail(net::ErrEOF());
  uint8_t t = uint8_t(b[0]);
  // Total size including type byte and port; a domain with length byte 11 needs 2 + 11 + 2 = 15.
  size_t need;
  switch (t) {
    case 1: need = 1 + 4 + 2; break;
    case 4: need = 1 + 16 + 2; break;
    case 3:
      if (b.size() < 2) return Fail(ErrUnexpectedEOF());
      need = 2 + size_t(uint8_t(b[1])) + 2;
      break;
    default: return Fail(Errorf("unknown address type: %d", int(t)));
  }
  if (b.size() < need) return Fail(ErrUnexpectedEOF());
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  uint16_t port = uint16_t(p[need - 2] << 8 | p[need - 1]);
  std::string host;
  if (t == 1) {
    host = IPAddr::V4({p[1], p[2], p[3], p[4]}).String();
  } else if (t == 4) {
    std::array<uint8_t, 16> a;
    std::copy(p + 1, p + 17, a.begin());
    host = IPAddr::V6(a).Unmap().String();
  } else {
    host.assign(reinterpret_cast<const char*>(p + 2), size_t(p[1]));
  }
  // Advanced only on success, so a failed call leaves b where it was.
  b = b.subspan(need);
  return JoinHostPort(host, std::to_string(port));
}

// Takes exactly one address and no byte beyond it, since what follows on the connection belongs to
// the next reader.
Task<Result<std::string>> ReadAddress(net::Conn& c) {
  // Sized for the longest case: type, length, 255 name bytes and the port.
  std::array<std::byte, 2 + 255 + 2> buf;
  if (auto r = co_await socks5::ReadFull(c, std::span(buf).first(1)); !r) co_return Fail(r.error());
  size_t n;
  switch (uint8_t(buf[0])) {
    case 1: n = 1 + 4 + 2; break;
    case 4: n = 1 + 16 + 2; break;
    case 3: {
      if (auto r = co_await socks5::ReadFull(c, std::span(buf).subspan(1, 1)); !r) co_return Fail(r.error());
      n = 2 + size_t(uint8_t(buf[1])) + 2;
      if (auto r = co_await socks5::ReadFull(c, std::span(buf).subspan(2, n - 2)); !r) co_return Fail(r.error());
      std::span<const std::byte> s(buf.data(), n);
      co_return DecodeAddress(s);
    }
    default: co_return Fail(Errorf("unknown address type: %d", int(uint8_t(buf[0]))));
  }
  if (auto r = co_await socks5::ReadFull(c, std::span(buf).subspan(1, n - 1)); !r) co_return Fail(r.error());
  std::span<const std::byte> s(buf.data(), n);
  co_return DecodeAddress(s);
}

}  // namespace vantorel::sudoku
