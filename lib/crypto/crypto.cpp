#include "crypto/crypto.h"

#include <array>
#include <optional>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <QStringList>

#include "crypto/build_settings.h"
#include "crypto/der.h"
#include "runtime/errors.h"

namespace vantorel::app::crypto {

struct RsaPrivateKey::Impl {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, EVP_PKEY_free};
  RsaPublicKey pub;
};

RsaPublicKey RsaPrivateKey::publicKey() const { return impl_->pub; }

namespace {

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using BnCtx = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// The text of OpenSSL's latest error after what, emptying its queue so nothing stale lingers.
[[noreturn]] void throwOpenssl(const std::string& what) {
  std::string text = what;
  if (unsigned long e = ERR_peek_last_error()) {
    std::array<char, 256> buf{};
    ERR_error_string_n(e, buf.data(), buf.size());
    text += ": ";
    text += buf.data();
  }
  ERR_clear_error();
  throw FormatError(text);
}

Bn newBn() {
  Bn b(BN_new(), BN_free);
  if (!b) throw std::bad_alloc();
  return b;
}

Bn bnOf(const QByteArray& bigEndian) {
  Bn b(BN_bin2bn(reinterpret_cast<const unsigned char*>(bigEndian.constData()), static_cast<int>(bigEndian.size()),
                 nullptr),
       BN_free);
  if (!b) throw std::bad_alloc();
  return b;
}

QByteArray bytesOf(const BIGNUM* b) {
  QByteArray out(BN_num_bytes(b), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace

QString pemBodyText(const QString& pemText) {
  QString body;
  for (const QString& raw : pemText.split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();  // also drops the carriage return of a CRLF line end
    if (line.isEmpty() || line.startsWith(QLatin1String("-----"))) continue;
    body += line;
  }
  return body;
}

QByteArray pemBodyDecode(const QString& text) {
  // Qt's strict mode refuses characters outside the alphabet and misplaced padding; padding
  // itself is required here, which a whole number of four-symbol groups ensures.
  if (text.size() % 4 != 0) throw FormatError("base64: length is not a multiple of 4");
  for (const QChar c : text)
    if (c.unicode() > 0x7f) throw FormatError("base64: invalid character");
  auto r = QByteArray::fromBase64Encoding(text.toLatin1(),
                                          QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!r) throw FormatError("base64: invalid text");
  return std::move(r.decoded);
}

QByteArray aesCbcDecrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& data) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_cbc(); break;
    case 24: cipher = EVP_aes_192_cbc(); break;
    case 32: cipher = EVP_aes_256_cbc(); break;
    default: throw ArgumentError("AES key must be 128, 192, or 256 bits long");
  }
  if (iv.size() != 16) throw ArgumentError("AES-CBC initialisation vector must be 16 bytes long");
  // The final block call would reject these too, but only after a misleading "bad decrypt".
  if (data.size() % 16 != 0) throw FormatError("AES-CBC: data length is not a multiple of 16");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) throw std::bad_alloc();
  QByteArray out(data.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n1 = 0, n2 = 0;
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                         reinterpret_cast<const unsigned char*>(iv.constData())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(data.constData()),
                        static_cast<int>(data.size())) != 1)
    throwOpenssl("AES-CBC decryption failed");
  if (EVP_DecryptFinal_ex(ctx.get(), o + n1, &n2) != 1) throwOpenssl("AES-CBC: bad padding");
  out.truncate(n1 + n2);
  return out;
}

QByteArray rsaDecryptPkcs1(const RsaPrivateKey& privateKey, const QByteArray& data) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(privateKey.impl().pkey.get(), nullptr), EVP_PKEY_CTX_free);
  if (!ctx) throw std::bad_alloc();
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    throwOpenssl("RSA decryption set-up failed");
#if OPENSSL_VERSION_NUMBER >= 0x30200000L
  // Newer OpenSSL answers bad padding with a random message; callers here must see the failure.
  if (EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0") <= 0)
    throwOpenssl("RSA decryption set-up failed");
#endif
  const auto* in = reinterpret_cast<const unsigned char*>(data.constData());
  size_t len = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, static_cast<size_t>(data.size())) != 1)
    throwOpenssl("RSA decryption failed");
  QByteArray out(static_cast<qsizetype>(len), '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in,
                       static_cast<size_t>(data.size())) != 1)
    throwOpenssl("RSA decryption failed");
  out.truncate(static_cast<qsizetype>(len));
  return out;
}

