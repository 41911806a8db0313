// The address that leads a decrypted datagram at the classic Shadowsocks server: a length is
// either 0 (dropped) or that of a whole address that fits the datagram and copies unchanged.
#include <cstdint>
#include <span>

#include "protocol/shadowsocks/server.h"
#include "transport/socks5/socks5.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = std::as_bytes(std::span(data, size));
  size_t n = shadowsocks::server::DatagramAddrLen(in);
  if (n == 0) return 0;
  if (n > size) __builtin_trap();
  auto head = in.first(n);
  socks5::Addr addr(head);
  if (!addr || addr.Bytes().size() != n) __builtin_trap();
  (void)addr.String();
  return 0;
}
