#include "protocol/sudoku/record.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>

namespace vantorel::sudoku {

namespace {

// Sets only a lower bound: a longer key is used whole, as the HMAC key in DeriveEpochKey.
Result<void> checkKey(std::span<const std::byte> k, const char* which) {
  if (k.size() < 32) {
    return Fail(Errorf("invalid %s base key: %w", which, Errorf("need at least 32 bytes, got %d", k.size())));
  }
  return {};
}

// A random value of the given width with neither all-zero nor all-one bits.
Result<uint64_t> randomNonTrivial(int bytes) {
  for (;;) {
    unsigned char b[8];
    if (RAND_bytes(b, bytes) != 1) return Fail(Error::New("secure random source failed"));
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | b[i];
    // Eight bytes need their own case, as shifting a 64-bit value by 64 is undefined. For four
    // bytes this is (1 << 32) - 1 = 0xFFFFFFFF.
    uint64_t ones = bytes == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * bytes)) - 1;
    if (v != 0 && v != ones) return v;
  }
}

// Twelve bytes, big-endian: the epoch in 0-3 and the sequence number in 4-11. Read parses the same
// layout.
void putHeader(uint8_t* h, uint32_t epoch, uint64_t seq) {
  for (int i = 0; i < 4; ++i) h[i] = uint8_t(epoch >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) h[4 + i] = uint8_t(seq >> (56 - 8 * i));
}

}  // namespace

// HMAC-SHA256 of a label, the method and the big-endian epoch, keyed with the base key. Having the
// method in the message gives the two ciphers different keys from one base key.
std::array<std::byte, 32> DeriveEpochKey(std::span<const std::byte> base, uint32_t epoch, std::string_view method) {
  std::string msg = "sudoku-record:";
  msg += method;
  for (int i = 0; i < 4; ++i) msg += char(uint8_t(epoch >> (24 - 8 * i)));
  std::array<std::byte, 32> out{};
  unsigned int n = 32;
  HMAC(EVP_sha256(), base.data(), int(base.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
       reinterpret_cast<unsigned char*>(out.data()), &n);
  return out;
}

Result<std::unique_ptr<EpochAEAD>> EpochAEAD::New(std::string_view method, std::span<const std::byte> baseKey,
                                                  uint32_t epoch) {
  const EVP_CIPHER* c = nullptr;
  if (method == "aes-128-gcm") {
    c = EVP_aes_128_gcm();
  } else if (method == "chacha20-poly1305") {
    c = EVP_chacha20_poly1305();
  } else {
    return Fail(Errorf("unsupported cipher: %s", std::string(method)));
  }
  auto key = DeriveEpochKey(baseKey, epoch, method);
  std::unique_ptr<EpochAEAD> a(new EpochAEAD());
  a->cipher_ = c;
  a->epoch_ = epoch;
  a->ctx_ = EVP_CIPHER_CTX_new();
  if (!a->ctx_ ||
      EVP_CipherInit_ex(a->ctx_, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr, 1) != 1) {
    return Fail(Error::New("cipher setup failed"));
  }
  OPENSSL_cleanse(key.data(), key.size());
  return a;
}

EpochAEAD::~EpochAEAD() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
}

// Writes the ciphertext and then the tag, so out needs room for plain.size() + 16 bytes. A nonce
// must not be repeated under the same key; the caller sees to that by advancing the sequence
// number.
bool EpochAEAD::Seal(const uint8_t nonce[12], std::span<const std::byte> plain, std::byte* out) {
  int n = 0;
  auto* o = reinterpret_cast<unsigned char*>(out);
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) != 1) return false;
  // A null output makes this additional data: the header travels in the clear but is covered by
  // the tag.
  if (EVP_CipherUpdate(ctx_, nullptr, &n, nonce, 12) != 1) return false;
  if (!plain.empty() &&
      EVP_CipherUpdate(ctx_, o, &n, reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size())) != 1)
    return false;
  int f = 0;
  if (EVP_CipherFinal_ex(ctx_, o + plain.size(), &f) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, o + plain.size()) == 1;
}

