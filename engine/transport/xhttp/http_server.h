#pragma once
// A duplex HTTP server for the XHTTP handler: one exchange per request, whose request body can be
// read while its response is written, every response write handed to the peer before it returns.
// HTTP/1.1 is parsed with Beast (responses of unknown length chunked); HTTP/2 runs on the engine's
// nghttp2 server connection, over TLS with ALPN "h2" or in cleartext with prior knowledge.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/net/conn.h"
#include "transport/xhttp/config.h"

namespace vantorel::xhttp {

// One request and its response.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // The request head (Header with canonical names; HTTP/2 cookies joined into one Cookie).
  virtual const Request& Req() const = 0;
  // Ends when the peer has gone or the exchange is over.
  virtual const Context& Ctx() const = 0;
  // The response fields, sent with the head.
  virtual http::Header& Header() = 0;
  // Sends the head now (once); the body follows with Write, of unknown length.
  virtual Task<Result<void>> WriteHeader(int status) = 0;
  virtual bool HeaderWritten() const = 0;
  // Body bytes, handed to the peer before it returns (the head first, 200, when not sent yet).
  virtual Task<Result<size_t>> Write(std::span<const std::byte> b) = 0;
  // A whole response of `body` (its Content-Length set here, and its Content-Type when one is
  // given, in place of the field's values): by default the head, then the body.
  virtual Task<Result<void>> WriteResponse(int status, std::string_view body, std::string_view contentType = {});
  // The request body: at least one byte, net::ErrEOF at its end.
  virtual Task<Result<size_t>> ReadBody(std::span<std::byte> b) = 0;
  // No more body is read: the rest is refused when the exchange ends.
  virtual void CloseBody() = 0;
  // Ends the response body now while the request body can still be read (HTTP/2: END_STREAM), so
  // that a peer waiting for that end can send its own. net::ErrNotSupported on HTTP/1.1, whose
  // response ends with the exchange.
  virtual Result<void> CloseWrite() { return Fail(net::ErrNotSupported()); }
  // Ends the exchange so that the peer reads a failure, not an end: HTTP/2 resets the stream
  // (RST_STREAM CANCEL), HTTP/1.1 the connection.
  virtual Result<void> Abort() = 0;
  // The executor the exchange's tasks run on.
  virtual asio::any_io_executor Executor() const = 0;

  // HTTP/1.1, for a protocol switch (a WebSocket upgrade): the connection itself, with the bytes
  // already read behind the request head, once nothing of the response went out, the request has
  // no body and nothing reads the connection. The server then leaves the connection to the
  // handler (it neither answers nor reads it again, and closes it when the handler returns).
  // None on HTTP/2, or when it is too late.
  struct Hijacked {
    net::ConnPtr conn;
    std::string buffered;
  };
  virtual std::optional<Hijacked> Hijack() { return std::nullopt; }
};
using ExchangePtr = std::shared_ptr<Exchange>;

// Runs once per request, until the response is complete.
using HTTPHandler = std::function<Task<void>(ExchangePtr)>;

// A whole plain-text error response: status, "text/plain; charset=utf-8" and message + "\n".
Task<void> WriteError(Exchange& ex, int status, std::string_view message);

struct HTTPServerOptions {
  // Largest request head (HTTP/1.1 request line and fields); larger ones get 431.
  size_t MaxHeadBytes = 64 << 10;
  // An idle keep-alive connection ends after this long.
  std::chrono::seconds IdleTimeout{120};
  // HTTP/1.1: once a request's first byte is there, its head must be complete within this long;
  // a connection's first head, within this long of the connection's coming (a client that sends
  // nothing ends then, not after the idle time). 0: the idle time-out covers the heads too.
  std::chrono::seconds HeaderTimeout{0};
  // HTTP/1.1: a request body must be complete within this long of its head (0: no limit).
  std::chrono::seconds BodyTimeout{0};
  // The rest of a request body of a said length (at most 4 MiB still to come) that the handler
  // left unread is taken in and dropped for at most this long after the response, so that a
  // client still sending it gets the answer all the same (HTTP/1.1: and the connection takes the
  // next request); zero: it is refused at once (HTTP/1.1: the connection is closed). HTTP/1.1: a
  // connection that ends while the client may still be sending (any other unread body, a refused
  // head, requests sent ahead) takes in what comes for this long too, its writing ended first.
  std::chrono::milliseconds UnreadBodyTimeout{5000};
  // HTTP/2: where each request's handler runs (and the exchange's tasks with it); empty: the
  // connection's executor. One connection may carry many tunnels, and its thread is busy enough
  // reading, decrypting and framing for all of them: their own work (the handshake behind the
  // request, the dial and the copying to the target) can go to other threads this way.
  std::function<asio::any_io_executor()> HandlerExecutor;
};

// Serves one accepted connection (TLS, when any, already done) until it ends: HTTP/2 when TLS
// negotiated "h2" or the client opens with the HTTP/2 preface, else HTTP/1.1.
Task<void> ServeConn(net::ConnPtr conn, HTTPHandler handler, HTTPServerOptions opts = {});

}  // namespace vantorel::xhttp
