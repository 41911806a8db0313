// An AnyTLS server connection's start: the preface (password digest, padding length and padding),
// read across as many reads as it takes, then a server session over the rest of the same
// connection. The first input byte's low bit puts a known user's digest in front, so the length
// and padding are reached; its other bits set the size of the pieces the reads hand out.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/runtime.h"
#include "input_conn.h"
#include "protocol/anytls/session.h"

using namespace vantorel;
using namespace vantorel::anytls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::vector<session::PasswordDigest> users = {session::DigestPassword("other"),
                                                             session::DigestPassword("fuzz")};
  std::string_view known;
  if (data[0] & 1) known = std::string_view(reinterpret_cast<const char*>(users[1].data()), users[1].size());
  size_t step = size_t(data[0] >> 1) + 1;
  std::span<const uint8_t> rest(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto conn = std::make_shared<fuzzing::InputConn>(known, rest, step, ex);
    auto who = co_await session::ReadPreface(*conn, users);
    if (!who) co_return;
    if (*who != 1) __builtin_trap();
    auto holder = std::make_shared<padding::Holder>();
    (void)padding::UpdatePaddingScheme(padding::DefaultPaddingScheme, *holder);
    auto s = session::Session::NewServer(
        conn,
        [](session::StreamPtr st) -> Task<> {
          std::byte b[256];
          while (co_await st->Read(b)) {
          }
          (void)co_await st->HandshakeSuccess();
          (void)st->Close();
        },
        holder);
    co_await s->Serve();
  });
  return 0;
}
