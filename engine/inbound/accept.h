#pragma once
// The accept task every stream listener runs: each accepted connection is pinned to the
// runtime's next I/O context and served by the handler in a task of its own there. Close sets
// the closed flag before it closes the socket, so the task ends quietly on the resulting error.
//
// With Options::servedWhereAccepted every I/O context accepts on the socket (through a descriptor
// of its own) and serves what it accepts itself. A context that is awake takes the next connection
// as readily as one that sleeps, so connections gather on fewer threads, each finding more work
// per wake-up; a new connection wakes every idle context, which suits servers of long-lived
// connections with many small exchanges (keep-alive HTTP) rather than floods of short ones.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.h"
#include "common/net/conn.h"
#include "common/netip.h"

namespace vantorel::inbound {

class TCPAcceptor : public std::enable_shared_from_this<TCPAcceptor> {
 public:
  using Handler = std::function<Task<>(net::ConnPtr)>;
  struct Options {
    // Give accepted sockets the inbound listen configuration's keep-alive settings.
    bool listenKeepAlive = true;
    // Accept on every I/O context and serve each connection where it was accepted (above).
    bool servedWhereAccepted = false;
  };

  // Starts the accept task on the acceptor's executor.
  static std::shared_ptr<TCPAcceptor> Start(asio::ip::tcp::acceptor a, Handler handler, Options opts);
  static std::shared_ptr<TCPAcceptor> Start(asio::ip::tcp::acceptor a, Handler handler) {
    return Start(std::move(a), std::move(handler), Options{});
  }
  TCPAcceptor(asio::ip::tcp::acceptor a, Handler handler, Options opts);

  // The bound address.
  const NetAddr& Addr() const { return addr_; }
  // Its text ("127.0.0.1:7890", "[::]:7890").
  std::string Address() const { return addr_.ap.String(); }
  // Idempotent; safe from any thread.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  // Accepts on acc until Close; `here`: the connections stay on acc's context.
  Task<> acceptLoop(asio::ip::tcp::acceptor& acc, bool here);

  asio::ip::tcp::acceptor acc_;
  // servedWhereAccepted: the other contexts' descriptors of the same socket, each on its context.
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> more_;
  Handler handler_;
  Options opts_;
  NetAddr addr_;
  // What every accepted socket inherits from the listening one: Nagle's algorithm off, and the
  // keep-alive settings of this version (0: none, each socket gets them itself).
  bool noDelayInherited_ = false;
  uint64_t keepAliveInherited_ = 0;
  // The local address of every accepted socket when the listener is bound to one address.
  std::optional<asio::ip::tcp::endpoint> local_;
  std::atomic<bool> closed_{false};
};
using TCPAcceptorPtr = std::shared_ptr<TCPAcceptor>;

// Logs an accept or socket failure for want of descriptors or memory at most once a second, over
// all listeners: the condition lasts while it lasts, and a line per attempt would flood the log.
void NoteResourceShortage(std::string_view op, const std::string& where, const error_code& ec);

}  // namespace vantorel::inbound

namespace vantorel::inbound {

// A TCP socket listening on "host:port" with none of the inbound listen settings (no Fast Open,
// no multipath): host an IP literal, "localhost" or empty (every interface).
Result<asio::ip::tcp::acceptor> PlainListen(const std::string& address);

}  // namespace vantorel::inbound
