/*
 * Encrypts and decrypts byte streams and single datagrams with a keystream chosen by key, cipher
 * kind and IV. The maker functions check the key length and return a shared cipher, which hands
 * out a new keystream for each IV. A Conn holds one keystream per direction, created on the first
 * Write or Read and then advanced by each byte, so bytes must pass through it in wire order. Pack
 * and UnpackInplace keep no state between calls, since each datagram carries its own IV.
 */
#include "protocol/shadowsocks/shadowstream/stream.h"

#include <algorithm>
#include <cstring>

#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"

namespace vantorel::shadowsocks::shadowstream {

Error KeySizeError(size_t n) { return Errorf("key size error: need %d bytes", n); }

namespace {

// Both directions use the same key; only the last argument to NewKeystream differs. It matters for
// CFB, where the feedback is always the ciphertext, which is the output when encrypting and the
// input when decrypting.
class KeyCipher final : public Cipher {
 public:
  KeyCipher(std::vector<std::byte> key, crypto::StreamKind kind) : key_(std::move(key)), kind_(kind) {}
  size_t IVSize() const override { return crypto::StreamIVSize(kind_); }
  Result<crypto::KeystreamPtr> Encrypter(std::span<const std::byte> iv) const override {
    return crypto::NewKeystream(kind_, key_, iv, false);
  }
  Result<crypto::KeystreamPtr> Decrypter(std::span<const std::byte> iv) const override {
    return crypto::NewKeystream(kind_, key_, iv, true);
  }

 private:
  std::vector<std::byte> key_;
  crypto::StreamKind kind_;
};

Result<CipherPtr> make(std::vector<std::byte> key, crypto::StreamKind kind) {
  switch (kind) {
    case crypto::StreamKind::ChaCha20:
    case crypto::StreamKind::ChaCha20IETF:
    case crypto::StreamKind::XChaCha20:
      if (key.size() != 32) return Fail(KeySizeError(32));
      break;
    case crypto::StreamKind::AesCtr:
    case crypto::StreamKind::AesCfb:
      if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
        return Fail(Errorf("crypto/aes: invalid key size %d", key.size()));
      }
      break;
    case crypto::StreamKind::Rc4Md5: break;
  }
  return CipherPtr(std::make_shared<KeyCipher>(std::move(key), kind));
}

// Write calls carry at most this much; the relay's chunks fit in one.
constexpr size_t kWriteBatch = 32 * 1024;

}  // namespace

Result<CipherPtr> ChaCha20(std::vector<std::byte> key) { return make(std::move(key), crypto::StreamKind::ChaCha20); }
Result<CipherPtr> Chacha20IETF(std::vector<std::byte> key) {
  return make(std::move(key), crypto::StreamKind::ChaCha20IETF);
}
Result<CipherPtr> Xchacha20(std::vector<std::byte> key) { return make(std::move(key), crypto::StreamKind::XChaCha20); }
Result<CipherPtr> AESCTR(std::vector<std::byte> key) { return make(std::move(key), crypto::StreamKind::AesCtr); }
Result<CipherPtr> AESCFB(std::vector<std::byte> key) { return make(std::move(key), crypto::StreamKind::AesCfb); }
Result<CipherPtr> RC4MD5(std::vector<std::byte> key) { return make(std::move(key), crypto::StreamKind::Rc4Md5); }

Conn::Conn(net::ConnPtr c, CipherPtr cipher, std::vector<std::byte> prefix)
    : ForwardConn(std::move(c)), cipher_(std::move(cipher)), prefix_(std::move(prefix)) {}

// The size comparison doubles as the "already made" test, so repeated calls return the same IV,
// the one the first Write sends. The span points into this connection's own storage.
std::span<const std::byte> Conn::ObtainWriteIV() {
  if (writeIV_.size() != cipher_->IVSize()) {
    writeIV_.resize(cipher_->IVSize());
    crypto::RandomBytes(writeIV_);
  }
  return writeIV_;
}

