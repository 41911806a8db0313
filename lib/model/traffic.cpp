/*
 * Turns byte counts into short amounts with a unit, and reads traffic samples and log lines from
 * JSON. The text of a sample is built from its two counts, each passed through the same unit
 * conversion. Samples and log lines take their time from the clock when they are made, not from
 * the JSON.
 */
#include "model/traffic.h"

#include <cmath>
#include <cstdio>

#include "model/json_io.h"
#include "runtime/clock.h"

namespace vantorel::app {
namespace {

// A whole number only: a fraction or a text is a wrong value here, not something to cut.
std::int64_t strictInt(const boost::json::object& o, std::string_view key) {
  // An absent key and a null both give 0. A whole number too large for int64 is held as uint64 by
  // the library, so it is refused as well.
  const auto* v = json::present(o, key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  json::typeError(key, "a whole number", v);
}

}  // namespace

UnitValue toUnitValue(const TrafficValue& tv) {
  const std::int64_t v = tv.value;
  constexpr std::int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024, kTB = kGB * 1024;
  double amount = static_cast<double>(v);
  TrafficUnit unit = TrafficUnit::B;
  // Strictly greater, from the largest unit down: exactly 1048576 bytes fail the MB test and
  // become 1024 KB.
  if (v > kTB) {
    amount /= static_cast<double>(kTB), unit = TrafficUnit::TB;
  } else if (v > kGB) {
    amount /= static_cast<double>(kGB), unit = TrafficUnit::GB;
  } else if (v > kMB) {
    amount /= static_cast<double>(kMB), unit = TrafficUnit::MB;
  } else if (v > kKB) {
    amount /= static_cast<double>(kKB), unit = TrafficUnit::KB;
  }
  char buf[64];
  // Whole amounts have no decimals; 1536 / 1024 = 1.5 prints as "1.50".
  if (amount == std::trunc(amount))
    std::snprintf(buf, sizeof buf, "%.0f", amount);
  else
    std::snprintf(buf, sizeof buf, "%.2f", amount);
  return {buf, unit};
}

UnitValue TrafficValue::unitValue() const { return toUnitValue(*this); }

std::string TrafficValue::toString() const {
  UnitValue u = toUnitValue(*this);
  return u.value + std::string(nameOf(u.unit));
}

// Cut to milliseconds; since createdAt takes part in equality, equal counts taken in different
// milliseconds differ.
Traffic::Traffic(std::int64_t up_, std::int64_t down_) : up{up_}, down{down_}, createdAt(clock().nowMicros() / 1000) {}

Traffic Traffic::fromJson(const boost::json::value& v) {
  const auto& o = json::asObject(v, "Traffic");
  return Traffic(strictInt(o, "up"), strictInt(o, "down"));
}

std::string Traffic::toString() const { return up.toString() + "↑ " + down.toString() + "↓;"; }

std::size_t Traffic::hash() const {
  return std::hash<std::int64_t>{}(createdAt) ^ std::hash<std::int64_t>{}(up.value) ^
         std::hash<std::int64_t>{}(down.value);
}

Traffic lastTrafficOrZero(const std::vector<Traffic>& samples) { return samples.empty() ? Traffic() : samples.back(); }

Log Log::fromJson(const boost::json::value& v) {
  const auto& o = json::asObject(v, "Log");
  Log l;
  // Read first and without a default, so a line with no level throws before the rest is read.
  l.logLevel = enumFromJson<LogLevel>(json::present(o, "LogLevel"));
  l.payload = json::readOr<std::optional<std::string>>(o, "Payload", std::nullopt);
  l.dateTime = DateTime::now();
  return l;
}

boost::json::value Log::toJson() const {
  boost::json::object o;
  o["LogLevel"] = json::toJsonValue(logLevel);
  o["Payload"] = json::toJsonValue(payload);
  return o;
}

std::string Log::toString() const {
  std::string s = "Log{";
  appendField(s, "logLevel", logLevel, true);
  appendField(s, "payload", payload);
  appendField(s, "dateTime", dateTime);
  s += '}';
  return s;
}

}  // namespace vantorel::app
