#pragma once
// Errors are values. An Error is an immutable chain node: its message, the causes it wraps and,
// for system failures, the std::error_code it came from. `Is` tests identity through any number of
// wraps, so a sentinel made once with `Error::New` can be recognised after callers decorate it.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/fmt.h"

namespace vantorel {

// Sentinel errors live in function-local statics made with `new` and never destroyed: engine
// threads can still hand them out while the process exits and static destructors run.
class Error {
 public:
  // A fresh error with its own identity; keep it in a static to use it as a sentinel.
  static Error New(std::string message);
  // An error that carries a system error code; two such errors are `Is`-equal when codes match.
  static Error FromCode(std::error_code code);
  static Error FromCode(std::error_code code, std::string message);
  // A new message that wraps causes: the result `Is` each cause.
  static Error Wrap(std::string message, std::vector<Error> causes);
  // Joined errors: messages separated by "\n"; `Is` any member.
  static Error Join(std::vector<Error> errors);
  // An error that carries a typed detail (a protocol's close code, a size limit), found again
  // through any number of wraps with As<T>.
  template <class T>
  static Error WithDetail(std::string message, T detail, std::vector<Error> causes = {}) {
    return WithDetailErased(std::move(message), std::make_shared<const T>(std::move(detail)), &kDetailTag<T>,
                            std::move(causes));
  }
  // The first detail of type T in the chain, or null.
  template <class T>
  const T* As() const {
    return static_cast<const T*>(FindDetail(&kDetailTag<T>));
  }

  const std::string& Message() const;
  const char* what() const { return Message().c_str(); }
  std::error_code Code() const;  // the first system code in the chain, or none

  // Identity test through wraps and joins.
  bool Is(const Error& target) const;
  bool Is(std::error_code code) const;
  // The causes this error wraps directly.
  std::vector<Error> Unwrap() const;

  bool operator==(const Error& o) const { return node_ == o.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  // One address per detail type identifies it.
  template <class T>
  static inline const char kDetailTag = 0;
  static Error WithDetailErased(std::string message, std::shared_ptr<const void> detail, const void* tag,
                                std::vector<Error> causes);
  const void* FindDetail(const void* tag) const;
  std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::error_code ec) { return std::unexpected<Error>(Error::FromCode(ec)); }

namespace detail {
template <class A>
void CollectCause(std::vector<Error>& out, const A& a) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) out.push_back(a);
}
template <class A>
decltype(auto) PrintfArg(const A& a) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    return a.Message();
  } else if constexpr (std::is_same_v<std::decay_t<A>, std::error_code>) {
    return a.message();
  } else {
    return (a);
  }
}
}  // namespace detail
}  // namespace vantorel

namespace vantorel::text::detail {
// The engine's lenient printf (common/text/printf.h): a verb that does not fit its value falls back
// to the value's default form instead of failing.
std::string VSprintf(std::string_view format, size_t nargs, fmt::format_args args);
}  // namespace vantorel::text::detail

namespace vantorel {

// printf-style wrapping as the engine's fixed texts are written: "%s connect error: %w" (%w and %v
// take any value).
// Every Error argument is formatted by its message and kept as a cause (so %w and %v both keep
// identity, as callers test wrapped sentinels with `Is`).
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  std::string msg = text::detail::VSprintf(format, sizeof...(Args), fmt::make_format_args(detail::PrintfArg(args)...));
  if (causes.empty()) return Error::New(std::move(msg));
  return Error::Wrap(std::move(msg), std::move(causes));
}

}  // namespace vantorel

template <>
struct fmt::formatter<vantorel::Error> : vantorel::NameFormatter {
  auto format(const vantorel::Error& e, fmt::format_context& ctx) const { return FormatName(e.Message(), ctx); }
};
