// The handshake head readers on arbitrary bytes: the server's request head reader (with the
// early-data decoder), the client's response head reader and the HTTP/1.1 obfuscation's response
// head skipper. No crash, no endless loop, the bounds hold, and the bytes behind a head stay
// readable in order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/net/buffered_conn.h"
#include "input_conn.h"
#include "piece_conn.h"
#include "transport/v2ray/http.h"
#include "transport/v2ray/websocket.h"

namespace {

using namespace vantorel;

// Reads what follows the head and checks it is the input's tail.
Task<> checkRest(net::BufferedConn& c, std::string_view input) {
  std::string rest;
  std::byte buf[4096];
  for (;;) {
    auto r = co_await c.Read(buf);
    if (!r) break;
    rest.append(reinterpret_cast<const char*>(buf), *r);
  }
  if (rest.size() > input.size() || input.substr(input.size() - rest.size()) != rest) __builtin_trap();
}

Task<> run(asio::any_io_executor ex, std::string_view input, size_t piece, int which) {
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  auto in = std::make_shared<fuzzing::InputConn>(bytes, ex);
  auto c = net::NewBufferedConn(std::make_shared<fuzzing::PieceConn>(in, piece));
  if (which == 0) {
    auto r = co_await v2ray::ReadRequestHead(*c);
    if (!r) co_return;
    (void)v2ray::IsV2rayHttpUpdate(*r);
    (void)r->Get("Sec-Websocket-Protocol");
  } else if (which == 1) {
    auto r = co_await v2ray::ReadResponseHead(*c);
    if (!r) co_return;
    if (r->Status.size() > v2ray::kMaxHandshakeHead) __builtin_trap();
  } else {
    auto r = co_await v2ray::SkipResponseHead(*c, 4096);
    if (!r) co_return;
  }
  co_await checkRest(*c, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = 1 + data[0] % 64;
  int which = (data[0] >> 6) % 3;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (which == 0 || which == 1) {
    // The early-data decoder reads a header value of the same request.
    (void)v2ray::DecodeEarlyData(input.substr(0, 64));
  }
  fuzzing::RunToEnd([&](asio::any_io_executor ex) { return run(ex, input, piece, which); });
  return 0;
}
