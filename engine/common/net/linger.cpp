/*
 * Drains a connection through one reused scratch buffer, then closes it whichever way the drain
 * ended.
 */
#include "common/net/linger.h"

#include <vector>

namespace vantorel::net {

Task<void> LingerClose(Conn& conn, std::chrono::milliseconds timeout, size_t maxBytes) {
  if (timeout.count() > 0 && conn.SetReadDeadline(Clock::now() + timeout)) {
    (void)conn.CloseWrite();
    std::vector<std::byte> scratch(16 << 10);
    // With maxBytes 0 one read still runs, since 0 <= 0 holds.
    for (size_t dropped = 0; dropped <= maxBytes;) {
      auto n = co_await conn.Read(scratch);
      if (!n || *n == 0) break;
      dropped += *n;
    }
  }
  (void)conn.Close();
}

}  // namespace vantorel::net
