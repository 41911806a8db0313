// CONNECT-IP packet checks: an outgoing packet made ready in place keeps its length and loses one
// hop, and an IPv4 header then carries a valid checksum; a refused one is left as it was; the
// received-packet check never reads past the packet; a "too big" answer stays within its bound
// and quotes the packet's first bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "protocol/masque/packet.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> p(data, data + size);
  (void)masque::CheckReceivedPacket(p);
  if (auto a = masque::PacketTooBig(p, size * 7); !a.empty()) {
    bool is4 = (data[0] >> 4) == 4;
    size_t head = is4 ? 28 : 48;
    if (a.size() > (is4 ? 576u : 1280u) || a.size() < head) std::abort();
    if (!std::equal(a.begin() + long(head), a.end(), data)) std::abort();
  }
  auto r = masque::PrepareProxiedPacket(p);
  if (!r) {
    if (!std::equal(p.begin(), p.end(), data)) std::abort();
    return 0;
  }
  if ((data[0] >> 4) == 4) {
    if (p[8] + 1 != data[8]) std::abort();
    size_t hl = std::max<size_t>(20, size_t(p[0] & 0x0f) * 4);
    uint16_t c = masque::IPv4HeaderChecksum(std::span(p).first(hl));
    if (p[10] != uint8_t(c >> 8) || p[11] != uint8_t(c)) std::abort();
  } else if (p[7] + 1 != data[7]) {
    std::abort();
  }
  return 0;
}
