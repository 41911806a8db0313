#pragma once
// A hash map that remembers the order in which keys were first inserted and keeps it through JSON
// and YAML, for configuration sections where the order of entries decides which one wins.

#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>
#include <boost/json.hpp>

#include "common/error.h"

namespace vantorel::collections {

namespace detail {
// Index of the first significant byte of a JSON text (data.size() when there is none).
size_t FirstJSONByte(std::string_view data);
// A JSON value as the encoder writes it: HTML-sensitive characters escaped, ended by a line feed.
std::string EncodeJSONValue(const boost::json::value& v);
// The YAML node kind numbers used in error texts (document 1, sequence 2, mapping 4, scalar 8).
int YAMLKindNumber(const YAML::Node& node);
}  // namespace detail

template <class K, class V>
class OrderedMap {
 public:
  struct Pair {
    K Key;
    V Value;
  };
  using const_iterator = typename std::list<Pair>::const_iterator;

  // Replaces the value of a present key in place and returns the old one; appends a new key at
  // the end and returns none.
  std::optional<V> Set(K key, V value) {
    initialize();
    if (auto it = pairs_.find(key); it != pairs_.end()) {
      std::optional<V> old(std::move(it->second->Value));
      it->second->Value = std::move(value);
      return old;
    }
    auto el = list_.insert(list_.end(), Pair{key, std::move(value)});
    pairs_.emplace(std::move(key), el);
    return std::nullopt;
  }
  std::optional<V> Get(const K& key) const {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return std::nullopt;
    return it->second->Value;
  }
  size_t Len() const { return list_.size(); }
  // Oldest insertion first.
  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }

  // Reads a JSON object, appending new keys after those already held; a repeated key keeps the
  // position of its first occurrence and the value of its last. Only the top level keeps order.
  Result<> UnmarshalJSON(std::string_view data) {
    initialize();
    size_t first = detail::FirstJSONByte(data);
    if (first >= data.size() || data[first] != '{') return Fail(Error::New("expect JSON object open with '{'"));
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(data, ec);
    if (ec) return Fail(Error::New("json: " + ec.message()));
    for (const auto& kv : doc.as_object()) {
      auto v = boost::json::try_value_to<V>(kv.value());
      if (!v) return Fail(Error::New("json: " + v.error().message()));
      Set(K(kv.key()), std::move(*v));
    }
    return {};
  }
  // A map never filled writes null; a created one writes its pairs in order.
  Result<std::string> MarshalJSON() const {
    if (!initialized_) return std::string("null");
    std::string out = "{";
    bool firstPair = true;
    for (const auto& p : list_) {
      if (!firstPair) out += ',';
      firstPair = false;
      out += detail::EncodeJSONValue(boost::json::value_from(p.Key));
      out += ':';
      out += detail::EncodeJSONValue(boost::json::value_from(p.Value));
    }
    out += '}';
    return out;
  }

  // Reads a YAML mapping in document order. A null node leaves the map as it is.
  Result<> UnmarshalYAML(const YAML::Node& node) {
    if (!node.IsDefined() || node.IsNull()) return {};
    if (!node.IsMap()) {
      return Fail(Error::New(fmt::format("pipeline must contain YAML mapping, has {}", detail::YAMLKindNumber(node))));
    }
    initialize();
    for (const auto& kv : node) {
      K key{};
      if (!YAML::convert<K>::decode(kv.first, key)) {
        return Fail(Error::New(fmt::format("yaml: line {}: cannot decode mapping key", kv.first.Mark().line + 1)));
      }
      V value{};
      if (!YAML::convert<V>::decode(kv.second, value)) {
        return Fail(Error::New(fmt::format("yaml: line {}: cannot decode value of key {}", kv.second.Mark().line + 1,
                                           fmt::to_string(key))));
      }
      Set(std::move(key), std::move(value));
    }
    return {};
  }
  // A mapping with the pairs in order (empty when never filled).
  YAML::Node MarshalYAML() const {
    YAML::Node out(YAML::NodeType::Map);
    for (const auto& p : list_) out.force_insert(p.Key, p.Value);
    return out;
  }

 private:
  void initialize() { initialized_ = true; }

  std::unordered_map<K, typename std::list<Pair>::iterator> pairs_;
  std::list<Pair> list_;
  bool initialized_ = false;
};

}  // namespace vantorel::collections
