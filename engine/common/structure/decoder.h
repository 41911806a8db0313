#pragma once
// The option decoder: fills a described record (record.h) from a key-value map read from YAML
// or JSON, by the keys its fields' tags give under the decoder's tag name. Lenient about how
// values are typed when weakly typed, strict about required keys, and it collects every error
// of one record before it reports them.

#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/structure/record.h"
#include "common/structure/value.h"

namespace vantorel::structure {

// Rewrites a key before keys are compared without regard to case.
using KeyRewriter = std::string (*)(std::string_view);

// The process-wide rewriter: every "_" becomes "-".
std::string UnderscoreToHyphen(std::string_view key);

// The engine's decoders, all weakly typed:
//   tag "proxy" and "inbound" with UnderscoreToHyphen (outbound and listener options);
//   tag "group", "provider" and "obfs" without a rewriter (groups, providers, plug-in options).
struct DecoderSettings {
  std::string tagName;       // the tag key that names a field's map key
  bool weaklyTyped = false;  // convert values of a neighbouring kind
  KeyRewriter keyRewriter = nullptr;
};

namespace detail {

struct Ctx {
  const DecoderSettings& s;
};

// ---- scalar conversions (structure.cpp); range-checked for the destination's width ----
Result<int64_t> toInt(const Ctx& c, const std::string& path, const Value& in, int bits, const std::string& type);
Result<uint64_t> toUint(const Ctx& c, const std::string& path, const Value& in, int bits, const std::string& type);
Result<double> toFloat(const Ctx& c, const std::string& path, const Value& in, bool single, const std::string& type);
Result<bool> toBool(const Ctx& c, const std::string& path, const Value& in);
Result<std::string> toString(const Ctx& c, const std::string& path, const Value& in);
// The text an input gives under the text rules, or none.
std::optional<std::string> textOf(const Ctx& c, const Value& in);
Result<std::vector<uint8_t>> decodeBase64(const std::string& path, const std::string& text);

Error unconvertible(const std::string& path, const std::string& type, const Value& in);
Error expectedMap(const std::string& path, const Value& in);
Error notSlice(const std::string& path);
Error cannotBeNull(const std::string& path);
Error unmarshalTextFailed(const std::string& path, const std::string& type, const Error& cause);
std::string itemPath(const std::string& path, size_t i);
std::string entryPath(const std::string& path, std::string_view key);
std::string entryInvalid(const std::string& path);
Error joinTexts(const std::vector<std::string>& texts);

// ---- records: fields are gathered type-erased, then matched against the map in one place ----
using DecodeFn = Result<void> (*)(const Ctx&, const std::string&, const Value&, void*);

// Tag flags: key, omitempty, and the first of squash/remain.
struct TagInfo {
  std::string key;
  bool omitEmpty = false;
  bool squash = false;
  bool remain = false;
};
TagInfo parseTag(std::string_view tag);

struct FieldSlot {
  const std::string* name;  // the field's own name
  const TagInfo* tag;       // its tag under the decoder's tag name
  void* member;
  DecodeFn decode;
};

// A field's name and its tag under one tag name.
struct FieldTag {
  std::string name;
  TagInfo tag;
};

// The fields of R with their tags under tagName, in declaration order, parsed once per thread:
// a large profile collects the same records thousands of times.
template <class R>
const std::vector<FieldTag>& fieldTags(std::string_view tagName) {
  thread_local std::vector<std::pair<std::string, std::unique_ptr<std::vector<FieldTag>>>> cache;
  for (const auto& [name, tags] : cache) {
    if (name == tagName) return *tags;
  }
  auto tags = std::make_unique<std::vector<FieldTag>>();
  constexpr auto desc = Describe<R>();
  std::apply(
      [&](const auto&... f) {
        (tags->push_back({FieldName(f.member), parseTag(LookupTag(f.tags, tagName))}), ...);
      },
      desc.fields);
  cache.emplace_back(std::string(tagName), std::move(tags));
  return *cache.back().second;
}

struct Collector;
using CollectFn = void (*)(void*, Collector&);

struct Collector {
  const Ctx& ctx;
  std::vector<FieldSlot> fields;
  std::deque<std::pair<void*, CollectFn>> squashed;
  std::optional<FieldSlot> remain;
  std::vector<std::string> errors;
};

Result<void> decodeRecord(const Ctx& c, const std::string& path, const ValueMap& in, void* obj, CollectFn collect);

template <class T>
Result<void> decodeValue(const Ctx& c, const std::string& path, const Value& in, T& out);

template <class T>
Result<void> decodeThunk(const Ctx& c, const std::string& path, const Value& in, void* p) {
  return decodeValue(c, path, in, *static_cast<T*>(p));
}

template <class R>
void collectRecord(void* obj, Collector& col);

template <class R, class... B>
void queueBases(R& r, Collector& col, Bases<B...>) {
  (col.squashed.emplace_back(static_cast<B*>(&r), &collectRecord<B>), ...);
}

template <class R>
void collectRecord(void* obj, Collector& col) {
  R& r = *static_cast<R*>(obj);
  constexpr auto desc = Describe<R>();
  queueBases(r, col, typename decltype(desc)::BaseList{});
  const std::vector<FieldTag>& tags = fieldTags<R>(col.ctx.s.tagName);
  size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          using M = typename std::remove_cvref_t<decltype(field)>::Member;
          M& member = r.*(field.ptr);
          const FieldTag& ft = tags[index++];
          const TagInfo& info = ft.tag;
          if (info.squash) {
            if constexpr (Record<M>) {
              col.squashed.emplace_back(&member, &collectRecord<M>);
            } else if constexpr (IsOptional<M>) {
              if constexpr (Record<typename M::value_type>) {
                if (member) {
                  col.squashed.emplace_back(&*member, &collectRecord<typename M::value_type>);
                  return;
                }
              }
              col.errors.push_back(ft.name + ": unsupported type for squash: " + KindNameOf<M>());
            } else {
              col.errors.push_back(ft.name + ": unsupported type for squash: " + KindNameOf<M>());
            }
            return;
          }
          FieldSlot slot{&ft.name, &ft.tag, &member, &decodeThunk<M>};
          if (info.remain) {
            col.remain = std::move(slot);
          } else {
            col.fields.push_back(std::move(slot));
          }
        };
        (one(f), ...);
      },
      desc.fields);
}

