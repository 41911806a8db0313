// QUIC transport parameters from a peer. The first byte says whether a client or a server sent
// them. What decodes must encode again, and that encoding must decode to the same encoding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/quic/quic.h"
#include "transport/quic/transport_params.h"

using namespace vantorel::quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Perspective sender = data[0] & 1 ? Perspective::kServer : Perspective::kClient;
  auto p = DecodeTransportParameters(std::span(data + 1, size - 1), sender);
  if (!p) {
    if (!p.error().As<TransportError>()) __builtin_trap();
    return 0;
  }
  auto enc = EncodeTransportParameters(*p, sender);
  if (!enc) __builtin_trap();
  auto again = DecodeTransportParameters(*enc, sender);
  if (!again) __builtin_trap();
  auto enc2 = EncodeTransportParameters(*again, sender);
  if (!enc2 || *enc2 != *enc) __builtin_trap();
  return 0;
}
