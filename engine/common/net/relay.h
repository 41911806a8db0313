#pragma once
// Moving bytes between two connections.
//
// CopyConn looks through wrappers first: it steps from a connection to its Upstream while the
// wrapper lets reads (writes) skip it, steps over counting wrappers while calling their counters
// with every amount moved, and hands on what a wrapper holds cached before going below it.
// Between two plain TCP sockets on Linux the bytes then move inside the kernel with splice(2)
// through a pipe; otherwise they are copied through 32 KiB buffers from the pool, each read
// leaving the destination's FrontHeadroom free in front of it.

#include <cstdint>
#include <optional>

#include "common/net/conn.h"

namespace vantorel::net {

// Copies src to dst until src's end of stream (success) or an error.
Task<Result<void>> CopyConn(Conn& dst, Conn& src);

// Relays left <-> right and returns when both directions have ended, after closing both
// connections (left first). A direction that reaches end of stream half-closes the other side's
// write (or closes it when it cannot half-close); an error closes the destination, which ends
// the other direction too. The second direction runs as a task on the caller's executor.
Task<> Relay(ConnPtr left, ConnPtr right);
// Relay, and the error that ended reading right when reading it failed (its end of stream is
// none), or the one writing to it failed with when its read ended only as closed or cancelled:
// how the outbound side of a proxied connection broke.
Task<std::optional<Error>> RelayAndReport(ConnPtr left, ConnPtr right);

// Whether err is how a connection ends in the normal course (its end, a close or a reset by
// either side, a cancelled operation or a passed deadline) rather than a failure worth telling.
bool ClosedOrCancelled(const Error& err);
// Whether err is this side's own close or cancellation of an operation, rather than something
// the peer or the network did (an end, a reset, a broken pipe, a time-out).
bool ClosedHere(const Error& err);

// Half-closes c through any stack of wrappers; closes c when nothing in its chain can.
void CloseWriteOrClose(Conn& c);

// Whether c, or the first connection below it that answers, must be written to before it can
// be read.
bool NeedHandshake(const Conn* c);

namespace detail {
// How many copies took each path since start (diagnostics).
uint64_t SpliceCopies();
uint64_t BufferCopies();
}  // namespace detail

}  // namespace vantorel::net
