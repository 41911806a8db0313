#pragma once
// One include for the async runtime's vocabulary.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace vantorel {
namespace asio = boost::asio;
using boost::system::error_code;
template <class T = void>
using Task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
// Completion token used throughout the engine: results as tuples, never exceptions.
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace vantorel
