#pragma once
// The records the account service answers with, read strictly: a member of the wrong type fails
// the read (TypeError), so a changed service shows up as an error and not as a wrong figure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace vantorel::app::account {

struct UserInfo {
  std::int64_t id = 0;
  std::string email;
  std::string username;
  std::int64_t planClass = 0;
  std::string classExpire;   // "yyyy-MM-dd HH:mm:ss"
  std::string totalTraffic;  // whole gigabytes
};

struct UsageInfo {
  std::int64_t planClass = 0;
  std::string unusedTraffic;  // a figure with its unit, "60GB"
  double totalTraffic = 0;    // bytes
  double unusedPercent = 0;   // 0-100
};

UserInfo readUserInfo(const boost::json::value& data);
UsageInfo readUsageInfo(const boost::json::value& data);

// A traffic text with its unit ("60GB", "512 MB", "1.5T", "0B") in gigabytes; ArgumentError when
// the text is no such figure.
double trafficGigabytes(std::string_view text);

struct PlanCard {
  std::string packageName;
  std::string expireDay;
  double percent = 0.0;  // share of the plan used
  std::string used;      // gigabytes, two decimals
  std::string total;     // gigabytes
};

// The tier name of a plan class.
std::string tierName(std::int64_t planClass);
PlanCard planCardOf(const UserInfo& user, const std::optional<UsageInfo>& usage);

}  // namespace vantorel::app::account
