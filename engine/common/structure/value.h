#pragma once
// The generic key-value tree that option maps arrive as, whether read from YAML or JSON: null, a
// truth value, a signed or unsigned 64-bit integer, a real number, a text, a list, or a map whose
// keys are texts and keep their insertion order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.h"

namespace YAML {
class Node;
}

namespace vantorel::structure {

class Value;

enum class ValueKind : uint8_t { Null, Bool, Int, Uint, Float, String, List, Map };

// A map from text to Value in insertion order. Look-ups are linear for the small maps option
// entries are; larger maps keep a hash index beside the entries.
class ValueMap {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  ValueMap();
  ValueMap(std::initializer_list<Entry> entries);
  ValueMap(const ValueMap&);
  ValueMap(ValueMap&&) noexcept;
  ValueMap& operator=(const ValueMap&);
  ValueMap& operator=(ValueMap&&) noexcept;
  ~ValueMap();

  size_t Size() const;
  bool Empty() const;
  // The value under key, or nullptr.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Position of key in insertion order, or -1.
  ptrdiff_t IndexOf(std::string_view key) const;
  // Replaces the value of an existing key in place, or appends a new entry.
  void Set(std::string key, Value v);
  // Appends unless the key exists; false (and no change) when it does.
  bool Insert(std::string key, Value v);
  const Entry& At(size_t i) const;

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  // Same entries in the same order.
  bool operator==(const ValueMap& o) const;

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>>;
  void reindex();
  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;  // only for maps past a few entries
};

class Value {
 public:
  using List = std::vector<Value>;
  using Map = ValueMap;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>) Value(I i)
      : v_(static_cast<int64_t>(i)) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>) Value(I u)
      : v_(static_cast<uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}

  ValueKind Kind() const { return static_cast<ValueKind>(v_.index()); }
  bool IsNull() const { return Kind() == ValueKind::Null; }
  bool IsMap() const { return Kind() == ValueKind::Map; }
  bool IsList() const { return Kind() == ValueKind::List; }
  bool IsString() const { return Kind() == ValueKind::String; }

  // The held value of type T (bool, int64_t, uint64_t, double, std::string, List, Map), or nullptr.
  template <class T>
  const T* If() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* If() {
    return std::get_if<T>(&v_);
  }

  // For maps: the value under key, or nullptr (also when this is not a map).
  const Value* Get(std::string_view key) const;

  // Deep equality; an Int and a Uint of the same number differ, as do their kinds.
  bool operator==(const Value& o) const;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Map> v_;
};

inline size_t ValueMap::Size() const { return entries_.size(); }
inline bool ValueMap::Empty() const { return entries_.empty(); }
inline const ValueMap::Entry& ValueMap::At(size_t i) const { return entries_[i]; }
inline ValueMap::iterator ValueMap::begin() { return entries_.begin(); }
inline ValueMap::iterator ValueMap::end() { return entries_.end(); }
inline ValueMap::const_iterator ValueMap::begin() const { return entries_.begin(); }
inline ValueMap::const_iterator ValueMap::end() const { return entries_.end(); }

// Names of an input's kind and type as decoding errors write them.
std::string_view KindName(ValueKind k);
std::string_view TypeName(ValueKind k);

// JSON text to Value; numbers become Int, Uint or Float as written.
Result<Value> FromJSON(std::string_view text);
Value FromJSONValue(const boost::json::value& v);
// Value to compact JSON text; maps in insertion order (sortKeys: ascending byte order). Fails
// on a real number that JSON cannot carry (NaN, infinity).
Result<std::string> ToJSON(const Value& v, bool sortKeys = false);
Result<void> AppendJSON(std::string& out, const Value& v, bool sortKeys = false);
// Appends the JSON string form of s; invalid UTF-8 becomes U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

// YAML text to Value (the first document; an empty document is null). Plain scalars resolve by
// the core schema: null/Null/NULL/~ and the empty scalar to null, true/false (three spellings)
// to truth values, integers (decimal, 0x, 0o, 0b, and 0-led octal) to Int (Uint past the signed
// range), real numbers and .inf/.nan to Float; everything else, and every quoted or block
// scalar, stays a text. Merge keys ("<<") are applied; a repeated key is an error.
Result<Value> FromYAML(std::string_view text);
// Bounds for documents from untrusted sources.
struct YAMLLimits {
  size_t maxDocument = size_t{32} << 20;  // bytes of the whole text
  size_t maxScalar = size_t{8} << 20;     // bytes of one scalar
  int maxDepth = 256;                     // nesting of lists and maps
  size_t budget = 0;                      // bytes the tree may take; 0: 64 per byte of text + 1 MiB
};
// As FromYAML, built from libyaml's events without an intermediate node graph, within limits:
// an oversized text or scalar, deeper nesting, or aliases that expand past the budget fail with a
// "yaml: ..." error before memory grows with them. An anchor used inside its own node fails too.
// Stricter than FromYAML on broken text: a key cut off before its ":" is an error, not a key
// without value. Profiles and provider documents are read with it.
Result<Value> ReadYAML(std::string_view text, const YAMLLimits& limits = {});
// budget: bytes the converted tree may take, so aliases cannot blow a small document up.
Result<Value> FromYAMLNode(const YAML::Node& node, size_t budget = size_t{1} << 28);

}  // namespace vantorel::structure
