/*
 * Supplies the values and small helpers that clients and server handlers of both versions share.
 */
#include "protocol/tuic/common/types.h"

#include "constant/metadata.h"
#include "transport/quic/quic.h"

namespace vantorel::tuic {

UdpRelayMode ParseUdpRelayMode(std::string_view text) {
  return text == "quic" ? UdpRelayMode::QUIC : UdpRelayMode::Native;
}

Addition WithInUser(std::string user) {
  return [user = std::move(user)](constant::Metadata& m) { m.InUser = user; };
}

// The Error is allocated once and never freed, so the reference stays valid even while other
// statics are destroyed at exit.
const Error& ErrClientClosed() {
  static const Error& e = *new Error(Error::New("tuic: client closed"));
  return e;
}

const Error& ErrTooManyOpenStreams() {
  static const Error& e = *new Error(Error::New("tuic: too many open streams"));
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error& e = *new Error(Error::New("unexpected EOF"));
  return e;
}

Task<Result<void>> AwaitDatagrams(quic::Connection& conn, std::atomic<bool>& ready) {
  if (ready.load(std::memory_order_relaxed)) co_return Result<void>{};
  auto bg = Context::Background();
  // No caller deadline reaches this wait. A failed handshake leaves `ready` false, so the next
  // call asks again.
  auto hc = co_await conn.HandshakeComplete(bg);
  if (!hc) co_return Fail(hc.error());
  ready.store(true, std::memory_order_relaxed);
  co_return Result<void>{};
}

}  // namespace vantorel::tuic
