// The HTTP/2 layer's server connection fed untrusted bytes after the client preface: frames,
// header blocks, bodies under flow control, resets, GOAWAY and floods. The input arrives in reads
// whose size the first byte chooses (so frames are also cut), with the handlers and the writer
// running between reads. Handlers read the request body, answer, stream a few pieces or reset
// their stream, as the path asks. Any input must end in answers, refused or reset streams or a
// closed connection, never a crash, a hang or a leak.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "component/http/h2conn.h"
#include "input_conn.h"

namespace {

using namespace vantorel;
using namespace vantorel::http;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

Task<void> handle(H2ServerRequest req, H2ServerStreamPtr s) {
  std::byte buf[1024];
  size_t got = 0;
  // "/r": reset after the first piece of body; "/n": never read the body; else read it all.
  if (!req.Path.starts_with("/n")) {
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) break;
      got += *n;
      if (req.Path.starts_with("/r")) {
        s->Reset(kH2Cancel);
        co_return;
      }
    }
  }
  if (!s->WriteHeader(200, {{"x-got", std::to_string(got)}})) co_return;
  // "/s": a streamed answer of several writes.
  int pieces = req.Path.starts_with("/s") ? 4 : 1;
  std::string piece(3000, 'x');
  for (int i = 0; i < pieces; ++i) {
    auto w = co_await s->Write(std::as_bytes(std::span(piece.data(), piece.size())));
    if (!w) co_return;
  }
}

Task<> serve(std::span<const uint8_t> in, size_t step, asio::any_io_executor ex) {
  auto conn = std::make_shared<fuzzing::InputConn>(kPreface, in, step, ex);
  H2ServerOptions opts;
  opts.MaxConcurrentStreams = 8;
  auto s = NewH2ServerConn(conn, opts, handle);
  if (!s) co_return;
  (void)co_await (*s)->Serve(Context::Background());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = size_t(data[0]) * 16 + 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) { return serve(in, step, ex); });
  return 0;
}
