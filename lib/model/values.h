#pragma once
// The value kinds the app's records are made of, beyond plain numbers and texts: time stamps,
// durations, insertion-ordered maps and sets (order kept for JSON, ignored by equality), and the
// generic text form, hash and JSON number writing that every record shares.
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "model/enum_support.h"

namespace vantorel::app {

// A point in time, microseconds since the epoch, flagged as UTC or local time. Equal only when
// the same instant and the same flag.
struct DateTime {
  std::int64_t micros = 0;
  bool utc = false;

  static DateTime now();     // local time, from clock()
  static DateTime nowUtc();  // UTC, from clock()
  // ISO-8601: date, then optionally "T" or a blank and hh:mm[:ss[.fraction]], then optionally
  // "Z" or an offset (both give UTC). Throws FormatError otherwise.
  static DateTime parseIso(std::string_view text);
  // "2024-05-01T12:00:00.000Z" (three more digits when the microseconds are not zero).
  std::string toIso() const;
  // The same with a blank in place of "T".
  std::string toString() const;
  bool operator==(const DateTime&) const = default;
};

struct Duration {
  std::int64_t micros = 0;
  static constexpr Duration days(std::int64_t d) { return {d * 86'400'000'000LL}; }
  // "24:00:00.000000"
  std::string toString() const;
  bool operator==(const Duration&) const = default;
};

// Text-keyed map that remembers insertion order (for writing) and compares regardless of order.
template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;
  OrderedMap() = default;
  OrderedMap(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) set(e.first, e.second);
  }
  // Replaces the value of a present key in place; appends a new key.
  void set(std::string key, V value) {
    for (auto& e : entries_)
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    entries_.emplace_back(std::move(key), std::move(value));
  }
  const V* find(std::string_view key) const {
    for (const auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const OrderedMap& o) const {
    if (size() != o.size()) return false;
    for (const auto& e : entries_) {
      const V* v = o.find(e.first);
      if (!v || !(*v == e.second)) return false;
    }
    return true;
  }

 private:
  std::vector<Entry> entries_;
};

// A set that remembers insertion order (for writing) and compares regardless of order.
template <class T>
class OrderedSet {
 public:
  OrderedSet() = default;
  OrderedSet(std::initializer_list<T> items) {
    for (const auto& i : items) insert(i);
  }
  bool insert(T v) {
    if (contains(v)) return false;
    items_.push_back(std::move(v));
    return true;
  }
  bool contains(const T& v) const {
    for (const auto& i : items_)
      if (i == v) return true;
    return false;
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  bool operator==(const OrderedSet& o) const {
    if (size() != o.size()) return false;
    for (const auto& i : items_)
      if (!o.contains(i)) return false;
    return true;
  }

 private:
  std::vector<T> items_;
};

using StringMap = OrderedMap<std::string>;
using StringList = std::vector<std::string>;

// A real number in its shortest exact form with at least one digit after the point ("1000.0").
std::string formatDouble(double d);

// JSON text with the app's number form (a whole double keeps ".0"); object keys in insertion
// order. Throws ArgumentError for a non-finite number, which JSON cannot hold.
std::string toJsonText(const boost::json::value& v);
// Parses JSON text; throws FormatError when it is not JSON.
boost::json::value parseJsonText(std::string_view text);

// ---- text forms --------------------------------------------------------------------------------

template <class T>
concept HasToString = requires(const T& t) {
  { t.toString() } -> std::convertible_to<std::string>;
};

void appendText(std::string& out, bool v);
void appendText(std::string& out, std::int64_t v);
inline void appendText(std::string& out, int v) { appendText(out, static_cast<std::int64_t>(v)); }
void appendText(std::string& out, double v);
void appendText(std::string& out, std::string_view v);
inline void appendText(std::string& out, const std::string& v) { appendText(out, std::string_view(v)); }
// Decoded JSON as the app prints it: texts bare, {k: v} and [a, b].
void appendText(std::string& out, const boost::json::value& v);

template <class E>
requires std::is_enum_v<E>
void appendText(std::string& out, E v) {
  out += EnumInfo<E>::name;
  out += '.';
  out += EnumInfo<E>::names[static_cast<std::size_t>(v)];
}
template <HasToString T>
void appendText(std::string& out, const T& v) {
  out += v.toString();
}
template <class T>
void appendText(std::string& out, const std::shared_ptr<T>& v) {
  if (v)
    appendText(out, *v);
  else
    out += "null";
}
template <class T>
void appendText(std::string& out, const std::optional<T>& v) {
  if (v)
    appendText(out, *v);
  else
    out += "null";
}
template <class T>
void appendText(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    appendText(out, v[i]);
  }
  out += ']';
}
template <class T>
void appendText(std::string& out, const OrderedSet<T>& v) {
  out += '{';
  bool first = true;
  for (const auto& i : v) {
    if (!first) out += ", ";
    first = false;
    appendText(out, i);
  }
  out += '}';
}
template <class V>
void appendText(std::string& out, const OrderedMap<V>& v) {
  out += '{';
  bool first = true;
  for (const auto& [k, val] : v) {
    if (!first) out += ", ";
    first = false;
    appendText(out, k);
    out += ": ";
    appendText(out, val);
  }
  out += '}';
}

// ", name: value" (without the comma for the first field) for the hand-written text forms.
template <class T>
void appendField(std::string& out, std::string_view name, const T& v, bool first = false) {
  if (!first) out += ", ";
  out += name;
  out += ": ";
  appendText(out, v);
}

template <class T>
std::string textOfValue(const T& v) {
  std::string s;
  appendText(s, v);
  return s;
}

// ---- hashes ------------------------------------------------------------------------------------

inline std::size_t hashMix(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
// Order-independent: used for maps and sets, whose equality ignores order.
inline std::size_t hashUnordered(std::size_t acc, std::size_t h) { return acc + (h * 0x9e3779b97f4a7c15ULL); }

std::size_t hashOf(const boost::json::value& v);
inline std::size_t hashOf(bool v) { return std::hash<bool>{}(v); }
inline std::size_t hashOf(std::int64_t v) { return std::hash<std::int64_t>{}(v); }
inline std::size_t hashOf(int v) { return std::hash<std::int64_t>{}(v); }
// 0.0 and -0.0 are equal, so they must hash alike.
inline std::size_t hashOf(double v) { return std::hash<double>{}(v == 0.0 ? 0.0 : v); }
inline std::size_t hashOf(const std::string& v) { return std::hash<std::string>{}(v); }
inline std::size_t hashOf(const DateTime& v) { return hashMix(std::hash<std::int64_t>{}(v.micros), v.utc); }
inline std::size_t hashOf(const Duration& v) { return std::hash<std::int64_t>{}(v.micros); }
template <class E>
requires std::is_enum_v<E> std::size_t hashOf(E v) { return std::hash<E>{}(v); }
template <class T>
requires requires(const T& t) {
  { t.hash() } -> std::convertible_to<std::size_t>;
}
std::size_t hashOf(const T& v) { return v.hash(); }
// Objects compared by identity hash by address.
template <class T>
std::size_t hashOf(const std::shared_ptr<T>& v) {
  return std::hash<const void*>{}(v.get());
}
template <class T>
std::size_t hashOf(const std::optional<T>& v) {
  return v ? hashMix(1, hashOf(*v)) : 0;
}
template <class T>
std::size_t hashOf(const std::vector<T>& v) {
  std::size_t h = v.size();
  for (const auto& i : v) h = hashMix(h, hashOf(i));
  return h;
}
template <class T>
std::size_t hashOf(const OrderedSet<T>& v) {
  std::size_t h = v.size();
  for (const auto& i : v) h = hashUnordered(h, hashOf(i));
  return h;
}
template <class V>
std::size_t hashOf(const OrderedMap<V>& v) {
  std::size_t h = v.size();
  for (const auto& [k, val] : v) h = hashUnordered(h, hashMix(hashOf(k), hashOf(val)));
  return h;
}

}  // namespace vantorel::app
