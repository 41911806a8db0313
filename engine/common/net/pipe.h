#pragma once
// In-memory connection pairs and the deadline they share with the deadline wrappers.
//
// Pipe gives two connected ends: unbuffered and full duplex, each Write handed directly to Reads
// on the other end (copied once, from the writer's memory into the reader's), with read and write
// deadlines. The engine uses it wherever a connection must be given to a component in the same
// process.

#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "common/net/conn.h"
#include "common/net/waiters.h"

namespace vantorel::net {

// "io: read/write on closed pipe".
const Error& ErrClosedPipe();
// "short buffer".
const Error& ErrShortBuffer();

// A deadline that tasks wait on. Moving it wakes the waiters, which then wait for the new time;
// kNoDeadline means none.
class PipeDeadline {
 public:
  void Set(TimePoint t);
  TimePoint Get() const;
  bool Passed() const;
  // Returns once the deadline has passed (at once when it has already).
  Task<> Wait();

 private:
  mutable std::mutex mu_;
  TimePoint t_ = kNoDeadline;
  Waiters waiters_;
};

namespace detail {
struct PipeState;
}

// One end of a pipe.
class PipeConn final : public Conn {
 public:
  PipeConn(std::shared_ptr<detail::PipeState> s, int side, asio::any_io_executor ex)
      : s_(std::move(s)), side_(side), ex_(std::move(ex)) {}
  ~PipeConn() override { (void)Close(); }

  // Errors other than end of stream and the closed pipe come wrapped: "read pipe: i/o timeout".
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  // Until the other end offers a write, either end is closed or the read deadline passes.
  Task<Result<void>> WaitReadable() override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override;
  // The other end's reads fail with a connection reset instead of end of stream.
  Result<void> Abort() override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override { return LocalAddr(); }
  Result<void> SetDeadline(TimePoint t) override;
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint t) override;
  asio::any_io_executor Executor() const override { return ex_; }

  // Read waiter: WaitReadBuffer delivers each read in a buffer of its own, of front headroom +
  // mtu + rear headroom bytes (32768 when mtu is 0) with start at the front headroom. Returns
  // false: the waiter is ready and the caller need not copy.
  bool InitializeReadWaiter(size_t frontHeadroom, size_t rearHeadroom, size_t mtu);
  Task<Result<buf::Buffer>> WaitReadBuffer();

 private:
  // Takes the next span the other end offers and copies it with `take`, which returns the count.
  template <class Take>
  Task<Result<size_t>> read(Take take);

  std::shared_ptr<detail::PipeState> s_;
  int side_;
  asio::any_io_executor ex_;
  size_t front_ = 0, rear_ = 0, mtu_ = 0;
};

// A connected pair of in-memory connections; ex2 defaults to ex1.
std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> Pipe(asio::any_io_executor ex1,
                                                                     asio::any_io_executor ex2 = {});

}  // namespace vantorel::net
