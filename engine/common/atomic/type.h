#pragma once
// Lock-free flags and counters that records shared across tasks embed as ordinary fields and that
// read and write themselves in JSON and YAML as the plain values they hold.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>
#include <boost/json.hpp>

#include "common/error.h"

namespace vantorel::atomic {

namespace detail {
// Parses one JSON document; the decoder's error otherwise.
Result<boost::json::value> ParseJSON(std::string_view data);
// "json: cannot unmarshal <kind> into value of type <type>".
Error JSONKindError(const boost::json::value& v, std::string_view type);
// "yaml: line N: cannot unmarshal <tag> `<text>` into <type>".
Error YAMLKindError(const YAML::Node& node, std::string_view type);
}  // namespace detail

class Bool {
 public:
  constexpr Bool() noexcept = default;
  constexpr explicit Bool(bool v) noexcept : v_(v) {}
  // Copies take a snapshot, so records holding a Bool stay copyable.
  Bool(const Bool& o) noexcept : v_(o.Load()) {}
  Bool& operator=(const Bool& o) noexcept {
    Store(o.Load());
    return *this;
  }

  bool Load() const noexcept { return v_.load(); }
  void Store(bool v) noexcept { v_.store(v); }
  // Stores v and returns the previous value.
  bool Swap(bool v) noexcept { return v_.exchange(v); }
  bool CompareAndSwap(bool old, bool v) noexcept { return v_.compare_exchange_strong(old, v); }

  std::string String() const { return Load() ? "true" : "false"; }
  std::string MarshalJSON() const { return String(); }
  // A JSON boolean (null reads as false); on failure the value stays.
  Result<> UnmarshalJSON(std::string_view data);
  Result<> FromJSON(const boost::json::value& v);
  YAML::Node MarshalYAML() const { return YAML::Node(Load()); }
  Result<> UnmarshalYAML(const YAML::Node& node);

 private:
  std::atomic<bool> v_{false};
};

class Int64 {
 public:
  constexpr Int64() noexcept = default;
  constexpr explicit Int64(int64_t v) noexcept : v_(v) {}
  Int64(const Int64& o) noexcept : v_(o.Load()) {}
  Int64& operator=(const Int64& o) noexcept {
    Store(o.Load());
    return *this;
  }

  int64_t Load() const noexcept { return v_.load(); }
  void Store(int64_t v) noexcept { v_.store(v); }
  // Returns the previous value.
  int64_t Swap(int64_t v) noexcept { return v_.exchange(v); }
  bool CompareAndSwap(int64_t old, int64_t v) noexcept { return v_.compare_exchange_strong(old, v); }
  // Returns the new sum.
  int64_t Add(int64_t delta) noexcept { return v_.fetch_add(delta) + delta; }
  // Bitwise and/or; return the previous value.
  int64_t And(int64_t mask) noexcept { return v_.fetch_and(mask); }
  int64_t Or(int64_t mask) noexcept { return v_.fetch_or(mask); }

  std::string String() const { return std::to_string(Load()); }
  // A bare JSON number, never quoted.
  std::string MarshalJSON() const { return String(); }
  // A JSON integer within 64 bits (null reads as 0); on failure the value stays.
  Result<> UnmarshalJSON(std::string_view data);
  Result<> FromJSON(const boost::json::value& v);
  YAML::Node MarshalYAML() const { return YAML::Node(Load()); }
  Result<> UnmarshalYAML(const YAML::Node& node);

 private:
  std::atomic<int64_t> v_{0};
};

// Boost.JSON conversions, so records embedding these convert with value_from / try_value_to.
inline void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Bool& b) { jv = b.Load(); }
inline void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Int64& i) { jv = i.Load(); }
boost::json::result<Bool> tag_invoke(boost::json::try_value_to_tag<Bool>, const boost::json::value& jv);
boost::json::result<Int64> tag_invoke(boost::json::try_value_to_tag<Int64>, const boost::json::value& jv);

}  // namespace vantorel::atomic

namespace YAML {
template <>
struct convert<vantorel::atomic::Bool> {
  static Node encode(const vantorel::atomic::Bool& b) { return b.MarshalYAML(); }
  static bool decode(const Node& node, vantorel::atomic::Bool& b) { return b.UnmarshalYAML(node).has_value(); }
};
template <>
struct convert<vantorel::atomic::Int64> {
  static Node encode(const vantorel::atomic::Int64& i) { return i.MarshalYAML(); }
  static bool decode(const Node& node, vantorel::atomic::Int64& i) { return i.UnmarshalYAML(node).has_value(); }
};
}  // namespace YAML
