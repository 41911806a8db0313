#pragma once
// The pieces the records' JSON writers and readers are built from. Writers turn each field kind
// into a boost::json::value; readers check the kind and fail with TypeError naming the key.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "model/enum_support.h"
#include "model/values.h"
#include "runtime/errors.h"

namespace vantorel::app::json {

using boost::json::value;

// "key": expected a boolean, got text
[[noreturn]] void typeError(std::string_view key, std::string_view expected, const value* got);

// The object v, or TypeError naming what.
const boost::json::object& asObject(const value& v, std::string_view what);
// The member under key unless it is absent or null.
inline const value* present(const boost::json::object& o, std::string_view key) {
  const value* v = o.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

// ---- writing -----------------------------------------------------------------------------------

inline value toJsonValue(bool v) { return v; }
inline value toJsonValue(std::int64_t v) { return v; }
inline value toJsonValue(double v) { return v; }
inline value toJsonValue(const std::string& v) { return value(v); }
inline value toJsonValue(const value& v) { return v; }
inline value toJsonValue(const DateTime& v) { return value(v.toIso()); }
inline value toJsonValue(const Duration& v) { return v.micros; }
template <class E>
requires std::is_enum_v<E> value toJsonValue(E v) { return value(EnumInfo<E>::jsonTexts[static_cast<std::size_t>(v)]); }
template <class T>
requires requires(const T& t) {
  { t.toJson() } -> std::convertible_to<value>;
}
value toJsonValue(const T& v) { return v.toJson(); }
template <class T>
value toJsonValue(const std::shared_ptr<T>& v) {
  return v ? toJsonValue(*v) : value(nullptr);
}
template <class T>
value toJsonValue(const std::optional<T>& v) {
  return v ? toJsonValue(*v) : value(nullptr);
}
template <class T>
value toJsonValue(const std::vector<T>& v) {
  boost::json::array a;
  a.reserve(v.size());
  for (const auto& i : v) a.push_back(toJsonValue(i));
  return a;
}
template <class T>
value toJsonValue(const OrderedSet<T>& v) {
  boost::json::array a;
  for (const auto& i : v) a.push_back(toJsonValue(i));
  return a;
}
template <class V>
value toJsonValue(const OrderedMap<V>& v) {
  boost::json::object o;
  for (const auto& [k, val] : v) o[k] = toJsonValue(val);
  return o;
}

// ---- reading -----------------------------------------------------------------------------------

template <class T>
struct Reader;  // static T read(const value& v, std::string_view key): v is present and not null

template <class T>
T read(const value& v, std::string_view key) {
  return Reader<T>::read(v, key);
}

// A key that must be present and not null; an enumeration reports a missing value its own way.
template <class T>
T readRequired(const boost::json::object& o, std::string_view key) {
  const value* v = present(o, key);
  if constexpr (std::is_enum_v<T>) {
    return enumFromJson<T>(v);
  } else {
    if (!v) typeError(key, Reader<T>::expected, o.if_contains(key));
    return read<T>(*v, key);
  }
}

template <>
struct Reader<bool> {
  static constexpr std::string_view expected = "a boolean";
  static bool read(const value& v, std::string_view key) {
    if (!v.is_bool()) typeError(key, expected, &v);
    return v.get_bool();
  }
};

// A number made an integer: the fraction is cut off.
template <>
struct Reader<std::int64_t> {
  static constexpr std::string_view expected = "a number";
  static std::int64_t read(const value& v, std::string_view key) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) {
      if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        typeError(key, "a whole number in range", &v);
      return static_cast<std::int64_t>(v.get_uint64());
    }
    if (v.is_double()) {
      double d = std::trunc(v.get_double());
      // Out of range of a whole number: not representable, so a wrong value rather than a guess.
      if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) typeError(key, "a whole number in range", &v);
      return static_cast<std::int64_t>(d);
    }
    typeError(key, expected, &v);
  }
};

template <>
struct Reader<double> {
  static constexpr std::string_view expected = "a number";
  static double read(const value& v, std::string_view key) {
    if (v.is_double()) return v.get_double();
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    typeError(key, expected, &v);
  }
};

template <>
struct Reader<std::string> {
  static constexpr std::string_view expected = "a text";
  static std::string read(const value& v, std::string_view key) {
    if (!v.is_string()) typeError(key, expected, &v);
    return std::string(v.get_string());
  }
};

// Any JSON value, kept as decoded.
template <>
struct Reader<value> {
  static constexpr std::string_view expected = "a value";
  static value read(const value& v, std::string_view) { return v; }
};

template <>
struct Reader<DateTime> {
  static constexpr std::string_view expected = "an ISO-8601 text";
  static DateTime read(const value& v, std::string_view key) {
    if (!v.is_string()) typeError(key, expected, &v);
    return DateTime::parseIso(v.get_string());
  }
};

template <>
struct Reader<Duration> {
  static constexpr std::string_view expected = "a number of microseconds";
  static Duration read(const value& v, std::string_view key) { return {Reader<std::int64_t>::read(v, key)}; }
};

template <class E>
requires std::is_enum_v<E>
struct Reader<E> {
  static constexpr std::string_view expected = "a text";
  static E read(const value& v, std::string_view) { return enumFromJson<E>(&v); }
};

// A record: must be an object, read by its own reader.
template <class T>
requires requires(const value& v) {
  { T::fromJson(v) } -> std::same_as<T>;
}
struct Reader<T> {
  static constexpr std::string_view expected = "an object";
  static T read(const value& v, std::string_view key) {
    asObject(v, key);
    return T::fromJson(v);
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static constexpr std::string_view expected = Reader<T>::expected;
  static std::optional<T> read(const value& v, std::string_view key) {
    if (v.is_null()) return std::nullopt;
    return Reader<T>::read(v, key);
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static constexpr std::string_view expected = "a list";
  static std::vector<T> read(const value& v, std::string_view key) {
    const auto* a = v.if_array();
    if (!a) typeError(key, expected, &v);
    std::vector<T> out;
    out.reserve(a->size());
    for (const auto& e : *a) {
      if (e.is_null()) typeError(key, Reader<T>::expected, &e);  // entries are never null
      out.push_back(Reader<T>::read(e, key));
    }
    return out;
  }
};

template <class T>
struct Reader<OrderedSet<T>> {
  static constexpr std::string_view expected = "a list";
  static OrderedSet<T> read(const value& v, std::string_view key) {
    OrderedSet<T> out;
    for (auto& e : Reader<std::vector<T>>::read(v, key)) out.insert(std::move(e));
    return out;
  }
};

template <class V>
struct Reader<OrderedMap<V>> {
  static constexpr std::string_view expected = "an object";
  static OrderedMap<V> read(const value& v, std::string_view key) {
    const auto& o = asObject(v, key);
    OrderedMap<V> out;
    for (const auto& kv : o) {
      if (kv.value().is_null()) typeError(key, Reader<V>::expected, &kv.value());
      out.set(std::string(kv.key()), Reader<V>::read(kv.value(), key));
    }
    return out;
  }
};

// The value under key, or fallback when it is absent or null.
template <class T>
T readOr(const boost::json::object& o, std::string_view key, T fallback) {
  const value* p = present(o, key);
  return p ? read<T>(*p, key) : std::move(fallback);
}

// Any number, kept as it came (a whole number stays whole); null stays null.
inline value readNumber(const value& v, std::string_view key) {
  if (!v.is_number() && !v.is_null()) typeError(key, "a number", &v);
  return v;
}

}  // namespace vantorel::app::json
