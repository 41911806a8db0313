/*
 * Turns the account service's JSON records into user and usage structs, and those into the texts
 * and figures of a plan card. The readers share small helpers that throw on a missing, null or
 * mistyped member, so a record is returned complete or not at all. For the card, the user record
 * gives the tier, the expiry day and the total, and the usage record the share and the amount
 * used. Traffic arrives as bytes or as a text with a unit, and both are brought to units of 2^30
 * bytes.
 */
#include "account/replies.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <QString>
#include <boost/json.hpp>

#include "runtime/errors.h"

namespace vantorel::app::account {
namespace json = boost::json;
namespace {

const json::object& objectOf(const json::value& v, std::string_view what) {
  if (!v.is_object()) throw TypeError(std::string(what) + ": not an object");
  return v.get_object();
}

const json::value& member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) throw TypeError("missing member \"" + std::string(key) + "\"");
  return *v;
}

std::int64_t integer(const json::object& o, std::string_view key) {
  const auto& v = member(o, key);
  if (v.is_int64()) return v.as_int64();
  // A parsed number above the signed range is held as unsigned; it is refused here because the
  // cast would change its value. A fraction, even 5.0, is refused too.
  if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.as_uint64());
  throw TypeError("\"" + std::string(key) + "\" is not a whole number");
}

double number(const json::object& o, std::string_view key) {
  const auto& v = member(o, key);
  if (v.is_double()) return v.as_double();
  // A JSON 50 is held as an integer and 50.5 as a double, so both kinds must pass.
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_uint64()) return static_cast<double>(v.as_uint64());
  throw TypeError("\"" + std::string(key) + "\" is not a number");
}

std::string text(const json::object& o, std::string_view key) {
  const auto& v = member(o, key);
  if (!v.is_string()) throw TypeError("\"" + std::string(key) + "\" is not a text");
  return std::string(v.as_string());
}

std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

UserInfo readUserInfo(const json::value& data) {
  const auto& o = objectOf(data, "user record");
  UserInfo u;
  u.id = integer(o, "id");
  u.email = text(o, "email");
  u.username = text(o, "username");
  u.planClass = integer(o, "class");
  u.classExpire = text(o, "class_expire");
  // Read for its check alone: the record fails without this text, though the value is not kept.
  text(o, "unused_traffic");
  std::int64_t bytes = 0;
  // May be absent or null, which counts as 0; a wrong type still throws.
  if (const auto* t = o.if_contains("total_traffic"); t && !t->is_null()) bytes = integer(o, "total_traffic");
  // Rounded to the nearest whole: 1610612736 bytes are 1.5 and give "2".
  u.totalTraffic = std::to_string(static_cast<std::int64_t>(std::llround(static_cast<double>(bytes) / 1073741824.0)));
  return u;
}

UsageInfo readUsageInfo(const json::value& data) {
  const auto& o = objectOf(data, "usage record");
  UsageInfo u;
  u.planClass = integer(o, "class");
  u.unusedTraffic = text(o, "unused_traffic");
  u.totalTraffic = number(o, "total_traffic");
  u.unusedPercent = number(o, "unused_traffic_percent");
  // Checked and dropped, like the members the card does not use.
  for (auto key : {"class_expire", "last_used_traffic", "today_used_traffic"}) text(o, key);
  for (auto key : {"node_speedlimit", "node_iplimit"}) number(o, key);
  return u;
}

double trafficGigabytes(std::string_view s) {
  auto bad = [&] { return ArgumentError("not a traffic figure: \"" + std::string(s) + "\""); };
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  double value = 0;
  // from_chars skips no leading blanks, hence the trimming. It does accept "inf" and "nan", which
  // the next line refuses along with negative figures.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || !std::isfinite(value) || value < 0) throw bad();
  std::string unit;
  for (const char* p = end; p != s.data() + s.size(); ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)))
      unit += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  // The service writes binary units (1 GB = 2^30 bytes), as its byte totals are divided by 2^30.
  static constexpr std::array<std::pair<std::string_view, int>, 5> units{
      {{"B", -3}, {"KB", -2}, {"MB", -1}, {"GB", 0}, {"TB", 1}}};
  for (auto [name, power] : units) {
    // A single letter stands for its two-letter unit: "1.5T" gives 1.5 * 1024 = 1536, and "512 MB"
    // gives 512 / 1024 = 0.5.
    if (unit == name || (unit.size() == 1 && name.size() == 2 && unit[0] == name[0])) {
      return value * std::pow(1024.0, power);
    }
  }
  if (unit.empty()) return value;  // a bare figure is in gigabytes
  throw bad();
}

std::string tierName(std::int64_t planClass) {
  switch (planClass) {
    case 1: return "基础版";
    case 2: return "标准版";
    case 4: return "高级版";
    case 5: return "旗舰版";
    default: return "未购买套餐";
  }
}

PlanCard planCardOf(const UserInfo& user, const std::optional<UsageInfo>& usage) {
  PlanCard card;
  card.packageName = tierName(user.planClass);
  // Counted in characters, as the dates are shown: a date and time has more than ten.
  const QString expire = QString::fromStdString(user.classExpire);
  // A text of ten characters or fewer gives no day, even when it is a bare date.
  card.expireDay = expire.size() > 10 ? expire.left(10).toStdString() : "";
  if (!usage) {
    card.percent = 0.0;
    card.used = "0";
    card.total = "1.0";
    return card;
  }
  card.percent = 1.0 - usage->unusedPercent / 100.0;
  // Keeps a sliver of the bar visible: 99 percent unused would be 0.01 and becomes 0.02. Written
  // as a negation so that NaN is caught too.
  if (!(card.percent > 0.02)) card.percent = 0.02;
  const double gib = 1073741824.0;
  // With a total of 100 * 2^30 bytes and "60GB" unused this gives "40.00".
  card.used = fixed2((usage->totalTraffic - trafficGigabytes(usage->unusedTraffic) * gib) / gib);
  card.total = user.totalTraffic;
  return card;
}

}  // namespace vantorel::app::account
