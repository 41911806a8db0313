// The AEAD chunk reader of Shadowsocks streams on arbitrary bytes: no crash, payloads always lie
// inside the input, a failure is final, and (sealed input with one flipped byte) nothing after
// the flipped byte is ever handed on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"
#include "protocol/shadowsocks/shadowaead/cipher.h"

using namespace vantorel::shadowsocks;

static const shadowaead::CipherPtr& cipher() {
  static shadowaead::CipherPtr c = *shadowaead::AESGCM(crypto::Kdf("fuzz", 16));
  return c;
}

// Feeds `in` to a fresh opener in pieces of `step`; returns the plaintext handed on.
static std::vector<std::byte> drain(std::vector<std::byte>& in, size_t step) {
  std::byte salt[16] = {};
  shadowaead::ChunkOpener o(*cipher()->Decrypter(salt));
  std::vector<std::byte> out;
  size_t pos = 0, avail = 0;
  bool failed = false;
  while (pos < in.size()) {
    avail = std::min(in.size(), std::max(avail, pos) + step);
    auto s = o.Next({in.data() + pos, avail - pos});
    if (!s) {
      failed = true;
      break;
    }
    if (s->consumed == 0) {
      if (avail == in.size()) break;
      continue;
    }
    if (!s->payload.empty()) {
      if (s->payload.data() < in.data() + pos || s->payload.data() + s->payload.size() > in.data() + avail)
        __builtin_trap();
      out.insert(out.end(), s->payload.begin(), s->payload.end());
    }
    pos += s->consumed;
  }
  if (failed && o.Next({in.data(), in.size()})) __builtin_trap();
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t step = 1 + data[1];
  std::vector<std::byte> rest(reinterpret_cast<const std::byte*>(data + 3),
                              reinterpret_cast<const std::byte*>(data + size));
  if (data[0] & 1) {
    (void)drain(rest, step);
    return 0;
  }
  // Seal the rest as plaintext, flip one byte of the wire, read it back.
  std::byte salt[16] = {};
  shadowaead::ChunkSealer s(*cipher()->Encrypter(salt));
  std::vector<std::byte> wire(shadowaead::SealedSize(rest.size()));
  std::span<const std::byte> parts[1] = {rest};
  size_t n = s.Seal(parts, wire.data());
  size_t flip = (size_t(data[2]) * 131) % (n + 1);
  if (flip < n) wire[flip] ^= std::byte{0x01};
  auto out = drain(wire, step);
  if (out.size() > rest.size() || (!out.empty() && std::memcmp(out.data(), rest.data(), out.size()) != 0))
    __builtin_trap();
  if (flip == n && !rest.empty() && out.size() != rest.size()) __builtin_trap();
  if (flip < n) {
    // Bytes handed on come only from chunks that end before the flipped byte.
    size_t chunkStart = flip / shadowaead::kMaxChunk * shadowaead::kMaxChunk;
    size_t payloadBefore = chunkStart / shadowaead::kMaxChunk * shadowaead::kPayloadSizeMask;
    if (out.size() > payloadBefore) __builtin_trap();
  }
  return 0;
}
