// Boost.JSON's compiled part, once for the app library.
#include <boost/json/src.hpp>
