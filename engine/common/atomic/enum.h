#pragma once
// An enumeration held in one atomic 32-bit word: read and replaced whole, without a lock.

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace vantorel::atomic {

template <class T>
requires(sizeof(T) == sizeof(int32_t) && (std::is_enum_v<T> || std::is_integral_v<T>)) class Int32Enum {
 public:
  constexpr explicit Int32Enum(T initial = T{}) noexcept : value_(static_cast<int32_t>(initial)) {}
  Int32Enum(const Int32Enum&) = delete;
  Int32Enum& operator=(const Int32Enum&) = delete;

  T Load() const noexcept { return static_cast<T>(value_.load()); }
  void Store(T v) noexcept { value_.store(static_cast<int32_t>(v)); }

 private:
  std::atomic<int32_t> value_;
};

}  // namespace vantorel::atomic
