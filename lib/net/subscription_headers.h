#pragma once
// Readers of the two response headers a subscription server describes its profile with. Both take
// text from any server, so they accept anything and never read past it.
#include <optional>
#include <string>
#include <string_view>

#include "model/exchange_records.h"

namespace vantorel::app::net {

// The quota in "upload=1; download=2; total=3; expire=4" (bytes, and seconds since the epoch),
// each 0 when absent: keys are case-sensitive, unknown keys and values that are not decimal
// integers are ignored, a later key replaces an earlier one.
SubscriptionInfo parseSubscriptionUserinfo(std::optional<std::string_view> header);

// The file name of a content-disposition header: "filename*" (percent-encoded UTF-8 after "''")
// before "filename"; none when neither is there. Parameter names match without regard to case.
// A bad percent escape or malformed UTF-8 in "filename*" throws FormatError.
std::optional<std::string> filenameFromContentDisposition(std::optional<std::string_view> header);

}  // namespace vantorel::app::net
