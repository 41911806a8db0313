#pragma once
// The unauthenticated stream construction of Shadowsocks: each direction of a stream, and each
// datagram, starts with a random IV and continues with the plaintext XORed with a keystream.
// There is no integrity: a changed byte arrives changed.

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/net/forward_conn.h"
#include "protocol/shadowsocks/crypto/keystream.h"
#include "protocol/shadowsocks/shadowaead/sealed_packet_conn.h"

namespace vantorel::shadowsocks::shadowstream {

Error KeySizeError(size_t n);

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual size_t IVSize() const = 0;
  virtual Result<crypto::KeystreamPtr> Encrypter(std::span<const std::byte> iv) const = 0;
  virtual Result<crypto::KeystreamPtr> Decrypter(std::span<const std::byte> iv) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// Makers over the derived key: ChaCha ones need 32 bytes (KeySizeError(32)), AES ones 16, 24 or
// 32 (the AES key-size error), RC4-MD5 any length.
Result<CipherPtr> ChaCha20(std::vector<std::byte> key);
Result<CipherPtr> Chacha20IETF(std::vector<std::byte> key);
Result<CipherPtr> Xchacha20(std::vector<std::byte> key);
Result<CipherPtr> AESCTR(std::vector<std::byte> key);
Result<CipherPtr> AESCFB(std::vector<std::byte> key);
Result<CipherPtr> RC4MD5(std::vector<std::byte> key);

class Conn final : public net::ForwardConn<> {
 public:
  // `prefix` leads the sending direction (a client's destination address) and leaves with the IV
  // in the first write; until then the connection needs a handshake.
  Conn(net::ConnPtr c, CipherPtr cipher, std::vector<std::byte> prefix = {});

  // The IV of the sending direction, made on first use; the stream starts with it.
  std::span<const std::byte> ObtainWriteIV();
  // The peer's IV, read on first use.
  Task<Result<std::span<const std::byte>>> ObtainReadIV();

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  bool NeedHandshake() const override { return !prefix_.empty() || ForwardConn::NeedHandshake(); }

 private:
  CipherPtr cipher_;
  std::vector<std::byte> prefix_;
  std::vector<std::byte> readIV_, writeIV_;
  size_t readIVGot_ = 0;  // bytes of readIV_ read so far
  crypto::KeystreamPtr r_, w_;
};

// IV || plaintext ^ keystream into dst ("short buffer" when it does not fit).
Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& c);
// Decrypts in place; "short packet" for a datagram shorter than the IV.
Result<std::span<std::byte>> UnpackInplace(std::span<std::byte> pkt, const Cipher& c);

struct PacketCodec {
  static Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> p, const Cipher& c) {
    return shadowstream::Pack(dst, p, c);
  }
  static Result<std::span<std::byte>> UnpackInPlace(std::span<std::byte> pkt, const Cipher& c) {
    return UnpackInplace(pkt, c);
  }
};
// Every datagram written is IV || encrypted, every datagram read is decrypted in place.
using PacketConn = SealedPacketConn<Cipher, PacketCodec>;

}  // namespace vantorel::shadowsocks::shadowstream
