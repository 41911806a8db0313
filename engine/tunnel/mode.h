#pragma once
// The tunnel's switches: whether connections are let in (status), how they are routed (mode) and
// when the owning process of a connection is looked up (find-process mode), with their texts.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fmt.h"

namespace vantorel::tunnel {

enum class TunnelStatus : int32_t {
  Suspend = 0,  // nothing is let in
  Inner = 1,    // only the engine's own connections, while providers load
  Running = 2,  // every connection
};

enum class TunnelMode : int32_t {
  Global = 0,  // everything to "GLOBAL"
  Rule = 1,    // the rules decide
  Direct = 2,  // everything to "DIRECT"
};

// When the owning process of a connection is looked up.
enum class FindProcessMode : int32_t {
  Strict = 0,  // when a rule asks for it
  Always = 1,  // for every connection
  Off = 2,     // never
};

// "suspend", "inner", "running"; "Unknown" for other values.
std::string_view String(TunnelStatus s);
// The three status texts and their values.
const std::map<std::string, TunnelStatus, std::less<>>& StatusMapping();

// "global", "rule", "direct"; "Unknown" for other values.
std::string_view String(TunnelMode m);
inline std::string MarshalText(TunnelMode m) { return std::string(String(m)); }
// Case-insensitive; any other text fails with "invalid mode" and leaves `out` unchanged.
Result<void> UnmarshalText(std::string_view text, TunnelMode& out);
// The three mode texts and their values.
const std::map<std::string, TunnelMode, std::less<>>& ModeMapping();

// "strict", "always", "off"; "Unknown" for other values.
std::string_view String(FindProcessMode m);
inline std::string MarshalText(FindProcessMode m) { return std::string(String(m)); }
// Case-insensitive; any other text fails with "invalid find process mode: %s" and leaves `out`
// unchanged.
Result<void> UnmarshalText(std::string_view text, FindProcessMode& out);

}  // namespace vantorel::tunnel

template <>
struct fmt::formatter<vantorel::tunnel::TunnelMode> : vantorel::NameFormatter {
  auto format(vantorel::tunnel::TunnelMode v, fmt::format_context& ctx) const {
    return FormatName(vantorel::tunnel::String(v), ctx);
  }
};
template <>
struct fmt::formatter<vantorel::tunnel::TunnelStatus> : vantorel::NameFormatter {
  auto format(vantorel::tunnel::TunnelStatus v, fmt::format_context& ctx) const {
    return FormatName(vantorel::tunnel::String(v), ctx);
  }
};
