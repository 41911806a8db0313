#pragma once
// Readers of configuration values: bandwidth texts and "a text or a list of texts" values.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/structure/value.h"

namespace vantorel::utils {

// Bytes per second of a bandwidth text such as "100 Mbps", "1 MBps" or "8bps" (units are powers
// of ten; "b" bits, "B" bytes). A bare number means megabits per second. 0 for anything else.
uint64_t StringToBps(std::string_view s);

// "value format error, must be string or array"
const Error& ErrValueFormat();

// A text gives a list of that text; a list gives each element in its default text form
// (numbers in decimal, nested lists as "[a b]"); anything else (a number, a map, null) fails
// with ErrValueFormat.
Result<std::vector<std::string>> ToStringSlice(const structure::Value& v);

}  // namespace vantorel::utils