template <class T>
Result<void> decodeInteger(const Ctx& c, const std::string& path, const Value& in, T& out) {
  if constexpr (std::is_signed_v<T>) {
    auto v = toInt(c, path, in, sizeof(T) * 8, TypeNameOf<T>());
    if (!v) return Fail(v.error());
    out = static_cast<T>(*v);
  } else {
    auto v = toUint(c, path, in, sizeof(T) * 8, TypeNameOf<T>());
    if (!v) return Fail(v.error());
    out = static_cast<T>(*v);
  }
  return {};
}

template <class M>
Result<void> decodeMap(const Ctx& c, const std::string& path, const Value& in, M& out) {
  const ValueMap* m = in.If<ValueMap>();
  if (!m) return Fail(expectedMap(path, in));
  if (m->Empty()) return {};
  std::vector<std::string> errs;
  for (const auto& [k, v] : *m) {
    std::string name = entryPath(path, k);
    if constexpr (std::is_same_v<M, ValueMap>) {
      if (v.IsNull()) {
        errs.push_back(entryInvalid(name));
        continue;
      }
      out.Set(k, v);
    } else {
      typename M::key_type key{};
      if (auto r = decodeValue(c, name, Value(k), key); !r) {
        errs.push_back(r.error().Message());
        continue;
      }
      if (v.IsNull()) {
        errs.push_back(entryInvalid(name));
        continue;
      }
      typename M::mapped_type val{};
      if (auto r = decodeValue(c, name, v, val); !r) {
        errs.push_back(r.error().Message());
        continue;
      }
      out.insert_or_assign(std::move(key), std::move(val));
    }
  }
  if (!errs.empty()) return Fail(joinTexts(errs));
  return {};
}

