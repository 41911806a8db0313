#pragma once
// The tunnel connection both ends of a TrustTunnel CONNECT share: what is written goes to the
// stream that carries the request (client) or the response (server); what is read comes from the
// other direction's body. On the client the body arrives only with the answer, so reads (and, on
// HTTP/3, writes) wait for the set-up, and a failed set-up is what they report. CloseWrite ends the
// stream's own direction (END_STREAM, FIN) and reads go on, so a peer that half-closes still gets
// its answer. One deadline timer per connection: a deadline on either direction closes the whole
// tunnel.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/context.h"
#include "common/net/conn.h"
#include "common/net/waiters.h"

namespace vantorel::trusttunnel {

class HttpConn final : public net::Conn, public std::enable_shared_from_this<HttpConn> {
 public:
  explicit HttpConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~HttpConn() override;

  // The stream writes go to. When the connection is closed already, w is closed at once.
  void SetWriter(net::ConnPtr w);
  // Once only: the body (none on failure) and the error. A body that comes after the connection
  // was set up with an error (closed before its answer) is closed at once. Without a writer by
  // then, writes fail with err.
  void Setup(net::ConnPtr body, std::optional<Error> err);
  void SetAddrs(NetAddr local, NetAddr remote);
  // Run at Close: cancel first, then closeFn (each at most once).
  void SetCloseActions(CancelFunc cancel, std::function<void()> closeFn);

  // The body once set up, or the set-up error.
  Task<Result<net::Conn*>> Body();
  bool IsSetUp() const;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override;
  // Before the writer is there (the stream is still being opened), it is ended as it comes.
  Result<void> CloseWrite() override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  Result<void> SetDeadline(net::TimePoint t) override;
  Result<void> SetReadDeadline(net::TimePoint t) override { return SetDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return SetDeadline(t); }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  Task<Result<net::Conn*>> writer();

  asio::any_io_executor ex_;
  mutable std::mutex mu_;
  net::Waiters waiters_;
  bool setUp_ = false;
  bool closed_ = false;
  bool closeWrite_ = false;  // CloseWrite came before the writer
  std::optional<Error> err_;
  net::ConnPtr body_;
  net::ConnPtr writer_;
  NetAddr local_, remote_;
  CancelFunc cancel_;
  std::function<void()> closeFn_;
  // The deadline: its context (kept, or its timer goes with it), cancel and the stop of its action.
  std::optional<Context> deadlineCtx_;
  CancelFunc deadlineCancel_;
  std::function<bool()> deadlineStop_;
};
using HttpConnPtr = std::shared_ptr<HttpConn>;

}  // namespace vantorel::trusttunnel
