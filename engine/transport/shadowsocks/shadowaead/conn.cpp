/*
 * Carries a byte stream over conn_ as a salt followed by sealed chunks, separately in each
 * direction. The first Write picks a salt and creates the encrypter; the first Read waits for the
 * peer's salt and creates the decrypter. Read then alternates between opening buffered chunks and
 * calling fill for more bytes, and hands out plaintext through pending_.
 */
#include "transport/shadowsocks/shadowaead/conn.h"

#include <algorithm>
#include <cstring>

#include "transport/shadowsocks/crypto/kdf.h"

namespace vantorel::shadowsocks::shadowaead {
namespace {
// Plaintext per write call: three full chunks keep the wire buffer within one pool class.
constexpr size_t kBatch = 3 * kPayloadSizeMask;
// Room for the largest chunk plus a salt, whatever the read position.
constexpr size_t kInBuffer = 32 * 1024;

const Error& errUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}
}  // namespace

Conn::Conn(net::ConnPtr c, CipherPtr cipher, std::vector<std::byte> prefix)
    : ForwardConn(std::move(c)), cipher_(std::move(cipher)), prefix_(std::move(prefix)), prefixSent_(prefix_.empty()) {}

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
  // Runs at least once, so an empty Write still sends the salt and any prefix.
  do {
    size_t pre = prefixSent_ ? 0 : prefix_.size();
    // The prefix counts against the batch. The inner min stops the subtraction from wrapping when
    // the prefix is longer than kBatch; take is then 0 and the caller's data follows in the next
    // round.
    size_t take = std::min(b.size(), kBatch - std::min(pre, kBatch));
    auto out = buf::Buffer::New(saltLen + SealedSize(pre + take));
    std::memcpy(out.Raw(), salt, saltLen);
    std::span<const std::byte> parts[2] = {std::span<const std::byte>(prefix_).first(pre), b.first(take)};
    size_t n = saltLen + w_->Seal(parts, out.Raw() + saltLen);
    auto r = co_await conn_->Write({out.Raw(), n});
    if (!r) co_return Fail(r.error());
    // The salt goes out once, ahead of the first chunk; later rounds copy zero bytes of it.
    saltLen = 0;
    if (!prefixSent_) {
      prefixSent_ = true;
      prefix_ = {};
    }
    // Counts the caller's bytes only, not the prefix.
    total += take;
    b = b.subspan(take);
  } while (!b.empty());
  co_return total;
}

// Ensures in_ holds at least want unread bytes, counting those already there.
Task<Result<void>> Conn::fill(size_t want) {
  if (in_.IsNull()) in_ = buf::Buffer::New(kInBuffer);
  if (in_.Empty()) in_.Reset();
  // Moves unread bytes to the front when the tail is too short: at start 30000 of 32768, a want of
  // 5000 does not fit in 2768.
  if (in_.Cap() - in_.Start() < want) {
    size_t n = in_.Len();
    std::memmove(in_.Raw(), in_.Raw() + in_.Start(), n);
    in_.Resize(0, n);
  }
  while (in_.Len() < want) {
    auto r = co_await conn_->Read(in_.Free());
    if (!r) {
      // An end of stream with bytes left over means a cut-off salt or chunk; with none it is
      // passed on as a plain EOF.
      if (r.error().Is(net::ErrEOF()) && !in_.Empty()) co_return Fail(errUnexpectedEOF());
      co_return Fail(r.error());
    }
    in_.Extend(*r);
  }
  co_return Result<void>{};
}

Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  for (;;) {
    // Draining pending_ before anything else matters because fill may move or reset in_, which
    // would spoil a payload that points into it.
    if (!pending_.empty()) {
      size_t n = std::min(b.size(), pending_.size());
      std::memcpy(b.data(), pending_.data(), n);
      pending_ = pending_.subspan(n);
      // An idle connection holds no buffer.
      if (pending_.empty() && in_.Empty()) in_.Release();
      co_return n;
    }
    if (!r_) {
      size_t saltLen = cipher_->SaltSize();
      if (auto f = co_await fill(saltLen); !f) co_return Fail(f.error());
      auto dec = cipher_->Decrypter(in_.Bytes().first(saltLen));
      if (!dec) co_return Fail(dec.error());
      in_.Advance(saltLen);
      r_.emplace(std::move(*dec));
    }
    auto step = r_->Next(in_.Bytes());
    if (!step) co_return Fail(step.error());
    if (step->consumed > 0) {
      in_.Advance(step->consumed);
      pending_ = step->payload;
      // Loops instead of returning, as a step may consume input and yield no payload, and
      // returning 0 would look like a finished read.
      continue;
    }
    // Nothing was consumed, so the decrypter needs more input and Want says how much.
    if (auto f = co_await fill(r_->Want()); !f) co_return Fail(f.error());
  }
}

Task<Result<void>> Conn::ReadBuffer(buf::Buffer& b) {
  auto r = co_await Read(b.Free());
  if (!r) co_return Fail(r.error());
  b.Extend(*r);
  co_return Result<void>{};
}

Task<Result<void>> Conn::WriteBuffer(buf::Buffer b) {
  // The buffer is a by-value parameter, so it lives in the coroutine and its bytes stay valid
  // while Write is suspended.
  auto r = co_await Write(b.Bytes());
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

}  // namespace vantorel::shadowsocks::shadowaead
