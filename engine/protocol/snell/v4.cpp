#include "protocol/snell/v4.h"

#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "protocol/snell/cipher.h"
#include "transport/socks5/socks5.h"

namespace vantorel::snell {

// The error objects here are allocated once and never freed, so references to them stay valid even
// while other statics are being destroyed.
const Error& ErrInvalidFrameHeader() {
  static const Error& e = *new Error(Error::New("snell v4 invalid frame header"));
  return e;
}
const Error& ErrZeroChunkPadding() {
  static const Error& e = *new Error(Error::New("snell v4 zero chunk with padding"));
  return e;
}
const Error& ErrFrameTooLarge() {
  static const Error& e = *new Error(Error::New("snell v4 frame too large"));
  return e;
}
const Error& ErrPaddingBitCount() {
  static const Error& e = *new Error(Error::New("snell v4 invalid padding bit count"));
  return e;
}

const V4Source& V4Source::System() {
  static const V4Source s{
      [](std::span<std::byte> b) {
        if (!b.empty() && RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(b.size())) != 1) {
          std::abort();
        }
      },
      [] { return Clock::now(); }};
  return s;
}

// Takes two bytes, low byte first: 0b 30 gives 0x300b. A single byte left at the end of the buffer
// is dropped by the refill.
uint16_t BufferedRandom::next16() {
  if (at_ + 2 > buf_.size()) {
    src_.random(buf_);
    at_ = 0;
  }
  uint16_t v = uint16_t(uint8_t(buf_[at_]) | (uint8_t(buf_[at_ + 1]) << 8));
  at_ += 2;
  return v;
}

// Draws from 0 to n inclusive. With n = 5 the mask is 7, and a 6 or 7 is drawn again. A draw has
// 16 bits, so n must not exceed 65535.
uint32_t BufferedRandom::UpTo(uint32_t n) {
  // Rejection sampling over the smallest power of two above n keeps the draw uniform.
  uint32_t mask = n == 0 ? 0 : (uint32_t{1} << std::bit_width(n)) - 1;
  for (;;) {
    uint32_t v = next16() & mask;
    if (v <= n) return v;
  }
}

// Keeps the top 53 of 64 random bits, as many as a double holds exactly, so scaling by 2^-53 gives
// a value in [0, 1).
uint64_t BufferedRandom::Bits53() {
  uint64_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 16) | next16();
  return v >> 11;
}

// Returns p bytes with exactly e one bits: lays out e ones, shuffles them (Fisher-Yates) and packs
// them lowest bit first.
Result<std::vector<std::byte>> BitCountPadding(size_t p, long e, BufferedRandom& r) {
  size_t bits = 8 * p;
  if (e < 0 || static_cast<size_t>(e) > bits) return Fail(ErrPaddingBitCount());
  std::vector<uint8_t> list(bits, 0);
  std::fill(list.begin(), list.begin() + e, 1);
  for (size_t i = bits; i-- > 1;) std::swap(list[i], list[r.UpTo(static_cast<uint32_t>(i))]);
  std::vector<std::byte> out(p);
  for (size_t i = 0; i < bits; ++i) {
    if (list[i]) out[i / 8] |= std::byte(1u << (i % 8));
  }
  return out;
}

std::vector<std::byte> MakePadding(std::span<const std::byte> sealed, size_t p, BufferedRandom& r,
                                   const V4Source& src) {
  std::vector<std::byte> random(p);
  if (p == 0) return random;
  src.random(random);
  size_t whole = sealed.size() / 4 * 4;
  long ones = 0;
  for (size_t i = 0; i < whole; ++i) ones += std::popcount(uint8_t(sealed[i]));
  long zeros = 8 * static_cast<long>(sealed.size()) - ones;
  if (zeros <= 0) return random;
  double ratio = static_cast<double>(ones) / static_cast<double>(zeros);
  if (ratio <= 0.5 || ratio >= 1.6) return random;
  double u = static_cast<double>(r.Bits53()) * 0x1p-53;
  double target = ones > zeros ? 0.4 + u / 10 : 1.6 + u / 10;
  long e = static_cast<long>(static_cast<double>(8 * (sealed.size() + p)) * target / (1 + target) -
                             static_cast<double>(ones));
  if (e < 0 || e > static_cast<long>(8 * p)) return random;
  auto b = BitCountPadding(p, e, r);
  return b ? std::move(*b) : random;
}

V4Conn::V4Conn(net::ConnPtr c, std::vector<std::byte> psk, const V4Source* src)
    : ForwardConn(std::move(c)), psk_(std::move(psk)), src_(src) {}

