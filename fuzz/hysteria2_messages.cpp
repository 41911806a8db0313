// The Hysteria2 readers on what a peer sends: a TCP request or response on a stream (read in
// pieces), and a sequence of datagrams parsed as UDP messages and fed to one session's
// reassembly. The first input byte picks the mode (and, for streams, the piece size). A parsed
// message must encode to no more bytes and read back the same; a reassembled packet never exceeds a UDP
// payload and the reassembly never holds more packets than its bound.
#include <cstdint>
#include <span>

#include "input_conn.h"
#include "protocol/hysteria2/choices.h"
#include "protocol/hysteria2/protocol.h"

using namespace vantorel;
using namespace vantorel::hysteria2;

namespace {

void datagrams(std::span<const uint8_t> in) {
  Defragger d;
  // Each datagram: two length bytes, then that many bytes.
  while (in.size() >= 2) {
    size_t n = std::min<size_t>(size_t(in[0]) << 8 | in[1], in.size() - 2);
    auto dg = in.subspan(2, n);
    in = in.subspan(2 + n);
    auto m = ParseUDPMessage(dg);
    if (!m) continue;
    // Lengths may come in longer varints than ours: the encoding is never longer and reads back
    // the same message.
    auto back = m->Encode();
    auto again = ParseUDPMessage(back);
    if (back.size() > dg.size() || !again || again->SessionID != m->SessionID || again->PacketID != m->PacketID ||
        again->FragID != m->FragID || again->FragCount != m->FragCount || again->Addr != m->Addr ||
        again->Data != m->Data)
      __builtin_trap();
    (void)ParseAddrText(m->Addr);
    auto whole = d.Feed(std::move(*m));
    if (whole && (whole->Data.size() > kMaxReassembledSize || whole->FragCount != 1)) __builtin_trap();
    if (d.PendingPackets() > kMaxPendingPackets) __builtin_trap();
  }
}

void stream(std::span<const uint8_t> in, size_t step, bool request) {
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto conn = std::make_shared<fuzzing::InputConn>("", in, step, ex);
    for (;;) {
      if (request) {
        auto r = co_await ReadTCPRequest(*conn);
        if (!r) co_return;
        if (r->size() > kMaxAddressLength) __builtin_trap();
      } else {
        auto r = co_await ReadTCPResponse(*conn);
        if (!r) co_return;
        if (r->Message.size() > kMaxMessageLength) __builtin_trap();
      }
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
    case 1: datagrams(in); break;
    case 2: stream(in, (data[0] >> 2) + 1, true); break;
    default: stream(in, (data[0] >> 2) + 1, false); break;
  }
  return 0;
}
