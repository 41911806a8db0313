#pragma once
// DNS enumerations that travel with connections and the DNS configuration.

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "common/error.h"
#include "common/fmt.h"

namespace vantorel::constant {

// How Host and DstIP of a connection were obtained.
enum class DNSMode : int {
  Normal = 0,   // "normal": what the client sent
  FakeIP = 1,   // "fake-ip": Host found in the fake-IP pool, DstIP cleared
  Mapping = 2,  // "redir-host": Host found in the mapping table, DstIP kept
  Hosts = 3,    // "hosts": DstIP taken from the hosts table
};

// Address family preference of look-ups.
enum class DNSPrefer : int { DualStack = 0, IPv4Only = 1, IPv6Only = 2, IPv4Prefer = 3, IPv6Prefer = 4 };

// Fake-IP filter mode.
enum class FilterMode : int { BlackList = 0, WhiteList = 1, Rule = 2 };

// "invalid mode"
const Error& ErrInvalidMode();

// "unknown" for values outside the table.
std::string_view String(DNSMode m);
// "dual" for values outside 1-4.
std::string_view String(DNSPrefer p);
// "unknown" for values outside the table.
std::string_view String(FilterMode m);
inline std::string MarshalText(DNSMode m) { return std::string(String(m)); }
inline std::string MarshalText(DNSPrefer p) { return std::string(String(p)); }
inline std::string MarshalText(FilterMode m) { return std::string(String(m)); }

// Case-insensitive; only "normal", "fake-ip" and "redir-host" (the configurable modes) are
// accepted, else ErrInvalidMode. `out` is unchanged on failure.
Result<void> UnmarshalText(std::string_view text, DNSMode& out);
// Case-insensitive; any other text gives DualStack and no error.
Result<void> UnmarshalText(std::string_view text, DNSPrefer& out);
// Case-insensitive; else ErrInvalidMode.
Result<void> UnmarshalText(std::string_view text, FilterMode& out);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, DNSMode m);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, DNSPrefer p);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, FilterMode m);

}  // namespace vantorel::constant

template <>
struct fmt::formatter<vantorel::constant::DNSMode> : vantorel::NameFormatter {
  auto format(vantorel::constant::DNSMode v, fmt::format_context& ctx) const {
    return FormatName(vantorel::constant::String(v), ctx);
  }
};
template <>
struct fmt::formatter<vantorel::constant::DNSPrefer> : vantorel::NameFormatter {
  auto format(vantorel::constant::DNSPrefer v, fmt::format_context& ctx) const {
    return FormatName(vantorel::constant::String(v), ctx);
  }
};
template <>
struct fmt::formatter<vantorel::constant::FilterMode> : vantorel::NameFormatter {
  auto format(vantorel::constant::FilterMode v, fmt::format_context& ctx) const {
    return FormatName(vantorel::constant::String(v), ctx);
  }
};
