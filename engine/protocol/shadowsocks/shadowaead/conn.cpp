/*
 * Carries a byte stream over sealed chunks, setting up each direction on first use. The first
 * Write draws a salt and creates the sealer; the first Read takes the peer's salt and starts the
 * opener. Writes must follow one another, because chunks have to reach the wire in the order of
 * their nonces.
 */
#include "protocol/shadowsocks/shadowaead/conn.h"

#include <algorithm>
#include <cstring>

#include "protocol/shadowsocks/crypto/kdf.h"

namespace vantorel::shadowsocks::shadowaead {
namespace {
// Plaintext per write call: three full chunks keep the wire buffer within one pool class.
constexpr size_t kBatch = 3 * kPayloadSizeMask;
// Room for the largest chunk plus a salt, whatever the read position.
constexpr size_t kInBuffer = 32 * 1024;
}  // namespace

// prefixSent_ looks at the member prefix_, which is declared earlier and so already filled; an
// empty prefix counts as sent.
Conn::Conn(net::ConnPtr c, CipherPtr cipher, std::vector<std::byte> prefix, bool resumable)
    : ForwardConn(std::move(c)),
      cipher_(std::move(cipher)),
      prefix_(std::move(prefix)),
      prefixSent_(prefix_.empty()),
      resumable_(resumable),
      r_(kInBuffer) {}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> b) {
  std::byte salt[64];
  size_t saltLen = 0;
  if (!w_) {
    saltLen = cipher_->SaltSize();
    crypto::RandomBytes({salt, saltLen});
    auto enc = cipher_->Encrypter({salt, saltLen});
    if (!enc) co_return Fail(enc.error());
    w_.emplace(std::move(*enc));
  }
  size_t total = 0;
  // The body runs once even for empty input, which is how an empty write still sends the prefix or
  // a zero-length chunk.
  do {
    size_t pre = prefixSent_ ? 0 : prefix_.size();
    // The prefix shares the first batch: with 19 prefix bytes, 49149 - 19 = 49130 bytes of b fit.
    size_t take = std::min(b.size(), kBatch - std::min(pre, kBatch));
    auto out = buf::Buffer::New(saltLen + SealedSize(pre + take));
    std::memcpy(out.Raw(), salt, saltLen);
    std::span<const std::byte> parts[2] = {std::span<const std::byte>(prefix_).first(pre), b.first(take)};
    size_t n = saltLen + w_->Seal(parts, out.Raw() + saltLen);
    auto r = co_await conn_->Write({out.Raw(), n});
    if (!r) co_return Fail(r.error());
    // The salt leads only the first batch of the direction.
    saltLen = 0;
    if (!prefixSent_) {
      prefixSent_ = true;
      prefix_ = {};
    }
    // Only bytes of b are counted, not the prefix, salt or framing.
    total += take;
    b = b.subspan(take);
  } while (!b.empty());
  co_return total;
}

Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  if (!r_.Started()) {
    size_t saltLen = cipher_->SaltSize();
    if (auto f = co_await r_.Fill(*conn_, saltLen); !f) co_return Fail(f.error());
    auto dec = cipher_->Decrypter(r_.Buffered().first(saltLen));
    if (!dec) co_return Fail(dec.error());
    // The salt is consumed after the key is derived, since the decrypter reads it straight from
    // the buffer.
    r_.Consume(saltLen);
    r_.Start(ChunkOpener(std::move(*dec), true, resumable_));
  }
  co_return co_await r_.Read(*conn_, b);
}

}  // namespace vantorel::shadowsocks::shadowaead
