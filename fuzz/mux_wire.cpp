// The framing around the multiplexer's sessions and the datagram streams, as read from a peer:
// the first input byte picks the reader. 0: preface, padding layer and stream request; 1: a
// stream response; 2: UDP-over-TCP version 2 header and packets; 3: packet-address packets;
// 4: a GOST relay response and its datagrams.
#include <cstdint>
#include <span>

#include "input_conn.h"
#include "protocol/gost/gost.h"
#include "transport/mux/protocol.h"
#include "transport/uot/uot.h"

using namespace vantorel;

namespace {

Task<> readPackets(net::PacketConnPtr pc) {
  std::byte b[2048];
  for (int i = 0; i < 64; ++i) {
    auto r = co_await pc->ReadFrom(b);
    if (!r) break;
    if (r->first > sizeof b) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 5;
  std::span<const uint8_t> stream(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    net::ConnPtr conn = std::make_shared<fuzzing::InputConn>(stream, ex);
    switch (mode) {
      case 0: {
        auto p = co_await mux::ReadPreface(*conn);
        if (!p) co_return;
        if (p->version > 1) __builtin_trap();
        if (p->padding) conn = mux::NewPaddingConn(conn);
        auto r = co_await mux::ReadStreamRequest(*conn);
        if (r && !r->destination.IsValid() && r->destination.host.empty()) {
          // A request always names some destination (an empty name is a valid read).
          if (r->destination.ap.IsValid()) __builtin_trap();
        }
        std::byte b[256];
        while (co_await conn->Read(b)) {
        }
        break;
      }
      case 1: (void)co_await mux::ReadStreamResponse(*conn); break;
      case 2: {
        auto h = co_await uot::ReadUotHeader(*conn);
        if (!h) co_return;
        auto dest = h->Destination.ToNetAddr("udp");
        co_await readPackets(uot::NewPacketStream(conn, h->IsConnect ? uot::AddrForm::None : uot::AddrForm::Uot, dest));
        break;
      }
      case 3: co_await readPackets(uot::NewPacketStream(conn, uot::AddrForm::Socks, {})); break;
      case 4: {
        if (!co_await gost::ReadRelayResponse(*conn)) co_return;
        co_await readPackets(gost::NewRelayPacketConn(conn, NetAddr::Udp(*AddrPort::Parse("127.0.0.1:53"))));
        break;
      }
    }
  });
  return 0;
}
