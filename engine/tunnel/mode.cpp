/*
 * Converts the tunnel's three switches to text and back. Each enum has one array whose index is
 * the enum's value: String indexes it, and the maps used for parsing are built from it, so both
 * directions agree.
 */
#include "tunnel/mode.h"

#include <array>

#include "constant/dns.h"

namespace vantorel::tunnel {

namespace {

// Order matters in these three arrays: "inner" sits at index 1 because TunnelStatus::Inner is 1.
constexpr std::array<std::string_view, 3> kStatusText = {"suspend", "inner", "running"};
constexpr std::array<std::string_view, 3> kModeText = {"global", "rule", "direct"};
constexpr std::array<std::string_view, 3> kFindProcessText = {"strict", "always", "off"};

template <size_t N>
std::string_view lookup(const std::array<std::string_view, N>& table, int32_t v) {
  // The sign is tested before the cast, since -1 would turn into a huge index. With three entries,
  // 3 gives "Unknown".
  if (v < 0 || static_cast<size_t>(v) >= N) return "Unknown";
  return table[static_cast<size_t>(v)];
}

template <class E, size_t N>
std::map<std::string, E, std::less<>> mapping(const std::array<std::string_view, N>& table) {
  std::map<std::string, E, std::less<>> m;
  for (size_t i = 0; i < N; ++i) m.emplace(std::string(table[i]), static_cast<E>(i));
  return m;
}

// Folds ASCII letters only, whatever the locale: "Rule" becomes "rule" and other bytes pass
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view String(TunnelStatus s) { return lookup(kStatusText, static_cast<int32_t>(s)); }

const std::map<std::string, TunnelStatus, std::less<>>& StatusMapping() {
  // Built on the first call and kept, so the returned reference stays valid.
  static const auto m = mapping<TunnelStatus>(kStatusText);
  return m;
}

std::string_view String(TunnelMode m) { return lookup(kModeText, static_cast<int32_t>(m)); }

const std::map<std::string, TunnelMode, std::less<>>& ModeMapping() {
  static const auto m = mapping<TunnelMode>(kModeText);
  return m;
}

Result<void> UnmarshalText(std::string_view text, TunnelMode& out) {
  const auto& m = ModeMapping();
  auto it = m.find(lower(text));
  if (it == m.end()) return Fail(constant::ErrInvalidMode());
  out = it->second;
  return {};
}

std::string_view String(FindProcessMode m) { return lookup(kFindProcessText, static_cast<int32_t>(m)); }

Result<void> UnmarshalText(std::string_view text, FindProcessMode& out) {
  static const auto m = mapping<FindProcessMode>(kFindProcessText);
  auto it = m.find(lower(text));
  if (it == m.end()) return Fail(Errorf("invalid find process mode: %s", std::string(text)));
  out = it->second;
  return {};
}

}  // namespace vantorel::tunnel
