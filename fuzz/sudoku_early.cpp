// The early handshake's decoders of what a peer sends: the server's reading of an "ed" request
// (first input byte: bit 0 picks one table or three, bit 1 the client's reading of a server's
// answer instead). Whatever fails must fail cleanly; a request that passes yields a user hash of
// 16 hex characters and a non-empty answer. Seeds: a request and an answer written by our own
// states for this key and table (the request's time has long passed: it stops at the clock check).
#include <cstdint>
#include <span>
#include <vector>

#include "common/asio.h"
#include "input_conn.h"
#include "protocol/sudoku/early.h"

using namespace vantorel;

namespace {

struct Setup {
  sudoku::EarlyCodecConfig codec;
  std::vector<sudoku::TablePtr> tables;
};

const Setup& setup(bool three) {
  static const auto make = [](bool many) {
    Setup s;
    s.codec = {sudoku::ServerAEADSeed("fuzz-key"), "chacha20-poly1305", false, 10, 30};
    std::vector<std::string> custom;
    if (many) custom = {"xpxvvpvv", "vxpvxvvp"};
    s.tables = *sudoku::NewServerTablesWithCustomPatterns(s.codec.PSK, "prefer_entropy", "", custom);
    return s;
  };
  static const Setup one = make(false), many = make(true);
  return three ? many : one;
}

}  // namespace

// The tables take most of a second to build under the sanitizers, longer on a loaded machine:
// built before the first input, so that input's time limit counts only the input's own work.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)setup(false);
  (void)setup(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto& s = setup(data[0] & 1);
  bool answer = data[0] & 2;
  const auto* p = reinterpret_cast<const std::byte*>(data + 1);
  std::vector<std::byte> in(p, p + (size - 1));
  fuzzing::RunToEnd([&](asio::any_io_executor) -> Task<> {
    if (answer) {
      auto st = co_await sudoku::EarlyClientState::New(
          {sudoku::ClientAEADSeed("fuzz-key"), "chacha20-poly1305", false, 10, 30}, s.tables[0], 0, false, {},
          sudoku::kKIPFeaturesAll);
      if (!st) __builtin_trap();
      auto r = co_await (*st)->ProcessResponse(in);
      // The nonce is fresh: no input can carry it.
      if (r || (*st)->Ready()) __builtin_trap();
      co_return;
    }
    auto r = co_await sudoku::ProcessEarlyClientPayload(s.codec, nullptr, s.tables, in);
    if (r && ((*r)->UserHash.size() != 16 || (*r)->ResponsePayload.empty())) __builtin_trap();
  });
  return 0;
}
