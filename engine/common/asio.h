#pragma once
// One include for the async runtime's vocabulary: the whole of Asio, for the files that run I/O.
// Interface headers include common/task.h instead.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/task.h"