// Expects the ciphertext followed by its tag and writes cipher.size() - 16 bytes. The plaintext
// reaches out before the tag is checked in the final call, so the caller must discard it when this
// returns false.
bool EpochAEAD::Open(const uint8_t nonce[12], std::span<const std::byte> cipher, std::byte* out) {
  if (cipher.size() < 16) return false;
  size_t len = cipher.size() - 16;
  int n = 0;
  auto* o = reinterpret_cast<unsigned char*>(out);
  auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<unsigned char*>(in + len)) != 1) return false;
  if (EVP_CipherUpdate(ctx_, nullptr, &n, nonce, 12) != 1) return false;
  if (len && EVP_CipherUpdate(ctx_, o, &n, in, int(len)) != 1) return false;
  int f = 0;
  return EVP_CipherFinal_ex(ctx_, o + len, &f) == 1;
}

// An empty method means chacha20-poly1305. Other unknown names are not refused here but by
// EpochAEAD::New, at the first record written or read.
Result<std::shared_ptr<RecordConn>> RecordConn::New(net::ConnPtr conn, std::string method,
                                                    std::span<const std::byte> sendKey,
                                                    std::span<const std::byte> recvKey) {
  if (!conn) return Fail(Error::New("nil conn"));
  if (method.empty()) method = "chacha20-poly1305";
  if (method != "none") {
    if (auto r = checkKey(sendKey, "send"); !r) return Fail(r.error());
    if (auto r = checkKey(recvKey, "recv"); !r) return Fail(r.error());
  }
  auto c = std::make_shared<RecordConn>(std::move(conn));
  c->method_ = std::move(method);
  c->baseSend_.assign(sendKey.begin(), sendKey.end());
  c->baseRecv_.assign(recvKey.begin(), recvKey.end());
  if (auto r = c->resetTraffic(); !r) return Fail(r.error());
  return c;
}

// Draws a random starting epoch and sequence number for sending and forgets the receiving
// position. The peer's start is random too, so the first record that opens sets what is expected
// next.
Result<void> RecordConn::resetTraffic() {
  // The first epoch stays below 2^31 so that the counter cannot wrap within a connection's life.
  auto e = randomNonTrivial(4);
  auto s = randomNonTrivial(8);
  if (!e || !s) return Fail(Errorf("initialize record counters: %w", !e ? e.error() : s.error()));
  sendEpoch_ = uint32_t(*e) & 0x7FFFFFFFu;
  // The mask can leave zero, as for 0x80000000, which becomes 1.
  if (sendEpoch_ == 0) sendEpoch_ = 1;
  sendSeq_ = *s;
  sendBytes_ = 0;
  sendEpochUpdates_ = 0;
  recvEpoch_ = 0;
  recvSeq_ = 0;
  recvInitialized_ = false;
  return {};
}

// Counts plaintext bytes and starts a new epoch at each multiple of kSendEpochBytes: the first at
// one times that amount, the second at twice, at most one per call. The sequence number is drawn
// afresh, which can't repeat a nonce because the new epoch has a new key.
Result<void> RecordConn::bumpSendEpoch(size_t n) {
  sendBytes_ += int64_t(n);
  if (sendBytes_ < kSendEpochBytes * (int64_t(sendEpochUpdates_) + 1)) return {};
  sendEpoch_++;
  sendEpochUpdates_++;
  auto s = randomNonTrivial(8);
  if (!s) return Fail(Errorf("rotate record seq: %w", s.error()));
  sendSeq_ = *s;
  return {};
}

// Switches both directions to new base keys and restarts the counters; decrypted bytes not yet
// read are dropped. Both ends must switch at the same point in the stream, since records sealed
// under the old keys no longer open.
Result<void> RecordConn::Rekey(std::span<const std::byte> sendKey, std::span<const std::byte> recvKey) {
  if (method_ != "none") {
    if (auto r = checkKey(sendKey, "send"); !r) return Fail(r.error());
    if (auto r = checkKey(recvKey, "recv"); !r) return Fail(r.error());
  }
  baseSend_.assign(sendKey.begin(), sendKey.end());
  baseRecv_.assign(recvKey.begin(), recvKey.end());
  if (auto r = resetTraffic(); !r) return r;
  readBuf_.clear();
  readOff_ = 0;
  // The cached ciphers are matched by epoch alone, so one left from the old keys would be reused
  // if the same epoch came up again.
  sendAEAD_.reset();
  recvAEAD_.reset();
  return {};
}

