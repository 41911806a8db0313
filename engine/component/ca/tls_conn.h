#pragma once
// The standard TLS client over an engine connection (OpenSSL through Asio's SSL stream), applying
// a TLSConfig: trusted roots, the engine's clock for certificate times, the server name, the
// connection check and the client certificate.

#include <boost/asio/ssl.hpp>

#include <atomic>
#include <memory>
#include <optional>

#include "common/asio.h"
#include "common/context.h"
#include "common/net/conn.h"
#include "component/ca/asio_stream.h"
#include "component/ca/config.h"

namespace vantorel::ca {

class TLSConn final : public net::Conn, public std::enable_shared_from_this<TLSConn> {
 public:
  struct Verify;
  TLSConn(net::ConnPtr inner, std::shared_ptr<asio::ssl::context> ssl, std::shared_ptr<Verify> verify);
  ~TLSConn() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return inner_->SetWriteDeadline(t); }
  net::Conn* Upstream() const override { return inner_.get(); }
  bool NeedHandshake() const override { return false; }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }

  // What the handshake settled.
  ConnectionState State() const;
  // The server handshake (the context is a server one: component/ca/server_tls.h).
  Task<Result<void>> ServerHandshake(const Context& ctx) { return handshake(ctx, true); }

 private:
  friend Task<Result<std::shared_ptr<TLSConn>>> Client(const Context&, net::ConnPtr, TLSConfigPtr);
  Task<Result<void>> handshake(const Context& ctx, bool server = false);
  Error ioError(error_code ec) const;
  size_t moreRecords(std::span<std::byte> b);

  net::ConnPtr inner_;
  std::shared_ptr<asio::ssl::context> ssl_;
  std::shared_ptr<Verify> verify_;
  asio::ssl::stream<AsioStream> stream_;
  std::atomic<bool> closed_{false};
};
using TLSConnPtr = std::shared_ptr<TLSConn>;

// Runs the client handshake over conn; the context bounds the handshake only. A config without
// ServerName must skip verification.
Task<Result<TLSConnPtr>> Client(const Context& ctx, net::ConnPtr conn, TLSConfigPtr config);

}  // namespace vantorel::ca
