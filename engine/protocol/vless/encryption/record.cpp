#include "protocol/vless/encryption/record.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <random>
#include <string>

#include "common/fmt.h"
#include "component/crypto/blake3.h"
#include "protocol/vless/encryption/encryption.h"
#include "protocol/vless/encryption/keys.h"

namespace vantorel::vless::encryption {

// The object is never freed, so the reference stays valid even while other statics are being
// destroyed at exit.
const Error& ErrInvalidHeader() {
  static const Error* e = new Error(Error::New("invalid header"));
  return *e;
}
const Error& ErrNewHandshakeNeeded() {
  static const Error* e = new Error(Error::New("new handshake needed"));
  return *e;
}
const Error& ErrAuthentication() {
  static const Error* e = new Error(Error::New("cipher: message authentication failed"));
  return *e;
}

namespace {

const unsigned char* u8(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* u8(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

// Big-endian increment: the carry moves left from the last byte and stops at the first byte that
// does not wrap. A counter ending in 00 FF becomes 01 00, and all ones wraps to zero.
void increaseNonce(Nonce& n) {
  for (size_t i = n.size(); i-- > 0;) {
    if (++n[i] != 0) return;
  }
}

}  // namespace

// ---- AEAD ----

struct AEAD::Ctx {
  // Each direction has its own keyed context, but both share the one nonce_ counter of the AEAD
  // object.
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Ctx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

// The context is passed as a length-counted view, so it may hold zero bytes; callers pass raw
// randoms, handshake keys or whole records. Setup failure throws instead of returning an error.
AEAD::AEAD(std::span<const std::byte> context, std::span<const std::byte> key, bool useAES)
    : useAES_(useAES), ctx_(std::make_unique<Ctx>()) {
  std::array<std::byte, 32> k;
  crypto::Blake3DeriveKey(std::string_view(reinterpret_cast<const char*>(context.data()), context.size()), key, k);
  const EVP_CIPHER* c = useAES ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  ctx_->enc = EVP_CIPHER_CTX_new();
  ctx_->dec = EVP_CIPHER_CTX_new();
  // The key is set here without a nonce; Seal and Open supply one per call. Both ciphers default
  // to a 12-byte nonce, which equals kNonceSize, so no length has to be set.
  if (!ctx_->enc || !ctx_->dec || EVP_EncryptInit_ex(ctx_->enc, c, nullptr, u8(k.data()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx_->dec, c, nullptr, u8(k.data()), nullptr) != 1) {
    throw std::bad_alloc();
  }
  OPENSSL_cleanse(k.data(), k.size());
}

AEAD::~AEAD() = default;

// The counter moves before use, so the first counter nonce is 1, not 0. An explicit nonce leaves
// the counter where it was. The tag goes right behind the ciphertext.
void AEAD::Seal(std::byte* out, const Nonce* nonce, std::span<const std::byte> plain, std::span<const std::byte> ad) {
  if (!nonce) {
    increaseNonce(nonce_);
    nonce = &nonce_;
  }
  EVP_CIPHER_CTX* c = ctx_->enc;
  int n = 0;
  EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce->data());
  // A null output pointer is how OpenSSL is told that the input is additional data, which must
  // come before the plaintext.
  if (!ad.empty()) EVP_EncryptUpdate(c, nullptr, &n, u8(ad.data()), static_cast<int>(ad.size()));
  if (!plain.empty()) EVP_EncryptUpdate(c, u8(out), &n, u8(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, u8(out) + plain.size(), &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, u8(out) + plain.size());
}

// With a null nonce the counter advances even when opening fails, so a second try on the same
// object would use the next nonce. The plaintext is written to out before the tag is checked; on
// failure its content must not be used.
Result<void> AEAD::Open(std::byte* out, const Nonce* nonce, std::span<const std::byte> sealed,
                        std::span<const std::byte> ad) {
  if (!nonce) {
    increaseNonce(nonce_);
    nonce = &nonce_;
  }
  if (sealed.size() < kTagSize) return Fail(ErrAuthentication());
  size_t n = sealed.size() - kTagSize;
  std::array<unsigned char, kTagSize> tag;
  std::memcpy(tag.data(), sealed.data() + n, kTagSize);
  EVP_CIPHER_CTX* c = ctx_->dec;
  int len = 0;
  EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce->data());
  if (!ad.empty()) EVP_DecryptUpdate(c, nullptr, &len, u8(ad.data()), static_cast<int>(ad.size()));
  if (n) EVP_DecryptUpdate(c, u8(out), &len, u8(sealed.data()), static_cast<int>(n));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data());
  // The tag comparison happens in this call.
  if (EVP_DecryptFinal_ex(c, u8(out) + n, &len) != 1) return Fail(ErrAuthentication());
  return {};
}

std::unique_ptr<AEAD> NewAEAD(std::span<const std::byte> context, std::span<const std::byte> key, bool useAES) {
  return std::make_unique<AEAD>(context, key, useAES);
}

// ---- CTR ----

struct CTR::Ctx {
  EVP_CIPHER_CTX* c = nullptr;
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

// The keystream position lives in the context and carries over between calls, so one object serves
// one direction, and data must pass in stream order.
CTR::CTR(std::span<const std::byte> key, std::span<const std::byte, 16> iv) : ctx_(std::make_unique<Ctx>()) {
  std::array<std::byte, 32> k;
  crypto::Blake3DeriveKey("VLESS", key, k);
  ctx_->c = EVP_CIPHER_CTX_new();
  if (!ctx_->c || EVP_EncryptInit_ex(ctx_->c, EVP_aes_256_ctr(), nullptr, u8(k.data()), u8(iv.data())) != 1) {
    throw std::bad_alloc();
  }
  OPENSSL_cleanse(k.data(), k.size());
}

CTR::~CTR() = default;

// Masking and unmasking are the same operation. Passing 2 bytes and then 3 gives the same result
// as passing 5 at once.
void CTR::XORKeyStream(std::span<std::byte> data) {
  int n = 0;
  if (!data.empty()) EVP_EncryptUpdate(ctx_->c, u8(data.data()), &n, u8(data.data()), static_cast<int>(data.size()));
}

std::unique_ptr<CTR> NewCTR(std::span<const std::byte> key, std::span<const std::byte, 16> iv) {
  return std::make_unique<CTR>(key, iv);
}

// ---- headers ----

std::array<std::byte, kHeaderSize> EncodeHeader(size_t length) {
  // A full record has a body of 8192 + 16 = 8208 bytes, giving 17 03 03 20 10. Lengths above 65535
  // would lose their high bits, so callers must stay below that.
  return {std::byte{0x17}, std::byte{0x03}, std::byte{0x03}, std::byte(length >> 8), std::byte(length & 0xFF)};
}

Result<size_t> DecodeHeader(std::span<const std::byte, kHeaderSize> h, size_t* length) {
  size_t l = 0;
  if (h[0] == std::byte{0x17} && h[1] == std::byte{0x03} && h[2] == std::byte{0x03}) {
    l = std::to_integer<size_t>(h[3]) << 8 | std::to_integer<size_t>(h[4]);
  }
  if (length) *length = l;
  if (l < kMinRecordBody || l > kMaxRecordBody)
    return Fail(Errorf("%w: %v", ErrInvalidHeader(), detail::DecimalList(h)));
  return l;
}

// ---- padding ----

namespace {

Result<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer check refuses trailing characters such as in "12x"; overflow is reported
  // through ec.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) {
    return Fail(Errorf("invalid padding number: \"%s\"", std::string(s)));
  }
  return v;
}

// Empty fields are kept: "a..b" gives three items and an empty text gives one. ParsePadding relies
// on this to refuse doubled or trailing dots.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// One generator per thread, so no lock is needed. It serves lengths, gaps and lifetimes; key bytes
// come from FillRandom.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

}  // namespace

// An empty text gives an empty setting, which CreatPadding replaces with its default. For
// "100-111-1111.75-0-111.50-0-3333" the outer items become lengths and the middle one a gap.
// Fields after the third in an item are ignored.
Result<PaddingSetting> ParsePadding(std::string_view text) {
  PaddingSetting out;
  if (text.empty()) return out;
  int64_t maxLen = 0;
  auto items = split(text, '.');
  for (size_t i = 0; i < items.size(); ++i) {
    auto parts = split(items[i], '-');
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
      return Fail(Errorf("invalid padding lenth/gap parameter: %s", std::string(items[i])));
    }
    PaddingItem it;
    int64_t* dst[3] = {&it.p, &it.min, &it.max};
    for (size_t k = 0; k < 3; ++k) {
      auto v = parseInt(parts[k]);
      if (!v) return Fail(v.error());
      *dst[k] = *v;
    }
    // The first length must be certain and leave room for both padding records: 18 bytes for the
    // length record and 16 for the second tag make 34, so 35 leaves one byte of content.
    if (i == 0 && (it.p < 100 || it.min < 35 || it.max < 35)) {
      return Fail(Error::New("first padding length must not be smaller than 35"));
    }
    if (i % 2 == 0) {
      maxLen += std::max(it.min, it.max);
      // The second padding record is total - 18 bytes and its length travels in 2 bytes: 65553 -
      // 18 = 65535. The larger bound counts because min and max may come in either order.
      if (maxLen > 65553) return Fail(Error::New("total padding length must not be larger than 65553"));
      out.lens.push_back(it);
    } else {
      out.gaps.push_back(it);
    }
  }
  return out;
}

int64_t RandBetween(int64_t a, int64_t b) {
  // Equal bounds must return here: span would be 0 and span - 1 would wrap. Otherwise the upper
  // bound is left out, so 35 and 40 in either order give 35 to 39.
  if (a == b) return a;
  int64_t lo = std::min(a, b);
  uint64_t span = static_cast<uint64_t>(std::max(a, b) - lo);
  return lo + static_cast<int64_t>(std::uniform_int_distribution<uint64_t>(0, span - 1)(rng()));
}

PaddingDraw CreatPadding(const PaddingSetting& s) {
  static const PaddingSetting kDefault{{{100, 111, 1111}, {50, 0, 3333}}, {{75, 0, 111}}};
  const PaddingSetting& use = s.lens.empty() ? kDefault : s;
  PaddingDraw d;
  auto draw = [](const PaddingItem& it) -> int64_t {
    // The roll is 0 to 99, so p = 100 is certain and p = 50 hits for 0 to 50. A miss yields 0 and
    // is still stored, which keeps lengths and gaps paired by position.
    return RandBetween(0, 100) <= it.p ? RandBetween(it.min, it.max) : 0;
  };
  for (const auto& it : use.lens) {
    auto v = static_cast<size_t>(draw(it));
    d.lens.push_back(v);
    d.total += v;
  }
  for (const auto& it : use.gaps) d.gaps.emplace_back(draw(it));
  return d;
}

// ---- XorConn ----

XorConn::XorConn(net::ConnPtr conn, std::unique_ptr<CTR> ctr, std::unique_ptr<CTR> peerCTR, size_t outSkip,
                 size_t inSkip)
    : conn_(std::move(conn)), ctr_(std::move(ctr)), peerCTR_(std::move(peerCTR)) {
  // These counts cover bytes in front of the first record header. The server's 0-RTT path passes
  // 16 for its outgoing side, the size of the random that precedes its first record.
  out_.skip = outSkip;
  in_.skip = inSkip;
}

// Steps through the stream by alternating between a body to skip and a header to mask, with the
// state kept in w so a call may end anywhere. For a 17-byte body in one 22-byte call, 5 bytes are
// masked, skip becomes 17 and then drops to 0. If only 3 header bytes arrive, the next call takes
// the other 2.
void XorConn::walk(Walk& w, CTR& ctr, std::span<std::byte> data, bool in) {
  while (!data.empty()) {
    if (w.skip >= data.size()) {
      w.skip -= data.size();
      return;
    }
    data = data.subspan(w.skip);
    w.skip = 0;
    size_t n = std::min(kHeaderSize - w.headerLen, data.size());
    auto h = data.first(n);
    // The saved header must be the unmasked one, so incoming bytes are unmasked before the copy
    // and outgoing ones are copied before masking.
    if (in) {
      ctr.XORKeyStream(h);
      std::memcpy(w.header.data() + w.headerLen, h.data(), n);
    } else {
      std::memcpy(w.header.data() + w.headerLen, h.data(), n);
      ctr.XORKeyStream(h);
    }
    w.headerLen += n;
    data = data.subspan(n);
    if (w.headerLen == kHeaderSize) {
      size_t l = 0;
      (void)DecodeHeader(w.header, &l);
      // The length is used even if it is out of range; CommonConn::Read sees the same header and
      // does the rejecting.
      w.skip = l;
      w.headerLen = 0;
    }
  }
}

Task<Result<size_t>> XorConn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  auto r = co_await conn_->Read(b);
  if (!r) co_return r;
  auto got = b.first(*r);
  // Header bytes before the peer's keystream is known cannot be unmasked: the peer broke the
  // order of the handshake.
  if (!peerCTR_ && in_.skip < got.size()) co_return Fail(Error::New("vless encryption: record before peer random"));
  if (peerCTR_) {
    walk(in_, *peerCTR_, got, true);
  } else {
    // Without a keystream, just the skipped prefix may arrive. CommonConn::Read asks for exactly
    // the peer's 16-byte random and sets the keystream before it asks for more.
    in_.skip -= got.size();
  }
  co_return r;
}

