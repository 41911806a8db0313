// The WebSocket frame reader on arbitrary bytes from a peer, as client and as server: no crash,
// no endless loop, never more bytes handed on than arrived, and a failed read stays failed. What
// the control handler writes back (pongs, close answers) is collected and dropped.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/asio.h"
#include "input_conn.h"
#include "piece_conn.h"
#include "transport/v2ray/websocket.h"

namespace {

using namespace vantorel;

Task<> run(asio::any_io_executor ex, std::span<const uint8_t> input, size_t piece, bool client, size_t readSize) {
  auto in = std::make_shared<fuzzing::InputConn>(input, ex);
  auto ws = v2ray::NewWebsocketConn(std::make_shared<fuzzing::PieceConn>(in, piece), client);
  std::byte buf[512];
  size_t total = 0;
  for (;;) {
    auto r = co_await ws->Read(std::span(buf, readSize));
    if (!r) {
      auto again = co_await ws->Read(std::span(buf, readSize));
      if (again) __builtin_trap();
      break;
    }
    if (*r == 0 || *r > readSize) __builtin_trap();
    total += *r;
    if (total > input.size()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = 1 + data[0] % 32;
  bool client = data[0] & 0x80;
  size_t readSize = 1 + data[1] % 512;
  std::span<const uint8_t> input(data + 2, size - 2);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) { return run(ex, input, piece, client, readSize); });
  return 0;
}
