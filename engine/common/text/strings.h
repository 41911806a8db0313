#pragma once
// Text forms shared by the engine: durations and timestamps as the fixed texts print them, the
// quoted-text form of the log's plain lines, and boolean switches read from the environment.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::text {

// A duration as "1h2m3.5s", "1m30s", "230ms", "1.5µs", "0s"; negative values get a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);
template <class Rep, class Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// RFC 3339 timestamps in local time (or UTC when utc is set); a zero offset is written "Z".
// FormatRFC3339: whole seconds, "2006-01-02T15:04:05+07:00".
std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool utc = false);
// FormatRFC3339Nano: fraction with trailing zeros removed (none when whole), as times are written
// in JSON: "2006-01-02T15:04:05.9Z".
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc = false);
// FormatRFC3339NanoFixed: exactly nine fractional digits, as the log lines carry them.
std::string FormatRFC3339NanoFixed(std::chrono::system_clock::time_point t, bool utc = false);

// Decodes one UTF-8 sequence at s[i]: its code point and width, or -1 and width 1 for a byte that
// begins no valid sequence (overlong forms, surrogates and values above U+10FFFF are invalid).
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i);

// The quoted-text form: double quotes, backslash escapes \" \\ \a \b \f \n \r \t \v, \xNN for
// other control bytes and invalid UTF-8, \uNNNN (\UNNNNNNNN) for non-printable characters.
std::string Quote(std::string_view s);

// Boolean switch texts: "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE",
// "false", "False"; anything else is none.
std::optional<bool> ParseBool(std::string_view s);
// The environment variable `name` as a switch: absent or not a boolean text reads as false.
bool EnvBool(const std::string& name);

// s without the white space around it.
std::string_view TrimSpace(std::string_view s);
// s without a leading UTF-8 byte-order mark: editors on Windows put one in front of the lists that
// providers publish, and the text readers would take it as part of the first entry.
std::string_view StripBOM(std::string_view s);
// s cut at every sep: n separators give n + 1 pieces (the empty text gives one empty piece).
std::vector<std::string> Split(std::string_view s, char sep);

// Whether s starts with prefix, ASCII letters compared without case (prefix in lower case).
bool HasPrefixFold(std::string_view s, std::string_view prefix);
// s with its ASCII letters in lower case.
std::string AsciiLower(std::string_view s);

}  // namespace vantorel::text
