#pragma once
// Connection wrappers that forward everything to the wrapped connection and run a function at
// one moment of its life: after the first write (with that write's outcome) or at close.
//
// Only the interfaces of constant/adapters.h are used here (all header-only), so this folder adds
// no link dependency on the constant area.

#include <functional>
#include <optional>

#include "common/error.h"
#include "constant/adapters.h"

namespace vantorel::callback {

// Called with the first write's error, or none when it succeeded.
using FirstWriteFunc = std::function<void(const std::optional<Error>&)>;

// Runs f once, after the first Write or WriteBuffer has returned. Until then the relay must write
// through the wrapper; afterwards it may write to the wrapped connection directly. The first
// write is expected from one task.
constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn, FirstWriteFunc f);

// Runs f at the first Close, before the wrapped connection is closed; every Close closes the
// wrapped connection.
constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr conn, std::function<void()> f);
constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr conn, std::function<void()> f);

}  // namespace vantorel::callback
