// The VLESS client's reading of what a server sent: the response header (version, addons skipped)
// and then the payload, by plain or buffered reads (the first input byte picks which and the read
// size), plus the addons decoder on the same bytes. Reading must end with end of stream or an
// error, never a crash or a count beyond the input.
#include <cstdint>
#include <span>
#include <vector>

#include "input_conn.h"
#include "protocol/vless/vless.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool buffered = data[0] & 1;
  const size_t readSize = 1 + size_t(data[0] >> 1) * 40;
  std::span<const uint8_t> stream(data + 1, size - 1);
  (void)vless::DecodeAddons(std::as_bytes(stream));
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto in = std::make_shared<fuzzing::InputConn>(stream, ex);
    vless::Conn conn(in, vless::Client{}, vless::DstAddr{});
    size_t total = 0;
    std::vector<std::byte> b(readSize);
    for (;;) {
      size_t n = 0;
      if (buffered) {
        auto bb = buf::Buffer::New(readSize);
        if (!co_await conn.ReadBuffer(bb)) break;
        n = bb.Len();
      } else {
        auto r = co_await conn.Read(b);
        if (!r) break;
        n = *r;
      }
      if (n > readSize || !conn.ReaderReplaceable()) __builtin_trap();
      total += n;
      if (total + 2 > stream.size()) __builtin_trap();  // the 2-byte header is never payload
    }
    (void)conn.Close();
  });
  return 0;
}