// Runs on the first write. The order of draws (salt, then padding byte) is fixed by the test
// vectors, and the byte is drawn even when the padding is forced.
Result<void> V4Conn::setupWriter() {
  src_->random(salt_);
  std::byte pad[1];
  src_->random(pad);
  initialPadding_ = forcedPadding_ ? *forcedPadding_ : static_cast<uint16_t>(256 + uint8_t(pad[0]));
  auto k = DeriveKey(psk_, salt_);
  if (!k) return Fail(k.error());
  auto a = shadowsocks::crypto::NewAead(shadowsocks::crypto::AeadKind::AesGcm, std::span(*k).first(16));
  if (!a) return Fail(a.error());
  waead_ = std::move(*a);
  wnonce_ = {};
  rand_.emplace(*src_);
  return {};
}

// A first frame comes to 16 + 23 + padding + (1405 - padding) + 16 = 1460 bytes, as does one after
// a long pause with 23 + 1421 + 16. In between the limit grows by 1421 per frame up to kMaxFrame.
size_t V4Conn::nextLimit() {
  auto now = src_->now();
  size_t limit;
  if (lastWrite_ == Clock::time_point{}) {
    limit = 1405 - initialPadding_;
  } else if (now - lastWrite_ > std::chrono::seconds(30)) {
    limit = 1421;
  } else {
    limit = payloadLimit_;
  }
  lastWrite_ = now;
  payloadLimit_ = static_cast<uint16_t>(std::min<size_t>(limit + 1421, kMaxFrame));
  return limit;
}

Task<Result<void>> V4Conn::writeFrame(std::span<const std::byte> payload, size_t p) {
  size_t l = payload.size();
  if (l > kMaxFrame || p > kMaxFrame) co_return Fail(ErrFrameTooLarge());
  if (l == 0 && p > 0) co_return Fail(ErrZeroChunkPadding());
  std::vector<std::byte> out;
  out.reserve(kSaltSize + kSealedHeader + p + l + 16);
  if (!saltSent_) out.insert(out.end(), salt_.begin(), salt_.end());
  size_t h = out.size();
  std::byte header[7] = {std::byte{4},        std::byte{0},      std::byte{0},       std::byte(p >> 8),
                         std::byte(p & 0xFF), std::byte(l >> 8), std::byte(l & 0xFF)};
  out.insert(out.end(), header, header + 7);
  out.resize(h + kSealedHeader);
  waead_->Seal(wnonce_.b, out.data() + h, 7);
  wnonce_.Inc();
  size_t padAt = out.size();
  out.resize(padAt + p);
  size_t sealedAt = out.size();
  if (l > 0) {
    out.insert(out.end(), payload.begin(), payload.end());
    out.resize(out.size() + 16);
    waead_->Seal(wnonce_.b, out.data() + sealedAt, l);
    wnonce_.Inc();
  }
  if (p > 0) {
    auto pad = MakePadding(std::span(out).subspan(sealedAt), p, *rand_, *src_);
    std::memcpy(out.data() + padAt, pad.data(), p);
    size_t ex = std::min(p, l + 16);
    for (size_t j = 0; j < ex; j += 2) std::swap(out[padAt + j], out[sealedAt + j]);
  }
  auto w = co_await conn_->Write(out);
  if (!w) co_return Fail(w.error());
  saltSent_ = true;
  co_return Result<void>{};
}

