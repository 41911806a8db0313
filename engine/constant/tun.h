#pragma once
// Network stack of the TUN inbound.

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "common/error.h"
#include "common/fmt.h"

namespace vantorel::constant {

enum class TUNStack : int {
  Gvisor = 0,  // the in-process user-space TCP/IP stack
  System = 1,  // the operating system's own stack
  Mixed = 2,
};

// "gVisor", "System", "Mixed"; "unknown" for other values.
std::string_view String(TUNStack s);
inline std::string MarshalText(TUNStack s) { return std::string(String(s)); }
// Case-insensitive; else "invalid tun stack". `out` is unchanged on failure.
Result<void> UnmarshalText(std::string_view text, TUNStack& out);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, TUNStack s);

}  // namespace vantorel::constant

template <>
struct fmt::formatter<vantorel::constant::TUNStack> : vantorel::NameFormatter {
  auto format(vantorel::constant::TUNStack v, fmt::format_context& ctx) const {
    return FormatName(vantorel::constant::String(v), ctx);
  }
};
