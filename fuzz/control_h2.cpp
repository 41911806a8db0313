// The control server's HTTP/2 fed untrusted bytes after the client preface: frames, header blocks,
// bodies, resets and floods, arriving in reads whose size the first byte chooses. Complete
// requests go to the router (with a secret the input cannot know, so only what lies outside
// authentication runs). Any input must end in replies, refused streams or a closed connection,
// never a crash or a leak.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/asio.h"
#include "hub/route/h2.h"
#include "input_conn.h"
#include "quiet.h"

namespace {

using namespace vantorel;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::QuietLogs();
  static const auto settings = [] {
    auto s = std::make_shared<route::RouterSettings>();
    s->Secret = "4f1c0b9e7d2a48c3a5e6f7081928374655aa01bb";
    s->DohServer = "/dns-query";
    return s;
  }();
  if (size < 1) return 0;
  size_t step = size_t(data[0]) * 16 + 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto conn = std::make_shared<fuzzing::InputConn>(kPreface, in, step, ex);
    return route::ServeH2(conn, settings);
  });
  return 0;
}
