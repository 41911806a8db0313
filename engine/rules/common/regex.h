#pragma once
// The regex rule kinds use the engine's PCRE2 wrapper, case-insensitive.

#include "common/regex.h"

namespace vantorel::rules {
using vantorel::Regex;
}  // namespace vantorel::rules
