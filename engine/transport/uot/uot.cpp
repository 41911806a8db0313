#include "transport/uot/uot.h"

#include <cstring>

#include "common/net/pipe.h"

namespace vantorel::uot {
namespace {

const Error& errUnsupportedAddress() {
  static const Error& e = *new Error(Error::New("unsupported address"));
  return e;
}

uint16_t be16(const std::byte* p) { return uint16_t((uint8_t(p[0]) << 8) | uint8_t(p[1])); }

class PacketStream final : public net::PacketConn {
 public:
  PacketStream(net::ConnPtr stream, AddrForm form, NetAddr destination, std::vector<std::byte> prefix)
      : stream_(std::move(stream)), form_(form), dest_(std::move(destination)), prefix_(std::move(prefix)) {
    // In the connect form this address is handed out as the source of each packet, so it must read
    // as UDP whatever the caller passed.
    dest_.network = "udp";
  }

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    auto h = co_await readHead();
    if (!h) co_return Fail(h.error());
    if (h->second > b.size()) co_return Fail(Errorf("UoT read: %w", net::ErrShortBuffer()));
    if (auto r = co_await socks5::ReadFull(*stream_, b.first(h->second)); !r) {
      co_return Fail(Errorf("UoT read: %w", r.error()));
    }
    co_return std::pair<size_t, NetAddr>{h->second, std::move(h->first)};
  }

  Task<Result<net::Packet>> WaitReadFrom() override {
    auto h = co_await readHead();
    if (!h) co_return Fail(h.error());
    // An empty datagram is valid and is returned without taking a packet buffer.
    if (h->second == 0) co_return net::Packet{{}, std::move(h->first)};
    // The wire allows lengths up to 65535, so the length is checked before it is used to slice the
    // buffer.
    if (h->second > buf::kPacketBufferSize) co_return Fail(Errorf("UoT read: %w", net::ErrShortBuffer()));
    auto data = buf::NewPacket();
    if (auto r = co_await socks5::ReadFull(*stream_, data.Free().first(h->second)); !r) {
      co_return Fail(Errorf("UoT read: %w", r.error()));
    }
    data.Extend(h->second);
    co_return net::Packet{std::move(data), std::move(h->first)};
  }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    // The length field has two bytes, so 65535 is the largest payload it can express.
    if (b.size() > 0xFFFF) co_return Fail(Errorf("UoT write: %w", Error::New("packet too large")));
    // Room for the prefix, the longest address (type and length bytes, 255 of name, port), the
    // length field and the payload. WriteAddr does not check the space it gets, so this sum must
    // cover its worst case.
    auto out = buf::Buffer::New(prefix_.size() + 2 + 255 + 2 + 2 + b.size());
    out.Write(prefix_);
    if (form_ != AddrForm::None) {
      auto n = WriteAddr(form_, to, out.Free());
      if (!n) co_return Fail(n.error());
      out.Extend(*n);
    }
    // High byte first: a payload of 300 bytes is announced as 0x01 0x2C.
    std::byte len[2] = {std::byte(b.size() >> 8), std::byte(b.size() & 0xFF)};
    out.Write(len);
    out.Write(b);
    auto w = co_await stream_->WriteBuffer(std::move(out));
    if (!w) co_return Fail(w.error());
    // Cleared only after a successful write, so a packet refused for its address does not use up
    // the header; the next one still carries it.
    prefix_.clear();
    co_return b.size();
  }

  Result<void> Close() override { return stream_->Close(); }
  NetAddr LocalAddr() const override { return stream_->LocalAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return stream_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return stream_->SetWriteDeadline(t); }
  bool NeedAdditionalReadDeadline() const override { return true; }
  asio::any_io_executor Executor() const override { return stream_->Executor(); }

 private:
  // The address and the payload length of the next packet.
  Task<Result<std::pair<NetAddr, size_t>>> readHead() {
    // The connect form has no address on the wire, so the stored destination stands in for it.
    NetAddr a = dest_;
    if (form_ != AddrForm::None) {
      auto r = co_await ReadAddr(*stream_, form_);
      // Passed on without added text: in the address forms a stream that ends between packets
      // shows up here, at the type byte. An end at the length field is then in the middle of a
      // packet.
      if (!r) co_return Fail(r.error());
      a = std::move(*r);
    }
    std::byte b[2];
    if (auto r = co_await socks5::ReadFull(*stream_, b); !r) {
      // A clean end between packets is the end of the flow, not a broken packet.
      if (r.error().Is(net::ErrEOF()) && form_ == AddrForm::None) co_return Fail(r.error());
      co_return Fail(Errorf("UoT read: %w", r.error()));
    }
    co_return std::pair<NetAddr, size_t>{std::move(a), be16(b)};
  }

  net::ConnPtr stream_;
  AddrForm form_;
  NetAddr dest_;
  std::vector<std::byte> prefix_;
};

}  // namespace

bool IsDomainName(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  // An all-digit name is refused, and since dots do not count as non-digits, so is dotted text
  // such as 1.2.3.4.
  bool nonDigit = false;
  size_t label = 0;
  char prev = '.';
  for (char c : s) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      // label is counted up only after the checks before it pass, so the hyphen test sees 0 at the
      // start of a label and the 64th character fails.
      if (!ok || (label == 0 && c == '-') || ++label > 63) return false;
      if (c < '0' || c > '9') nonDigit = true;
    }
    prev = c;
  }
  // The last label has no dot after it to trigger the checks in the loop, so they are repeated
  // here. "a.." loses one dot and fails because its last label is empty.
  return label > 0 && prev != '-' && nonDigit;
}

