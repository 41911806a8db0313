// A Sudoku server's handshake over raw bytes from a client: the first input byte picks one table
// or three (so the probe runs), the rest is the stream. Whatever fails must fail cleanly; a
// suspicious failure hands back exactly a prefix of what was sent.
#include <cstdint>
#include <cstring>
#include <span>

#include "input_conn.h"
#include "protocol/sudoku/handshake.h"

using namespace vantorel;

namespace {

const sudoku::ProtocolConfig& config(bool three) {
  static const auto make = [](bool many) {
    sudoku::ProtocolConfig c;
    c.Key = "fuzz-key";
    c.AEADMethod = "chacha20-poly1305";
    c.PaddingMin = 10;
    c.PaddingMax = 30;
    c.HandshakeTimeoutSeconds = 1;
    std::vector<std::string> custom;
    if (many) custom = {"xpxvvpvv", "vxpvxvvp"};
    auto t = *sudoku::NewServerTablesWithCustomPatterns(sudoku::ServerAEADSeed(c.Key), "prefer_entropy", "", custom);
    if (t.size() == 1)
      c.Table = t[0];
    else
      c.Tables = t;
    return c;
  };
  static const sudoku::ProtocolConfig one = make(false), many = make(true);
  return three ? many : one;
}

}  // namespace

// The tables take most of a second to build under the sanitizers, longer on a loaded machine:
// built before the first input, so that input's time limit counts only the input's own work.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)config(false);
  (void)config(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto& cfg = config(data[0] & 1);
  std::span<const uint8_t> stream(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto in = std::make_shared<fuzzing::InputConn>(stream, ex);
    auto r = co_await sudoku::ServerHandshake(in, cfg);
    if (!r) {
      if (const auto* s = sudoku::AsSuspicious(r.error())) {
        // The recorded bytes are the input's first bytes (none: nothing to compare).
        if (s->Recorded.size() > stream.size() ||
            (!s->Recorded.empty() && std::memcmp(s->Recorded.data(), stream.data(), s->Recorded.size()) != 0))
          __builtin_trap();
      }
      co_return;
    }
    (void)co_await sudoku::ReadServerSession(r->Conn, &r->Doze);
  });
  return 0;
}
