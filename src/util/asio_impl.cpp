// The one translation unit that compiles the Boost.Asio and Boost.Beast implementations.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
