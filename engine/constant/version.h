#pragma once
// The engine's name and version, fixed at build time.

#include <string_view>

namespace vantorel::constant {

inline constexpr std::string_view EngineVersion = "1.10.0";
// Also the process name of the engine's own connections.
inline constexpr std::string_view EngineName = "kestrovan";

}  // namespace vantorel::constant
