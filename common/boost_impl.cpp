// The non-template parts of Boost.Asio (with its TLS streams) and Boost.Beast, compiled once
// here instead of inline in every file that uses them (see korvane_boost).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
