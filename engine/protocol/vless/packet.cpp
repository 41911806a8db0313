#include "protocol/vless/packet.h"

#include <cstring>

#include "common/net/pipe.h"
#include "transport/socks5/socks5.h"

namespace vantorel::vless {

namespace {

Task<Result<size_t>> readLength(net::Conn& c) {
  std::byte l[2];
  if (auto r = co_await socks5::ReadFull(c, l); !r) co_return Fail(r.error());
  co_return (std::to_integer<size_t>(l[0]) << 8) | std::to_integer<size_t>(l[1]);
}

}  // namespace

PacketConn::PacketConn(net::ConnPtr stream, NetAddr remote, bool bound)
    : stream_(std::move(stream)), remote_(std::move(remote)), bound_(bound) {
  remote_.network = "udp";
}

Task<Result<std::pair<size_t, NetAddr>>> PacketConn::ReadFrom(std::span<std::byte> b) {
  auto n = co_await readLength(*stream_);
  if (!n) co_return Fail(n.error());
  if (*n > b.size()) co_return Fail(net::ErrShortBuffer());
  if (auto r = co_await socks5::ReadFull(*stream_, b.first(*n)); !r) co_return Fail(r.error());
  co_return std::pair<size_t, NetAddr>{*n, remote_};
}

Task<Result<net::Packet>> PacketConn::WaitReadFrom() {
  auto n = co_await readLength(*stream_);
  if (!n) co_return Fail(n.error());
  net::Packet p;
  p.from = remote_;
  if (*n == 0) co_return p;
  p.data = buf::Buffer::New(*n);
  if (auto r = co_await socks5::ReadFull(*stream_, p.data.Free().first(*n)); !r) co_return Fail(r.error());
  p.data.Extend(*n);
  co_return p;
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> b, const NetAddr& to) {
  // The request fixed the destination: a datagram meant for another one must not reach it.
  if (bound_ && to.IsValid() && to != remote_) {
    bool same = to.ap.IsValid() && remote_.ap.IsValid() && to.ap.addr.Unmap() == remote_.ap.addr.Unmap() &&
                to.ap.port == remote_.ap.port;
    same = same || (!to.host.empty() && to.host == remote_.host && to.hostPort == remote_.hostPort);
    if (!same) co_return Fail(Error::New("udp packet dropped due to mismatched remote address"));
  }
  if (b.size() > kMaxDatagram) co_return Fail(Errorf("vless: datagram of %d bytes too long", b.size()));
  // Length and payload in one write: a writer between two would split the datagram.
  size_t front = stream_->FrontHeadroom();
  auto out = buf::Buffer::WithHeadroom(front, front + 2 + b.size() + stream_->RearHeadroom());
  std::byte l[2] = {std::byte(b.size() >> 8), std::byte(b.size())};
  out.Write(l);
  out.Write(b);
  if (auto r = co_await stream_->WriteBuffer(std::move(out)); !r) co_return Fail(r.error());
  co_return b.size();
}

}  // namespace vantorel::vless
