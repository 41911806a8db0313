// Boost.Asio's compiled part for the copy of the service that the app library's tests link: the
// app library brings Boost.JSON's, and a second copy of that would break the one-definition rule.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
