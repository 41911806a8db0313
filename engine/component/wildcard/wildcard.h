#pragma once
// Glob-style matching of names ("*" any run of bytes, "?" exactly one byte) and the Unicode case
// helpers the name and process matchers share.

#include <string>
#include <string_view>

namespace vantorel::wildcard {

// Byte-wise and case-sensitive: callers that want case-insensitive matching lower both sides.
// An empty pattern matches only the empty name; "*" matches every name.
bool Match(std::string_view pattern, std::string_view name);

// Unicode simple lower-casing of UTF-8 text; bytes that are not valid UTF-8 stay as they are.
std::string ToLower(std::string_view s);
// True when s has no upper-case ASCII letter and no non-ASCII byte, so ToLower(s) == s cheaply.
bool IsLowerASCII(std::string_view s);
// Equality under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace vantorel::wildcard
