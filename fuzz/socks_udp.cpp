// The header of a SOCKS5 UDP datagram. A decoded address must be whole, copy into an Addr
// unchanged, and the datagram encoded again from it and the payload must decode the same.
#include <algorithm>
#include <cstdint>
#include <span>

#include "transport/socks5/socks5.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = std::as_bytes(std::span(data, size));
  auto r = socks5::DecodeUDPPacket(in);
  if (!r) return 0;
  if (socks5::AddrLen(r->addr) != r->addr.size()) __builtin_trap();
  socks5::Addr addr(r->addr);
  if (!addr || !std::ranges::equal(addr.Bytes(), r->addr)) __builtin_trap();
  (void)addr.String();
  (void)addr.ToNetAddr();
  if (addr.Type() == socks5::AtypIPv4 && socks5::ParseAddr(addr.String()) != addr) __builtin_trap();

  auto again = socks5::EncodeUDPPacket(addr, r->payload);
  if (!again) __builtin_trap();
  auto bytes = std::as_bytes(again->Bytes());
  auto r2 = socks5::DecodeUDPPacket(bytes);
  if (!r2 || !std::ranges::equal(r2->addr, r->addr) || !std::ranges::equal(r2->payload, r->payload)) __builtin_trap();
  return 0;
}
