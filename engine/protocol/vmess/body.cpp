#include "protocol/vmess/body.h"

#include <algorithm>
#include <cstring>

#include "common/net/pipe.h"
#include "common/pool/alloc.h"
#include "protocol/shadowsocks/crypto/kdf.h"

namespace vantorel::vmess {

namespace crypto = shadowsocks::crypto;

// The error is allocated once and never freed, so the reference stays valid even during static
// destruction. The two functions below work the same way.
const Error& ErrUnexpectedSecurity() {
  static const Error* e = new Error(Error::New("unexpected security type"));
  return *e;
}

const Error& ErrInvalidChunkChecksum() {
  static const Error* e = new Error(Error::New("vmess: invalid chunk checksum"));
  return *e;
}

const Error& ErrUnexpectedEOF() {
  static const Error* e = new Error(Error::New("unexpected EOF"));
  return *e;
}

namespace {

uint16_t be16(const std::byte* p) {
  return static_cast<uint16_t>(std::to_integer<unsigned>(p[0]) << 8 | std::to_integer<unsigned>(p[1]));
}
void putBe16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}

// The payload cipher of an AEAD security; a ChaCha20-Poly1305 key is expanded from 16 bytes.
Result<crypto::AeadPtr> payloadAead(Security s, const Bytes16& key) {
  // Every security other than AES-128-GCM takes the ChaCha20 path below, so callers must have
  // ruled out the non-AEAD kinds.
  if (s == Security::Aes128Gcm) return crypto::NewAead(crypto::AeadKind::AesGcm, key);
  auto k = ChaChaKey(key);
  return crypto::NewAead(crypto::AeadKind::ChaCha20Poly1305, k);
}

// Nonce: the 16-bit counter, then bytes 2 to 11 of the IV.
std::array<std::byte, 12> nonceBase(const Bytes16& iv) {
  std::array<std::byte, 12> n;
  // The first two bytes copied here are overwritten by the counter before each use.
  std::memcpy(n.data(), iv.data(), 12);
  return n;
}

}  // namespace

namespace detail {

Result<Framing> Framing::New(const BodyKeys& k) {
  Framing f;
  f.security = k.security;
  bool aeadKind = k.security == Security::Aes128Gcm || k.security == Security::ChaCha20Poly1305;
  if (!aeadKind && k.security != Security::Aes128Cfb && k.security != Security::None) {
    return Fail(ErrUnexpectedSecurity());
  }
  // The AEAD kinds are always chunked; the others only with the chunk-stream option.
  f.framed = aeadKind || (k.option & kOptChunkStream) != 0;
  // An unframed body keeps lenSize and overhead at 0 and has no AEAD or SHAKE stream, so callers
  // must test framed before they draw.
  if (!f.framed) return f;
  f.authLen = aeadKind && (k.option & kOptAuthenticatedLength) != 0;
  // A sealed length needs no mask, so the masking bit has no effect on the length once authLen is
  // set. It still creates the SHAKE stream below.
  f.mask = (k.option & kOptChunkMasking) != 0 && !f.authLen;
  f.padding = (k.option & kOptGlobalPadding) != 0;
  if ((k.option & (kOptChunkMasking | kOptGlobalPadding)) != 0) f.shake = std::make_unique<Shake128>(k.iv);
  // 18 is the two length bytes plus a 16-byte tag.
  f.lenSize = f.authLen ? 18 : 2;
  if (aeadKind) {
    f.overhead = crypto::kTagSize;
    auto a = payloadAead(k.security, k.key);
    if (!a) return Fail(a.error());
    f.aead = std::move(*a);
    f.nonce = nonceBase(k.iv);
    if (f.authLen) {
      // Uses the request key and IV even for a response, so both directions derive the same length
      // cipher.
      auto l = payloadAead(k.security, Kdf16(k.reqKey, {AsBytes("auth_len")}));
      if (!l) return Fail(l.error());
      f.lenAead = std::move(*l);
      f.lenNonce = nonceBase(k.reqIv);
    }
  } else if (k.security == Security::Aes128Cfb) {
    f.overhead = 4;
  }
  return f;
}

// Both values come from one SHAKE stream, so swapping the two draws or skipping one would shift
// every later chunk. Padding is 0 to 63 bytes: a draw of 200 gives 200 % 64 = 8. A feature that is
// off draws nothing and yields 0.
std::pair<size_t, uint16_t> Framing::Draw() {
  size_t pad = padding ? shake->Next16() % 64 : 0;
  uint16_t m = mask ? shake->Next16() : 0;
  return {pad, m};
}

// Each call uses up one counter value, so it must run once per sealed or opened payload. The
// pointer refers to the member array and its content changes on the next call.
const uint8_t* Framing::NextNonce() {
  putBe16(nonce.data(), counter++);
  return reinterpret_cast<const uint8_t*>(nonce.data());
}

const uint8_t* Framing::NextLenNonce() {
  putBe16(lenNonce.data(), lenCounter++);
  return reinterpret_cast<const uint8_t*>(lenNonce.data());
}

}  // namespace detail