template <class V>
Result<void> decodeList(const Ctx& c, const std::string& path, const Value& in, V& out) {
  using U = typename V::value_type;
  if constexpr (std::is_same_v<U, uint8_t>) {
    if (const std::string* s = in.If<std::string>()) {
      auto bytes = decodeBase64(path, *s);
      if (!bytes) return Fail(bytes.error());
      out.assign(bytes->begin(), bytes->end());
      return {};
    }
  }
  const Value::List* l = in.If<Value::List>();
  if (!l) return Fail(notSlice(path));
  V result;
  result.reserve(l->size());
  for (size_t i = 0; i < l->size(); i++) {
    const Value& item = (*l)[i];
    U u{};
    if (item.IsNull()) {
      if (!c.s.weaklyTyped && !IsMapKind<U> && !IsVector<U>) return Fail(cannotBeNull(itemPath(path, i)));
    } else if (auto r = decodeValue(c, itemPath(path, i), item, u); !r) {
      return r;
    }
    result.push_back(std::move(u));
  }
  out = std::move(result);
  return {};
}

template <class T>
Result<void> callUnmarshalText(T& out, std::string_view text) {
  if constexpr (MemberUnmarshalText<T>) {
    return out.UnmarshalText(text);
  } else {
    return UnmarshalText(out, text);
  }
}

template <class T>
Result<void> decodeKind(const Ctx& c, const std::string& path, const Value& in, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    auto v = toBool(c, path, in);
    if (!v) return Fail(v.error());
    out = *v;
    return {};
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> u{};
    if (auto r = decodeInteger(c, path, in, u); !r) return r;
    out = static_cast<T>(u);
    return {};
  } else if constexpr (IsInteger<T>) {
    return decodeInteger(c, path, in, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "type not support");
    auto v = toFloat(c, path, in, sizeof(T) == 4, TypeNameOf<T>());
    if (!v) return Fail(v.error());
    out = static_cast<T>(*v);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto v = toString(c, path, in);
    if (!v) return Fail(v.error());
    out = std::move(*v);
    return {};
  } else if constexpr (std::is_same_v<T, Value>) {
    out = in;
    return {};
  } else if constexpr (IsVector<T>) {
    return decodeList(c, path, in, out);
  } else if constexpr (IsMapKind<T>) {
    return decodeMap(c, path, in, out);
  } else if constexpr (Record<T>) {
    const ValueMap* m = in.If<ValueMap>();
    if (!m) return Fail(expectedMap(path, in));
    return decodeRecord(c, path, *m, &out, &collectRecord<T>);
  } else if constexpr (TextUnmarshaler<T>) {
    // A text type given something that has no text form.
    return Fail(unconvertible(path, TypeNameOf<T>(), in));
  } else {
    static_assert(sizeof(T) == 0, "type not support: describe it with VANTOREL_RECORD or give it UnmarshalText");
  }
}

template <class T>
Result<void> decodeValue(const Ctx& c, const std::string& path, const Value& in, T& out) {
  // Null leaves the destination as it was: a key given null keeps its preset value.
  if (in.IsNull()) return {};
  if constexpr (IsOptional<T>) {
    if (!out) out.emplace();
    return decodeValue(c, path, in, *out);
  } else {
    if constexpr (TextUnmarshaler<T>) {
      if (auto text = textOf(c, in)) {
        if (auto r = callUnmarshalText(out, *text); !r) {
          return Fail(unmarshalTextFailed(path, TypeNameOf<T>(), r.error()));
        }
        return {};
      }
    }
    return decodeKind(c, path, in, out);
  }
}

}  // namespace detail

class Decoder {
 public:
  explicit Decoder(DecoderSettings s) : s_(std::move(s)) {}

  // Fills *target from the map `in` (the empty path at the top). A null map leaves the target
  // unchanged. The target is kept partly filled on failure; callers treat any error as failure.
  template <class T>
  Result<void> Decode(const Value& in, T* target) const {
    if (target == nullptr) return Fail(mustBePointer());
    detail::Ctx c{s_};
    return detail::decodeValue(c, std::string(), in, *target);
  }
  template <class T>
  Result<void> Decode(const ValueMap& in, T* target) const {
    if (target == nullptr) return Fail(mustBePointer());
    detail::Ctx c{s_};
    if constexpr (Record<T>) {
      return detail::decodeRecord(c, std::string(), in, target, &detail::collectRecord<T>);
    } else {
      return detail::decodeValue(c, std::string(), Value(in), *target);
    }
  }

  const DecoderSettings& Settings() const { return s_; }

 private:
  static Error mustBePointer();
  DecoderSettings s_;
};

}  // namespace vantorel::structure
