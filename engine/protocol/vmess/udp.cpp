/*
 * Carries UDP datagrams over VMess in three ways: one body chunk per datagram, the same with an
 * address prefix inside each datagram, and mux frames of a single session. Reading is built on
 * WaitReadFrom, which yields a packet owning its bytes; ReadFrom is that call followed by a copy
 * into the caller's span. The packet-address form wraps another packet connection and only adds or
 * strips the prefix. The XUDP form keeps state between calls, namely whether its first frame was
 * sent and a scratch buffer for incoming data, so it takes one reader at a time.
 */
#include "protocol/vmess/udp.h"

#include <cstring>

#include "common/log/log.h"
#include "common/net/pipe.h"
#include "transport/socks5/socks5.h"

namespace vantorel::vmess {

namespace {
// Big-endian, and bits above the low 16 are dropped, so callers must bound v first: 443 gives 01
// bb.
void put16(std::byte* p, size_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}

net::Packet packetOf(std::span<const std::byte> data, NetAddr from) {
  net::Packet p;
  // An empty datagram still makes a packet, with the address set and the data left as a default
  // Buffer.
  if (!data.empty()) {
    p.data = buf::Buffer::New(data.size());
    p.data.Write(data);
  }
  p.from = std::move(from);
  p.from.network = "udp";
  return p;
}

// The span is held across a suspension, so the caller must keep b alive until the task ends. A
// datagram longer than b fails instead of being truncated, and since it has already been taken
// from the connection, it is lost.
Task<Result<std::pair<size_t, NetAddr>>> copyOut(Task<Result<net::Packet>> next, std::span<std::byte> b) {
  auto p = co_await std::move(next);
  if (!p) co_return Fail(p.error());
  auto d = p->data.Bytes();
  if (d.size() > b.size()) co_return Fail(net::ErrShortBuffer());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!d.empty()) std::memcpy(b.data(), d.data(), d.size());
  co_return std::pair<size_t, NetAddr>{d.size(), std::move(p->from)};
}
}  // namespace

// ---- command 2 ----

Task<Result<net::Packet>> RequestPacketConn::WaitReadFrom() {
  auto p = co_await c_->NextPayload();
  if (!p) co_return Fail(p.error());
  co_return packetOf(*p, dest_);
}

Task<Result<std::pair<size_t, NetAddr>>> RequestPacketConn::ReadFrom(std::span<std::byte> b) {
  return copyOut(WaitReadFrom(), b);
}

Task<Result<size_t>> RequestPacketConn::WriteTo(std::span<const std::byte> b, const NetAddr&) {
  auto r = co_await c_->WritePayload(b);
  if (!r) co_return Fail(r.error());
  co_return b.size();
}

Task<Result<net::PacketConnPtr>> OpenUdpRequest(const VmessClient& client, net::ConnPtr conn, NetAddr dest,
                                                bool early) {
  // Two owners need the address: the request takes this copy and the packet connection takes dest.
  NetAddr to = dest;
  auto rc = co_await client.OpenRequest(std::move(conn), Command::Udp, std::move(to), early, kUdpReadLimit);
  if (!rc) co_return Fail(rc.error());
  co_return net::PacketConnPtr(std::make_shared<RequestPacketConn>(std::move(*rc), std::move(dest)));
}

// ---- packet address ----

Result<void> AppendPacketAddress(std::vector<std::byte>& out, const NetAddr& addr) {
  // This check comes before the first push_back, so a refused name leaves out as it was.
  if (!addr.ap.IsValid()) {
    static const Error* fqdn = new Error(Error::New("packetaddr: fqdn unsupported"));
    return Fail(Errorf("%w: %s", *fqdn, addr.host));
  }
  IPAddr a = addr.ap.addr.Unmap();
  const auto& b = a.Bytes();
  out.push_back(std::byte(a.Is4() ? 1 : 2));
  for (size_t i = 0; i < (a.Is4() ? 4u : 16u); ++i) out.push_back(std::byte(b[i]));
  out.push_back(std::byte(addr.ap.port >> 8));
  out.push_back(std::byte(addr.ap.port));
  return {};
}

