// IPv4 fragments into the joining of their datagrams, as the TUN stacks and the tunnels' stack
// take them from the device or a peer. The input is a run of pieces, each a 16-bit big-endian
// length and that many bytes, fed to one reassembler with the clock moving a second a piece: a
// joined packet is no fragment, holds what its header says and fits in 65,535 bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "netstack/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorel::netstack;
  Reassembler r;
  auto now = Reassembler::Clock::time_point{};
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 2) {
    size_t n = size_t(in[0]) << 8 | in[1];
    in = in.subspan(2);
    auto piece = in.first(std::min(n, in.size()));
    in = in.subspan(piece.size());
    now += std::chrono::seconds(1);
    if (auto whole = r.Add(piece, now)) {
      if (whole->size() > 0xffff || (size_t((*whole)[2]) << 8 | (*whole)[3]) != whole->size() || IsIPv4Fragment(*whole))
        __builtin_trap();
      (void)Parse(*whole);
    }
  }
  if (r.Pending() > Reassembler::kMaxPending) __builtin_trap();
  return 0;
}
