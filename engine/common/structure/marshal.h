#pragma once
// The compact JSON form of a described record (record.h), the text that `String` shows and that
// comparisons of option records use: fields in declaration order (base records first, inline),
// each under its `json` key or its own name; a field marked omitempty is left out when false, 0,
// empty or none; nested records are always written; map entries in ascending key order; byte
// lists as Base64. Equal records always give identical texts.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/structure/record.h"
#include "common/structure/value.h"

namespace vantorel::structure {

namespace detail {

std::string encodeBase64(const uint8_t* data, size_t n);
Error unsupportedFloat(double d);
struct JSONTag {
  std::string key;
  bool omitEmpty = false;
  bool skip = false;
};
JSONTag jsonTag(std::string_view tags, std::string_view member);

template <class T>
Result<void> writeJSON(std::string& out, const T& v);

template <class T>
std::string textOfMarshaler(const T& v) {
  if constexpr (MemberMarshalText<T>) {
    return std::string(v.MarshalText());
  } else {
    return std::string(MarshalText(v));
  }
}

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T> || IsStdMap<T>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, ValueMap>) {
    return v.Empty();
  } else if constexpr (IsOptional<T>) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else {
    return false;  // records and other structured values are always written
  }
}

template <class K>
std::string keyText(const K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    return k;
  } else if constexpr (TextMarshaler<K>) {
    return textOfMarshaler(k);
  } else if constexpr (IsInteger<K>) {
    return std::to_string(k);
  } else {
    static_assert(sizeof(K) == 0, "map keys must be texts, integers or text types");
  }
}

template <class R>
Result<void> writeFields(std::string& out, const R& r, bool& first);

template <class R, class... B>
Result<void> writeBases(std::string& out, const R& r, bool& first, Bases<B...>) {
  Result<void> res;
  ((res ? (res = writeFields<B>(out, static_cast<const B&>(r), first)) : res), ...);
  return res;
}

template <class R>
Result<void> writeFields(std::string& out, const R& r, bool& first) {
  constexpr auto desc = Describe<R>();
  if (auto res = writeBases(out, r, first, typename decltype(desc)::BaseList{}); !res) return res;
  Result<void> res;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (!res) return;
          JSONTag tag = jsonTag(field.tags, field.member);
          const auto& v = r.*(field.ptr);
          if (tag.skip || (tag.omitEmpty && isEmptyValue(v))) return;
          if (!first) out.push_back(',');
          first = false;
          AppendJSONString(out, tag.key);
          out.push_back(':');
          res = writeJSON(out, v);
        };
        (one(f), ...);
      },
      desc.fields);
  return res;
}

template <class T>
Result<void> writeJSON(std::string& out, const T& v) {
  if constexpr (IsOptional<T>) {
    if (!v) {
      out += "null";
      return {};
    }
    return writeJSON(out, *v);
  } else if constexpr (TextMarshaler<T>) {
    AppendJSONString(out, textOfMarshaler(v));
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
    return {};
  } else if constexpr (std::is_enum_v<T>) {
    out += fmt::format_int(static_cast<std::underlying_type_t<T>>(v)).str();
    return {};
  } else if constexpr (IsInteger<T>) {
    out += fmt::format_int(v).str();
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) return Fail(unsupportedFloat(static_cast<double>(v)));
    out += fmt::format("{}", v);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendJSONString(out, v);
    return {};
  } else if constexpr (std::is_same_v<T, Value>) {
    return AppendJSON(out, v, true);
  } else if constexpr (std::is_same_v<T, ValueMap>) {
    return AppendJSON(out, Value(v), true);
  } else if constexpr (IsBytes<T>) {
    AppendJSONString(out, encodeBase64(v.data(), v.size()));
    return {};
  } else if constexpr (IsVector<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      if (auto r = writeJSON(out, static_cast<const typename T::value_type&>(item)); !r) return r;
    }
    out.push_back(']');
    return {};
  } else if constexpr (IsStdMap<T>) {
    std::vector<std::pair<std::string, const typename T::mapped_type*>> entries;
    entries.reserve(v.size());
    for (const auto& [k, val] : v) entries.emplace_back(keyText(k), &val);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back('{');
    bool first = true;
    for (const auto& [k, val] : entries) {
      if (!first) out.push_back(',');
      first = false;
      AppendJSONString(out, k);
      out.push_back(':');
      if (auto r = writeJSON(out, *val); !r) return r;
    }
    out.push_back('}');
    return {};
  } else if constexpr (Record<T>) {
    out.push_back('{');
    bool first = true;
    if (auto r = writeFields(out, v, first); !r) return r;
    out.push_back('}');
    return {};
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: describe it with VANTOREL_RECORD or give it MarshalText");
  }
}

}  // namespace detail

// The compact JSON text of v; fails only on a real number JSON cannot carry.
template <class T>
Result<std::string> MarshalJSON(const T& v) {
  std::string out;
  if (auto r = detail::writeJSON(out, v); !r) return Fail(r.error());
  return out;
}

// The JSON text of v, or an empty text when it cannot be encoded.
template <class T>
std::string JSONString(const T& v) {
  auto r = MarshalJSON(v);
  return r ? std::move(*r) : std::string();
}

// Records are equal when their JSON texts are.
template <class T>
bool JSONEqual(const T& a, const T& b) {
  return JSONString(a) == JSONString(b);
}

}  // namespace vantorel::structure
