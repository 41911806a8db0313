#pragma once
// An engine connection seen as an Asio stream, so that Asio's TLS stream and Beast's HTTP code can
// run over any net::Conn (a socket, a tunnel pipe, a proxied stream). Each operation runs on the
// connection's executor and completes on the handler's; a cancellation of the operation reaches
// the connection's own read or write. End of stream is asio::error::eof; any other failure keeps
// the engine's error, readable through LastError.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/asio.h"
#include "common/error.h"
#include "common/net/conn.h"

namespace vantorel::ca {

// The room to reserve in a Beast read buffer before reading a message body through it: Beast
// reads at most the buffer's free room, 512 bytes when it has none, and a body read through a
// small buffer costs a system call and a wake-up per half kilobyte.
inline constexpr size_t kBodyReadRoom = 64 << 10;

class AsioStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = AsioStream;

  explicit AsioStream(net::ConnPtr conn) : conn_(std::move(conn)), err_(std::make_shared<ErrorSlot>()) {}

  executor_type get_executor() const { return conn_->Executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  const net::ConnPtr& Conn() const { return conn_; }
  // The engine's error behind the last failed operation.
  std::optional<Error> LastError() const { return err_->Get(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [conn = conn_, slot = err_](auto handler, const MutableBufferSequence& bufs) {
          asio::mutable_buffer b = firstNonEmpty(bufs);
          start(conn, slot, std::move(handler), b.size() == 0, [conn, b]() -> Task<Result<size_t>> {
            return conn->Read(std::span<std::byte>(static_cast<std::byte*>(b.data()), b.size()));
          });
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [conn = conn_, slot = err_](auto handler, const ConstBufferSequence& bufs) {
          asio::const_buffer b = firstNonEmpty(bufs);
          // Several short buffers (Beast's serialised head is one per part) go out as one write,
          // not one segment each.
          if (b.size() < kGatherLimit && asio::buffer_size(bufs) > b.size()) {
            auto joined = std::make_shared<std::vector<std::byte>>(std::min(asio::buffer_size(bufs), kGatherLimit));
            joined->resize(asio::buffer_copy(asio::buffer(*joined), bufs));
            start(conn, slot, std::move(handler), false, [conn, joined]() -> Task<Result<size_t>> {
              return conn->Write(std::span<const std::byte>(*joined));
            });
            return;
          }
          start(conn, slot, std::move(handler), b.size() == 0, [conn, b]() -> Task<Result<size_t>> {
            return conn->Write(std::span<const std::byte>(static_cast<const std::byte*>(b.data()), b.size()));
          });
        },
        token, buffers);
  }

 private:
  // Buffers of a write are joined up to this many bytes when the first is shorter.
  static constexpr size_t kGatherLimit = 16 << 10;

  class ErrorSlot {
   public:
    void Set(Error e) {
      std::lock_guard lk(mu_);
      err_ = std::move(e);
    }
    std::optional<Error> Get() const {
      std::lock_guard lk(mu_);
      return err_;
    }

   private:
    mutable std::mutex mu_;
    std::optional<Error> err_;
  };

  template <class Buffers>
  static auto firstNonEmpty(const Buffers& bufs) {
    auto end = asio::buffer_sequence_end(bufs);
    for (auto it = asio::buffer_sequence_begin(bufs); it != end; ++it) {
      if (asio::buffer(*it).size() != 0) return asio::buffer(*it);
    }
    return decltype(asio::buffer(*asio::buffer_sequence_begin(bufs))){};
  }

  template <class Handler, class Op>
  static void start(const net::ConnPtr& conn, std::shared_ptr<ErrorSlot> slot, Handler handler, bool empty, Op op) {
    auto hex = asio::get_associated_executor(handler, conn->Executor());
    if (empty) {
      asio::post(hex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}, size_t(0)); });
      return;
    }
    auto cslot = asio::get_associated_cancellation_slot(handler);
    asio::co_spawn(
        conn->Executor(),
        [op = std::move(op), slot]() -> Task<std::pair<error_code, size_t>> {
          auto r = co_await op();
          if (r) co_return std::pair<error_code, size_t>{error_code{}, *r};
          if (r.error().Is(net::ErrEOF())) co_return std::pair<error_code, size_t>{asio::error::eof, 0};
          slot->Set(r.error());
          co_return std::pair<error_code, size_t>{asio::error::connection_aborted, 0};
        },
        asio::bind_cancellation_slot(
            cslot, asio::bind_executor(
                       hex, [h = std::move(handler)](std::exception_ptr e, std::pair<error_code, size_t> r) mutable {
                         if (e) std::rethrow_exception(e);
                         std::move(h)(r.first, r.second);
                       })));
  }

  net::ConnPtr conn_;
  std::shared_ptr<ErrorSlot> err_;
};

}  // namespace vantorel::ca