RsaPrivateKey parseRsaPrivateKeyPem(const QString& pemText) {
  const QByteArray der = pemBodyDecode(pemBodyText(pemText));
  const auto seq = der::readObject(der::bytesOf(der));
  if (seq.tag != der::kSequence) throw FormatError("RSA private key: not a SEQUENCE");
  const auto el = der::elements(seq);
  if (el.size() < 6) throw FormatError("RSA private key: too few elements");
  const Bn n = bnOf(der::unsignedInteger(el[1]));
  const Bn d = bnOf(der::unsignedInteger(el[3]));
  const Bn p = bnOf(der::unsignedInteger(el[4]));
  const Bn q = bnOf(der::unsignedInteger(el[5]));

  BnCtx bctx(BN_CTX_new(), BN_CTX_free);
  Bn pq = newBn(), p1 = newBn(), q1 = newBn(), g = newBn(), lambda = newBn(), e = newBn();
  Bn dp = newBn(), dq = newBn(), qinv = newBn();
  if (!bctx || !BN_mul(pq.get(), p.get(), q.get(), bctx.get())) throw std::bad_alloc();
  if (BN_is_zero(p.get()) || BN_is_zero(q.get()) || BN_cmp(pq.get(), n.get()) != 0)
    throw ArgumentError("modulus inconsistent with RSA p and q");
  // e = d^-1 mod lcm(p-1, q-1): holds whether d was made modulo phi or modulo lambda.
  if (!BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
      !BN_gcd(g.get(), p1.get(), q1.get(), bctx.get()) || BN_is_zero(g.get()) ||
      !BN_mul(lambda.get(), p1.get(), q1.get(), bctx.get()) ||
      !BN_div(lambda.get(), nullptr, lambda.get(), g.get(), bctx.get()) ||
      !BN_mod_inverse(e.get(), d.get(), lambda.get(), bctx.get()) || !BN_mod(dp.get(), d.get(), p1.get(), bctx.get()) ||
      !BN_mod(dq.get(), d.get(), q1.get(), bctx.get()) || !BN_mod_inverse(qinv.get(), q.get(), p.get(), bctx.get()))
    throwOpenssl("RSA private key: inconsistent exponent and primes");

  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()))
    throw std::bad_alloc();
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  PkeyCtx kctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  auto impl = std::make_shared<RsaPrivateKey::Impl>();
  EVP_PKEY* raw = nullptr;
  if (!params || !kctx || EVP_PKEY_fromdata_init(kctx.get()) != 1 ||
      EVP_PKEY_fromdata(kctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    throwOpenssl("RSA private key rejected");
  impl->pkey.reset(raw);
  impl->pub = {bytesOf(n.get()), bytesOf(e.get())};
  return RsaPrivateKey(std::move(impl));
}

RsaPrivateKey builtInRsaPrivateKey() {
  static const RsaPrivateKey key = parseRsaPrivateKeyPem(QString::fromUtf8(builtInRsaPrivateKeyPem()));
  return key;
}

RsaPublicKey parseRsaPublicKeyPem(const QString& pemText) {
  const QString body = pemBodyText(pemText);
  if (body.isEmpty()) throw FormatError("PEM 内容为空");
  const QByteArray der = pemBodyDecode(body);
  const auto top = der::readObject(der::bytesOf(der));
  if (top.tag != der::kSequence) throw FormatError("无效的公钥 PEM");
  const auto el = der::elements(top);
  if (el.size() == 2 && el[0].tag == der::kSequence && el[1].tag == der::kBitString) {
    try {
      const auto inner = der::readObject(der::bitStringBytes(el[1]), nullptr, el[1].depth + 1);
      if (inner.tag != der::kSequence) throw FormatError("not a SEQUENCE");
      const auto key = der::elements(inner);
      if (key.size() < 2) throw FormatError("too few elements");
      return {der::unsignedInteger(key[0]), der::unsignedInteger(key[1])};
    } catch (const FormatError&) {
      throw FormatError("公钥 BIT STRING 内容无效");
    }
  }
  if (el.size() == 2 && el[0].tag == der::kInteger && el[1].tag == der::kInteger)
    return {der::unsignedInteger(el[0]), der::unsignedInteger(el[1])};
  throw FormatError("无法解析的公钥 PEM 格式");
}

namespace {
struct PublicKeyCache {
  QString text;
  std::optional<RsaPublicKey> key;
  int parses = 0;
};
PublicKeyCache& publicKeyCache() {
  static PublicKeyCache c;
  return c;
}
}  // namespace

RsaPublicKey parseRsaPublicKeyCached(const QString& pemText) {
  auto& c = publicKeyCache();
  if (c.key && c.text == pemText) return *c.key;
  ++c.parses;
  RsaPublicKey key = parseRsaPublicKeyPem(pemText);
  c.text = pemText;
  c.key = key;
  return key;
}

int detail::publicKeyParses() { return publicKeyCache().parses; }

}  // namespace vantorel::app::crypto
