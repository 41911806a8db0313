/*
 * Lets callers exchange plain payloads with remote addresses while the traffic itself runs to and
 * from one server. WriteTo puts the address before the payload, has the codec seal both and sends
 * the result to server_. Both read methods loop until open() accepts a datagram, so a rejected one
 * is skipped silently while an error of the inner connection ends the read.
 */
#include "protocol/shadowsocks/client/packet_conn.h"

#include <cstring>

#include "common/net/forward_conn.h"
#include "transport/socks5/socks5.h"

namespace vantorel::shadowsocks::client {
namespace {

bool sameEndpoint(const NetAddr& a, const NetAddr& b) {
  return a.ap.addr.Unmap() == b.ap.addr.Unmap() && a.ap.port == b.ap.port;
}

class ClientPacketConn final : public net::ForwardPacketConn {
 public:
  ClientPacketConn(net::PacketConnPtr pc, NetAddr server, std::shared_ptr<const PacketCodec> codec)
      : ForwardPacketConn(std::move(pc)), server_(std::move(server)), codec_(std::move(codec)) {}

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    for (;;) {
      auto r = co_await pc_->ReadFrom(b);
      if (!r) co_return Fail(r.error());
      auto m = open(b.first(r->first), r->second);
      if (!m) continue;
      // The payload lies further along in the same b, at offset 23 after a 16-byte salt and a
      // 7-byte IPv4 address, so the ranges can overlap and memcpy would not do.
      std::memmove(b.data(), m->first.data(), m->first.size());
      co_return std::pair<size_t, NetAddr>{m->first.size(), std::move(m->second)};
    }
  }

  Task<Result<net::Packet>> WaitReadFrom() override {
    for (;;) {
      auto r = co_await pc_->WaitReadFrom();
      if (!r) co_return Fail(r.error());
      if (r->data.IsNull()) continue;
      auto m = open(r->data.Bytes(), r->from);
      if (!m) continue;
      // Narrows the buffer to the payload without copying. This relies on the codec opening in
      // place: its span must point into r->data.
      size_t start = static_cast<size_t>(m->first.data() - r->data.Raw());
      r->data.Resize(start, start + m->first.size());
      if (r->data.Empty()) r->data.Release();
      co_return net::Packet{std::move(r->data), std::move(m->second)};
    }
  }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to);
    if (!addr) co_return Fail(socks5::ErrAddressInvalid());
    // For 100 bytes to an IPv4 address with a 16-byte salt and a 16-byte tag this is 16 + 7 + 100
    // + 16 = 139. Reserving it up front lets Seal grow the buffer both ways.
    size_t need = codec_->Headroom() + addr.Len() + b.size() + codec_->Tailroom();
    if (need > buf::kUDPBufferSize + 1) co_return Fail(Error::New("short buffer"));
    auto out = buf::Buffer::WithHeadroom(codec_->Headroom(), need);
    out.Write(addr.Bytes());
    out.Write(b);
    if (auto s = codec_->Seal(out, addr.Port()); !s) co_return Fail(s.error());
    auto w = co_await pc_->WriteTo(out.Bytes(), server_);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

 private:
  // The payload and its source, or nothing for a datagram to drop.
  std::optional<std::pair<std::span<std::byte>, NetAddr>> open(std::span<std::byte> pkt, const NetAddr& from) const {
    if (!sameEndpoint(from, server_)) return std::nullopt;
    auto p = codec_->Open(pkt);
    if (!p) return std::nullopt;
    // Zero means no complete address leads the plaintext, so there is no source to report.
    size_t n = socks5::AddrLen(*p);
    if (n == 0) return std::nullopt;
    socks5::Addr src(p->first(n));
    NetAddr a = src.ToNetAddr("udp");
    if (a.ap.IsValid()) a.ap.addr = a.ap.addr.Unmap();
    return std::pair<std::span<std::byte>, NetAddr>{p->subspan(n), std::move(a)};
  }

  NetAddr server_;
  std::shared_ptr<const PacketCodec> codec_;
};

}  // namespace

net::PacketConnPtr NewClientPacketConn(net::PacketConnPtr pc, const NetAddr& server,
                                       std::shared_ptr<const PacketCodec> codec) {
  return std::make_shared<ClientPacketConn>(std::move(pc), server, std::move(codec));
}

}  // namespace vantorel::shadowsocks::client
