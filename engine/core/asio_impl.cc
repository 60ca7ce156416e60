// The compiled part of Boost.Asio (with its SSL layer) and Boost.Beast, built once here. The whole
// build defines BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (CMakeLists.txt),
// so no other file compiles these functions again; every program that uses either library links
// this one through the engine's core.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
