// The XHTTP server handler on arbitrary HTTP/1.1 input: request heads, chunked and sized bodies,
// padding extraction, session and sequence placements, upload data in headers and cookies. The
// first byte picks the configuration. No crash, no endless wait: every request ends with the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/asio.h"
#include "input_conn.h"
#include "piece_conn.h"
#include "transport/xhttp/server.h"

namespace {

using namespace vantorel;

xhttp::Config configFor(uint8_t b) {
  static constexpr std::string_view kPlacements[] = {"path", "query", "cookie", "header"};
  static constexpr std::string_view kData[] = {"body", "auto", "cookie", "header"};
  xhttp::Config c;
  c.Path = "/x";
  c.SessionPlacement = kPlacements[b & 3];
  c.SeqPlacement = kPlacements[(b >> 2) & 3];
  c.UplinkDataPlacement = kData[(b >> 4) & 3];
  c.UplinkDataKey = "d";
  c.XPaddingBytes = "1-64";
  c.ScMaxEachPostBytes = "256";
  c.ScMaxBufferedPosts = "4";
  // No keep-alive writes: they would outlive the input.
  c.ScStreamUpServerSecs = "0";
  if (b & 0x40) {
    c.XPaddingObfsMode = true;
    c.XPaddingPlacement = (b & 0x80) ? "cookie" : "queryInHeader";
    c.XPaddingKey = "p";
    c.XPaddingHeader = "X-P";
    c.XPaddingMethod = (b & 0x80) ? "tokenish" : "repeat-x";
  }
  return c;
}

// Reads what the peer uploads and answers it once, then ends.
Task<void> drain(net::ConnPtr c) {
  std::byte buf[512];
  for (int i = 0; i < 64; i++) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write(std::span(buf).first(*n))) break;
  }
  (void)c->Close();
}

Task<> run(asio::any_io_executor ex, uint8_t pick, std::span<const uint8_t> input, size_t piece) {
  xhttp::ServerOptions o;
  o.SessionTimeout = std::chrono::milliseconds(1);
  o.MaxQueuedBytes = 4096;
  auto h = xhttp::NewServerHandler(configFor(pick), drain, nullptr, o);
  if (!h) __builtin_trap();
  auto in = std::make_shared<fuzzing::InputConn>(input, ex);
  xhttp::HTTPServerOptions so;
  so.MaxHeadBytes = (*h)->MaxHeadBytes();
  co_await xhttp::ServeConn(std::make_shared<fuzzing::PieceConn>(in, piece), (*h)->AsHTTPHandler(), so);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = 1 + data[1] % 128;
  fuzzing::RunToEnd([&](asio::any_io_executor ex) { return run(ex, data[0], std::span(data + 2, size - 2), piece); });
  return 0;
}