ChunkSealer::ChunkSealer(ChunkSealer&&) noexcept = default;
ChunkSealer& ChunkSealer::operator=(ChunkSealer&&) noexcept = default;
ChunkSealer::~ChunkSealer() = default;

Result<ChunkSealer> ChunkSealer::New(const BodyKeys& k, RandomFunc fill, crypto::KeystreamPtr cfb) {
  auto f = detail::Framing::New(k);
  if (!f) return Fail(f.error());
  ChunkSealer s;
  s.f_ = std::move(*f);
  s.fill_ = fill ? std::move(fill) : RandomFunc(crypto::RandomBytes);
  if (k.security == Security::Aes128Cfb && cfb) {
    s.cfb_ = std::move(cfb);
  } else if (k.security == Security::Aes128Cfb) {
    auto ks = crypto::NewKeystream(crypto::StreamKind::AesCfb, k.key, k.iv, false);
    if (!ks) return Fail(ks.error());
    s.cfb_ = std::move(*ks);
  }
  // Front and rear stay 0 here, and a write of any size passes as one piece.
  if (!s.f_.framed) {
    s.maxPayload_ = SIZE_MAX;
    return s;
  }
  bool tag = s.f_.security != Security::Aes128Cfb && s.f_.overhead != 0;
  // A tag sits behind the payload and a checksum in front of it. That makes the front 2 or 18
  // bytes for AEAD and 2 + 4 = 6 for CFB.
  s.front_ = s.f_.lenSize + (tag ? 0 : s.f_.overhead);
  // 63 is the longest padding Draw can return, so an AEAD chunk with padding needs 16 + 63 = 79
  // bytes behind its payload.
  s.rear_ = (tag ? s.f_.overhead : 0) + (s.f_.padding ? 63 : 0);
  // The AEAD and CFB kinds split at 15000 bytes; the bare chunks only where the 16-bit length
  // would overflow.
  s.maxPayload_ = s.f_.security == Security::None ? 65535 - s.rear_ : kMaxChunkPayload;
  return s;
}

size_t ChunkSealer::Seal(std::byte* chunk, size_t n) {
  if (!f_.framed) {
    if (cfb_) cfb_->XOR(chunk, chunk, n);
    return n;
  }
  // Drawn even for an empty chunk, because the reader draws as soon as it has the length field.
  auto [pad, mask] = f_.Draw();
  std::byte* payload = chunk + front_;
  size_t body = n;
  switch (f_.security) {
    case Security::Aes128Gcm:
    case Security::ChaCha20Poly1305:
      f_.aead->Seal(f_.NextNonce(), payload, n);
      body = n + crypto::kTagSize;
      break;
    case Security::Aes128Cfb: {
      // The checksum covers the plain payload, so it must be taken before the CFB pass at the end.
      // It is stored high byte first.
      uint32_t sum = Fnv1a32({payload, n});
      std::byte* c = chunk + f_.lenSize;
      for (int i = 0; i < 4; ++i) c[i] = std::byte(sum >> (24 - 8 * i));
      body = n + 4;
      break;
    }
    case Security::None: break;
  }
  size_t length = body + pad;
  // Padding follows the tag, if there is one. For CFB, body also counts the checksum in front of
  // the payload, so the padding offset is n and not body.
  if (pad > 0) fill_({payload + (f_.security == Security::Aes128Cfb ? n : body), pad});
  if (f_.authLen) {
    // The sealed length leaves out the payload tag, and the reader adds it back. With n = 100 and
    // 8 bytes of padding, length is 124, the field holds 108 and the whole chunk is 18 + 124 = 142
    // bytes.
    putBe16(chunk, static_cast<uint16_t>(length - crypto::kTagSize));
    f_.lenAead->Seal(f_.NextLenNonce(), chunk, 2);
  } else {
    putBe16(chunk, static_cast<uint16_t>(length) ^ mask);
  }
  size_t total = f_.lenSize + length;
  // Covers length, checksum, payload and padding in one pass, so it must come after all of them
  // are written.
  if (cfb_) cfb_->XOR(chunk, chunk, total);
  return total;
}

BodyReader::BodyReader(size_t chunkLimit) : chunkLimit_(chunkLimit) {}

// Decrypts only as far as asked, so bytes past a legacy header stay raw until Start has decided
// which cipher the body uses.
void BodyReader::decryptTo(size_t n) {
  if (n <= plain_) return;
  if (ks_) ks_->XOR(in_.Bytes().data() + plain_, in_.Bytes().data() + plain_, n - plain_);
  plain_ = n;
}

Task<Result<void>> BodyReader::Need(net::Conn& c, size_t n) {
  if (held_ > 0) {
    Consume(held_);
    held_ = 0;
  }
  size_t cap = room();
  if (n > cap) co_return Fail(Errorf("%w: need %d", net::ErrShortBuffer(), n));
  // The pool serves a whole power of two anyway: reading into all of it lets one read bring the
  // next chunk as well, and a relay's read then takes two chunks from one system call.
  if (in_.IsNull())
    in_ = buf::Buffer::New(cap > pool::kMaxClassSize ? cap : pool::kMinClassSize << pool::ClassIndex(cap));
  if (in_.Empty()) in_.Reset();
  while (in_.Len() < n) {
    if (in_.Start() + n > in_.Cap()) {
      size_t len = in_.Len();
      std::memmove(in_.Raw(), in_.Raw() + in_.Start(), len);
      in_.Resize(0, len);
    }
    auto r = co_await c.ReadBuffer(in_);
    if (!r) {
      if (r.error().Is(net::ErrEOF()) && !in_.Empty()) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(r.error());
    }
  }
  decryptTo(n);
  co_return Result<void>{};
}

