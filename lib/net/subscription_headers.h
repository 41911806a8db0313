#pragma once
// Readers of the two response headers a subscription server describes its profile with. Both take
// text from any server, so they accept anything and never read past it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::app::net {

// Traffic quota: upload, download and total in bytes, expire in seconds since the epoch; 0 when
// the server does not say.
struct SubscriptionNumbers {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;
  std::int64_t expire = 0;
  bool operator==(const SubscriptionNumbers&) const = default;
};

// "upload=1; download=2; total=3; expire=4": keys are case-sensitive, unknown keys and values that
// are not decimal integers are ignored, a later key replaces an earlier one.
SubscriptionNumbers parseSubscriptionUserinfo(std::optional<std::string_view> header);

// The file name of a content-disposition header: "filename*" (percent-encoded UTF-8 after "''")
// before "filename"; none when neither is there. Parameter names match without regard to case.
// A bad percent escape or malformed UTF-8 in "filename*" throws FormatError.
std::optional<std::string> filenameFromContentDisposition(std::optional<std::string_view> header);

}  // namespace vantorel::app::net
