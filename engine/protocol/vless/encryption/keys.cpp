/*
 * Supplies the text and key primitives below the handshake: strict base64url, parsing and
 * redacting of the dotted configuration value, X25519, ML-KEM-768, BLAKE3 and random bytes. Bad
 * input comes back as an empty optional or a failed Result, while a failing system random
 * generator throws. Temporary ML-KEM secrets are wiped before the functions that made them return,
 * but the caller has to wipe the results.
 */
#include "protocol/vless/encryption/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#elif defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "component/crypto/blake3.h"
#include "component/tls/mlkem.h"

namespace vantorel::vless::encryption::detail {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64val(char c) {
  auto i = kAlphabet.find(c);
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

// Keeps empty parts: "a..b" gives three parts, and an empty string gives one empty part. The views
// point into s, which has to outlive them.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find('.', start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const Error& errX25519() {
  // Allocated once and never freed, so the returned reference stays valid even while other static
  // objects are destroyed at exit.
  static const Error* e = new Error(Error::New("crypto/ecdh: bad X25519 remote ECDH input: low order point"));
  return *e;
}

}  // namespace

// Accepts exactly one spelling per byte string. "AQ" decodes to 0x01, but "AB" is refused because
// its last four bits are not zero.
std::optional<std::vector<std::byte>> DecodeBase64URL(std::string_view s) {
  // One character left over after groups of four carries 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  std::vector<std::byte> out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = b64val(c);
    if (v < 0) return std::nullopt;
    // Old bits shifted out at the top do no harm, as at most 12 bits are pending at any time.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(std::byte((acc >> bits) & 0xFF));
    }
  }
  // Strict: the unused low bits of the last character are zero.
  if (bits && (acc & ((1u << bits) - 1))) return std::nullopt;
  return out;
}

std::string EncodeBase64URL(std::span<const std::byte> b) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (std::byte x : b) {
    acc = acc << 8 | std::to_integer<uint32_t>(x);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // The last bits are moved up and filled with zeros, without '=' padding. The byte 0x01 gives "A"
  // for its first 6 bits, and the remaining 01 becomes 010000, which is "Q".
  if (bits) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// Expects scheme, mode, a third field and at least one more part. The third field is returned as
// text for the caller to interpret. The result may hold no keys at all, so callers have to check
// for that.
std::optional<ParsedValue> ParseValue(std::string_view value, std::span<const size_t> keySizes) {
  auto parts = splitDots(value);
  if (parts.size() < 4 || parts[0] != kScheme) return std::nullopt;
  ParsedValue v;
  if (parts[1] == "native") {
    v.mode = XorMode::Native;
  } else if (parts[1] == "xorpub") {
    v.mode = XorMode::XorPub;
  } else if (parts[1] == "random") {
    v.mode = XorMode::Random;
  } else {
    return std::nullopt;
  }
  v.third = std::string(parts[2]);
  for (size_t i = 3; i < parts.size(); ++i) {
    // Length alone tells padding from keys: a 32-byte key already takes 43 characters. Short parts
    // are joined with dots again, even when keys stand between them.
    if (parts[i].size() < 20) {
      if (!v.padding.empty()) v.padding += '.';
      v.padding += parts[i];
      continue;
    }
    auto k = DecodeBase64URL(parts[i]);
    if (!k || std::find(keySizes.begin(), keySizes.end(), k->size()) == keySizes.end()) return std::nullopt;
    v.keys.push_back(std::move(*k));
  }
  return v;
}

std::string RedactValue(std::string_view value) {
  std::string out;
  auto parts = splitDots(value);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    // Uses the same limit of 20 characters as ParseValue, so whatever would be read as a key is
    // hidden from error messages.
    out += parts[i].size() >= 20 ? std::string_view("<key>") : parts[i];
  }
  return out;
}

Result<Bytes32> X25519Public(std::span<const std::byte, 32> priv) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(priv.data()),
                                      priv.size()));
  Bytes32 out;
  size_t n = out.size();
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1) {
    return Fail(Error::New("crypto/ecdh: invalid X25519 private key"));
  }
  return out;
}

Result<Bytes32> X25519(std::span<const std::byte, 32> priv, std::span<const std::byte, 32> peer) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(priv.data()),
                                      priv.size()));
  Pkey p(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(peer.data()),
                                     peer.size()));
  if (!k || !p) return Fail(errX25519());
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
  Bytes32 out;
  size_t n = out.size();
  // OpenSSL refuses to derive when the shared secret is all zero, which a low order peer point
  // causes. All failures here report that one error.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), p.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1 || n != 32) {
    return Fail(errX25519());
  }
  return out;
}

