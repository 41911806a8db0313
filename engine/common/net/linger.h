#pragma once
// Ending a connection after an answer while its peer may still be sending (a request body the
// server answered without reading, requests sent ahead).

#include <chrono>
#include <cstddef>

#include "common/net/conn.h"

namespace vantorel::net {

// How long, and how much, a lingering close takes in at most.
inline constexpr std::chrono::milliseconds kLingerTimeout{5000};
inline constexpr size_t kLingerBytes = 4 << 20;

// Closes conn once what its peer still sends is in: the write side is shut first (when the
// connection can half-close, the peer reads end of stream behind the answer), then what comes is
// read and dropped until the peer ends its side, `timeout` passes or more than `maxBytes` came.
// Closing at once with bytes unread, or still coming, makes the kernel reset the connection, and
// the reset can reach the peer before the answer has been read there, which then loses it (curl:
// "Send failure", no status). Without a read deadline on conn it is closed at once.
Task<void> LingerClose(Conn& conn, std::chrono::milliseconds timeout = kLingerTimeout, size_t maxBytes = kLingerBytes);

}  // namespace vantorel::net
