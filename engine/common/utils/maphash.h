#pragma once
// A keyed string hash: stable within one run of the process, different between runs (the key is
// a random non-zero seed drawn at start). For spreading keys, not for security.

#include <cstdint>
#include <string_view>

namespace vantorel::utils {

uint64_t MapHash(std::string_view s);

}  // namespace vantorel::utils
