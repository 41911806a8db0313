// The datagram readers of a VLESS UDP request (2-byte length, payload) over what a server sent:
// the first input byte picks ReadFrom (and its buffer size) or WaitReadFrom, the rest is the
// stream. Reading must end with end of stream or an error, never a crash or a datagram beyond
// the buffer or the input.
#include <cstdint>
#include <span>
#include <vector>

#include "input_conn.h"
#include "protocol/vless/packet.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool wait = data[0] & 1;
  const size_t bufSize = size_t(data[0] >> 1) * 520;  // 0 to 66040: under and over 65535
  std::span<const uint8_t> stream(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto in = std::make_shared<fuzzing::InputConn>(stream, ex);
    NetAddr remote = NetAddr::Udp(*AddrPort::Parse("127.0.0.1:53"));
    vless::PacketConn pc(in, remote);
    std::vector<std::byte> b(bufSize);
    size_t total = 0;
    for (;;) {
      size_t n = 0;
      if (wait) {
        auto r = co_await pc.WaitReadFrom();
        if (!r) break;
        n = r->data.Len();
        if ((n == 0) != r->data.IsNull() || r->from.ap != remote.ap) __builtin_trap();
      } else {
        auto r = co_await pc.ReadFrom(b);
        if (!r) break;
        n = r->first;
        if (n > b.size() || r->second.ap != remote.ap) __builtin_trap();
      }
      total += n + 2;
      if (total > stream.size()) __builtin_trap();
    }
    (void)pc.Close();
  });
  return 0;
}
