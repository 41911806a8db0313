// The Sudoku HTTP mask client's parsers of what a server sends back in text: the authorize body
// ("token=", "ed=" lines), the "ed" query value and the rebuilt query. No crash; a parsed token
// holds only its alphabet.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/sudoku/httpmask/mask.h"

using namespace vantorel::sudoku::httpmask;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  if (auto r = ParseAuthorizeResponse(in)) {
    if (r->token.empty()) __builtin_trap();
    for (char c : r->token) {
      if (!(std::isalnum((unsigned char)c) || c == '-' || c == '_')) __builtin_trap();
    }
  }
  (void)FindAuthorizeField(in, "ed=");
  (void)ParseEarlyDataQuery(in);
  // The client sets early data on URLs it built itself, which carry no query or fragment yet.
  if (in.find_first_of("?#") == std::string::npos) {
    if (auto u = SetEarlyDataQuery(in, std::as_bytes(std::span(in.data(), std::min<size_t>(in.size(), 32))))) {
      (void)ParseEarlyDataQuery(*u);
    }
  }
  if (auto d = DecodeRawURLBase64(in)) {
    if (EncodeRawURLBase64(*d) != in) __builtin_trap();
  }
  if (auto d = DecodeStdBase64(in)) {
    if (EncodeStdBase64(*d) != in) __builtin_trap();
  }
  return 0;
}
