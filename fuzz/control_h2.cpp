// The control server's HTTP/2 session fed untrusted bytes after the client preface: frames,
// header blocks, bodies, resets and floods. Complete requests go to the router (with a secret the
// input cannot know, so only what lies outside authentication runs) or, under "/s", to a
// streamed reply; the session's output is drained as a connection would. Any input must end in
// replies, refused streams or a closed connection, never a crash or a leak.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/asio.h"
#include "common/runtime.h"
#include "hub/route/h2.h"
#include "quiet.h"

namespace {

using namespace vantorel;
using namespace vantorel::route;

Task<void> streamed(std::shared_ptr<H2Exchange> x) {
  Response head{route::http::status::ok, 20};
  head.set(route::http::field::content_type, "application/json");
  if (co_await x->BeginStream(std::move(head))) {
    for (int i = 0; i < 3; ++i) {
      if (!co_await x->WriteBody("{\"up\":0}\n")) break;
    }
  }
  x->Finish();
}

Task<void> routed(std::shared_ptr<H2Exchange> x, const RouterSettings& settings) {
  co_await ServeRequest(*x, x->Req(), settings);
  x->Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::QuietLogs();
  static RouterSettings settings;
  static const bool init = [] {
    settings.Secret = "4f1c0b9e7d2a48c3a5e6f7081928374655aa01bb";
    settings.DohServer = "/dns-query";
    return true;
  }();
  (void)init;

  boost::asio::io_context io;
  auto ex = io.get_executor();
  auto conn = H2Conn::New(
      ex,
      [ex](std::shared_ptr<H2Exchange> x) {
        if (x->Req().target().starts_with("/s")) {
          Spawn(ex, streamed(std::move(x)));
        } else {
          Spawn(ex, routed(std::move(x), settings));
        }
      },
      [] {});
  if (!conn) return 0;
  auto& c = *conn;
  std::vector<uint8_t> out;
  // Drains the output as a writer would, letting the handlers run in between.
  auto drain = [&] {
    for (int i = 0; i < 64; ++i) {
      io.poll();
      out.clear();
      if (!c->Collect(out, 16384) || out.empty()) break;
    }
  };
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bool ok = c->Receive({reinterpret_cast<const uint8_t*>(kPreface.data()), kPreface.size()}).has_value();
  // Two reads, split where the first byte says, so frames also arrive cut in two.
  size_t cut = size > 0 ? std::min<size_t>(size, data[0] * 16) : 0;
  for (auto part : {std::span(data, cut), std::span(data + cut, size - cut)}) {
    if (!ok || c->Done()) break;
    ok = c->Receive(part).has_value();
    drain();
  }
  c->GoAway();
  drain();
  c->Shutdown();
  io.run();
  return 0;
}
