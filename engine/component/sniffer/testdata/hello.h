/*
 * Produces the bytes a client would send first, with options to bend single details.
 * BuildClientHello makes the handshake message, which then goes either into Record for TCP or
 * through CryptoFrame into SealInitial for QUIC. Sealing derives its keys with the same wire
 * function the sniffer uses, so a separate published packet is needed to check that derivation.
 */
#pragma once
// Builders of client first flights for the sniffer tests and fuzz seeds: TLS ClientHellos and
// sealed QUIC Initial packets. Header-only so the fuzz targets can use it without the engine.

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "component/sniffer/wire.h"

namespace vantorel::sniffer::testing {

using Bytes = std::vector<uint8_t>;

// Network byte order; bits above the low 16 are dropped.
inline void put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// The defaults give a valid message of 108 bytes. Tests change one field to make one specific
// defect.
struct HelloSpec {
  size_t sessionIdLen = 32;
  size_t cipherSuitesLen = 4;
  bool withSni = true;
  std::string sni = "example.com";
  uint8_t nameType = 0;
  // Extra bytes of a padding extension, to make a hello of a given size.
  size_t padding = 0;
  // Added to the true extensions length in the header.
  int extsLenDelta = 0;
};

// A ClientHello handshake message (type 1, 3-byte length, body).
inline Bytes BuildClientHello(const HelloSpec& s = {}) {
  Bytes body;
  put16(body, 0x0303);
  for (int i = 0; i < 32; ++i) body.push_back(uint8_t(i));
  body.push_back(uint8_t(s.sessionIdLen));
  for (size_t i = 0; i < s.sessionIdLen; ++i) body.push_back(0xaa);
  // The length is written as given and followed by that many bytes, so an odd value yields an odd
  // list whose outer lengths still agree.
  put16(body, s.cipherSuitesLen);
  for (size_t i = 0; i < s.cipherSuitesLen; ++i) body.push_back(uint8_t(0x13 + (i & 1)));
  body.push_back(1);
  body.push_back(0);
  Bytes exts;
  put16(exts, 43);  // supported_versions
  put16(exts, 3);
  exts.push_back(2);
  put16(exts, 0x0304);
  if (s.withSni) {
    put16(exts, 0);
    // Three nested lengths: for the 11 bytes of example.com the extension is 16, the list 14 and
    // the name 11.
    put16(exts, s.sni.size() + 5);
    put16(exts, s.sni.size() + 3);
    exts.push_back(s.nameType);
    put16(exts, s.sni.size());
    exts.insert(exts.end(), s.sni.begin(), s.sni.end());
  }
  if (s.padding > 0) {
    put16(exts, 21);
    // The 4-byte extension header is part of the requested amount, so the message grows by exactly
    // padding bytes. Use 0 or at least 4; smaller values would wrap around.
    put16(exts, s.padding - 4);
    exts.insert(exts.end(), s.padding - 4, 0);
  }
  // Added as a signed number so that a delta of -1 can understate the length.
  put16(body, size_t(int(exts.size()) + s.extsLenDelta));
  body.insert(body.end(), exts.begin(), exts.end());
  Bytes m{1, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// One TLS handshake record around a message.
inline Bytes Record(std::span<const uint8_t> msg) {
  Bytes r{22, 3, 1};
  put16(r, msg.size());
  r.insert(r.end(), msg.begin(), msg.end());
  return r;
}

// QUIC variable-length integer: the top two bits of the first byte give the size as 1, 2, 4 or 8
// bytes. 1200 is 0x04b0 and becomes 0x44 0xb0. Values must stay below 2^62.
inline void putVarint(Bytes& b, uint64_t v) {
  if (v < 64) {
    b.push_back(uint8_t(v));
  } else if (v < 16384) {
    put16(b, v | 0x4000);
  } else if (v < (1u << 30)) {
    put16(b, (v >> 16) | 0x8000);
    put16(b, v & 0xffff);
  } else {
    for (int i = 7; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)) | (i == 7 ? 0xc0 : 0));
  }
}

inline Bytes CryptoFrame(uint64_t offset, std::span<const uint8_t> data) {
  Bytes f{0x06};
  putVarint(f, offset);
  putVarint(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// The defaults fill a datagram of 1200 bytes: 18 of header, 4 of packet number, 1162 of plaintext
// and 16 of tag.
struct InitialSpec {
  uint32_t version = wire::kQuicVersion1;
  Bytes dcid{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  Bytes scid{};
  Bytes token{};
  uint32_t packetNumber = 2;
  size_t pnLen = 4;
  // Padding frames are added up to this plaintext size.
  size_t minPlaintext = 1162;
};

// A client Initial packet carrying `frames`, protected as RFC 9001 section 5 prescribes.
inline Bytes SealInitial(std::span<const uint8_t> frames, const InitialSpec& s = {}) {
  Bytes plain(frames.begin(), frames.end());
  // Zero bytes are PADDING frames, so the filled plaintext still parses.
  if (plain.size() < s.minPlaintext) plain.resize(s.minPlaintext, 0);
  // The header-protection sample needs 4 + 16 bytes after the packet number offset.
  if (s.pnLen + plain.size() + 16 < 20) plain.resize(20, 0);
  // The low two bits hold the packet number length minus one, so 4 bytes give 0xc3.
  Bytes h{uint8_t(0xc0 | (s.pnLen - 1))};
  for (int i = 3; i >= 0; --i) h.push_back(uint8_t(s.version >> (8 * i)));
  h.push_back(uint8_t(s.dcid.size()));
  h.insert(h.end(), s.dcid.begin(), s.dcid.end());
  h.push_back(uint8_t(s.scid.size()));
  h.insert(h.end(), s.scid.begin(), s.scid.end());
  putVarint(h, s.token.size());
  h.insert(h.end(), s.token.begin(), s.token.end());
  size_t length = s.pnLen + plain.size() + 16;
  // Always the two-byte form, which keeps the field at a fixed offset for tests that patch it. The
  // length must stay below 16384.
  put16(h, length | 0x4000);
  const size_t pnOffset = h.size();
  for (size_t i = 0; i < s.pnLen; ++i) h.push_back(uint8_t(s.packetNumber >> (8 * (s.pnLen - 1 - i))));

  wire::InitialKeys k;
  wire::DeriveClientInitialKeys(s.version, s.dcid, k);
  uint8_t nonce[12];
  std::memcpy(nonce, k.iv, 12);
  // The packet number is combined with the last bytes of the IV, aligned to the right.
  for (size_t i = 0; i < s.pnLen; ++i) nonce[12 - s.pnLen + i] ^= h[pnOffset + i];

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out = h;
  out.resize(h.size() + plain.size() + 16);
  int len = 0;
  // The header is authenticated as it stands before masking, so encryption must come before header
  // protection.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k.key, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, h.data(), int(h.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + h.size(), &len, plain.data(), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + h.size() + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + h.size() + plain.size()) != 1)
    throw std::runtime_error("seal failed");

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ecb(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  uint8_t mask[16];
  // The mask comes from 16 ciphertext bytes that start 4 after the packet number offset, whatever
  // the real number length, because a receiver does not know that length yet.
  if (EVP_EncryptInit_ex(ecb.get(), EVP_aes_128_ecb(), nullptr, k.hp, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ecb.get(), 0) != 1 ||
      EVP_EncryptUpdate(ecb.get(), mask, &len, out.data() + pnOffset + 4, 16) != 1)
    throw std::runtime_error("header protection failed");
  // A long header hides only its low four bits; the next mask bytes cover the packet number.
  out[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < s.pnLen; ++i) out[pnOffset + i] ^= mask[1 + i];
  return out;
}

// Expects hex digits only, in either case; a leftover odd digit is ignored.
inline Bytes FromHex(std::string_view hex) {
  Bytes b;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(nib(hex[i]) << 4 | nib(hex[i + 1])));
  return b;
}

}  // namespace vantorel::sniffer::testing
