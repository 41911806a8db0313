// The Sudoku HTTP mask's WebSocket client on arbitrary server bytes: the 101 answer (its accept
// value is not knowable, so the input's "@ACCEPT" stands for it), "X-Sudoku-Early", then frames
// read as the tunnel's byte stream. No crash, no endless wait.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/asio.h"
#include "common/context.h"
#include "common/net/websocket.h"
#include "input_conn.h"
#include "protocol/sudoku/httpmask/client.h"

namespace {

using namespace vantorel;
using namespace vantorel::sudoku::httpmask;

// Serves the input once the upgrade request is written, "@ACCEPT" replaced by the answer to its key.
class ServerBytes final : public net::Conn {
 public:
  ServerBytes(std::string in, size_t piece, asio::any_io_executor ex)
      : in_(std::move(in)), piece_(piece), ex_(std::move(ex)) {}
  // An empty buffer returns 0 even after Close. Otherwise the closed state is tested before the
  // end of input, so a closed connection reports ErrClosed even with bytes left.
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    // Going through the executor makes each read suspend, as a socket's would, and a Close that
    // runs meanwhile is seen by the test below.
    co_await asio::post(ex_, asio::use_awaitable);
    if (closed_) co_return Fail(net::ErrClosed());
    if (pos_ >= in_.size()) co_return Fail(net::ErrEOF());
    // The piece limit splits headers and frames across reads: with a piece of 3, a 10-byte input
    // arrives as 3, 3, 3 and 1.
    size_t n = std::min({b.size(), in_.size() - pos_, piece_});
    std::memcpy(b.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (closed_) co_return Fail(net::ErrClosed());
    std::string_view w(reinterpret_cast<const char*>(b.data()), b.size());
    // Only the first key counts. Later writes are reported as fully written and dropped.
    if (auto at = w.find("Sec-WebSocket-Key: "); at != std::string_view::npos && !keyed_) {
      keyed_ = true;
      // 19 is the length of the header name with its colon and space; the key runs from there to
      // the line end.
      std::string key(w.substr(at + 19, w.find("\r\n", at) - at - 19));
      std::string accept = net::GetWebSocketSecAccept(key);
      // Ends because the Base64 answer has no "@", so a replacement can't form a new marker. The
      // answer is longer than the marker and pos_ is a plain offset, so this belongs before the
      // first read.
      for (size_t i; (i = in_.find("@ACCEPT")) != std::string::npos;) in_.replace(i, 7, accept);
    }
    co_return b.size();
  }
  Result<void> Close() override {
    closed_ = true;
    return {};
  }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  // Deadlines can be ignored: no read here waits for a peer.
  Result<void> SetReadDeadline(net::TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(net::TimePoint) override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  std::string in_;
  size_t piece_;
  asio::any_io_executor ex_;
  size_t pos_ = 0;
  bool keyed_ = false;
  bool closed_ = false;
};

Task<> run(asio::any_io_executor ex, std::string input, size_t piece) {
  TunnelDialOptions o;
  o.Mode = "ws";
  o.AuthKey = "fuzz-key";
  // Each dial copies the untouched input, so a second dial starts again from the first byte with
  // its markers intact.
  auto keep = std::make_shared<std::string>(std::move(input));
  o.DialContext = [ex, keep, piece](const Context&, std::string, std::string) -> Task<Result<net::ConnPtr>> {
    co_return net::ConnPtr(std::make_shared<ServerBytes>(*keep, piece, ex));
  };
  auto c = co_await DialTunnel(Context::Background(), "127.0.0.1:80", o);
  if (!c) co_return;
  std::byte buf[256];
  // The cap also ends a stream that keeps returning empty reads without an error.
  for (int i = 0; i < 256; ++i) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
  }
  (void)(*c)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  // The first byte gives a piece of 1 to 128: 0 gives 1, 200 gives 73.
  fuzzing::RunToEnd([&](asio::any_io_executor ex) { return run(ex, in, 1 + data[0] % 128); });
  return 0;
}
