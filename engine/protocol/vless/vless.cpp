#include "protocol/vless/vless.h"

#include <cstring>

#include "protocol/vless/vision/vision.h"
#include "transport/socks5/socks5.h"

namespace vantorel::vless {

namespace {

// Protocol-buffer tags of the two fields: (field number << 3) | wire type 2.
constexpr uint8_t kTagFlow = 0x0A, kTagSeed = 0x12;

// Writes seven bits per byte, lowest group first, with the high bit set while more follow: 300
// becomes AC 02. Zero still gives one byte, 00.
void putVarint(std::vector<std::byte>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(std::byte(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(std::byte(v));
}

void putField(std::vector<std::byte>& out, uint8_t tag, std::span<const std::byte> v) {
  if (v.empty()) return;
  out.push_back(std::byte{tag});
  putVarint(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}

// A varint at b[at], advancing at; false when it runs past b or past 64 bits.
bool getVarint(std::span<const std::byte> b, size_t& at, uint64_t& v) {
  v = 0;
  // The bound allows ten bytes, shifts 0 to 63; a shift of 64 or more would be undefined.
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= b.size()) return false;
    auto x = std::to_integer<uint8_t>(b[at++]);
    v |= uint64_t(x & 0x7F) << shift;
    if (!(x & 0x80)) return true;
  }
  return false;
}

bool isVision(const std::shared_ptr<const Addons>& a) { return a && a->Flow == kFlowVision; }

}  // namespace

Result<std::vector<std::byte>> EncodeAddons(const Addons& a) {
  std::vector<std::byte> out;
  putField(out, kTagFlow, std::as_bytes(std::span(a.Flow)));
  putField(out, kTagSeed, a.Seed);
  // The tag and length bytes count too: a Flow of 252 bytes alone makes 1 + 2 + 252 = 255 and
  // passes, one of 253 fails.
  if (out.size() > 255) return Fail(Errorf("vless: addons of %d bytes are too long", out.size()));
  return out;
}

Result<Addons> DecodeAddons(std::span<const std::byte> b) {
  // Allocated once and not freed, so the reference stays valid even during static destruction.
  static const Error& bad = *new Error(Error::New("vless: bad addons"));
  Addons a;
  size_t at = 0;
  while (at < b.size()) {
    uint64_t key = 0, n = 0;
    if (!getVarint(b, at, key)) return Fail(bad);
    uint64_t field = key >> 3;
    switch (key & 7) {
      case 0:
        if (!getVarint(b, at, n)) return Fail(bad);
        break;
      case 1:
      case 5: {
        size_t w = (key & 7) == 1 ? 8 : 4;
        if (b.size() - at < w) return Fail(bad);
        at += w;
        break;
      }
      case 2: {
        // n is compared with what is left instead of adding it to at, because a length near 2^64
        // would wrap the sum and pass. The subtraction can't wrap, as at stays within b.
        if (!getVarint(b, at, n) || n > b.size() - at) return Fail(bad);
        auto v = b.subspan(at, size_t(n));
        at += size_t(n);
        if (field == 1) {
          // Assigning replaces the old value, so when a field is repeated the last one counts.
          a.Flow.assign(reinterpret_cast<const char*>(v.data()), v.size());
        } else if (field == 2) {
          a.Seed.assign(v.begin(), v.end());
        }
        // Skips the check below the switch, which would otherwise reject fields 1 and 2 in their
        // proper form.
        continue;
      }
      default: return Fail(bad);
    }
    // Flow and Seed are length-delimited: another wire type under their numbers is no Addons.
    if (field == 1 || field == 2) return Fail(bad);
  }
  return a;
}

Result<DstAddr> DstAddrOf(const NetAddr& addr, bool udp, bool mux) {
  DstAddr d;
  d.UDP = udp;
  // Mux holds only together with udp; a TCP destination keeps its address and goes out as command
  // 1.
  d.Mux = mux && udp;
  if (addr.ap.IsValid()) {
    // The type is chosen after Unmap, so an address it turns into IPv4 goes out as type 1 with
    // four bytes.
    auto ip = addr.ap.addr.Unmap();
    d.Port = addr.ap.port;
    if (ip.Is4()) {
      auto v4 = ip.As4();
      d.AddrType = kAddrIPv4;
      for (auto x : v4) d.Addr.push_back(std::byte(x));
    } else {
      d.AddrType = kAddrIPv6;
      for (auto x : ip.Bytes()) d.Addr.push_back(std::byte(x));
    }
    return d;
  }
  if (addr.host.size() > 255) return Fail(Errorf("vless: domain name of %d bytes is too long", addr.host.size()));
  d.Port = addr.hostPort;
  d.AddrType = kAddrDomain;
  d.Addr.push_back(std::byte(addr.host.size()));
  auto name = std::as_bytes(std::span(addr.host));
  d.Addr.insert(d.Addr.end(), name.begin(), name.end());
  return d;
}

Result<std::vector<std::byte>> EncodeRequestHeader(const Client& client, const DstAddr& dst) {
  std::vector<std::byte> addons;
  if (client.addons) {
    auto a = EncodeAddons(*client.addons);
    if (!a) return Fail(a.error());
    addons = std::move(*a);
  }
  std::vector<std::byte> h;
  // 22 is version 1, id 16, addons length 1, command 1, port 2 and address type 1; an IPv4 request
  // without addons takes 26 bytes.
  h.reserve(22 + addons.size() + dst.Addr.size());
  h.push_back(std::byte{kVersion});
  h.insert(h.end(), client.id.begin(), client.id.end());
  // The cast loses nothing, since EncodeAddons refuses more than 255 bytes.
  h.push_back(std::byte(addons.size()));
  h.insert(h.end(), addons.begin(), addons.end());
  if (dst.Mux) {
    h.push_back(std::byte(Command::Mux));
    return h;
  }
  h.push_back(std::byte(dst.UDP ? Command::Udp : Command::Tcp));
  h.push_back(std::byte(dst.Port >> 8));
  h.push_back(std::byte(dst.Port));
  h.push_back(std::byte{dst.AddrType});
  h.insert(h.end(), dst.Addr.begin(), dst.Addr.end());
  return h;
}

const Error& ErrUnexpectedResponseVersion() {
  static const Error& e = *new Error(Error::New("unexpected response version"));
  return e;
}

Conn::Conn(net::ConnPtr inner, const Client& client, DstAddr dst)
    : inner_(std::move(inner)), dst_(std::move(dst)), id_(client.id), addons_(client.addons) {}

Task<Result<void>> Conn::recvResponse() {
  std::byte head[2];
  if (auto r = co_await socks5::ReadFull(*inner_, head); !r) {
    // A server that refuses the request (an unknown id) or cannot reach the destination closes
    // without a response: a failure to tell, not the end of the stream.
    if (r.error().Is(net::ErrEOF())) {
      co_return Fail(
          Error::New("vless: the server closed the connection without a response (it refused the request, or could not "
                     "reach the destination)"));
    }
    co_return r;
  }
  if (head[0] != std::byte{kVersion}) co_return Fail(ErrUnexpectedResponseVersion());
  if (size_t n = std::to_integer<size_t>(head[1]); n > 0) {
    std::byte skip[255];
    if (auto r = co_await socks5::ReadFull(*inner_, std::span(skip, n)); !r) co_return r;
  }
  co_return Result<void>{};
}

Task<Result<void>> Conn::sendRequest(std::span<const std::byte> payload) {
  auto h = EncodeRequestHeader(Client{id_, addons_}, dst_);
  if (!h) co_return Fail(h.error());
  // Header and payload in one buffer, one write: a peer may take the header's end from the
  // first read.
  size_t front = inner_->FrontHeadroom();
  auto b = buf::Buffer::WithHeadroom(front, front + h->size() + payload.size() + inner_->RearHeadroom());
  b.Write(*h);
  b.Write(payload);
  co_return co_await inner_->WriteBuffer(std::move(b));
}

Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  if (!received_) {
    if (auto r = co_await recvResponse(); !r) co_return Fail(r.error());
    // Set only after the whole header was accepted; until then ReaderReplaceable stays false.
    received_ = true;
  }
  co_return co_await inner_->Read(b);
}

Task<Result<void>> Conn::ReadBuffer(buf::Buffer& b) {
  if (!received_) {
    if (auto r = co_await recvResponse(); !r) co_return r;
    received_ = true;
  }
  co_return co_await inner_->ReadBuffer(b);
}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> b) {
  if (sent_) co_return co_await inner_->Write(b);
  if (auto r = co_await sendRequest(b); !r) co_return Fail(r.error());
  // After a failed write the flag stays false, so the next write carries the header again.
  sent_ = true;
  // Counts the caller's bytes only, without the header.
  co_return b.size();
}

