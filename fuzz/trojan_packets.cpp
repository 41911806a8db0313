// The Trojan packet readers over what a server sent: the first input byte picks the reader
// (ReadPacket, ReadFrom of the packet connection, or WaitReadFrom) and the buffer size, the rest
// is the stream. Reading must end with end of stream or an error, never a crash, a hang or a
// count beyond the buffer or the input.
#include <cstdint>
#include <span>
#include <vector>

#include "input_conn.h"
#include "protocol/trojan/trojan.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 3;
  const size_t bufSize = 200 + size_t(data[0] >> 2) * 160;  // 200 to 10280: under and over 259
  std::span<const uint8_t> stream(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto in = std::make_shared<fuzzing::InputConn>(stream, ex);
    trojan::PacketConn pc(in);
    std::vector<std::byte> b(bufSize);
    size_t total = 0;
    for (;;) {
      size_t n = 0;
      if (mode == 0) {
        auto r = co_await trojan::ReadPacket(*in, b);
        if (!r) break;
        n = r->n;
        if (r->n > b.size() || r->n + r->remain > trojan::kMaxPacketPayload) __builtin_trap();
        if (r->remain > 0) break;  // the rest of the payload is not framed: stop like a caller
      } else if (mode == 1) {
        auto r = co_await pc.ReadFrom(b);
        if (!r) break;
        n = r->first;
        if (n > b.size() || !r->second.IsValid()) __builtin_trap();
      } else {
        auto r = co_await pc.WaitReadFrom();
        if (!r) break;
        n = r->data.Len();
        if (n > buf::kPacketBufferSize || (n == 0) != r->data.IsNull() || !r->from.IsValid()) __builtin_trap();
      }
      total += n;
      if (total > stream.size()) __builtin_trap();
    }
    (void)pc.Close();
  });
  return 0;
}
