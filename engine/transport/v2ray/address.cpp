#include "transport/v2ray/address.h"

namespace vantorel::v2ray {

namespace {
void put16(std::vector<std::byte>& out, uint16_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v));
}
}  // namespace

Result<void> AppendAddress(std::vector<std::byte>& out, const NetAddr& dest) {
  if (dest.ap.IsValid()) {
    put16(out, dest.ap.port);
    IPAddr a = dest.ap.addr.Unmap();
    const auto& b = a.Bytes();
    out.push_back(std::byte(a.Is4() ? 1 : 3));
    for (size_t i = 0; i < (a.Is4() ? 4u : 16u); ++i) out.push_back(std::byte(b[i]));
    return {};
  }
  // Both checks come before the first push, so a failure leaves out as it was.
  if (dest.host.empty()) return Fail(Error::New("vmess: destination address missing"));
  if (dest.host.size() > 255) return Fail(Errorf("vmess: domain name too long: %d bytes", dest.host.size()));
  put16(out, dest.hostPort);
  out.push_back(std::byte{2});
  out.push_back(std::byte(dest.host.size()));
  const auto* h = reinterpret_cast<const std::byte*>(dest.host.data());
  out.insert(out.end(), h, h + dest.host.size());
  return {};
}

Result<ParsedAddress> ParseAddress(std::span<const std::byte> b, std::string network) {
  static const Error* shortAddr = new Error(Error::New("vmess: short address"));
  if (b.size() < 4) return Fail(*shortAddr);
  auto port = static_cast<uint16_t>(std::to_integer<unsigned>(b[0]) << 8 | std::to_integer<unsigned>(b[1]));
  unsigned type = std::to_integer<unsigned>(b[2]);
  ParsedAddress out;
  out.addr.network = std::move(network);
  if (type == 1 || type == 3) {
    size_t n = type == 1 ? 4 : 16;
    if (b.size() < 3 + n) return Fail(*shortAddr);
    std::array<uint8_t, 16> a{};
    for (size_t i = 0; i < n; ++i) a[i] = std::to_integer<uint8_t>(b[3 + i]);
    IPAddr ip = type == 1 ? IPAddr::V4({a[0], a[1], a[2], a[3]}) : IPAddr::V6(a);
    out.addr.ap = AddrPort{ip, port};
    out.size = 3 + n;
    return out;
  }
  if (type != 2) return Fail(Errorf("vmess: bad address type: %d", type));
  size_t n = std::to_integer<size_t>(b[3]);
  if (n == 0) return Fail(Error::New("vmess: empty domain name"));
  // An 11-byte name needs 15 bytes here: port, type, length byte and the name.
  if (b.size() < 4 + n) return Fail(*shortAddr);
  out.addr.host.assign(reinterpret_cast<const char*>(b.data() + 4), n);
  out.addr.hostPort = port;
  out.size = 4 + n;
  return out;
}

}  // namespace vantorel::v2ray
