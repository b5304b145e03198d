// Boost.JSON and Boost.URL compiled into the program: the Windows build has
// no prebuilt Boost libraries to link, only Boost's headers.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