Bytes32 Blake3Hash(std::span<const std::byte> b) {
  crypto::Blake3 h;
  h.Update(b);
  Bytes32 out;
  h.Finalize(out);
  return out;
}

bool HasAESGCMHardware() {
#if defined(__x86_64__) || defined(__i386__)
  // GCM needs both: AES instructions for the cipher and carry-less multiplication for the tag.
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__) && defined(__linux__)
  unsigned long hw = getauxval(AT_HWCAP);
  return (hw & HWCAP_AES) && (hw & HWCAP_PMULL);
#else
  return false;
#endif
}

void FillRandom(const RandomSource& r, std::span<std::byte> b) {
  // A set source replaces the system generator entirely, which gives repeatable handshakes.
  if (r) {
    r(b);
    return;
  }
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(b.size())) != 1) {
    // Throws because going on would leave the buffer with predictable contents in place of key
    // material.
    throw std::runtime_error("RAND_bytes failed");
  }
}

// OPENSSL_cleanse is used because a plain memset on memory that is not read again may be optimised
// away.
void Wipe(std::span<std::byte> b) { OPENSSL_cleanse(b.data(), b.size()); }

namespace {
std::span<const uint8_t> asU8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}
}  // namespace

void KemPair::Wipe() { OPENSSL_cleanse(dk.data(), dk.size()); }

// Deterministic: the first and second 32 bytes of the seed go to the key generator as two separate
// inputs. The temporary copy of the private key is wiped once it has been copied out.
KemPair KeyGen(std::span<const std::byte, kMLKEMSeedSize> seed) {
  auto s = asU8(seed);
  auto k =
      tls::MLKEM768KeyGen(std::span<const uint8_t, 32>(s.data(), 32), std::span<const uint8_t, 32>(s.data() + 32, 32));
  KemPair out;
  std::memcpy(out.ek.data(), k.ek.data(), kMLKEMEkSize);
  out.dk = k.dk;
  OPENSSL_cleanse(k.dk.data(), k.dk.size());
  return out;
}

const Error& ErrBadEncapsKey() {
  static const Error* e = new Error(Error::New("mlkem: invalid encapsulation key"));
  return *e;
}

bool ValidEncapsKey(std::span<const std::byte> ek) {
  // The check is a trial encapsulation whose result is thrown away. A fixed m is enough, because
  // nothing is sent or kept.
  Bytes32 m{};
  auto e = Encapsulate(ek, m);
  return e.has_value();
}

// The caller supplies the randomness m, so the same ek and m give the same ciphertext and secret.
// Use a fresh m for every real exchange.
Result<Encapsulation> Encapsulate(std::span<const std::byte> ek, std::span<const std::byte, 32> m) {
  std::array<uint8_t, tls::kMLKEM768CiphertextSize> ct;
  std::array<uint8_t, 32> ss;
  if (!tls::MLKEM768Encapsulate(asU8(ek), std::span<const uint8_t, 32>(asU8(m).data(), 32), ct, ss)) {
    return Fail(ErrBadEncapsKey());
  }
  Encapsulation out;
  std::memcpy(out.ct.data(), ct.data(), ct.size());
  std::memcpy(out.secret.data(), ss.data(), 32);
  OPENSSL_cleanse(ss.data(), ss.size());
  return out;
}

Result<Bytes32> Decapsulate(const KemPair& k, std::span<const std::byte> ct) {
  std::array<uint8_t, 32> ss;
  if (!tls::MLKEM768Decapsulate(k.dk, asU8(ct), ss)) return Fail(Error::New("mlkem: invalid ciphertext"));
  Bytes32 out;
  std::memcpy(out.data(), ss.data(), 32);
  OPENSSL_cleanse(ss.data(), ss.size());
  return out;
}

}  // namespace vantorel::vless::encryption::detail

namespace vantorel::vless::encryption::detail {

// Formats bytes for error messages: 0x17 and 0x03 give "[23 3]", and an empty span gives "[]".
std::string DecimalList(std::span<const std::byte> b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(std::to_integer<unsigned>(b[i]));
  }
  return s + "]";
}

}  // namespace vantorel::vless::encryption::detail