Task<Result<size_t>> XorConn::WriteInPlace(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  // The keystream and walk advance before the write, so a failed write cannot be repeated on this
  // connection. The caller's buffer stays masked afterwards.
  walk(out_, *ctr_, b, false);
  auto r = co_await conn_->Write(b);
  if (!r) co_return Fail(r.error());
  co_return b.size();
}

Task<Result<size_t>> XorConn::Write(std::span<const std::byte> b) {
  std::vector<std::byte> copy(b.begin(), b.end());
  co_return co_await WriteInPlace(copy);
}

// ---- CommonConn ----

CommonConn::CommonConn(net::ConnPtr conn, bool useAES) : useAES_(useAES), conn_(std::move(conn)) {}

CommonConn::~CommonConn() { OPENSSL_cleanse(unitedKey_.data(), unitedKey_.size()); }

// This is the one place that sets xor_; a connection given to the constructor is not examined.
// Write and Read need the pointer to mask in place and to install the peer's keystream.
void CommonConn::SetConn(net::ConnPtr c) {
  conn_ = std::move(c);
  xor_ = dynamic_cast<XorConn*>(conn_.get());
}

size_t CommonConn::QueuedLen(Queue q) const { return q == Queue::Input ? input_.size() - inputPos_ : 0; }

// The buffer is reset once drained but keeps its capacity for the next partly read record.
size_t CommonConn::TakeQueued(Queue q, std::span<std::byte> out) {
  if (q != Queue::Input) return 0;
  size_t n = std::min(out.size(), input_.size() - inputPos_);
  std::memcpy(out.data(), input_.data() + inputPos_, n);
  inputPos_ += n;
  if (inputPos_ == input_.size()) {
    input_.clear();
    inputPos_ = 0;
  }
  return n;
}

