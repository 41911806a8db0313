#pragma once
// Read deadlines for connections that cannot honour them (streams inside multiplexed or QUIC
// connections, framed WebSocket streams, protocol layers). Without a deadline a read goes
// straight to the inner connection. With one, the read runs in a background task into a buffer
// of its own while the caller waits for its result or the deadline; a read that times out leaves
// the background read running, and the bytes it brings are handed out by the next read, so
// nothing is lost. A background read takes its buffer once the inner connection is readable.
// Setting a deadline while a plain read is blocked in the inner connection switches the wrapper
// to pass-through for good (the deadline then goes to the inner connection). One task reads at a
// time; writes, Close and deadline changes may come from anywhere.

#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "common/net/conn.h"
#include "common/net/waiters.h"

namespace vantorel::net {

class DeadlineConn final : public Conn {
 public:
  explicit DeadlineConn(ConnPtr c);

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  // At once while a background result waits or a deadline is set (the read then does the
  // waiting), after a running background read, else the inner connection's: a read that would go
  // to the inner connection waits there first, and counts as a plain read meanwhile.
  Task<Result<void>> WaitReadable() override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return s_->inner->Write(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return s_->inner->WriteBuffer(std::move(b)); }
  Result<void> Close() override { return s_->inner->Close(); }
  Result<void> Abort() override { return s_->inner->Abort(); }
  Result<void> CloseWrite() override { return s_->inner->CloseWrite(); }
  NetAddr LocalAddr() const override { return s_->inner->LocalAddr(); }
  NetAddr RemoteAddr() const override { return s_->inner->RemoteAddr(); }
  // Passed to the inner connection as it is; it does not arm the wrapper's read deadline.
  Result<void> SetDeadline(TimePoint t) override { return s_->inner->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint t) override { return s_->inner->SetWriteDeadline(t); }
  Conn* Upstream() const override { return s_->inner.get(); }
  // True while no deadline is set and no background result is pending.
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }
  asio::any_io_executor Executor() const override { return s_->inner->Executor(); }

  struct State {
    ConnPtr inner;
    std::mutex mu;
    TimePoint deadline = kNoDeadline;
    bool disablePipe = false;
    bool inRead = false;
    bool bgRunning = false;
    std::optional<Result<buf::Buffer>> result;  // what a background read brought
    Waiters waiters;
  };

 private:
  template <class Direct>
  Task<Result<size_t>> read(std::span<std::byte> b, Direct direct);

  std::shared_ptr<State> s_;
};

// The same for packet connections: ReadFrom and WaitReadFrom under a read deadline. A result
// belongs to the kind of read that started it; a read of the other kind waits for it to be taken
// (or for its own deadline) instead of spinning. Results are whole datagrams, handed out once.
class DeadlinePacketConn final : public PacketConn {
 public:
  explicit DeadlinePacketConn(PacketConnPtr pc);

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<Packet>> WaitReadFrom() override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    return s_->inner->WriteTo(b, to);
  }
  Task<Result<void>> WritePacket(buf::Buffer b, const NetAddr& to) override {
    return s_->inner->WritePacket(std::move(b), to);
  }
  Result<void> Close() override { return s_->inner->Close(); }
  NetAddr LocalAddr() const override { return s_->inner->LocalAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return s_->inner->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint t) override { return s_->inner->SetWriteDeadline(t); }
  PacketConn* Upstream() const override { return s_->inner.get(); }
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }
  bool NeedAdditionalReadDeadline() const override { return false; }
  asio::any_io_executor Executor() const override { return s_->inner->Executor(); }

  struct FromResult {
    Result<std::pair<buf::Buffer, NetAddr>> r;
  };
  struct WaitResult {
    Result<Packet> r;
  };
  struct State {
    PacketConnPtr inner;
    std::mutex mu;
    TimePoint deadline = kNoDeadline;
    bool disablePipe = false;
    bool inRead = false;
    bool bgRunning = false;
    std::variant<std::monostate, FromResult, WaitResult> result;
    Waiters waiters;
  };

 private:
  std::shared_ptr<State> s_;
};

// A deadline wrapper for c, or c itself when reads already honour deadlines on it (a pipe end or
// a deadline wrapper, itself or under read-replaceable wrappers).
ConnPtr NewDeadlineConn(ConnPtr c);
// The deadline wrapper for a packet connection.
PacketConnPtr NewDeadlinePacketConn(PacketConnPtr pc);

// Whether c is a pipe end (a deadline wrapper), itself or as the innermost reader reached through
// read-replaceable wrappers.
bool IsPipe(const Conn* c);
bool IsDeadlineConn(const Conn* c);

}  // namespace vantorel::net
