// The server's expansion of a decrypted EncodedClientHelloInner against an outer hello, on
// arbitrary bytes (the first two bytes give the outer hello body's length, the rest after it is
// the decrypted payload): no crash, no read past the input, and an expansion that parses as a
// hello encodes and expands back to itself.
#include <cstddef>
#include <cstdint>

#include "component/tls/constants.h"
#include "component/tls/ech_inner.h"

using namespace vantorel::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t outerLen = size_t(data[0]) << 8 | data[1];
  if (size - 2 < outerLen) return 0;
  View outerBody(data + 2, outerLen);
  View plain(data + 2 + outerLen, size - 2 - outerLen);
  ClientHelloInfo outer;
  if (ParseClientHello(outerBody, outer)) return 0;
  Bytes inner;
  if (DecodeClientHelloInner(plain, outer, inner)) return 0;
  size_t n = size_t(inner[1]) << 16 | size_t(inner[2]) << 8 | inner[3];
  if (inner[0] != kClientHello || n + 4 != inner.size()) __builtin_trap();
  ClientHelloInfo parsed;
  if (ParseClientHello(View(inner).subspan(4), parsed)) return 0;
  Bytes outerMessage = {kClientHello, uint8_t(outerLen >> 16), uint8_t(outerLen >> 8), uint8_t(outerLen)};
  outerMessage.insert(outerMessage.end(), outerBody.begin(), outerBody.end());
  Bytes encoded = EncodeClientHelloInner(inner, outerMessage);
  Bytes again;
  if (encoded.empty() || DecodeClientHelloInner(encoded, outer, again) || again != inner) __builtin_trap();
  return 0;
}
