/*
 * Turns a caught exception into a PanicError: FromCurrentException extracts its text and cause,
 * then New joins that text to the trimmed stack.
 */
#include "common/singleflight/panic_error.h"

#include <boost/stacktrace.hpp>

namespace vantorel::singleflight {

PanicError PanicError::New(std::string value, std::optional<vantorel::Error> cause, std::string_view stack) {
  PanicError p;
  // Without a newline the stack is kept whole: "head\nframe a" becomes "frame a", but "single
  // line" stays.
  if (auto nl = stack.find('\n'); nl != std::string_view::npos) stack.remove_prefix(nl + 1);
  p.stack_ = std::string(stack);
  p.text_ = value + "\n\n" + p.stack_;
  p.cause_ = std::move(cause);
  return p;
}

PanicError PanicError::FromCurrentException() {
  std::string value;
  std::optional<vantorel::Error> cause;
  try {
    // Rethrowing with no exception being handled calls std::terminate, so call this only inside a
    // catch block.
    throw;
  } catch (const PanicError& e) {
    return e;  // raised again by a caller that shared a run
  } catch (const vantorel::Error& e) {
    value = e.Message();
    cause = e;
  } catch (const std::exception& e) {
    value = e.what();
  } catch (...) {
    value = "unknown exception";
  }
  return New(std::move(value), std::move(cause), boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
}

}  // namespace vantorel::singleflight
