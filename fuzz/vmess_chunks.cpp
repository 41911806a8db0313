// The VMess body reader on arbitrary bytes, for every security and option bit: no crash, payloads
// always lie inside the reader's buffer, a failure is final, and (sealed input with one flipped
// byte, AEAD kinds) nothing forged is ever handed on: what is read is a prefix of what was sealed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "input_conn.h"
#include "protocol/vmess/body.h"

using namespace vantorel;
using namespace vantorel::vmess;

namespace {

struct Kind {
  Security security;
  uint8_t option;
};
constexpr Kind kKinds[] = {
    {Security::Aes128Gcm, 0x05},
    {Security::Aes128Gcm, 0x0d},
    {Security::Aes128Gcm, 0x1d},
    {Security::ChaCha20Poly1305, 0x05},
    {Security::ChaCha20Poly1305, 0x15},
    {Security::Aes128Cfb, 0x01},
    {Security::Aes128Cfb, 0x00},
    {Security::None, 0x01},
    {Security::None, 0x09},
    {Security::None, 0x00},
    {Security::Aes128Cfb, 0x0d},
};

BodyKeys keys(const Kind& k) {
  BodyKeys b{k.security, k.option, {}, {}, {}, {}};
  for (size_t i = 0; i < 16; ++i) {
    b.key[i] = std::byte(i + 1);
    b.iv[i] = std::byte(0xa0 + i);
    b.reqKey[i] = std::byte(0x30 + i);
    b.reqIv[i] = std::byte(0x60 + i);
  }
  return b;
}

// Reads the body in `wire` to its end; returns the payload bytes handed on.
std::string drain(const Kind& k, std::span<const uint8_t> wire, size_t limit) {
  std::string out;
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    fuzzing::InputConn c(wire, ex);
    BodyReader r(limit);
    if (!r.Start(keys(k))) __builtin_trap();
    std::optional<Error> failed;
    for (int i = 0; i < 100000; ++i) {
      auto p = co_await r.Next(c);
      if (!p) {
        if (!p.error().Is(net::ErrEOF())) failed = p.error();
        break;
      }
      // A chunk's payload fits the limit; an unframed body hands on what the buffer holds.
      if (p->size() > limit + 18 + 64) __builtin_trap();
      out.append(reinterpret_cast<const char*>(p->data()), p->size());
    }
    if (failed) {
      auto again = co_await r.Next(c);
      if (again || again.error().Message() != failed->Message()) __builtin_trap();
    }
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const Kind& k = kKinds[data[0] % std::size(kKinds)];
  size_t limit = data[1] & 1 ? kReadChunkLimit : 64 + data[1];
  std::span<const uint8_t> rest(data + 3, size - 3);
  if (!(data[0] & 0x80)) {
    (void)drain(k, rest, limit);
    return 0;
  }
  // Seal the rest as payloads of up to 255 bytes, flip one byte of the wire, read it back.
  auto sealer = ChunkSealer::New(keys(k));
  if (!sealer) __builtin_trap();
  std::vector<uint8_t> wire;
  for (size_t off = 0; off < rest.size();) {
    size_t n = std::min<size_t>(rest.size() - off, 1 + rest[off]);
    std::vector<std::byte> chunk(sealer->Front() + n + sealer->Rear());
    std::memcpy(chunk.data() + sealer->Front(), rest.data() + off, n);
    size_t m = sealer->Seal(chunk.data(), n);
    for (size_t i = 0; i < m; ++i) wire.push_back(std::to_integer<uint8_t>(chunk[i]));
    off += n;
  }
  size_t flip = wire.empty() ? 0 : (size_t(data[2]) * 131) % (wire.size() + 1);
  if (flip < wire.size()) wire[flip] ^= 0x01;
  auto out = drain(k, wire, kReadChunkLimit);
  bool authenticated = k.security == Security::Aes128Gcm || k.security == Security::ChaCha20Poly1305;
  if (authenticated || flip >= wire.size()) {
    if (out.size() > rest.size() || std::memcmp(out.data(), rest.data(), out.size()) != 0) __builtin_trap();
  }
  if (flip >= wire.size() && out.size() != rest.size()) __builtin_trap();
  return 0;
}