Result<void> BodyReader::Start(const BodyKeys& k, bool continueStream) {
  auto f = detail::Framing::New(k);
  if (!f) return Fail(f.error());
  f_ = std::move(*f);
  if (k.security == Security::Aes128Cfb) {
    if (!continueStream || !ks_) {
      // Bytes buffered past the header are part of the body: its stream starts with them.
      auto ks = crypto::NewKeystream(crypto::StreamKind::AesCfb, k.key, k.iv, true);
      if (!ks) return Fail(ks.error());
      ks_ = std::move(*ks);
    }
  } else {
    // A legacy response header is CFB-encrypted whatever the body uses, so its keystream must not
    // run on into a body of another kind.
    ks_.reset();
  }
  started_ = true;
  return {};
}

bool BodyReader::ReleaseIfIdle() {
  if (held_ > 0) {
    Consume(held_);
    held_ = 0;
  }
  if (!in_.Empty() || pending_ || eof_ || failed_) return false;
  in_.Release();
  plain_ = 0;
  return true;
}

Task<Result<std::span<std::byte>>> BodyReader::Next(net::Conn& c) {
  if (failed_) co_return Fail(*failed_);
  auto r = co_await next(c);
  // A read cut short by a deadline leaves the reader where it was (bytes read so far stay
  // buffered, a chunk whose length is known stays pending): the caller may read on.
  if (!r && !r.error().Is(net::ErrEOF()) && !r.error().Is(net::ErrDeadlineExceeded())) failed_ = r.error();
  co_return r;
}

Task<Result<std::span<std::byte>>> BodyReader::next(net::Conn& c) {
  using Out = Result<std::span<std::byte>>;
  if (eof_) co_return Fail(net::ErrEOF());
  if (!f_.framed) {
    if (auto r = co_await Need(c, 1); !r) co_return Out(Fail(r.error()));
    // No more than a chunk's room at a time, however much one read brought.
    size_t n = std::min(in_.Len(), room());
    decryptTo(n);
    held_ = n;
    co_return in_.Bytes().first(n);
  }
  if (!pending_) {
    auto r = co_await Need(c, f_.lenSize);
    if (!r) co_return Out(Fail(r.error()));
    auto [pad, mask] = f_.Draw();
    std::byte* p = in_.Bytes().data();
    size_t length;
    if (f_.authLen) {
      if (!f_.lenAead->Open(f_.NextLenNonce(), p, 18)) co_return Out(Fail(ErrAuthFailed()));
      length = size_t(be16(p)) + crypto::kTagSize;
    } else {
      length = be16(p) ^ mask;
    }
    if (length < pad) {
      co_return Out(Fail(Errorf("bad length chunk: length=%d, padding=%d", length, pad)));
    }
    size_t size = length - pad;
    if (size == 0) {
      Consume(f_.lenSize);
      eof_ = true;
      co_return Out(Fail(net::ErrEOF()));
    }
    if (size > chunkLimit_) {
      co_return Out(Fail(
          Errorf("%w: %s%d", net::ErrShortBuffer(), f_.authLen ? "AEAD chunk need " : "stream chunk need ", size)));
    }
    Consume(f_.lenSize);
    pending_.emplace(size, pad);
  }
  auto [size, pad] = *pending_;
  auto r = co_await Need(c, size + pad);
  if (!r) co_return Out(Fail(r.error().Is(net::ErrEOF()) ? ErrUnexpectedEOF() : r.error()));
  pending_.reset();
  held_ = size + pad;
  std::byte* p = in_.Bytes().data();
  std::span<std::byte> payload;
  switch (f_.security) {
    case Security::Aes128Gcm:
    case Security::ChaCha20Poly1305:
      if (size < crypto::kTagSize || !f_.aead->Open(f_.NextNonce(), p, size)) {
        co_return Out(Fail(ErrAuthFailed()));
      }
      payload = {p, size - crypto::kTagSize};
      break;
    case Security::Aes128Cfb: {
      if (size < 4 || Fnv1a32({p + 4, size - 4}) != (uint32_t(be16(p)) << 16 | be16(p + 2))) {
        co_return Out(Fail(ErrInvalidChunkChecksum()));
      }
      payload = {p + 4, size - 4};
      break;
    }
    case Security::None: payload = {p, size}; break;
  }
  // A chunk that carries nothing but its tag or checksum also ends the body.
  if (payload.empty()) {
    eof_ = true;
    co_return Out(Fail(net::ErrEOF()));
  }
  co_return payload;
}

}  // namespace vantorel::vmess
