/*
 * Builds the DHCPDISCOVER packet and parses replies, both on the same layout: a fixed header, the
 * magic cookie, then options as code, length and value. Decode collects the options into a map by
 * code, which Type and NameServers then read. Numbers wider than a byte are big-endian.
 */
#include "component/dhcp/message.h"

#include <array>
#include <cstring>

namespace vantorel::dhcp {
namespace {

constexpr size_t kFixed = 236;  // op .. file, before the magic cookie
constexpr std::array<uint8_t, 4> kCookie = {99, 130, 83, 99};
constexpr size_t kMinBootp = 300;
constexpr uint8_t kPad = 0, kEnd = 255;

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}

}  // namespace

// Decode joins repeated options, so a message carrying this one twice has a 2-byte value and also
// gives 0.
uint8_t Message::Type() const {
  auto it = Options.find(kOptMessageType);
  if (it == Options.end() || it->second.size() != 1) return 0;
  return it->second[0];
}

Result<std::vector<uint8_t>> EncodeDiscover(uint32_t xid, std::span<const uint8_t> hw) {
  // The address field has 16 bytes at offset 28; a longer address would run into the fields after
  // it.
  if (hw.size() > 16) return Fail(Errorf("dhcp: hardware address of %d bytes", int(hw.size())));
  std::vector<uint8_t> b(kFixed, 0);
  b[0] = 1;  // BOOTREQUEST
  b[1] = 1;  // Ethernet
  b[2] = uint8_t(hw.size());
  put32(b, 4, xid);
  b[10] = 0x80;  // broadcast: we have no address to take a unicast reply on yet
  std::memcpy(b.data() + 28, hw.data(), hw.size());
  b.insert(b.end(), kCookie.begin(), kCookie.end());
  const uint8_t opts[] = {kOptMessageType,
                          1,
                          uint8_t(MessageType::Discover),
                          kOptParameterRequestList,
                          4,
                          kOptSubnetMask,
                          kOptRouter,
                          kOptDomainName,
                          kOptDomainNameServer,
                          kEnd};
  b.insert(b.end(), std::begin(opts), std::end(opts));
  // 236 + 4 + 10 bytes make 250, so 50 pad bytes follow the end option.
  if (b.size() < kMinBootp) b.resize(kMinBootp, kPad);
  return b;
}

Result<Message> Decode(std::span<const std::byte> in) {
  auto b = std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  // This one check covers every fixed offset read below, up to the end of the cookie.
  if (b.size() < kFixed + kCookie.size()) return Fail(Error::New("dhcp: message too short"));
  if (std::memcmp(b.data() + kFixed, kCookie.data(), kCookie.size()) != 0) {
    return Fail(Error::New("dhcp: bad magic cookie"));
  }
  Message m;
  m.Op = b[0];
  uint8_t hlen = b[2];
  if (hlen > 16) return Fail(Error::New("dhcp: bad hardware address length"));
  m.Xid = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
  m.Flags = uint16_t(b[10] << 8 | b[11]);
  m.ClientHW.assign(b.begin() + 28, b.begin() + 28 + hlen);
  size_t i = kFixed + kCookie.size();
  while (i < b.size()) {
    uint8_t code = b[i++];
    // Pad and end are single bytes with no length after them, so both are handled before a length
    // is read.
    if (code == kPad) continue;
    if (code == kEnd) return m;
    if (i >= b.size()) return Fail(Error::New("dhcp: option without length"));
    size_t len = b[i++];
    // Compares with what is left instead of adding to i; i is at most b.size() here, so the
    // subtraction cannot wrap.
    if (len > b.size() - i) return Fail(Error::New("dhcp: option overruns the message"));
    auto& v = m.Options[code];
    v.insert(v.end(), b.begin() + i, b.begin() + i + len);
    i += len;
  }
  // No end option: servers that stop at the datagram's end are common enough to accept.
  return m;
}

std::vector<IPAddr> NameServers(const Message& m) {
  std::vector<IPAddr> out;
  auto it = m.Options.find(kOptDomainNameServer);
  if (it == m.Options.end()) return out;
  const auto& v = it->second;
  // A 10-byte value gives two addresses, and one under 4 bytes gives none, just as a missing
  // option does.
  for (size_t i = 0; i + 4 <= v.size(); i += 4) {
    out.push_back(IPAddr::V4({v[i], v[i + 1], v[i + 2], v[i + 3]}));
  }
  return out;
}

}  // namespace vantorel::dhcp
