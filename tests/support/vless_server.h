#pragma once
// A VLESS server for tests, written from the wire format: it reads the request (version, user id,
// addons, command, destination), checks the user, answers 00 00 with its first write and serves
// the command: a TCP stream dialled to the destination, UDP datagrams (command 2; the
// packet-address encoding when the destination is its special name) through a UDP socket, and mux
// requests (XUDP) through ServeMuxSession. Hooks put the layers the peer needs under the request
// (a TLS server, the VLESS-encryption server handshake) and the Vision layer around the stream.
//
// It listens on 127.0.0.1 on its own thread and io_context; Serve also takes connections a test
// accepted itself (behind a WebSocket or HTTP/2 server).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "protocol/vless/vless.h"

namespace vantorel::testing {

class VlessServer {
 public:
  struct User {
    vless::UserId id{};
    std::string flow;  // "" or vless::kFlowVision; the request's addons must name the same flow
  };
  // Turns an accepted connection into the one the request is read from (a TLS server, the
  // VLESS-encryption server handshake). An error ends that connection (and is recorded).
  using AcceptFunc = std::function<Task<Result<net::ConnPtr>>(net::ConnPtr accepted)>;
  // The Vision layer of the server side for a user with the Vision flow: (the VLESS stream, whose
  // first write carries the response header; the connection the request was read from; user id).
  using VisionFunc =
      std::function<Result<net::ConnPtr>(net::ConnPtr upper, net::ConnPtr lower, const vless::UserId& id)>;

  struct Options {
    std::vector<User> users;
    AcceptFunc accept;  // none: the accepted connection itself
    VisionFunc vision;  // none: a Vision user is refused ("vision: not built yet")
    bool listen = true; // false: only Serve
  };

  explicit VlessServer(Options o);
  ~VlessServer();
  VlessServer(const VlessServer&) = delete;
  VlessServer& operator=(const VlessServer&) = delete;

  // The listening port (0 without a listener).
  uint16_t Port() const { return port_; }
  // Serves one connection to its end (closing it); the result is what ended it.
  Task<Result<void>> Serve(net::ConnPtr conn);

  // What the server saw, in order: "tcp <dest>", "udp <dest>", "mux", one entry per request and
  // per mux session ("mux tcp <dest>", "mux udp <dest>").
  std::vector<std::string> Requests() const;
  // The errors that ended requests, in order.
  std::vector<std::string> Errors() const;
  // Waits until at least n requests were recorded (false after a generous time).
  bool WaitRequests(size_t n) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
};

}  // namespace vantorel::testing
