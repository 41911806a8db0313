#pragma once
// An in-memory connection pair without a buffer of its own whose ends can close their reading and
// writing sides apart: the tunnel server joins a session's HTTP uploads and downloads (one end)
// to the Sudoku side (the other end) with it. A write is handed straight to reads of the other end
// and returns once they have taken all of it, which is the upload direction's flow control.
//
// Reads return at least one byte (a write of no bytes returns at once); end of stream once the
// other end closed its writing side; "io: read/write on closed pipe" once this end closed its
// reading side (for writes: this end's writing side or the other end's reading side).

#include <memory>
#include <utility>

#include "common/net/conn.h"

namespace vantorel::sudoku::httpmask {

class HalfPipeConn;
using HalfPipeConnPtr = std::shared_ptr<HalfPipeConn>;

std::pair<HalfPipeConnPtr, HalfPipeConnPtr> NewHalfPipe(asio::any_io_executor ex);

namespace detail {
struct HalfPipeState;
}

class HalfPipeConn final : public net::Conn {
 public:
  HalfPipeConn(std::shared_ptr<detail::HalfPipeState> s, int side, asio::any_io_executor ex)
      : s_(std::move(s)), side_(side), ex_(std::move(ex)) {}
  ~HalfPipeConn() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override;
  Result<void> CloseWrite() override;
  Result<void> CloseRead();
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override { return LocalAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override;
  Result<void> SetWriteDeadline(net::TimePoint t) override;
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  std::shared_ptr<detail::HalfPipeState> s_;
  int side_;
  asio::any_io_executor ex_;
};

}  // namespace vantorel::sudoku::httpmask