Result<v2ray::ParsedAddress> ParsePacketAddress(std::span<const std::byte> b) {
  if (b.empty()) return Fail(Error::New("packetaddr: short packet"));
  unsigned type = std::to_integer<unsigned>(b[0]);
  if (type != 1 && type != 2) return Fail(Errorf("packetaddr: unknown address type: %d", type));
  size_t n = type == 1 ? 4 : 16;
  // The prefix takes 7 bytes for IPv4 and 19 for IPv6. A packet of exactly that length passes and
  // carries an empty datagram.
  if (b.size() < 1 + n + 2) return Fail(Error::New("packetaddr: short packet"));
  std::array<uint8_t, 16> a{};
  for (size_t i = 0; i < n; ++i) a[i] = std::to_integer<uint8_t>(b[1 + i]);
  v2ray::ParsedAddress out;
  out.addr.network = "udp";
  out.addr.ap.addr = type == 1 ? IPAddr::V4({a[0], a[1], a[2], a[3]}) : IPAddr::V6(a);
  out.addr.ap.port =
      static_cast<uint16_t>(std::to_integer<unsigned>(b[1 + n]) << 8 | std::to_integer<unsigned>(b[2 + n]));
  out.size = 1 + n + 2;
  return out;
}

Task<Result<net::Packet>> PacketAddressConn::WaitReadFrom() {
  auto p = co_await c_->WaitReadFrom();
  if (!p) co_return Fail(p.error());
  // An empty chunk arrives with null data; it is parsed as an empty span and so fails as a short
  // packet.
  auto a = ParsePacketAddress(p->data.IsNull() ? std::span<const std::byte>() : p->data.Bytes());
  if (!a) co_return Fail(a.error());
  // Only the prefix is skipped, so the payload stays where it is in the same buffer.
  p->data.Advance(a->size);
  p->from = std::move(a->addr);
  co_return std::move(*p);
}

Task<Result<std::pair<size_t, NetAddr>>> PacketAddressConn::ReadFrom(std::span<std::byte> b) {
  return copyOut(WaitReadFrom(), b);
}

Task<Result<size_t>> PacketAddressConn::WriteTo(std::span<const std::byte> b, const NetAddr& to) {
  std::vector<std::byte> out;
  // 19 is the longest prefix: type, 16 address bytes and port.
  out.reserve(19 + b.size());
  if (auto r = AppendPacketAddress(out, to); !r) co_return Fail(r.error());
  // out holds just the prefix here. With a limit of 15000 and an IPv4 prefix of 7, a 14993-byte
  // datagram still passes. Connections of another type are not checked.
  if (auto* rp = dynamic_cast<RequestPacketConn*>(c_.get()); rp && out.size() + b.size() > rp->MaxUnsplit()) {
    auto e = Errorf("packetaddr: datagram of %d bytes too long (at most %d with its address)", b.size(),
                    rp->MaxUnsplit() - out.size());
    // The caller of a datagram write seldom reports its failure: said once per connection.
    if (!warnedLong_.exchange(true)) log::Warnln("[VMess] %s", e);
    co_return Fail(std::move(e));
  }
  out.insert(out.end(), b.begin(), b.end());
  auto w = co_await c_->WriteTo(out, to);
  if (!w) co_return Fail(w.error());
  co_return b.size();
}

// ---- XUDP ----

uint64_t MapHash(const Bytes16& key, std::string_view source) {
  // The key has a fixed length and comes first, so two different pairs of key and source never
  // give the same hash input.
  std::vector<std::byte> in(key.begin(), key.end());
  auto s = AsBytes(source);
  in.insert(in.end(), s.begin(), s.end());
  auto d = Sha256(in);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | std::to_integer<uint64_t>(d[i]);
  return v;
}

GlobalId GlobalIdOf(const Bytes16& key, const NetAddr& source) {
  GlobalId id{};
  if (!source.IsValid()) return id;
  uint64_t h = MapHash(key, source.String());
  // The id goes on the wire big-endian (most significant byte first); the server only compares
  // ids, so this is the one place the byte order is chosen.
  for (int i = 0; i < 8; ++i) id[i] = std::byte(h >> (56 - 8 * i));
  return id;
}

