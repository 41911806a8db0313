#pragma once
// The keys a described record reads under one tag name, as the decoder matches them: for the
// inventory of configuration keys that the end-to-end key suite compares with its table.
//
// A key is a dotted path from the record: "path" for a plain field, "ws-opts.path" for a field of
// a nested record, "peers[].public-key" inside a list of records, "sniff.*.ports" inside a map of
// records (the list or map itself is a key too: "peers", "sniff"). Squashed bases and members read their keys at the
// record's own level; a "remain" member, which takes every key the others left, is "*". Keys named "-" are never read.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/structure/decoder.h"
#include "common/structure/record.h"

namespace vantorel::structure {

namespace keys_detail {

template <class T>
struct Strip {
  using type = T;
};
template <class T>
struct Strip<std::optional<T>> : Strip<T> {};

template <class R>
void collect(std::string_view tagName, const std::string& prefix, std::vector<std::string>& out);

template <class... B>
void collectBases([[maybe_unused]] std::string_view tagName, [[maybe_unused]] const std::string& prefix,
                  [[maybe_unused]] std::vector<std::string>& out, Bases<B...>) {
  (collect<B>(tagName, prefix, out), ...);
}

// A member of type M under the path `path`: nested records are walked, everything else is a key.
template <class M>
void member(std::string_view tagName, const std::string& path, std::vector<std::string>& out) {
  using T = typename Strip<M>::type;
  if constexpr (Record<T>) {
    collect<T>(tagName, path + ".", out);
  } else if constexpr (IsVector<T> && !IsBytes<T>) {
    using U = typename Strip<typename T::value_type>::type;
    if constexpr (Record<U>) {
      out.push_back(path);
      collect<U>(tagName, path + "[].", out);
    } else {
      out.push_back(path);
    }
  } else if constexpr (IsStdMap<T>) {
    using U = typename Strip<typename T::mapped_type>::type;
    if constexpr (Record<U>) {
      out.push_back(path);
      collect<U>(tagName, path + ".*.", out);
    } else {
      out.push_back(path);
    }
  } else {
    out.push_back(path);
  }
}

template <class R>
void collect(std::string_view tagName, const std::string& prefix, std::vector<std::string>& out) {
  constexpr auto desc = Describe<R>();
  collectBases(tagName, prefix, out, typename decltype(desc)::BaseList{});
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          using M = typename std::remove_cvref_t<decltype(field)>::Member;
          const detail::TagInfo info = detail::parseTag(LookupTag(field.tags, tagName));
          if (info.squash) {
            if constexpr (Record<typename Strip<M>::type>) collect<typename Strip<M>::type>(tagName, prefix, out);
            return;
          }
          if (info.remain) {
            out.push_back(prefix + "*");
            return;
          }
          const std::string key = info.key.empty() ? FieldName(field.member) : info.key;
          if (key == "-") return;
          member<M>(tagName, prefix + key, out);
        };
        (one(f), ...);
      },
      desc.fields);
}

}  // namespace keys_detail

// Every key of R under tagName: the bases' keys, then the record's own in declaration order.
template <class R>
std::vector<std::string> Keys(std::string_view tagName) {
  std::vector<std::string> out;
  keys_detail::collect<R>(tagName, "", out);
  return out;
}

}  // namespace vantorel::structure
