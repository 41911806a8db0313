#include "transport/uot/uot.h"

#include <cstring>

namespace vantorel::uot {
namespace {

const Error& errUnsupportedAddress() {
  static const Error e = Error::New("unsupported address");
  return e;
}

// 1-253 characters (254 with a final dot), labels of 1-63 letters, digits, '-' or '_', no label
// starting or ending with '-', and not all digits.
bool validDomain(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  bool nonDigit = false;
  size_t label = 0;
  char prev = '.';
  for (char c : s) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok || (label == 0 && c == '-') || ++label > 63) return false;
      if (c < '0' || c > '9') nonDigit = true;
    }
    prev = c;
  }
  return label > 0 && prev != '-' && nonDigit;
}

class ClientPacketConn final : public net::PacketConn {
 public:
  ClientPacketConn(net::ConnPtr stream, std::vector<std::byte> header)
      : stream_(std::move(stream)), header_(std::move(header)) {}

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    auto h = co_await readHead();
    if (!h) co_return Fail(h.error());
    if (h->second > b.size()) co_return Fail(Errorf("UoT read: %w", Error::New("short buffer")));
    if (auto r = co_await socks5::ReadFull(*stream_, b.first(h->second)); !r) {
      co_return Fail(Errorf("UoT read: %w", r.error()));
    }
    co_return std::pair<size_t, NetAddr>{h->second, std::move(h->first)};
  }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    if (b.size() > 0xFFFF) co_return Fail(Errorf("UoT write: %w", Error::New("packet too large")));
    auto out = buf::Buffer::New(header_.size() + 2 + 255 + 2 + 2 + b.size());
    out.Write(header_);
    auto n = WritePacketAddr(to, out.Free());
    if (!n) co_return Fail(n.error());
    out.Extend(*n);
    std::byte len[2] = {std::byte(b.size() >> 8), std::byte(b.size() & 0xFF)};
    out.Write(len);
    out.Write(b);
    auto w = co_await stream_->Write(out.Bytes());
    if (!w) co_return Fail(w.error());
    header_.clear();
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
  // The source address and the payload length of the next packet.
  Task<Result<std::pair<NetAddr, size_t>>> readHead() {
    std::byte t[1];
    if (auto r = co_await socks5::ReadFull(*stream_, t); !r) co_return Fail(r.error());
    NetAddr a;
    a.network = "udp";
    std::byte b[258];
    switch (static_cast<uint8_t>(t[0])) {
      case 0: {
        if (auto r = co_await socks5::ReadFull(*stream_, {b, 6}); !r) co_return Fail(Errorf("read ipv4 address: %w", r.error()));
        std::array<uint8_t, 4> ip;
        std::memcpy(ip.data(), b, 4);
        a.ap = {IPAddr::V4(ip), uint16_t((uint8_t(b[4]) << 8) | uint8_t(b[5]))};
        break;
      }
      case 1: {
        if (auto r = co_await socks5::ReadFull(*stream_, {b, 18}); !r) co_return Fail(Errorf("read ipv6 address: %w", r.error()));
        std::array<uint8_t, 16> ip;
        std::memcpy(ip.data(), b, 16);
        a.ap = {IPAddr::V6(ip).Unmap(), uint16_t((uint8_t(b[16]) << 8) | uint8_t(b[17]))};
        break;
      }
      case 2: {
        if (auto r = co_await socks5::ReadFull(*stream_, {b, 1}); !r) co_return Fail(Errorf("read fqdn: %w", r.error()));
        size_t n = uint8_t(b[0]);
        if (auto r = co_await socks5::ReadFull(*stream_, {b, n + 2}); !r) co_return Fail(Errorf("read fqdn: %w", r.error()));
        std::string host(reinterpret_cast<const char*>(b), n);
        uint16_t port = uint16_t((uint8_t(b[n]) << 8) | uint8_t(b[n + 1]));
        if (auto ip = IPAddr::Parse(host)) {
          a.ap = {ip->Unmap(), port};
        } else {
          a.host = std::move(host);
          a.hostPort = port;
        }
        break;
      }
      default: co_return Fail(Errorf("unknown address family: %d", static_cast<int>(uint8_t(t[0]))));
    }
    if (auto r = co_await socks5::ReadFull(*stream_, {b, 2}); !r) co_return Fail(Errorf("UoT read: %w", r.error()));
    size_t len = (uint8_t(b[0]) << 8) | uint8_t(b[1]);
    co_return std::pair<NetAddr, size_t>{std::move(a), len};
  }

  net::ConnPtr stream_;
  std::vector<std::byte> header_;  // the version-2 request until the first packet carries it
};

}  // namespace

Result<size_t> WritePacketAddr(const NetAddr& a, std::span<std::byte> out) {
  size_t n = 0;
  uint16_t port = 0;
  if (a.ap.IsValid()) {
    IPAddr ip = a.ap.addr;
    port = a.ap.port;
    if (ip.Is4()) {
      auto v = ip.As4();
      out[0] = std::byte{0};
      std::memcpy(out.data() + 1, v.data(), 4);
      n = 5;
    } else {
      auto v = ip.As16();
      out[0] = std::byte{1};
      std::memcpy(out.data() + 1, v.data(), 16);
      n = 17;
    }
  } else {
    if (!validDomain(a.host)) return Fail(errUnsupportedAddress());
    out[0] = std::byte{2};
    out[1] = std::byte(a.host.size());
    std::memcpy(out.data() + 2, a.host.data(), a.host.size());
    n = 2 + a.host.size();
    port = a.hostPort;
  }
  out[n] = std::byte(port >> 8);
  out[n + 1] = std::byte(port & 0xFF);
  return n + 2;
}

Result<std::vector<std::byte>> EncodeUotHeader(bool isConnect, const socks5::Addr& destination) {
  if (!destination) return Fail(errUnsupportedAddress());
  std::vector<std::byte> h;
  h.push_back(std::byte(isConnect ? 1 : 0));
  h.insert(h.end(), destination.Bytes().begin(), destination.Bytes().end());
  return h;
}

net::PacketConnPtr NewClientPacketConn(net::ConnPtr stream, int version, const socks5::Addr& destination) {
  std::vector<std::byte> header;
  if (version == 2) {
    if (auto h = EncodeUotHeader(false, destination)) header = std::move(*h);
  }
  return std::make_shared<ClientPacketConn>(std::move(stream), std::move(header));
}

}  // namespace vantorel::uot
