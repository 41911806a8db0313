#pragma once
// A call of a platform method channel that failed on the platform's side; what() is the
// platform's message, which may be empty.
#include <stdexcept>

namespace vantorel::app {

class PlatformChannelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vantorel::app