Task<Result<void>> Conn::WriteBuffer(buf::Buffer b) {
  if (sent_) co_return co_await inner_->WriteBuffer(std::move(b));
  auto h = EncodeRequestHeader(Client{id_, addons_}, dst_);
  if (!h) co_return Fail(h.error());
  Result<void> r;
  if (b.Start() >= h->size()) {
    // Room in front: the header goes in place and the buffer itself is the one write.
    std::memcpy(b.ExtendHeader(h->size()).data(), h->data(), h->size());
    r = co_await inner_->WriteBuffer(std::move(b));
  } else {
    // Kept in a local because sendRequest gets only a view of these bytes and copies them behind a
    // fresh header.
    buf::Buffer given = std::move(b);
    r = co_await sendRequest(given.Bytes());
  }
  if (r) sent_ = true;
  co_return r;
}

Result<net::ConnPtr> NewConn(net::ConnPtr conn, const Client& client, DstAddr dst) {
  // conn is copied here, not moved, because the Vision layer below needs it as well.
  auto c = std::make_shared<Conn>(conn, client, std::move(dst));
  // Vision looks below the VLESS layer (from conn down) for the TLS or encryption layer it skips.
  if (isVision(client.addons)) return vision::NewConn(std::move(c), std::move(conn), client.id);
  return net::ConnPtr(std::move(c));
}

}  // namespace vantorel::vless
