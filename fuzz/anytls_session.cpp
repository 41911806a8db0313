// An AnyTLS frame stream into a session: the first input byte picks the server end (after the
// preface) or the client end (one stream open), the rest is what the peer sent. Every stream the
// input opens is read to its end and echoes a little; any input must end the session, never crash
// or hang.
#include <cstdint>
#include <span>

#include "common/runtime.h"
#include "input_conn.h"
#include "protocol/anytls/session.h"

using namespace vantorel;
using namespace vantorel::anytls;

namespace {

Task<> drain(session::StreamPtr st) {
  std::byte b[512];
  for (;;) {
    auto n = co_await st->Read(b);
    if (!n) break;
    if (!co_await st->Write(std::span(b, std::min<size_t>(*n, 16)))) break;
  }
  (void)co_await st->HandshakeSuccess();
  (void)st->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool client = data[0] & 1;
  std::span<const uint8_t> stream(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto conn = std::make_shared<fuzzing::InputConn>(stream, ex);
    auto holder = std::make_shared<padding::Holder>();
    (void)padding::UpdatePaddingScheme(padding::DefaultPaddingScheme, *holder);
    if (client) {
      auto s = session::Session::NewClient(conn, holder, 1, nullptr);
      s->Run();
      auto st = co_await s->OpenStream();
      if (st) co_await drain(*st);
      while (!s->IsClosed()) {
        asio::steady_timer t(ex, std::chrono::milliseconds(1));
        co_await t.async_wait(kUseTuple);
      }
    } else {
      auto s = session::Session::NewServer(
          conn, [](session::StreamPtr st) -> Task<> { co_await drain(st); }, holder);
      co_await s->Serve();
    }
  });
  return 0;
}
