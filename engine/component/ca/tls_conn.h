#pragma once
// The standard TLS connection over an engine connection: OpenSSL over memory buffers, driven by
// our own reads and writes of the connection below. The client applies a TLSConfig (trusted
// roots, the engine's clock for certificate times, the server name, the connection check and the
// client certificate); the server side comes from component/ca/server_tls.h.
//
// Records go out together: a write seals up to kWriteSlice bytes into records and hands them to
// the connection below in one write, and a read takes up to kInBuffer bytes from it and opens
// every whole record that fits the caller's buffer. Reads and writes run on the connection's
// executor; one may wait while the other goes on.

#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/asio.h"
#include "common/context.h"
#include "common/net/conn.h"
#include "common/net/waiters.h"
#include "component/ca/config.h"

namespace vantorel::ca {

class TLSConn final : public net::Conn, public std::enable_shared_from_this<TLSConn> {
 public:
  struct Verify;
  TLSConn(net::ConnPtr inner, std::shared_ptr<asio::ssl::context> ssl, std::shared_ptr<Verify> verify);
  ~TLSConn() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  // At once while records or opened bytes wait in OpenSSL's input, else the connection below's.
  Task<Result<void>> WaitReadable() override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override;
  // Resets the connection below: the peer reads a reset, not an end.
  Result<void> Abort() override;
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
  // Plaintext sealed and sent per write of the connection below.
  static constexpr size_t kWriteSlice = 64 << 10;
  // What OpenSSL may queue for the peer: one slice in records.
  static constexpr size_t kOutBuffer = kWriteSlice + (2 << 10);
  // Bytes from the peer not yet opened; also the most one read of the connection below asks.
  static constexpr size_t kInBuffer = 32 << 10;

  friend Task<Result<std::shared_ptr<TLSConn>>> Client(const Context&, net::ConnPtr, TLSConfigPtr);
  Task<Result<void>> handshake(const Context& ctx, bool server = false);
  // What OpenSSL queued for the peer goes out; a caller that finds another sender at work either
  // waits until it is done (wait) or leaves the bytes to it.
  Task<Result<void>> flush(bool wait);
  // More bytes from the connection below into OpenSSL's input; an error ends the stream.
  Task<Result<void>> fill();
  Error sslError(int rc, const char* what);
  size_t moreRecords(std::span<std::byte> b);
  size_t queuedOut() const { return BIO_ctrl_pending(net_); }
  size_t unopenedIn() const { return BIO_ctrl_pending(ssl_side_); }

  net::ConnPtr inner_;
  std::shared_ptr<asio::ssl::context> ssl_;
  std::shared_ptr<Verify> verify_;
  SSL* s_ = nullptr;
  // A pair of ring buffers between OpenSSL (ssl_side_, owned by s_) and the connection below
  // (net_, ours): records are read from the connection straight into the ring and written to it
  // straight from the ring.
  BIO* ssl_side_ = nullptr;
  BIO* net_ = nullptr;
  std::optional<Error> readErr_;  // the stream below ended or failed: every later read says so
  std::mutex mu_;
  bool sending_ = false;
  std::optional<Error> sendErr_;
  net::Waiters sendWaiters_;
  std::atomic<bool> closed_{false};
};
using TLSConnPtr = std::shared_ptr<TLSConn>;

// Runs the client handshake over conn; the context bounds the handshake only. A config without
// ServerName must skip verification.
Task<Result<TLSConnPtr>> Client(const Context& ctx, net::ConnPtr conn, TLSConfigPtr config);

}  // namespace vantorel::ca
