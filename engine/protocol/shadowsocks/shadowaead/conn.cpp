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

Result<void> Conn::startWriter() {
  std::vector<std::byte> salt(cipher_->SaltSize());
  crypto::RandomBytes(salt);
  auto enc = cipher_->Encrypter(salt);
  if (!enc) return Fail(enc.error());
  w_.emplace(std::move(*enc));
  salt_ = std::move(salt);
  return {};
}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> b) {
  if (!w_) {
    if (auto r = startWriter(); !r) co_return Fail(r.error());
  }
  size_t total = 0;
  do {
    size_t saltLen = salt_.size();
    size_t pre = prefixSent_ ? 0 : prefix_.size();
    size_t take = std::min(b.size(), kBatch - std::min(pre, kBatch));
    auto out = buf::Buffer::New(saltLen + SealedSize(pre + take));
    if (saltLen) std::memcpy(out.Raw(), salt_.data(), saltLen);
    std::span<const std::byte> parts[2] = {std::span<const std::byte>(prefix_).first(pre), b.first(take)};
    size_t n = saltLen + w_->Seal(parts, out.Raw() + saltLen);
    auto r = co_await conn_->Write({out.Raw(), n});
    if (!r) co_return Fail(r.error());
    salt_ = {};
    if (!prefixSent_) {
      prefixSent_ = true;
      prefix_ = {};
    }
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
    r_.Consume(saltLen);
    r_.Start(ChunkOpener(std::move(*dec), true, resumable_));
  } else if (!w_ && r_.Drained()) {
    // All the peer has sent is read and this read waits for more: a server that has taken a
    // request makes its sending side now, while the request is served, instead of in front of
    // the reply's first bytes. A failure is met again by the first write.
    (void)startWriter();
  }
  co_return co_await r_.Read(*conn_, b);
}

Task<Result<void>> Conn::WaitReadable() {
  if (!r_.Started() || !r_.Drained()) co_return Result<void>{};
  // As a read that waits would (above).
  if (!w_) (void)startWriter();
  co_return co_await conn_->WaitReadable();
}

}  // namespace vantorel::shadowsocks::shadowaead
