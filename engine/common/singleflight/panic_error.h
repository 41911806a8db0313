#pragma once
// PanicError: a function that raised instead of returning, captured with the stack text at the point
// where the failure was caught, so that every caller sharing the run can raise it again.

#include <exception>
#include <optional>
#include <string>

#include "common/error.h"

namespace vantorel::singleflight {

class PanicError : public std::exception {
 public:
  // value: the raised value's text; cause: the raised value when it was an Error; stack: a stack
  // trace whose first line (the frame that took it) is dropped.
  static PanicError New(std::string value, std::optional<vantorel::Error> cause, std::string_view stack);
  // From the exception being handled, with the current stack.
  static PanicError FromCurrentException();

  // "<value>\n\n<stack>".
  const std::string& Error() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }
  // The raised value when it was itself an error.
  std::optional<vantorel::Error> Unwrap() const { return cause_; }
  const std::string& Stack() const { return stack_; }

 private:
  std::string stack_;
  std::string text_;
  std::optional<vantorel::Error> cause_;
};

}  // namespace vantorel::singleflight
