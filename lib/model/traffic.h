#pragma once
// Byte counts as the screens show them, and the traffic samples read from the core.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "model/enums.h"
#include "model/values.h"

namespace vantorel::app {

// A byte count split into an amount text and its unit: 1536 bytes are "1.50" KB.
struct UnitValue {
  std::string value;
  TrafficUnit unit = TrafficUnit::B;
  bool operator==(const UnitValue&) const = default;
};

struct TrafficValue {
  std::int64_t value = 0;
  UnitValue unitValue() const;
  // "512B", "1.50KB"
  std::string toString() const;
  std::size_t hash() const { return std::hash<std::int64_t>{}(value); }
  bool operator==(const TrafficValue&) const = default;
};

UnitValue toUnitValue(const TrafficValue& v);

// One traffic sample; createdAt is the time of creation in milliseconds since the epoch.
struct Traffic {
  TrafficValue up;
  TrafficValue down;
  std::int64_t createdAt = 0;

  // Taken now, from clock().
  explicit Traffic(std::int64_t up = 0, std::int64_t down = 0);
  // Keys "up" and "down": whole numbers, absent or null meaning 0; anything else throws TypeError.
  static Traffic fromJson(const boost::json::value& v);
  // "1.50KB↑ 512B↓;"
  std::string toString() const;
  std::size_t hash() const;
  bool operator==(const Traffic&) const = default;
};

// The last sample, or a zero one taken now.
Traffic lastTrafficOrZero(const std::vector<Traffic>& samples);

// One log line pushed by the core; dateTime is when it was read (local time), never read from JSON.
struct Log {
  LogLevel logLevel = LogLevel::info;
  std::optional<std::string> payload;
  DateTime dateTime;

  // "LogLevel" is required (ArgumentError when missing or unknown); "Payload" a text or absent.
  static Log fromJson(const boost::json::value& v);
  boost::json::value toJson() const;
  std::string toString() const;
};

}  // namespace vantorel::app

template <>
struct std::hash<vantorel::app::TrafficValue> {
  size_t operator()(const vantorel::app::TrafficValue& v) const { return v.hash(); }
};
template <>
struct std::hash<vantorel::app::Traffic> {
  size_t operator()(const vantorel::app::Traffic& v) const { return v.hash(); }
};
