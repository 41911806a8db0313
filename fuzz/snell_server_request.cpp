// The Snell server's request reader over a decrypted stream: the first input byte sets the chunk
// size the stream hands out, the rest is what the client sent. Requests are read one after the
// other as on a reused stream; after a UDP request the bytes the reader holds and every later
// chunk are parsed as datagrams. An accepted connect has a host; a datagram's payload lies inside
// its chunk.
#include <cstdint>
#include <span>
#include <vector>

#include "input_conn.h"
#include "protocol/snell/server.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0];
  std::span<const uint8_t> stream(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto in = std::make_shared<fuzzing::InputConn>("", stream, step, ex);
    for (int i = 0; i < 64; ++i) {
      snell::server::RequestReader r(in);
      auto req = co_await snell::server::ReadRequest(r);
      if (!req) co_return;
      if (req->clientID.size() > 255) __builtin_trap();
      if (req->command == snell::kCommandConnect || req->command == snell::kCommandConnectV2) {
        if (req->host.empty() || req->host.size() > 255) __builtin_trap();
        continue;
      }
      if (req->command != snell::kCommandUDP) co_return;
      std::vector<std::byte> chunk(r.Held().begin(), r.Held().end());
      for (int j = 0; j < 256; ++j) {
        if (chunk.empty()) {
          chunk.resize(snell::kMaxPacket);
          auto n = co_await in->Read(chunk);
          if (!n) co_return;
          chunk.resize(*n);
        }
        auto p = snell::ParseUDPRequest(chunk);
        if (p &&
            (p->payload.data() < chunk.data() || p->payload.data() + p->payload.size() > chunk.data() + chunk.size())) {
          __builtin_trap();
        }
        chunk.clear();
      }
      co_return;
    }
  });
  return 0;
}