// Bytes read before an error are lost to the caller, so a failure here leaves the record stream
// unusable.
Task<Result<void>> CommonConn::readFull(std::span<std::byte> b) {
  while (!b.empty()) {
    auto r = co_await conn_->Read(b);
    if (!r) co_return Fail(r.error());
    b = b.subspan(*r);
  }
  co_return Result<void>{};
}

Task<Result<size_t>> CommonConn::Write(std::span<const std::byte> b) {
  if (b.empty()) co_return 0;
  // Several records go out in one write: the stream is the same, the system calls fewer.
  constexpr size_t kRecordsPerWrite = 4;
  constexpr size_t kRecordMax = kHeaderSize + kMaxRecordPlain + kTagSize;
  size_t given = b.size();
  while (!b.empty()) {
    size_t pre = preWrite_.size();
    // Rounds up to whole records: 20000 bytes make three, of 8192, 8192 and 3616. With 40000 bytes
    // the first pass sends four records and the second pass the remaining 7232 bytes.
    size_t records = std::min(kRecordsPerWrite, (b.size() + kMaxRecordPlain - 1) / kMaxRecordPlain);
    size_t need = pre + records * kRecordMax;
    if (writeBuf_.size() < need) writeBuf_.resize(need);
    std::byte* p = writeBuf_.data();
    // The server's 0-RTT random waits here and leaves in the same write as the first records. It
    // is cleared at once because it may go out just once.
    if (pre) {
      std::memcpy(p, preWrite_.data(), pre);
      p += pre;
      preWrite_.clear();
      preWrite_.shrink_to_fit();
    }
    for (size_t i = 0; i < records; ++i) {
      size_t n = std::min(kMaxRecordPlain, b.size());
      auto h = EncodeHeader(n + kTagSize);
      std::memcpy(p, h.data(), kHeaderSize);
      // Seal increases the counter first, so this test must come before it. At all ones the record
      // is sealed with the wrapped nonce 0, which this key has not used since counting began at 1.
      bool rekey = aead_->Counter() == kAllOnesNonce;
      aead_->Seal(p + kHeaderSize, nullptr, b.first(n), std::span<const std::byte>(p, kHeaderSize));
      // The next key's context is this finished record, header and ciphertext included. It is
      // taken before XorConn masks the header, matching the unmasked bytes that Read uses.
      if (rekey) aead_ = NewAEAD(std::span<const std::byte>(p, kHeaderSize + n + kTagSize), unitedKey_, useAES_);
      p += kHeaderSize + n + kTagSize;
      b = b.subspan(n);
    }
    std::span<std::byte> out(writeBuf_.data(), static_cast<size_t>(p - writeBuf_.data()));
    Result<size_t> r;
    if (xor_) {
      r = co_await xor_->WriteInPlace(out);
    } else {
      r = co_await conn_->Write(out);
    }
    if (!r) co_return Fail(r.error());
  }
  co_return given;
}

