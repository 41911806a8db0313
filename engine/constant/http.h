#pragma once
// HTTP versions as named in protocol negotiation.

#include <string_view>

namespace vantorel::constant {

using HTTPVersion = std::string_view;

inline constexpr HTTPVersion HTTPVersion11 = "http/1.1";
inline constexpr HTTPVersion HTTPVersion2 = "h2";
inline constexpr HTTPVersion HTTPVersion3 = "h3";

}  // namespace vantorel::constant
