#pragma once
// Compiled regular expressions with look-around (PCRE2). Patterns come from downloaded profiles
// and subscriptions, so matching runs with JIT and with match, depth and heap limits; a search
// that hits a limit counts as no match. One compiled pattern serves many threads at once.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vantorel::text {

class Regex {
 public:
  enum Flags : unsigned { kNone = 0, kCaseless = 1 };
  // The engine's compile error is returned as its message.
  static Result<std::shared_ptr<const Regex>> Compile(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the pattern matches somewhere in subject.
  bool Search(std::string_view subject) const;
  // Every match in subject replaced by replacement, in which "$1" or "${name}" stand for
  // captured groups. A search that hits a limit or a bad reference is an error.
  Result<std::string> ReplaceAll(std::string_view subject, std::string_view replacement) const;
  const std::string& Pattern() const { return pattern_; }

 private:
  Regex() = default;
  std::string pattern_;
  void* code_ = nullptr;  // pcre2_code
  void* mctx_ = nullptr;  // pcre2_match_context
};
using RegexPtr = std::shared_ptr<const Regex>;

}  // namespace vantorel::text
