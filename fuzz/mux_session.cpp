// A multiplexed connection as a server reads it: the first input byte picks smux (either
// version) or yamux, the rest is what the client sent. Every stream the input opens is accepted
// and read to its end; any input must end the session with an error, never a crash or a hang.
#include <cstdint>
#include <span>

#include "common/runtime.h"
#include "input_conn.h"
#include "transport/smux/smux.h"
#include "transport/yamux/yamux.h"

using namespace vantorel;

namespace {

template <class S>
Task<> drain(std::shared_ptr<S> session, asio::any_io_executor ex) {
  for (;;) {
    auto s = co_await session->AcceptStream();
    if (!s) break;
    Spawn(ex, [st = *s]() -> Task<> {
      std::byte b[512];
      for (;;) {
        auto n = co_await st->Read(b);
        if (!n) break;
        // Echo a little, so window updates and writes run too.
        if (!co_await st->Write(std::span(b, std::min<size_t>(*n, 16)))) break;
      }
      (void)st->Close();
    });
  }
  (void)session->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool yamuxSession = data[0] & 1;
  std::span<const uint8_t> stream(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto conn = std::make_shared<fuzzing::InputConn>(stream, ex);
    if (yamuxSession) {
      yamux::Config cfg;
      cfg.EnableKeepAlive = false;
      co_await drain(yamux::Session::Server(conn, cfg), ex);
    } else {
      co_await drain(smux::Session::Server(conn, {.Version = 0, .MaxReceiveBuffer = 65536}), ex);
    }
  });
  return 0;
}