Task<Result<size_t>> V4Conn::Write(std::span<const std::byte> b) {
  co_await wmu_.Lock();
  struct Unlock {
    net::AsyncMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{wmu_};
  if (!waead_) {
    if (auto s = setupWriter(); !s) co_return Fail(s.error());
  }
  if (b.empty()) {
    auto w = co_await writeFrame({}, 0);
    if (!w) co_return Fail(w.error());
    co_return 0;
  }
  size_t done = 0;
  while (done < b.size()) {
    size_t limit = nextLimit();
    // A forced padding of 1405 gives a limit of 0, and a larger one wraps to a huge value; both
    // end up at the maximum.
    if (limit == 0 || limit > kMaxFrame) limit = kMaxFrame;
    size_t n = std::min(limit, b.size() - done);
    auto w = co_await writeFrame(b.subspan(done, n), saltSent_ ? 0 : initialPadding_);
    if (!w) co_return Fail(w.error());
    done += n;
  }
  co_return done;
}

// Keeps a packet in one frame, never split, so its boundary survives.
Task<Result<size_t>> V4Conn::WritePacketFrame(std::span<const std::byte> b) {
  if (b.size() > kMaxFrame) co_return Fail(ErrFrameTooLarge());
  co_await wmu_.Lock();
  struct Unlock {
    net::AsyncMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{wmu_};
  if (!waead_) {
    if (auto s = setupWriter(); !s) co_return Fail(s.error());
  }
  auto w = co_await writeFrame(b, !saltSent_ && !b.empty() ? initialPadding_ : 0);
  if (!w) co_return Fail(w.error());
  co_return b.size();
}

Task<Result<void>> V4Conn::fillTo(size_t n) {
  // One read takes a frame whole, and what follows it when it came along: a reply, a payload and
  // an end of request sent together cost one read, not two per frame.
  constexpr size_t kReadAhead = 32 * 1024;
  while (rend_ - rbeg_ < n) {
    if (rbeg_ + n > rcap_) {
      size_t have = rend_ - rbeg_;
      if (rcap_ < n) {
        size_t cap = std::max(n, kReadAhead);
        auto b = std::make_unique_for_overwrite<std::byte[]>(cap);
        if (have > 0) std::memcpy(b.get(), rbuf_.get() + rbeg_, have);
        rbuf_ = std::move(b);
        rcap_ = cap;
      } else if (have > 0) {
        std::memmove(rbuf_.get(), rbuf_.get() + rbeg_, have);
      }
      rbeg_ = 0;
      rend_ = have;
    }
    auto r = co_await conn_->Read(std::span(rbuf_.get() + rend_, rcap_ - rend_));
    if (!r) co_return Fail(r.error());
    rend_ += *r;
  }
  co_return Result<void>{};
}

// Each unit (salt, sealed header, sealed body) is taken from the buffer only once it is there
// whole, so a read that fails part way (a read deadline) leaves the stream in step for the next
// one.
Task<Result<void>> V4Conn::readFrame() {
  if (rbeg_ == rend_) rbeg_ = rend_ = 0;
  if (!raead_) {
    if (auto r = co_await fillTo(kSaltSize); !r) co_return Fail(r.error());
    auto k = DeriveKey(psk_, std::span(rbuf_.get() + rbeg_, kSaltSize));
    rbeg_ += kSaltSize;
    if (!k) co_return Fail(k.error());
    auto a = shadowsocks::crypto::NewAead(shadowsocks::crypto::AeadKind::AesGcm, std::span(*k).first(16));
    if (!a) co_return Fail(a.error());
    raead_ = std::move(*a);
  }
  if (!rhead_) {
    if (auto r = co_await fillTo(kSealedHeader); !r) co_return Fail(r.error());
    std::byte h[kSealedHeader];
    std::memcpy(h, rbuf_.get() + rbeg_, kSealedHeader);
    rbeg_ += kSealedHeader;
    bool ok = raead_->Open(rnonce_.b, h, kSealedHeader);
    rnonce_.Inc();
    if (!ok) co_return Fail(shadowsocks::shadowaead::ErrAuthentication());
    if (h[0] != std::byte{4}) co_return Fail(ErrInvalidFrameHeader());
    size_t p = (size_t(uint8_t(h[3])) << 8) | uint8_t(h[4]);
    size_t l = (size_t(uint8_t(h[5])) << 8) | uint8_t(h[6]);
    if (l == 0) {
      // The end of a request: an idle pooled stream keeps no read buffer.
      if (rbeg_ == rend_) {
        rbuf_.reset();
        rcap_ = rbeg_ = rend_ = 0;
      }
      co_return Fail(p == 0 ? shadowsocks::shadowaead::ErrZeroChunk() : ErrZeroChunkPadding());
    }
    if (l > kMaxFrame || p > kMaxFrame) co_return Fail(ErrFrameTooLarge());
    rp_ = p;
    rl_ = l;
    rhead_ = true;
  }
  const size_t p = rp_, l = rl_;
  if (auto r = co_await fillTo(p + l + 16); !r) co_return Fail(r.error());
  std::byte* body = rbuf_.get() + rbeg_;
  rbeg_ += p + l + 16;
  rhead_ = false;
  size_t ex = std::min(p, l + 16);
  for (size_t j = 0; j < ex; j += 2) std::swap(body[j], body[p + j]);
  bool ok = raead_->Open(rnonce_.b, body + p, l + 16);
  rnonce_.Inc();
  if (!ok) co_return Fail(shadowsocks::shadowaead::ErrAuthentication());
  pendBeg_ = static_cast<size_t>(body + p - rbuf_.get());
  pendEnd_ = pendBeg_ + l;
  co_return Result<void>{};
}

Task<Result<size_t>> V4Conn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  if (pendBeg_ == pendEnd_) {
    if (auto r = co_await readFrame(); !r) co_return Fail(r.error());
  }
  size_t n = std::min(b.size(), pendEnd_ - pendBeg_);
  std::memcpy(b.data(), rbuf_.get() + pendBeg_, n);
  pendBeg_ += n;
  co_return n;
}

}  // namespace vantorel::snell