Result<size_t> WriteAddr(AddrForm form, const NetAddr& a, std::span<std::byte> out) {
  const bool socks = form == AddrForm::Socks;
  size_t n = 0;
  uint16_t port = 0;
  if (a.ap.IsValid()) {
    IPAddr ip = a.ap.addr;
    port = a.ap.port;
    if (ip.Is4()) {
      auto v = ip.As4();
      out[0] = std::byte{uint8_t(socks ? 1 : 0)};
      std::memcpy(out.data() + 1, v.data(), 4);
      n = 5;
    } else {
      auto v = ip.As16();
      out[0] = std::byte{uint8_t(socks ? 4 : 1)};
      std::memcpy(out.data() + 1, v.data(), 16);
      n = 17;
    }
  } else {
    // The name's length must fit in one byte. This test comes before the domain check, which would
    // also refuse the name but with the other error.
    if (socks && a.host.size() > 255) return Fail(Error::New("fqdn too long"));
    if (!IsDomainName(a.host)) return Fail(errUnsupportedAddress());
    out[0] = std::byte{uint8_t(socks ? 3 : 2)};
    out[1] = std::byte(a.host.size());
    std::memcpy(out.data() + 2, a.host.data(), a.host.size());
    n = 2 + a.host.size();
    port = a.hostPort;
  }
  out[n] = std::byte(port >> 8);
  out[n + 1] = std::byte(port & 0xFF);
  return n + 2;
}

Task<Result<NetAddr>> ReadAddr(net::Conn& stream, AddrForm form) {
  const bool socks = form == AddrForm::Socks;
  std::byte t[1];
  if (auto r = co_await socks5::ReadFull(stream, t); !r) co_return Fail(r.error());
  int type = uint8_t(t[0]);
  int v4 = socks ? 1 : 0, v6 = socks ? 4 : 1, name = socks ? 3 : 2;
  NetAddr a;
  a.network = "udp";
  std::byte b[258];
  if (type == v4) {
    if (auto r = co_await socks5::ReadFull(stream, {b, 6}); !r)
      co_return Fail(Errorf("read ipv4 address: %w", r.error()));
    std::array<uint8_t, 4> ip;
    std::memcpy(ip.data(), b, 4);
    a.ap = {IPAddr::V4(ip), be16(b + 4)};
  } else if (type == v6) {
    if (auto r = co_await socks5::ReadFull(stream, {b, 18}); !r)
      co_return Fail(Errorf("read ipv6 address: %w", r.error()));
    std::array<uint8_t, 16> ip;
    std::memcpy(ip.data(), b, 16);
    a.ap = {IPAddr::V6(ip).Unmap(), be16(b + 16)};
  } else if (type == name) {
    if (auto r = co_await socks5::ReadFull(stream, {b, 1}); !r) co_return Fail(Errorf("read fqdn: %w", r.error()));
    size_t n = uint8_t(b[0]);
    if (auto r = co_await socks5::ReadFull(stream, {b, n}); !r) co_return Fail(Errorf("read fqdn: %w", r.error()));
    std::string host(reinterpret_cast<const char*>(b), n);
    auto ip = IPAddr::Parse(host);
    // The multiplexer's form sends no port after a name that is not a host name.
    bool hasPort = !socks || ip || IsDomainName(host);
    uint16_t port = 0;
    if (hasPort) {
      if (auto r = co_await socks5::ReadFull(stream, {b, 2}); !r) co_return Fail(Errorf("read port: %w", r.error()));
      port = be16(b);
    }
    if (ip) {
      a.ap = {ip->Unmap(), port};
    } else {
      a.host = std::move(host);
      a.hostPort = port;
    }
  } else {
    co_return Fail(Errorf("unknown address family: %d", type));
  }
  co_return a;
}

Result<std::vector<std::byte>> EncodeUotHeader(bool isConnect, const socks5::Addr& destination) {
  // An empty destination has no address bytes to send, so it is an error rather than a bare flag
  // byte.
  if (!destination) return Fail(errUnsupportedAddress());
  std::vector<std::byte> h;
  h.push_back(std::byte(isConnect ? 1 : 0));
  h.insert(h.end(), destination.Bytes().begin(), destination.Bytes().end());
  return h;
}

Task<Result<UotHeader>> ReadUotHeader(net::Conn& stream) {
  std::byte c[1];
  if (auto r = co_await socks5::ReadFull(stream, c); !r) co_return Fail(r.error());
  auto a = co_await socks5::ReadAddr0(stream);
  if (!a) co_return Fail(a.error());
  co_return UotHeader{c[0] != std::byte{0}, std::move(*a)};
}

net::PacketConnPtr NewPacketStream(net::ConnPtr stream, AddrForm form, NetAddr destination,
                                   std::vector<std::byte> prefix) {
  return std::make_shared<PacketStream>(std::move(stream), form, std::move(destination), std::move(prefix));
}

net::PacketConnPtr NewClientPacketConn(net::ConnPtr stream, int version, const socks5::Addr& destination) {
  std::vector<std::byte> header;
  if (version == 2) {
    if (auto h = EncodeUotHeader(false, destination)) header = std::move(*h);
  }
  // No destination is stored because in this form every packet names its own address. The flag in
  // the header is 0 for the same reason.
  return NewPacketStream(std::move(stream), AddrForm::Uot, {}, std::move(header));
}

}  // namespace vantorel::uot
