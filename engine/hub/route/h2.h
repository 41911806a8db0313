#pragma once
// HTTP/2 on the control server, on the engine's HTTP/2 layer: every stream's request becomes the
// same Request an HTTP/1.1 connection reads (under the same bounds on head and body) and goes to
// the same router; its reply travels back on the stream. Handlers run on the connection's executor.

#include <atomic>
#include <boost/beast/core/stream_traits.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "common/asio.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "hub/route/http.h"

namespace vantorel::route {

// Streams a client may have open at once (announced in SETTINGS).
inline constexpr uint32_t kH2MaxStreams = 100;
// Requests alive on one connection, open streams and handlers still running after their stream
// was reset: past this, new streams are refused, so resets cannot pile up handlers.
inline constexpr size_t kH2MaxRequests = 128;
// Request bodies one connection may hold at once.
inline constexpr uint64_t kH2BodyBudget = 2 * kBodyLimit;

// Serves HTTP/2 on conn, whose first bytes are the client preface, until the connection ends.
Task<void> ServeH2(net::ConnPtr conn, std::shared_ptr<const RouterSettings> settings);

// A server connection's Asio stream (TCP, unix socket or TLS) as a net::Conn for the HTTP/2
// layer; the bytes already read from it (the sniffed preface) come first. `keep` holds whatever
// owns the stream.
template <class Stream>
class AsioStreamConn final : public net::Conn {
 public:
  AsioStreamConn(Stream& s, std::shared_ptr<void> keep, std::string initial)
      : s_(s), keep_(std::move(keep)), initial_(std::move(initial)), ex_(s.get_executor()) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (closed_) co_return Fail(net::ErrClosed());
    if (at_ < initial_.size()) {
      size_t n = std::min(b.size(), initial_.size() - at_);
      std::memcpy(b.data(), initial_.data() + at_, n);
      at_ += n;
      co_return n;
    }
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(b.data(), b.size()), kUseTuple);
    if (ec) co_return Fail(failure(ec));
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (closed_) co_return Fail(net::ErrClosed());
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(b.data(), b.size()), kUseTuple);
    if (ec) co_return Fail(failure(ec));
    co_return n;
  }
  // Closes the socket on its executor (the stream is not safe to touch from elsewhere).
  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    asio::post(ex_, [s = &s_, keep = keep_] {
      error_code ec;
      auto& low = boost::beast::get_lowest_layer(*s);
      low.shutdown(asio::socket_base::shutdown_both, ec);
      low.close(ec);
    });
    return {};
  }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  Error failure(error_code ec) const {
    if (closed_) return net::ErrClosed();
    if (ec == asio::error::eof) return net::ErrEOF();
    return Error::FromCode(ec);
  }

  Stream& s_;
  std::shared_ptr<void> keep_;
  std::string initial_;
  size_t at_ = 0;
  asio::any_io_executor ex_;
  std::atomic<bool> closed_{false};
};

}  // namespace vantorel::route
