#pragma once

// Boost.Asio's coroutine type, declared without its headers (over a second of compiling per file) for
// headers that only name it in declarations. A file that defines, awaits or spawns a coroutine includes
// <boost/asio/awaitable.hpp> (or what it uses) itself. The type is the one Asio's default spells:
// awaitable<T> is awaitable<T, any_io_executor>.
namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor> class awaitable;
} // namespace boost::asio

namespace qv {
template <class T> using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;
} // namespace qv