// Splits the input into records of at most kRecordMaxPlain bytes, each sent in a single write.
// Empty input sends nothing. The frame buffer and counters are shared by all calls, so writes must
// not overlap.
Task<Result<size_t>> RecordConn::Write(std::span<const std::byte> b) {
  if (method_ == "none") co_return co_await conn_->Write(b);
  size_t sent = 0;
  while (sent < b.size()) {
    // The cipher is remade lazily: bumpSendEpoch only changes the number, and the next record
    // notices.
    if (!sendAEAD_ || sendAEAD_->Epoch() != sendEpoch_) {
      auto a = EpochAEAD::New(method_, baseSend_, sendEpoch_);
      if (!a) co_return Fail(a.error());
      sendAEAD_ = std::move(*a);
    }
    size_t n = std::min(b.size() - sent, kRecordMaxPlain);
    // The length counts header, ciphertext and tag but not its own two bytes: 100 plain bytes with
    // a 12-byte header give 128, sent as 00 80, in a frame of 130. It has to fit in 16 bits.
    size_t body = kRecordHeader + n + kRecordTag;
    sendFrame_.resize(2 + body);
    auto* f = reinterpret_cast<uint8_t*>(sendFrame_.data());
    f[0] = uint8_t(body >> 8);
    f[1] = uint8_t(body);
    putHeader(f + 2, sendEpoch_, sendSeq_);
    // Advanced before the record is sealed and sent, so a failure afterwards can't lead to the
    // same nonce being used again.
    sendSeq_++;
    if (!sendAEAD_->Seal(f + 2, b.subspan(sent, n), sendFrame_.data() + 2 + kRecordHeader)) {
      co_return Fail(Error::New("record seal failed"));
    }
    auto w = co_await conn_->Write(sendFrame_);
    if (!w) co_return Fail(w.error());
    sent += n;
    if (auto r = bumpSendEpoch(n); !r) co_return Fail(r.error());
  }
  co_return b.size();
}

Task<Result<size_t>> RecordConn::Read(std::span<std::byte> b) {
  if (method_ == "none") co_return co_await conn_->Read(b);
  if (b.empty()) co_return size_t(0);
  for (;;) {
    if (readOff_ < readBuf_.size()) {
      size_t n = std::min(b.size(), readBuf_.size() - readOff_);
      std::memcpy(b.data(), readBuf_.data() + readOff_, n);
      readOff_ += n;
      co_return n;
    }
    while (recvLenGot_ < recvLen_.size()) {
      auto r = co_await conn_->Read(std::span(recvLen_).subspan(recvLenGot_));
      if (!r) co_return Fail(r.error());
      recvLenGot_ += *r;
    }
    size_t L = size_t(uint8_t(recvLen_[0])) << 8 | uint8_t(recvLen_[1]);
    if (L < kRecordHeader) co_return Fail(Error::New("frame too short"));
    if (recvFrameGot_ == 0) recvFrame_.resize(L);
    while (recvFrameGot_ < L) {
      auto r = co_await conn_->Read(std::span(recvFrame_).subspan(recvFrameGot_));
      if (!r) co_return Fail(r.error());
      recvFrameGot_ += *r;
    }
    recvLenGot_ = 0;
    recvFrameGot_ = 0;
    const auto* h = reinterpret_cast<const uint8_t*>(recvFrame_.data());
    uint32_t epoch = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
    uint64_t seq = 0;
    for (int i = 0; i < 8; ++i) seq = seq << 8 | h[4 + i];
    if (recvInitialized_) {
      if (epoch < recvEpoch_) co_return Fail(Errorf("replayed epoch: got %d want >=%d", epoch, recvEpoch_));
      if (epoch == recvEpoch_ && seq != recvSeq_) {
        co_return Fail(Errorf("out of order: epoch=%d got=%d want=%d", epoch, seq, recvSeq_));
      }
      if (epoch - recvEpoch_ > kMaxEpochJump) {
        co_return Fail(Errorf("epoch jump too large: got=%d want<=%d", epoch - recvEpoch_, kMaxEpochJump));
      }
    }
    if (!recvAEAD_ || recvAEAD_->Epoch() != epoch) {
      auto a = EpochAEAD::New(method_, baseRecv_, epoch);
      if (!a) co_return Fail(a.error());
      recvAEAD_ = std::move(*a);
    }
    auto cipher = std::span<const std::byte>(recvFrame_).subspan(kRecordHeader);
    if (cipher.size() < kRecordTag) {
      co_return Fail(
          Errorf("decryption failed: epoch=%d seq=%d: %w", epoch, seq, Error::New("message authentication failed")));
    }
    // A record that fits the caller's buffer opens straight into it; a larger one waits in
    // readBuf_ for the reads that follow.
    size_t plain = cipher.size() - kRecordTag;
    bool direct = plain <= b.size();
    if (!direct) readBuf_.resize(plain);
    readOff_ = 0;
    if (!recvAEAD_->Open(h, cipher, direct ? b.data() : readBuf_.data())) {
      readBuf_.clear();
      co_return Fail(
          Errorf("decryption failed: epoch=%d seq=%d: %w", epoch, seq, Error::New("message authentication failed")));
    }
    recvEpoch_ = epoch;
    recvSeq_ = seq + 1;
    recvInitialized_ = true;
    if (direct) {
      readOff_ = readBuf_.size();  // nothing waits (the storage is kept)
      if (plain > 0) co_return plain;
    }
    // An empty record carries nothing: the loop reads the next.
  }
}

