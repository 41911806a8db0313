#pragma once
// Failures in the app are exceptions: a task's failure travels through co_await to whoever waits
// for it, and what nobody waits for is printed as an uncaught error (spawn). The kinds below are
// the ones callers tell apart; what() is the text shown or printed.
#include <stdexcept>
#include <string>

namespace vantorel::app {

// A value of the wrong JSON type, or a required key that is absent or null.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of the right type outside the accepted ones (an enumeration text, a key length).
class ArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Text that does not decode (JSON syntax, UTF-8, base64, DER).
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A wait that ran out of time.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure whose text comes from elsewhere (the core's error text, a peer's answer).
class AppError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What an action whose part is not wired in this build throws: "WHAT: not built yet".
inline AppError notBuilt(const char* what) { return AppError(std::string(what) + ": not built yet"); }

}  // namespace vantorel::app
