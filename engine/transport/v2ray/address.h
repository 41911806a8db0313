#pragma once
// The destination address in VMess form (port first), shared by the VMess request header and the
// mux frames that carry VMess and VLESS sub-sessions.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/netip.h"

namespace vantorel::v2ray {

// Port (big-endian), then type 1 IPv4 (4 bytes), 2 domain (length byte, name), 3 IPv6 (16 bytes).
// A domain longer than 255 bytes or an address that is neither fails.
Result<void> AppendAddress(std::vector<std::byte>& out, const NetAddr& dest);

struct ParsedAddress {
  NetAddr addr;
  size_t size = 0;  // bytes it took
};
// The address at the front of b, for `network` ("tcp" or "udp"). Fails with "vmess: short
// address" when b ends inside it, "vmess: bad address type: N" for an unknown type and
// "vmess: empty domain name" for a zero-length name.
Result<ParsedAddress> ParseAddress(std::span<const std::byte> b, std::string network);

}  // namespace vantorel::v2ray
