#pragma once
// The HTTP/2 stream transport: the proxied stream is the body of one PUT request and of its
// response, on an HTTP/2 client connection (prior knowledge) over a connection the outbound has
// already wrapped in TLS with ALPN "h2".

#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "component/http/h2conn.h"

namespace vantorel::v2ray {

struct H2Config {
  std::vector<std::string> Hosts;  // never empty: one is picked per request
  std::string Path;
};

// The stream: the request is opened by the first read or write (the protocol above writes
// first). Addresses and deadlines are those of the underlying connection.
class h2Conn final : public net::Conn {
 public:
  h2Conn(net::ConnPtr conn, http::H2ClientConnPtr cc, H2Config cfg);
  ~h2Conn() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Ends the request body, then closes the connection.
  Result<void> Close() override;
  // Resets the request stream (RST_STREAM CANCEL), then closes the connection.
  Result<void> Abort() override;
  // Ends the request body (END_STREAM); the response is read on. Before any request nothing was
  // sent and nothing can come: the whole connection goes.
  Result<void> CloseWrite() override;
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  net::Conn* Upstream() const override { return conn_.get(); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }

  // The HTTP/2 client connection's own operations (round trip, availability, streams, close).
  const http::H2ClientConnPtr& ClientConn() const { return cc_; }

 private:
  // The request stream to use: the one open (for a read: unless its head asked to close), else
  // a new request whose response head has arrived. Nothing is kept on failure.
  Task<Result<http::H2ClientStreamPtr>> stream(bool forRead);
  // Marks the conn closed and takes its request stream (if any); false when it was closed.
  bool end(http::H2ClientStreamPtr& st);

  struct State;
  net::ConnPtr conn_;
  http::H2ClientConnPtr cc_;
  H2Config cfg_;
  std::shared_ptr<State> s_;
};

// Starts the HTTP/2 client connection over conn; no request is sent yet. conn is not closed on
// failure (it is the caller's).
Task<Result<net::ConnPtr>> StreamH2Conn(const Context& ctx, net::ConnPtr conn, const H2Config& cfg);

}  // namespace vantorel::v2ray
