// Boost's compiled parts, once, here: Asio (with its TLS streams; BOOST_ASIO_SEPARATE_COMPILATION
// keeps them out of every other file), Boost.JSON and Boost.URL.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
