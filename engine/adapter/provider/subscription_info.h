#pragma once
// The account's traffic use and expiry as a subscription server reports them in its
// "subscription-userinfo" header. Stored and shown, never interpreted.

#include <cstdint>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace vantorel::provider {

struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;
  bool operator==(const SubscriptionInfo&) const = default;
};

// Never fails: unreadable parts are skipped with a warning.
SubscriptionInfo NewSubscriptionInfo(std::string_view header);

// {"Upload", "Download", "Total", "Expire"}
boost::json::object ToJSON(const SubscriptionInfo& info);

}  // namespace vantorel::provider
