#include "protocol/vless/packet.h"

#include <algorithm>
#include <cstring>

#include "common/net/pipe.h"

namespace vantorel::vless {

PacketConn::PacketConn(net::ConnPtr stream, NetAddr remote, bool bound)
    : stream_(std::move(stream)), remote_(std::move(remote)), bound_(bound) {
  remote_.network = "udp";
}

Task<Result<void>> PacketConn::readDatagram() {
  // A read deadline may stop a read anywhere: the length and the part of the datagram read so
  // far stay, and the next read goes on in them.
  while (lenGot_ < len_.size()) {
    auto r = co_await stream_->Read(std::span(len_).subspan(lenGot_));
    if (!r) co_return Fail(r.error());
    lenGot_ += *r;
  }
  size_t n = std::to_integer<size_t>(len_[0]) << 8 | std::to_integer<size_t>(len_[1]);
  if (datagram_.IsNull()) datagram_ = buf::Buffer::New(std::max<size_t>(n, 1));
  while (datagram_.Len() < n) {
    auto r = co_await stream_->Read(datagram_.Free().first(n - datagram_.Len()));
    if (!r) co_return Fail(r.error());
    datagram_.Extend(*r);
  }
  co_return Result<void>{};
}

Task<Result<std::pair<size_t, NetAddr>>> PacketConn::ReadFrom(std::span<std::byte> b) {
  if (auto r = co_await readDatagram(); !r) co_return Fail(r.error());
  size_t n = datagram_.Len();
  if (n > b.size()) co_return Fail(net::ErrShortBuffer());        // kept for a longer buffer
  if (n > 0) std::memcpy(b.data(), datagram_.Bytes().data(), n);  // an empty b may have no storage
  datagram_.Release();
  lenGot_ = 0;
  co_return std::pair<size_t, NetAddr>{n, remote_};
}

Task<Result<net::Packet>> PacketConn::WaitReadFrom() {
  if (auto r = co_await readDatagram(); !r) co_return Fail(r.error());
  net::Packet p;
  p.from = remote_;
  if (!datagram_.Empty()) p.data = std::move(datagram_);
  datagram_.Release();
  lenGot_ = 0;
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
