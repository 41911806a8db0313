#pragma once
// The HTTP client transports of the XHTTP client: one request in, its response out. HTTP/2 with
// prior knowledge, HTTP/1.1 with streamed request bodies, and the HTTP/3 seam are made by
// NewTransport (transport.h); the reuse manager hands out shares of them (reuse.h).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/net/conn.h"
#include "transport/xhttp/config.h"
#include "transport/xhttp/conn.h"

namespace vantorel::xhttp {

// A request the client sends: the head of config.h, its body and the connection hook.
struct ClientRequest {
  Request Head;
  // A whole body sent with its length.
  std::optional<std::string> Body;
  // A streamed body: read until its end (HTTP/2 DATA frames, HTTP/1.1 chunks). Closed by the
  // transport when the request ends.
  ReadCloserPtr BodyStream;
  // Called once the transport has the network connection that carries the request, with its
  // addresses, before the request is sent.
  std::function<void(const NetAddr& local, const NetAddr& remote)> OnConn;
};

struct ClientResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  http::Header Header;
  ReadCloserPtr Body;  // never null
};
using ClientResponsePtr = std::shared_ptr<ClientResponse>;

class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  // Sends the request and returns the response head, its body to be read. The context bounds the
  // whole exchange: when it ends, the request and its response body are cut off.
  virtual Task<Result<ClientResponsePtr>> RoundTrip(const Context& ctx, ClientRequest req) = 0;
  // Closes the transport's idle connections and the transport itself (requests under way end).
  virtual void Close() = 0;
};
using HTTPTransportPtr = std::shared_ptr<HTTPTransport>;

// Makes a new transport; making one opens no connection (the first request does).
using TransportMaker = std::function<HTTPTransportPtr()>;

// Offers only RoundTrip of a transport shared with another half of the connection: closing it
// leaves the shared transport open.
class onlyRoundTripper final : public HTTPTransport {
 public:
  explicit onlyRoundTripper(HTTPTransportPtr t) : t_(std::move(t)) {}
  Task<Result<ClientResponsePtr>> RoundTrip(const Context& ctx, ClientRequest req) override {
    return t_->RoundTrip(ctx, std::move(req));
  }
  void Close() override {}

 private:
  HTTPTransportPtr t_;
};

}  // namespace vantorel::xhttp