// ---- Edwards25519 ----

namespace {

// The group order L, little-endian.
constexpr unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// True when the little-endian number is below L, compared from the most significant byte down.
// With s[31] = 0x10 and zeros elsewhere the bytes match down to index 15, where 0 < 0x14 gives
// true; s[31] = 0x11 gives false at once.
bool canonicalScalar(const unsigned char* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kL[i]) return true;
    if (s[i] > kL[i]) return false;
  }
  return false;  // equal to L
}

// Accepts only pairs of hex digits, with no separators. An empty string gives an empty vector,
// which RecoverPublicKey refuses by its length.
bool unhex(std::string_view h, std::vector<unsigned char>& out) {
  if (h.size() % 2) return false;
  out.resize(h.size() / 2);
  size_t n = 0;
  return sodium_hex2bin(out.data(), out.size(), h.data(), h.size(), nullptr, &n, nullptr) == 0 && n == out.size();
}

}  // namespace

// The size is checked first because libsodium reads 32 bytes without asking.
bool IsValidPoint(std::span<const unsigned char> b) {
  return b.size() == 32 && crypto_core_ed25519_is_valid_point(b.data()) == 1;
}

// Computes the public point of a private key given as hex: either one 32-byte scalar or two halves
// r and k, whose sum modulo L is the scalar. A master key and its split forms therefore give the
// same point.
Result<Point> RecoverPublicKey(std::string_view hexKey) {
  if (sodium_init() < 0) return Fail(Error::New("libsodium init failed"));
  std::vector<unsigned char> k;
  if (!unhex(hexKey, k)) return Fail(Errorf("invalid hex: %w", Error::New("encoding/hex: invalid byte")));
  unsigned char s[32];
  if (k.size() == 32) {
    if (!canonicalScalar(k.data())) return Fail(Errorf("invalid scalar: %w", Error::New("invalid scalar encoding")));
    std::memcpy(s, k.data(), 32);
  } else if (k.size() == 64) {
    if (!canonicalScalar(k.data())) return Fail(Errorf("invalid scalar r: %w", Error::New("invalid scalar encoding")));
    if (!canonicalScalar(k.data() + 32)) {
      return Fail(Errorf("invalid scalar k: %w", Error::New("invalid scalar encoding")));
    }
    crypto_core_ed25519_scalar_add(s, k.data(), k.data() + 32);
  } else {
    return Fail(Error::New("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)"));
  }
  Point p{};
  // Two halves can add up to zero, as when r = L - k. The neutral element is encoded as y = 1,
  // little-endian, hence the single 1 in the first byte.
  if (sodium_is_zero(s, 32)) {
    // The noclamp variant multiplies by the scalar as given; clamping would change its bits and
    // yield another point.
    p[0] = 1;  // the neutral element, which libsodium refuses to compute
  } else if (crypto_scalarmult_ed25519_base_noclamp(p.data(), s) != 0) {
    return Fail(Error::New("invalid scalar"));
  }
  sodium_memzero(s, sizeof s);
  return p;
}

// Gives 64 lowercase hex digits; the 65th byte is the terminator sodium_bin2hex writes, left out
// of the string.
std::string EncodePoint(const Point& p) {
  char h[65];
  sodium_bin2hex(h, sizeof h, p.data(), p.size());
  return std::string(h, 64);
}

}  // namespace vantorel::sudoku
