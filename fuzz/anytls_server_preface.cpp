// An AnyTLS server connection's first read: the preface (password digest, padding length and
// padding) that read must hold whole, then a server session over the rest. The first input byte's
// low bit puts a known user's digest in front, so the length and padding are reached; its other
// bits set how many bytes the first read brings. An accepted preface lies within that read.
#include <cstdint>
#include <span>
#include <vector>

#include "common/runtime.h"
#include "input_conn.h"
#include "transport/anytls/session.h"

using namespace vantorel;
using namespace vantorel::anytls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::vector<session::PasswordDigest> users = {session::DigestPassword("other"),
                                                             session::DigestPassword("fuzz")};
  std::vector<uint8_t> in;
  if (data[0] & 1) in.assign(reinterpret_cast<const uint8_t*>(users[1].data()), reinterpret_cast<const uint8_t*>(users[1].data()) + 32);
  in.insert(in.end(), data + 1, data + size);
  size_t first = std::min(in.size(), size_t(data[0] >> 1) * 8 + 32);
  auto bytes = std::as_bytes(std::span(in));
  auto p = session::ParsePreface(bytes.first(first), users);
  if (!p) return 0;
  if (p->length > first || p->user != 1) __builtin_trap();
  std::span<const uint8_t> rest(in.data() + p->length, in.size() - p->length);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto conn = std::make_shared<fuzzing::InputConn>(rest, ex);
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
