#pragma once
// A holder of any value type that many tasks read and replace without a lock. Every write
// publishes a fresh immutable copy, so a reader always sees a whole value; old copies go away
// with their last reader.

#include <atomic>
#include <memory>
#include <utility>

#include "common/atomic/shared_ptr.h"
#include "common/atomic/type.h"

namespace vantorel::atomic {

template <class T>
class TypedValue {
 public:
  TypedValue() = default;
  // Made already holding v.
  explicit TypedValue(T v) : value_(std::make_shared<const T>(std::move(v))) {}
  TypedValue(const TypedValue& o) : value_(o.value_.load()) {}
  TypedValue& operator=(const TypedValue& o) {
    value_.store(o.value_.load());
    return *this;
  }

  // The stored value, or T{} when nothing has been stored.
  T Load() const {
    auto p = value_.load();
    return p ? *p : T{};
  }
  // The stored copy itself (null when nothing has been stored), for readers that avoid copying T.
  std::shared_ptr<const T> LoadPtr() const { return value_.load(); }
  void Store(T v) { value_.store(std::make_shared<const T>(std::move(v))); }
  // Returns the previous value (T{} when nothing had been stored).
  T Swap(T v) {
    auto prev = value_.exchange(std::make_shared<const T>(std::move(v)));
    return prev ? *prev : T{};
  }
  // Replaces the value with v only while it equals old (an untouched holder equals T{}).
  bool CompareAndSwap(const T& old, T v) {
    auto fresh = std::make_shared<const T>(std::move(v));
    auto cur = value_.load();
    for (;;) {
      const bool equal = cur ? (*cur == old) : (T{} == old);
      if (!equal) return false;
      // On failure cur is reloaded: another writer won the race, so compare again.
      if (value_.compare_exchange_strong(cur, fresh)) return true;
    }
  }

  std::string MarshalJSON() const { return boost::json::serialize(boost::json::value_from(Load())); }
  // Decodes a fresh T; stores it only on success.
  Result<> UnmarshalJSON(std::string_view data) {
    auto v = detail::ParseJSON(data);
    if (!v) return Fail(v.error());
    return FromJSON(*v);
  }
  Result<> FromJSON(const boost::json::value& jv) {
    auto r = boost::json::try_value_to<T>(jv);
    if (!r) return Fail(Error::New("json: " + r.error().message()));
    Store(std::move(*r));
    return {};
  }
  YAML::Node MarshalYAML() const { return YAML::Node(Load()); }
  Result<> UnmarshalYAML(const YAML::Node& node) {
    T v{};
    if (!YAML::convert<T>::decode(node, v)) return Fail(detail::YAMLKindError(node, "value"));
    Store(std::move(v));
    return {};
  }

 private:
  SharedPtr<const T> value_;
};

template <class T>
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const TypedValue<T>& v) {
  jv = boost::json::value_from(v.Load());
}

}  // namespace vantorel::atomic
