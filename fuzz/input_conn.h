#pragma once
// Fuzz targets that parse a stream read it from a connection over the fuzz input: reads hand out
// the input (in pieces no larger than asked for), then end of stream; writes are accepted and
// dropped; deadlines are accepted. RunToEnd runs one coroutine to completion on a fresh loop.
// Given a prefix and a step, reads hand out the prefix (say a protocol's preface) first, then the
// input in pieces of at most `step` bytes, each after the loop has run whatever was ready (so that
// handlers and writers run between reads).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/asio.h"
#include "common/net/conn.h"

namespace vantorel::fuzzing {

class InputConn final : public net::Conn {
 public:
  InputConn(std::span<const uint8_t> in, asio::any_io_executor ex) : in_(in), ex_(std::move(ex)) {}
  InputConn(std::string_view prefix, std::span<const uint8_t> in, size_t step, asio::any_io_executor ex)
      : prefix_(prefix), in_(in), step_(std::max<size_t>(step, 1)), ex_(std::move(ex)) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    if (sent_ < prefix_.size()) {
      size_t n = std::min(b.size(), prefix_.size() - sent_);
      std::memcpy(b.data(), prefix_.data() + sent_, n);
      sent_ += n;
      co_return n;
    }
    if (step_) {
      co_await asio::post(ex_, asio::use_awaitable);
      if (closed_) co_return Fail(net::ErrClosed());
    }
    if (pos_ == in_.size()) co_return Fail(net::ErrEOF());
    size_t n = std::min(b.size(), in_.size() - pos_);
    if (step_) n = std::min(n, step_);
    std::memcpy(b.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (closed_) co_return Fail(net::ErrClosed());
    co_return b.size();
  }
  Result<void> Close() override {
    closed_ = true;
    return {};
  }
  NetAddr LocalAddr() const override { return NetAddr::Tcp(*AddrPort::Parse("127.0.0.1:7890")); }
  NetAddr RemoteAddr() const override { return NetAddr::Tcp(*AddrPort::Parse("127.0.0.1:40000")); }
  Result<void> SetReadDeadline(net::TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(net::TimePoint) override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  std::string_view prefix_;
  size_t sent_ = 0;
  std::span<const uint8_t> in_;
  size_t step_ = 0;  // 0: as much as asked for, at once
  size_t pos_ = 0;
  bool closed_ = false;
  asio::any_io_executor ex_;
};

// Runs make(executor) -> Task<> until it and everything it spawned have ended.
template <class Make>
void RunToEnd(Make make) {
  asio::io_context io;
  asio::co_spawn(io, make(io.get_executor()), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// Collects what a writer sends.
class Sink final : public net::Conn {
 public:
  explicit Sink(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(net::ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    out.insert(out.end(), b.begin(), b.end());
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }
  std::vector<std::byte> out;

 private:
  asio::any_io_executor ex_;
};

}  // namespace vantorel::fuzzing
