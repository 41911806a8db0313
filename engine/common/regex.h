#pragma once
// Compiled regular expressions (PCRE2, with look-around) for rules and geo lists. Patterns come
// from downloaded files, so matching runs with JIT and with match, depth and heap limits; a search
// that hits a limit counts as no match. One compiled pattern serves many threads at once.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vantorel {

class Regex {
 public:
  // Case-insensitive (Unicode) unless told otherwise; the engine's compile error is returned as
  // its message.
  static Result<std::shared_ptr<const Regex>> Compile(std::string_view pattern, bool caseless = true);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the pattern matches somewhere in subject.
  bool Search(std::string_view subject) const;
  const std::string& Pattern() const { return pattern_; }

 private:
  Regex() = default;
  std::string pattern_;
  void* code_ = nullptr;  // pcre2_code
  void* mctx_ = nullptr;  // pcre2_match_context
};

}  // namespace vantorel
