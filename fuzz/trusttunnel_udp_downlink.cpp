// The TrustTunnel UDP session's client's reader of downlink records (server to client): records one after another from
// the input, each payload checked against a reader's buffer whose size the first input byte picks. A payload that is
// read fits that buffer.
#include <array>
#include <cstdint>
#include <span>

#include "input_conn.h"
#include "protocol/trusttunnel/protocol.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t cap = size_t(data[0]) * 16;
  std::span<const uint8_t> in(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto conn = std::make_shared<fuzzing::InputConn>(in, ex);
    std::array<std::byte, 4096> buf;
    for (int i = 0; i < 64; ++i) {
      auto r = co_await trusttunnel::ReadDownlinkRecord(*conn, std::span(buf).first(cap));
      if (!r) co_return;
      if (r->first > cap) __builtin_trap();
    }
  });
  return 0;
}
