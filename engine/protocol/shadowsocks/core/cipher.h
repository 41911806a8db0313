#pragma once
// The legacy cipher table: a cipher name (any case), an optional raw key and a password become a
// Cipher that wraps streams and packet connections in the AEAD framing, the stream framing or
// nothing at all. Used by the inner layers of other protocols; the Shadowsocks outbound has its
// own method set (protocol/shadowsocks/client).

#include <memory>
#include <span>
#include <string_view>

#include "common/net/conn.h"
#include "protocol/shadowsocks/shadowaead/cipher.h"
#include "protocol/shadowsocks/shadowstream/stream.h"

namespace vantorel::shadowsocks::core {

const Error& ErrCipherNotSupported();  // "cipher not supported"

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const = 0;
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
  // The framing does not detect tampering (the stream-cipher methods).
  virtual bool Unprotected() const { return false; }
  // The salt that opens each direction of an AEAD stream; 0 for the others.
  virtual size_t SaltSize() const { return 0; }
  // A stream method (IV and keystream), with its key and IV size; ShadowsocksR mixes both into
  // its own headers.
  virtual bool IsStream() const { return false; }
  virtual std::span<const std::byte> StreamKey() const { return {}; }
  virtual size_t IVSize() const { return 0; }
};
using CipherPtr = std::shared_ptr<const Cipher>;

// "DUMMY" is the pass-through; the AEAD table is searched before the stream table, after the
// GCM/CCM/POLY1305 alias names are mapped to their AEAD_ rows. An empty key comes from Kdf of the
// password; a key of the wrong length is a KeySizeError of the row's size.
// The Cipher of an AEAD maker already keyed.
CipherPtr NewAeadCipher(shadowaead::CipherPtr c);

Result<CipherPtr> PickCipher(std::string_view name, std::span<const std::byte> key, std::string_view password);

}  // namespace vantorel::shadowsocks::core
