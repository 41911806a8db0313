// Boost's compiled parts, once, here: Asio (with its TLS streams; BOOST_ASIO_SEPARATE_COMPILATION
// keeps them out of every other file), Boost.JSON and Boost.URL.
//
// Boost.URL 1.81 asserts on its own failure path for a few malformed URIs (a scheme, a colon and
// one character that cannot start a path, as in "a:]"): the parse fails cleanly without the
// assertion, which is what a release build does. As every parser of peers' and subscriptions' URIs
// goes through the code compiled here, this file's assertions go to a handler that lets that one
// pass and stops on every other as assert() does. Only this file's code calls the asserting
// function, so the headers compiled elsewhere keep plain assertions.
#define BOOST_ENABLE_ASSERT_DEBUG_HANDLER
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/assert.hpp>

namespace boost {
void assertion_failed(const char* expr, const char* function, const char* file, long line) {
  if (std::string_view(file).ends_with("boost/url/detail/path.hpp") && std::string_view(expr) == "nseg == 0") return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}
void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}
}  // namespace boost

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
