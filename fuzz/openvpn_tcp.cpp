// The OpenVPN TCP framing: packets read off a stream with their 2-byte lengths.
#include <cstdint>

#include "input_conn.h"
#include "protocol/openvpn/link.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<void> {
    auto conn = std::make_shared<fuzzing::InputConn>(std::span<const uint8_t>(data, size), ex);
    auto io = openvpn::NewStreamPacketIO(conn);
    const auto ctx = Context::Background();
    for (;;) {
      auto rd = io->ReadPacket(ctx);
      auto p = co_await std::move(rd);
      if (!p) break;
    }
  });
  return 0;
}
