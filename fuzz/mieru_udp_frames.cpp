// What a mieru UDP association reads from its session: frames (0x00, length, datagram, 0xFF)
// around SOCKS5 UDP datagrams, decoded frame by frame as the server's handler does.
#include <cstdint>
#include <span>

#include "protocol/mieru/server.h"
#include "transport/socks5/socks5.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = std::as_bytes(std::span(data, size));
  while (!in.empty()) {
    std::span<const std::byte> d;
    auto used = protocol::mieru::ParseUDPFrame(in, d);
    if (!used || *used == 0) break;
    in = in.subspan(*used);
    auto v = socks5::DecodeUDPPacket(d);
    if (!v) break;
    (void)socks5::Addr(v->addr).ToNetAddr("udp");
  }
  return 0;
}
