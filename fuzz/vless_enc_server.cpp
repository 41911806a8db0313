// The VLESS-encryption server handshake over what a client sent, then its record reader. The
// first input byte picks the key chain (X25519, ML-KEM-768 or both), the mode, whether tickets are
// on and the read piece size. The handshake must end with a connection or an error, never a
// crash, a hang or unbounded memory.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "input_conn.h"
#include "protocol/vless/encryption/encryption.h"

using namespace vantorel;
using namespace vantorel::vless::encryption;

namespace {
// Fixed server keys (base64url): an X25519 private key and an ML-KEM-768 seed.
constexpr const char* kX = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
constexpr const char* kM = "oaKjpKWmp6ipqqusra6vsLGys7S1tre4ubq7vL2-v8DBwsPExcbHyMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4A";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* kModes[] = {"native", "xorpub", "random"};
  const int chain = data[0] % 3;
  const char* mode = kModes[(data[0] / 3) % 3];
  const bool tickets = (data[0] / 9) % 2;
  const size_t step = 1 + size_t(data[0] / 18) * 150;
  std::string keys = chain == 0 ? kX : chain == 1 ? kM : std::string(kX) + "." + kM;
  std::string value = std::string("mlkem768x25519plus.") + mode + (tickets ? ".600." : ".0.") + keys + ".100-35-35";
  std::span<const uint8_t> in(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto s = NewServer(value, ex);
    if (!s || !*s) __builtin_trap();
    auto src = std::make_shared<fuzzing::InputConn>("", in, step, ex);
    std::vector<std::byte> consumed;
    auto c = co_await (*s)->Handshake(src, &consumed);
    if (consumed.size() > in.size()) __builtin_trap();
    if (c) {
      std::vector<std::byte> b(4096);
      size_t total = 0;
      for (;;) {
        auto n = co_await (*c)->Read(b);
        if (!n) break;
        total += *n;
        if (total > in.size()) __builtin_trap();
      }
    }
    (void)(*s)->Close();
  });
  return 0;
}
