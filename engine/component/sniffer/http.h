#pragma once
// Host of an HTTP/1 request head.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vantorel::sniffer {

// The lower-cased Host header without port. An IP literal fails with "host is ip"; data that ends
// before a Host line fails with "not enough information for making a decision".
Result<std::string> SniffHTTP(std::span<const std::byte> data);
// Whether the data starts with an HTTP method name; none on success.
Result<void> BeginWithHTTPMethod(std::span<const std::byte> data);

}  // namespace vantorel::sniffer
