/*
 * Holds the shared sentinel errors and the default buffer operations, which build on the virtual
 * Read, Write, ReadFrom and WriteTo. The sentinels are never deleted, so references to them stay
 * valid during shutdown.
 */
#include "common/net/conn.h"

namespace vantorel::net {

const Error& ErrEOF() {
  static const Error& e = *new Error(Error::New("EOF"));
  return e;
}
const Error& ErrClosed() {
  static const Error& e = *new Error(Error::New("use of closed network connection"));
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error& e = *new Error(Error::New("i/o timeout"));
  return e;
}
const Error& ErrNotSupported() {
  static const Error& e = *new Error(Error::New("operation not supported"));
  return e;
}

Task<Result<void>> Conn::ReadBuffer(buf::Buffer& b) {
  auto r = co_await Read(b.Free());
  if (!r) co_return Fail(r.error());
  b.Extend(*r);
  co_return Result<void>{};
}

// Taking b by value keeps its bytes alive in the coroutine until Write finishes. The count is
// dropped because Write sends everything or fails.
Task<Result<void>> Conn::WriteBuffer(buf::Buffer b) {
  auto r = co_await Write(b.Bytes());
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<Packet>> PacketConn::WaitReadFrom() {
  Packet p{buf::NewPacket(), {}};
  auto r = co_await ReadFrom(p.data.Free());
  if (!r) co_return Fail(r.error());
  // The sender is still passed on, so callers must tell an empty datagram by its null data, not by
  // an error.
  if (r->first == 0) p.data.Release();  // nothing to hand on: the storage goes back at once
  p.data.Extend(r->first);
  p.from = std::move(r->second);
  co_return p;
}

Task<Result<void>> PacketConn::WritePacket(buf::Buffer b, const NetAddr& to) {
  auto r = co_await WriteTo(b.Bytes(), to);
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

}  // namespace vantorel::net
