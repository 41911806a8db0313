#pragma once
// What a coroutine's signature needs and no more: the awaitable, the executor, the engine's
// completion token and forward declarations of the address types interfaces name. Interface
// headers include this one; the whole of Asio (common/asio.h) is for the files that run I/O, as
// it weighs several times more than everything else an interface pulls in.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio::ip {
class address;
class tcp;
class udp;
template <typename InternetProtocol>
class basic_endpoint;
}  // namespace boost::asio::ip

namespace vantorel {
namespace asio = boost::asio;
using boost::system::error_code;
template <class T = void>
using Task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
// Completion token used throughout the engine: results as tuples, never exceptions.
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace vantorel