Task<Result<size_t>> CommonConn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  if (!peerAEAD_) {
    std::array<std::byte, 16> s;
    if (auto r = co_await readFull(s); !r) co_return Fail(r.error());
    peerAEAD_ = NewAEAD(s, unitedKey_, useAES_);
    if (xor_) xor_->SetPeerCTR(NewCTR(unitedKey_, s));
  }
  if (hasPeerPadding_) {
    if (auto r = co_await readFull(peerPadding_); !r) co_return Fail(r.error());
    auto r = peerAEAD_->Open(peerPadding_.data(), nullptr, peerPadding_, {});
    hasPeerPadding_ = false;
    peerPadding_.clear();
    peerPadding_.shrink_to_fit();
    if (!r) co_return Fail(r.error());
  }
  if (inputPos_ < input_.size()) co_return TakeQueued(Queue::Input, b);
  std::array<std::byte, kHeaderSize> h;
  if (auto r = co_await readFull(h); !r) co_return Fail(r.error());
  auto l = DecodeHeader(h);
  if (!l) {
    if (client_ && l.error().Is(ErrInvalidHeader())) {
      client_->ExpireTicket(unitedKey_);
      client_.reset();
      co_return Fail(ErrNewHandshakeNeeded());
    }
    co_return Fail(l.error());
  }
  client_.reset();
  size_t L = *l;
  if (rawInput_.size() < L) rawInput_.resize(L);
  std::span<std::byte> body(rawInput_.data(), L);
  if (auto r = co_await readFull(body); !r) co_return Fail(r.error());
  size_t plain = L - kTagSize;
  bool direct = b.size() >= plain;
  std::unique_ptr<AEAD> next;
  if (peerAEAD_->Counter() == kAllOnesNonce) {
    std::vector<std::byte> rec(kHeaderSize + L);
    std::memcpy(rec.data(), h.data(), kHeaderSize);
    std::memcpy(rec.data() + kHeaderSize, body.data(), L);
    next = NewAEAD(rec, unitedKey_, useAES_);
  }
  auto opened = peerAEAD_->Open(direct ? b.data() : body.data(), nullptr, body, h);
  if (next) peerAEAD_ = std::move(next);
  if (!opened) co_return Fail(opened.error());
  if (direct) co_return plain;
  std::memcpy(b.data(), body.data(), b.size());
  input_.assign(body.begin() + static_cast<std::ptrdiff_t>(b.size()),
                body.begin() + static_cast<std::ptrdiff_t>(plain));
  inputPos_ = 0;
  co_return b.size();
}

}  // namespace vantorel::vless::encryption
