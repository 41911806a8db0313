// HTTP/3 frames as a peer sends them: the first input byte picks a control stream (SETTINGS
// first, then GOAWAY, MAX_PUSH_ID, CANCEL_PUSH, unknown frames skipped) from a client or from a
// server, or a request or response stream (the head, DATA read to the end, trailers); the rest is
// the stream. Lengths are checked before any
// payload is read, so no input makes the reader buffer more than the limits.
#include <cstdint>
#include <span>

#include "input_conn.h"
#include "transport/http3/conn.h"
#include "transport/http3/qpack.h"

using namespace vantorel;
using namespace vantorel::http3;

namespace {

Task<> control(FrameReader& r, bool server) {
  ControlParser parser(server);
  for (;;) {
    auto h = co_await r.NextHeader();
    if (!h || !*h) co_return;
    auto [type, length, size] = **h;
    auto step = parser.Header(type, length);
    if (!step) co_return;
    if (*step == ControlParser::Step::Skip) {
      if (!co_await r.Skip(length)) co_return;
      continue;
    }
    auto p = co_await r.ReadPayload(length);
    if (!p || !parser.Payload(type, *p)) co_return;
  }
}

Task<> request(FrameReader& r, bool server) {
  auto head = co_await ReadHead(server, r);
  if (!head || !*head) co_return;
  if (server)
    (void)ParseRequestFields(std::move(**head));
  else
    (void)ParseResponseFields(std::move(**head));
  for (;;) {
    auto h = co_await r.NextHeader();
    if (!h || !*h) co_return;
    auto [type, length, size] = **h;
    if (!CheckFrameLength(type, length)) co_return;
    if (type == kFrameHeaders) {
      auto p = co_await r.ReadPayload(length);
      if (!p) co_return;
      auto f = DecodeFieldSection(*p);
      if (!f || !CheckTrailerFields(*f)) co_return;
    } else if (!co_await r.Skip(length)) {
      co_return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 4;
  std::span<const uint8_t> stream(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto conn = std::make_shared<fuzzing::InputConn>(stream, ex);
    FrameReader r(conn);
    if (mode < 2)
      co_await control(r, mode == 0);
    else
      co_await request(r, mode == 2);
  });
  return 0;
}
