// The KCP tunnel's snappy framing reader on arbitrary bytes, fed in pieces whose sizes the first
// byte picks: every chunk it accepts must hold at most one block, and what it decodes, framed
// again by the writer, must read back the same.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/shadowsocks/kcptun/snappy_stream.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = size_t(data[0]) * 7 + 1;
  kcptun::SnappyFrameReader r;
  std::vector<uint8_t> all, chunk;
  bool failed = false;
  for (size_t off = 1; off < size && !failed; off += step) {
    r.Feed({data + off, std::min(step, size - off)});
    for (;;) {
      auto n = r.Next(chunk);
      if (!n) {
        failed = true;
        break;
      }
      if (!*n) break;
      if (chunk.size() > kcptun::kSnappyMaxBlock) __builtin_trap();
      all.insert(all.end(), chunk.begin(), chunk.end());
    }
  }
  kcptun::SnappyFrameWriter w;
  std::vector<uint8_t> wire;
  w.Encode(all, wire);
  kcptun::SnappyFrameReader back;
  back.Feed(wire);
  std::vector<uint8_t> again;
  for (;;) {
    auto n = back.Next(chunk);
    if (!n) __builtin_trap();
    if (!*n) break;
    again.insert(again.end(), chunk.begin(), chunk.end());
  }
  if (again != all) __builtin_trap();
  return 0;
}
