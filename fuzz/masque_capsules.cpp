// The HTTP/2 carrier of the MASQUE tunnel reading the server's body: capsules one after another,
// other types streamed past, DATAGRAM capsules above the bound ending the tunnel, malformed packets
// dropped; every packet handed out passes the checks, and the tunnel ends closed.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "input_conn.h"
#include "protocol/masque/client_h2.h"
#include "protocol/masque/packet.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto conn = std::make_shared<fuzzing::InputConn>(in, ex);
    auto ip = masque::NewH2IpConn(conn);
    for (;;) {
      auto p = co_await ip->ReadPacket();
      if (!p) break;
      if (!masque::CheckReceivedPacket(*p) || p->size() > masque::kMaxDatagramCapsule) std::abort();
    }
    auto after = co_await ip->ReadPacket();
    if (after || !after.error().Is(net::ErrClosed())) std::abort();
  });
  return 0;
}
