// The Sudoku HTTP mask's tunnel server on arbitrary input: classification, the header reader,
// request routing, chunked and sized upload bodies, poll lines, downloads and the WebSocket
// upgrade. "@AUTH" in the input becomes a valid request token for the request line and tunnel
// header it belongs to, so that the fuzzer gets past the token check. The first byte picks the
// server's mode and fallback flag. No crash, no endless wait: every request ends with the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/asio.h"
#include "input_conn.h"
#include "piece_conn.h"
#include "protocol/sudoku/httpmask/server.h"

namespace {

using namespace vantorel;
using namespace vantorel::sudoku::httpmask;

constexpr const char* kKey = "fuzz-key";

// Replaces "@AUTH" with a token for the method, path and mode the input names.
std::string withTokens(std::string in) {
  size_t sp1 = in.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : in.find(' ', sp1 + 1);
  std::string method = sp1 == std::string::npos ? "GET" : in.substr(0, sp1);
  std::string path = sp2 == std::string::npos ? "/" : in.substr(sp1 + 1, sp2 - sp1 - 1);
  path = path.substr(0, path.find('?'));
  std::string mode = "stream";
  for (const char* m : {"poll", "ws"}) {
    if (in.find(std::string("X-Sudoku-Tunnel: ") + m) != std::string::npos) mode = m;
  }
  auto auth = TunnelAuth::New(kKey, std::chrono::seconds(0));
  std::string tok = auth->Token(mode, method, path, std::chrono::system_clock::now());
  for (size_t at; (at = in.find("@AUTH")) != std::string::npos;) in.replace(at, 5, tok);
  return in;
}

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
  static constexpr const char* kModes[] = {"stream", "poll", "ws", "auto"};
  TunnelServerOptions o;
  o.Mode = kModes[pick & 3];
  o.AuthKey = kKey;
  o.PassThroughOnReject = pick & 4;
  o.PullReadTimeout = std::chrono::milliseconds(1);
  o.SessionTTL = std::chrono::milliseconds(1);
  auto server = TunnelServer::New(o);
  auto in = std::make_shared<fuzzing::InputConn>(input, ex);
  auto h = co_await server->HandleConn(std::make_shared<fuzzing::PieceConn>(in, piece));
  if (h.conn) co_await drain(h.conn);
  (void)in->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = 1 + data[1] % 128;
  std::string in = withTokens(std::string(reinterpret_cast<const char*>(data + 2), size - 2));
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  fuzzing::RunToEnd([&](asio::any_io_executor ex) { return run(ex, data[0], bytes, piece); });
  return 0;
}
