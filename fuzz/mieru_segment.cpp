// Server-sent mieru segments into the client's reader, over the stream and as one datagram. The
// input is a list of records: a length byte n, 32 bytes of metadata plaintext, then n raw bytes.
// The harness seals each metadata block under the reader's key and the running nonce (so the
// metadata checks are reached) and sends the raw bytes as they are (paddings, payloads, tags);
// the stream is handed to the reader in pieces of the first input byte's size.
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/mieru/segment.h"

using namespace vantorel::protocol::mieru;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Key key = DeriveKey("baozi", "manlianpenfen", 1700000040);
  if (size < 1) return 0;
  size_t step = size_t(data[0] % 64) + 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::array<uint8_t, kNonceSize> nonce{};
  for (size_t i = 0; i < nonce.size(); i++) nonce[i] = uint8_t(i);
  std::vector<uint8_t> wire(nonce.begin(), nonce.end());
  while (in.size() >= 1 + kMetadataSize) {
    size_t n = in[0];
    auto meta = in.subspan(1, kMetadataSize);
    size_t at = wire.size();
    wire.resize(at + kMetadataSize + kTagSize);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(wire.data() + at, &len, meta.data(), meta.size(), nullptr, 0, nullptr,
                                               nonce.data(), key.data());
    IncrementNonce(nonce);
    in = in.subspan(1 + kMetadataSize);
    n = std::min(n, in.size());
    wire.insert(wire.end(), in.begin(), in.begin() + std::ptrdiff_t(n));
    in = in.subspan(n);
  }

  SegmentReader r(key, true);
  std::vector<uint8_t> buf;
  for (size_t off = 0; off < wire.size(); off += step) {
    buf.insert(buf.end(), wire.begin() + std::ptrdiff_t(off),
               wire.begin() + std::ptrdiff_t(std::min(wire.size(), off + step)));
    for (;;) {
      Segment s;
      auto used = r.Next(buf, s);
      if (!used) return 0;
      if (*used > buf.size()) __builtin_trap();
      buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(*used));
      if (s.meta.type == 0 && *used == 0) break;
      if (s.meta.type != 0 && s.payload.size() > kMaxFragment) __builtin_trap();
    }
    if (buf.size() > kMaxSegmentSize) __builtin_trap();
  }
  SegmentReader d(key, false);
  (void)d.Open(wire);
  return 0;
}
