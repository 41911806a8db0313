#pragma once
// How update times are written in JSON: RFC 3339 with the fraction as needed, and the zero
// time_point (never happened) as the zero time of year 1, "0001-01-01T00:00:00Z".

#include <chrono>
#include <string>

namespace vantorel::text {

std::string FormatUpdateTime(std::chrono::system_clock::time_point t, bool utc = false);

}  // namespace vantorel::text
