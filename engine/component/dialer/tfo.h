#pragma once
// The lazily dialled TCP Fast Open connection: nothing goes out until the first Write, whose bytes
// ride with the connection request. The dial has 5 s from the connection object's birth (not the
// caller's context, which usually ends as soon as the dial call returns).

#include <atomic>
#include <functional>
#include <memory>
#include <span>

#include "common/asio.h"
#include "common/atomic/shared_ptr.h"
#include "common/context.h"
#include "common/net/conn.h"

namespace vantorel::dialer {

// "unexpected EOF": a read gave up waiting for the dial.
const Error& ErrUnexpectedEOF();

class TfoConn final : public net::Conn, public std::enable_shared_from_this<TfoConn> {
 public:
  // Dials with the given early data.
  using DialFunc = std::function<Task<Result<net::ConnPtr>>(const Context&, std::span<const std::byte>)>;
  static constexpr Clock::duration kDialWindow = std::chrono::seconds(5);

  TfoConn(asio::any_io_executor ex, DialFunc dialFn);
  ~TfoConn() override;

  // Before the dial: dials with b as early data.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Before the dial: waits for it (or for the dial window to close: ErrUnexpectedEOF).
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  // Runs the dial with earlyData; stores the connection on success.
  Task<Result<void>> Dial(std::span<const std::byte> earlyData);
  Result<void> Close() override;
  Result<void> Abort() override;
  Result<void> CloseWrite() override;

  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  Result<void> SetDeadline(net::TimePoint t) override;
  Result<void> SetReadDeadline(net::TimePoint t) override;
  Result<void> SetWriteDeadline(net::TimePoint t) override;

  net::Conn* Upstream() const override;
  bool NeedHandshake() const override { return !conn_.load(); }
  bool NeedAdditionalReadDeadline() const override { return !conn_.load(); }
  bool ReaderReplaceable() const override { return conn_.load() != nullptr; }
  bool WriterReplaceable() const override { return conn_.load() != nullptr; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  using Signal = asio::experimental::concurrent_channel<void(error_code)>;

  atomic::SharedPtr<net::Conn> conn_;
  std::atomic<bool> closed_{false};
  // Closed once the dial succeeded, waking every waiting reader.
  std::shared_ptr<Signal> dialed_;
  CancelFunc cancel_;
  Context ctx_;
  DialFunc dialFn_;
  asio::any_io_executor ex_;
};

}  // namespace vantorel::dialer
