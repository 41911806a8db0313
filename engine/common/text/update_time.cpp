/*
 * Formats an update time for JSON, treating the clock's epoch as "never" whatever utc says.
 */
#include "common/text/update_time.h"

#include "common/text/strings.h"

namespace vantorel::text {

std::string FormatUpdateTime(std::chrono::system_clock::time_point t, bool utc) {
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  return FormatRFC3339Nano(t, utc);
}

}  // namespace vantorel::text
