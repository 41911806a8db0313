// Boost.JSON and Boost.URL are compiled once, here, in their header-only form.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
