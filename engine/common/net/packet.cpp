/*
 * Forwards packet calls to a wrapped connection, either holding an owner reference during each
 * call or admitting one write at a time.
 */
#include "common/net/packet.h"

namespace vantorel::net {

Task<Result<std::pair<size_t, NetAddr>>> RefPacketConn::ReadFrom(std::span<std::byte> b) {
  // The copy lives in the coroutine frame, so the owner survives even if the wrapper is destroyed
  // while this call is suspended.
  auto keep = ref_;
  co_return co_await pc_->ReadFrom(b);
}
Task<Result<size_t>> RefPacketConn::WriteTo(std::span<const std::byte> b, const NetAddr& to) {
  auto keep = ref_;
  co_return co_await pc_->WriteTo(b, to);
}
Task<Result<Packet>> RefPacketConn::WaitReadFrom() {
  auto keep = ref_;
  co_return co_await pc_->WaitReadFrom();
}
Task<Result<void>> RefPacketConn::WritePacket(buf::Buffer b, const NetAddr& to) {
  auto keep = ref_;
  co_return co_await pc_->WritePacket(std::move(b), to);
}

namespace {
// Releases the lock on every exit, including a thrown exception.
struct Unlocker {
  AsyncMutex& m;
  ~Unlocker() { m.Unlock(); }
};
}  // namespace

Task<Result<size_t>> ThreadSafePacketConn::WriteTo(std::span<const std::byte> b, const NetAddr& to) {
  co_await access_.Lock();
  Unlocker u{access_};
  // The lock stays held across the inner write's suspensions.
  co_return co_await pc_->WriteTo(b, to);
}

Task<Result<void>> ThreadSafePacketConn::WritePacket(buf::Buffer b, const NetAddr& to) {
  co_await access_.Lock();
  Unlocker u{access_};
  co_return co_await pc_->WritePacket(std::move(b), to);
}

}  // namespace vantorel::net