Result<std::vector<std::byte>> XudpFrameHeader(bool first, const NetAddr& to, const GlobalId& id, size_t dataLen) {
  std::vector<std::byte> h;
  h.reserve(6 + 1 + 259 + 8 + 2);
  // The first six bytes are filled in last, because the metadata length is known only after the
  // address and id are appended.
  h.resize(6);
  h.push_back(std::byte{v2ray::kFrameNetUdp});
  if (auto r = v2ray::AppendAddress(h, to); !r) return Fail(r.error());
  bool withId = first && id != GlobalId{};
  if (withId) h.insert(h.end(), id.begin(), id.end());
  // The length leaves out its own two bytes: 14 bytes of metadata so far give 12. The data length
  // added below is not counted either.
  put16(h.data(), h.size() - 2);
  put16(h.data() + 2, 0);
  h[4] = std::byte{first ? v2ray::kFrameNew : v2ray::kFrameKeep};
  h[5] = std::byte{v2ray::kFrameOptData};
  size_t at = h.size();
  h.resize(at + 2);
  put16(h.data() + at, dataLen);
  return h;
}

Task<Result<size_t>> XudpConn::WriteTo(std::span<const std::byte> b, const NetAddr& to) {
  if (b.size() > 65535) co_return Fail(Errorf("xudp: datagram of %d bytes too long", b.size()));
  // A header that fails to build leaves firstSent_ false, so the next datagram still opens the
  // session. The flag is set before the write suspends, so a write started meanwhile sends a keep
  // frame, not a second new one.
  bool first = !firstSent_;
  auto h = XudpFrameHeader(first, to.IsValid() ? to : dest_, id_, b.size());
  if (!h) co_return Fail(h.error());
  h->insert(h->end(), b.begin(), b.end());
  firstSent_ = true;
  auto r = co_await c_->Write(*h);
  if (!r) co_return Fail(r.error());
  co_return b.size();
}

Task<Result<net::Packet>> XudpConn::WaitReadFrom() {
  auto c = c_;
  for (;;) {
    auto h = co_await v2ray::ReadFrameHeader(*c);
    if (!h) co_return Fail(h.error());
    NetAddr from;
    switch (h->status) {
      case v2ray::kFrameNew: co_return Fail(Error::New("unexpected frame new"));
      case v2ray::kFrameEnd: co_return Fail(net::ErrEOF());
      case v2ray::kFrameKeepAlive: break;
      case v2ray::kFrameKeep:
        // Four bytes hold just the session id, status and option, so the frame names no address
        // and the default destination stands in.
        if (h->metaLen == 4) {
          from = dest_;
        } else if (h->addr) {
          from = *h->addr;
        } else {
          co_return Fail(h->addrErr ? *h->addrErr : Error::New("xudp: frame without an address"));
        }
        break;
      default: co_return Fail(Errorf("unexpected frame: %d", h->status));
    }
    if (h->option & v2ray::kFrameOptError) co_return Fail(Error::New("xudp: remote closed"));
    // Without the data bit no length field follows, so the next bytes are already another frame
    // header.
    if (!(h->option & v2ray::kFrameOptData)) continue;
    auto d = co_await v2ray::ReadFrameDataLength(*c);
    if (!d) co_return Fail(d.error());
    // Read into the connection's own buffer first: the pooled one is taken for bytes that came.
    if (scratch_.empty()) scratch_.resize(65535);
    auto data = std::span(scratch_).first(*d);
    if (auto r = co_await socks5::ReadFull(*c, data); !r) co_return Fail(r.error());
    if (h->status == v2ray::kFrameKeepAlive) continue;  // data without a datagram address: dropped
    // The bytes are copied out, since the next frame overwrites scratch_.
    co_return packetOf(data, std::move(from));
  }
}

Task<Result<std::pair<size_t, NetAddr>>> XudpConn::ReadFrom(std::span<std::byte> b) {
  return copyOut(WaitReadFrom(), b);
}

Task<Result<net::PacketConnPtr>> OpenXudpRequest(const VmessClient& client, net::ConnPtr conn, NetAddr dest,
                                                 GlobalId id, bool early) {
  // The request itself names no destination; the frames carry it.
  NetAddr none;
  auto rc = co_await client.OpenRequest(std::move(conn), Command::Mux, none, early);
  if (!rc) co_return Fail(rc.error());
  co_return net::PacketConnPtr(std::make_shared<XudpConn>(std::move(*rc), std::move(dest), id));
}

}  // namespace vantorel::vmess