Task<Result<std::span<const std::byte>>> Conn::ObtainReadIV() {
  size_t n = cipher_->IVSize();
  // The count decides, not the size of readIV_, which reaches full length before the bytes have
  // arrived.
  if (readIVGot_ == n) co_return std::span<const std::byte>(readIV_);
  // What a failed read (a deadline) left is kept: the next call goes on from there.
  readIV_.resize(n);
  while (readIVGot_ < n) {
    // With a 16-byte IV and 5 bytes already in, this asks for at most the remaining 11, leaving
    // payload bytes for Read.
    auto r = co_await conn_->Read(std::span<std::byte>(readIV_).subspan(readIVGot_));
    if (!r) co_return Fail(r.error());
    readIVGot_ += *r;
  }
  co_return std::span<const std::byte>(readIV_);
}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> b) {
  size_t ivLen = 0;
  if (!w_) {
    auto iv = ObtainWriteIV();
    auto ks = cipher_->Encrypter(iv);
    if (!ks) co_return Fail(ks.error());
    w_ = std::move(*ks);
    ivLen = iv.size();
  }
  size_t total = 0;
  // The body runs once even for empty input, so an empty first Write still sends the IV and
  // prefix.
  do {
    size_t pre = prefix_.size();
    // The prefix counts towards the batch, the IV does not. For 40000 bytes with a 7-byte prefix
    // and 16-byte IV, the first pass takes 32761 and sends 32784; the second takes 7239.
    size_t take = std::min(b.size(), kWriteBatch - pre);
    auto out = buf::Buffer::New(ivLen + pre + take);
    std::byte* p = out.Raw();
    if (ivLen) std::memcpy(p, writeIV_.data(), ivLen);
    // Prefix first, then payload: both draw on one running keystream, and the peer decrypts them
    // as one run.
    w_->XOR(p + ivLen, prefix_.data(), pre);
    w_->XOR(p + ivLen + pre, b.data(), take);
    size_t n = ivLen + pre + take;
    if (n > 0) {
      auto r = co_await conn_->Write({p, n});
      if (!r) co_return Fail(r.error());
    }
    ivLen = 0;
    prefix_.clear();
    total += take;
    b = b.subspan(take);
  } while (!b.empty());
  co_return total;
}

Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  if (!r_) {
    auto iv = co_await ObtainReadIV();
    if (!iv) co_return Fail(iv.error());
    auto ks = cipher_->Decrypter(*iv);
    if (!ks) co_return Fail(ks.error());
    r_ = std::move(*ks);
  }
  auto r = co_await conn_->Read(b);
  if (!r) co_return Fail(r.error());
  // Only the bytes received are XORed, which keeps the keystream in step after a short read.
  r_->XOR(b.data(), b.data(), *r);
  co_return *r;
}

Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& c) {
  size_t iv = c.IVSize();
  if (dst.size() < iv + plaintext.size()) return Fail(shadowaead::ErrShortBuffer());
  crypto::RandomBytes(dst.first(iv));
  auto ks = c.Encrypter(dst.first(iv));
  if (!ks) return Fail(ks.error());
  (*ks)->XOR(dst.data() + iv, plaintext.data(), plaintext.size());
  return dst.first(iv + plaintext.size());
}

Result<std::span<std::byte>> UnpackInplace(std::span<std::byte> pkt, const Cipher& c) {
  size_t iv = c.IVSize();
  // A packet of exactly the IV's length passes and yields an empty payload.
  if (pkt.size() < iv) return Fail(shadowaead::ErrShortPacket());
  auto ks = c.Decrypter(pkt.first(iv));
  if (!ks) return Fail(ks.error());
  auto rest = pkt.subspan(iv);
  (*ks)->XOR(rest.data(), rest.data(), rest.size());
  return rest;
}

}  // namespace vantorel::shadowsocks::shadowstream
