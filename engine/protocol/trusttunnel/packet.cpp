/*
 * Maps datagrams to length-prefixed records on one HttpConn and back. The server_ flag picks the
 * direction: it decides the header's size and layout for writes and the record reader for reads.
 * Reads hand out the datagram stored by SetFirst before they turn to the tunnel's body. The stream
 * has no marks to find a record's start again, so one record must be written whole before the next
 * begins.
 */
#include "protocol/trusttunnel/packet.h"

#include <cstring>

#include "protocol/trusttunnel/protocol.h"

namespace vantorel::trusttunnel {

void PacketConn::SetFirst(buf::Buffer b, NetAddr from) { first_ = net::Packet{std::move(b), std::move(from)}; }

// An upper bound for callers to reserve: the client's real header is 41 bytes plus the application
// name, often less than 296.
size_t PacketConn::FrontHeadroom() const { return server_ ? kServerFrontHeadroom : kClientFrontHeadroom; }

size_t PacketConn::headerSize() const { return server_ ? kDownlinkHeadSize : UplinkHeaderSize(); }

void PacketConn::putHeader(std::span<std::byte> out, const AddrPort& a, size_t payloadLen) const {
  if (server_) {
    PutDownlinkHeader(out, a, payloadLen);
  } else {
    PutUplinkHeader(out, a, payloadLen);
  }
}

Task<Result<std::pair<size_t, NetAddr>>> PacketConn::ReadFrom(std::span<std::byte> b) {
  if (first_) {
    // Moved out and reset before anything else, so the stored datagram is handed out once at most.
    auto p = std::move(*first_);
    first_.reset();
    size_t n = p.data.IsNull() ? 0 : p.data.Len();
    if (n > b.size()) co_return Fail(Error::New("short buffer"));
    if (n) std::memcpy(b.data(), p.data.Bytes().data(), n);
    co_return std::pair{n, p.from};
  }
  auto body = co_await conn_->Body();
  if (!body) co_return Fail(body.error());
  // Two statements: GCC 12 miscompiles co_await inside a conditional expression.
  Result<std::pair<size_t, AddrPort>> r = Fail(net::ErrClosed());
  if (server_) {
    r = co_await ReadUplinkRecord(**body, b);
  } else {
    r = co_await ReadDownlinkRecord(**body, b);
  }
  if (!r) co_return Fail(r.error());
  co_return std::pair{r->first, NetAddr::Udp(r->second)};
}

Task<Result<net::Packet>> PacketConn::WaitReadFrom() {
  if (first_) {
    auto p = std::move(*first_);
    first_.reset();
    // An empty datagram gets a null buffer, the same form the stream path below returns.
    if (!p.data.IsNull() && p.data.Empty()) p.data = buf::Buffer();
    co_return std::move(p);
  }
  auto b = buf::Buffer::New(kPacketBufferSize);
  auto r = co_await ReadFrom(b.Free());
  if (!r) co_return Fail(r.error());
  if (r->first == 0) co_return net::Packet{buf::Buffer(), r->second};
  b.Extend(r->first);
  co_return net::Packet{std::move(b), r->second};
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> b, const NetAddr& to) {
  if (!to.ap.IsValid()) co_return Fail(ErrOnlyIP());
  size_t h = headerSize();
  // Header and payload share one buffer so that the record leaves in a single Write. The returned
  // count covers the payload alone.
  auto out = buf::Buffer::New(h + b.size());
  putHeader(out.Free().first(h), to.ap, b.size());
  if (!b.empty()) std::memcpy(out.Free().data() + h, b.data(), b.size());
  out.Extend(h + b.size());
  auto w = co_await conn_->Write(out.Bytes());
  if (!w) co_return Fail(w.error());
  co_return b.size();
}

Task<Result<void>> PacketConn::WritePacket(buf::Buffer b, const NetAddr& to) {
  if (!to.ap.IsValid()) co_return Fail(ErrOnlyIP());
  size_t h = headerSize();
  size_t n = b.IsNull() ? 0 : b.Len();
  // With at least h bytes free in front of the payload, the header is put in place and the payload
  // is not copied.
  if (!b.IsNull() && b.Start() >= h) {
    auto head = b.ExtendHeader(h);
    putHeader(head, to.ap, n);
    auto w = co_await conn_->Write(b.Bytes());
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  // Sized for the longest client header, 41 + 255 = 296 bytes, which also covers the server's 40.
  std::array<std::byte, kClientFrontHeadroom> head;
  putHeader(std::span(head).first(h), to.ap, n);
  if (auto w = co_await conn_->Write(std::span(head).first(h)); !w) co_return Fail(w.error());
  if (n) {
    if (auto w = co_await conn_->Write(b.Bytes()); !w) co_return Fail(w.error());
  }
  co_return Result<void>{};
}

}  // namespace vantorel::trusttunnel
