/*
 * Turns certificate and key texts or files into a checked pair and hands it out through a callable
 * loader. A loader over inline PEM text serves one fixed pair, while a loader over files shares a
 * ReloadState with a file watcher and swaps the pair when a later load succeeds. Configured text
 * is tried as PEM first and taken as a path only when that fails; the pools that verify clients
 * follow the same order. When neither certificate nor key is given, a self-signed pair is
 * generated, written out as PEM and parsed again like configured text.
 */
#include "component/ca/keypair.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <shared_mutex>
#include <sstream>

#include "common/watcher/watcher.h"
#include "component/ca/fingerprint.h"
#include "constant/path.h"

namespace vantorel::ca {

namespace {

// A path for error texts: an inline PEM text taken as a path would put a private key into an
// error message, so such a "path" is never shown.
std::string shownPath(std::string_view p) {
  // The marker is searched for anywhere in the text, so leading blank lines or a folder in front
  // of it do not hide it.
  if (p.find("-----BEGIN") != std::string_view::npos) return "<inline PEM text>";
  return std::string(p);
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %s", shownPath(path), std::strerror(errno)));
  std::ostringstream ss;
  // An empty file yields an empty string, not an error; whoever parses the text has to notice.
  ss << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read %s: %s", shownPath(path), std::strerror(errno)));
  return ss.str();
}

// Owned by the returned loader and its copies; the watcher callback holds only a weak reference.
// The file names and onReload are set before the watcher starts and not changed afterwards, so
// they are read without the lock.
struct ReloadState {
  std::string certFile;
  std::string keyFile;
  std::function<void(bool)> onReload;
  mutable std::shared_mutex mu;
  KeyPairPtr current;  // guarded by mu
  watcher::WatcherPtr watcher;

  ~ReloadState() {
    if (watcher) watcher->Close();
  }

  // Loads both files before taking the lock, so handshakes wait only for a pointer swap. A failed
  // load leaves the earlier pair in use: if the certificate file is replaced first and the key
  // file is still the old one, the mismatch fails this load, and a later one with both in place
  // succeeds.
  void reload() {
    auto pair = LoadX509KeyPair(certFile, keyFile);
    if (pair) {
      std::unique_lock lk(mu);
      current = *pair;
    }
    // Runs after the lock is released, so the callback may call the loader itself without a
    // deadlock.
    if (onReload) onReload(pair.has_value());
  }
};

std::string pemOf(const char* label, const unsigned char* der, size_t len) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio(bio.get(), label, "", der, long(len));
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the bytes are copied into the string before
  // the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

Result<PKeyPtr> generateKey(std::string_view keyType) {
  EVP_PKEY* k = nullptr;
  if (keyType == "p256") {
    k = EVP_EC_gen("P-256");
  } else if (keyType == "p384") {
    k = EVP_EC_gen("P-384");
  } else if (keyType == "ed25519") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else {
    k = EVP_RSA_gen(2048);
  }
  if (!k) return Fail(Errorf("generate key: %s", TakeOpenSSLError("failed")));
  return AdoptPKey(k);
}

}  // namespace

Result<KeyPairPtr> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  auto chain = ParsePEMCertificates(certPEM);
  if (chain.empty()) return Fail(Error::New("tls: failed to find any PEM data in certificate input"));
  auto key = ParsePEMPrivateKey(keyPEM);
  if (!key) return Fail(key.error());
  // Only the first certificate is compared with the key, so the leaf has to lead the text; a chain
  // with an intermediate on top fails here.
  if (X509_check_private_key(chain[0].get(), key->get()) != 1) {
    // The failed check leaves entries in the thread's OpenSSL error queue, where a later SSL call
    // could take them for its own.
    ERR_clear_error();
    return Fail(Error::New("tls: private key does not match public key"));
  }
  auto pair = std::make_shared<KeyPair>();
  pair->Certificate = chain;
  pair->PrivateKey = *key;
  pair->Leaf = chain[0];
  return KeyPairPtr(std::move(pair));
}

Result<KeyPairPtr> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto cert = readFile(certFile);
  if (!cert) return Fail(cert.error());
  auto key = readFile(keyFile);
  if (!key) return Fail(key.error());
  return X509KeyPair(*cert, *key);
}

namespace detail {

KeyPairLoader NewReloadingLoader(std::string certFile, std::string keyFile, KeyPairPtr initial,
                                 std::function<void(bool ok)> onReload) {
  auto st = std::make_shared<ReloadState>();
  st->certFile = std::move(certFile);
  st->keyFile = std::move(keyFile);
  st->onReload = std::move(onReload);
  st->current = std::move(initial);
  std::weak_ptr<ReloadState> weak = st;
  // The watcher must not keep the loader alive: it is closed when the last holder lets go.
  auto w = watcher::New({st->certFile, st->keyFile}, [weak] {
    // A change reported after the last loader is gone finds nothing to lock and does nothing.
    if (auto s = weak.lock()) s->reload();
  });
  // If watching cannot start, the watcher stays null and the loader goes on serving the initial
  // pair.
  if (w && (*w)->Start()) st->watcher = std::move(*w);
  return [st]() -> Result<KeyPairPtr> {
    // A shared lock lets handshakes read side by side. The returned pointer keeps its pair alive,
    // so a reload does not disturb a handshake that already took the old one.
    std::shared_lock lk(st->mu);
    return st->current;
  };
}

}  // namespace detail

Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view privateKey) {
  std::string certText(certificate), keyText(privateKey);
  // With just one of the two empty no pair is generated, and the parse below decides.
  if (certText.empty() && keyText.empty()) {
    auto pair = NewRandomTLSKeyPair("rsa");
    if (!pair) return Fail(pair.error());
    certText = pair->Certificate;
    keyText = pair->PrivateKey;
  }
  auto parsed = X509KeyPair(certText, keyText);
  if (parsed) {
    // The pair is captured by value: inline text has no file to watch, so every call returns the
    // same pair.
    return KeyPairLoader([p = *parsed]() -> Result<KeyPairPtr> { return p; });
  }

  auto& paths = constant::Path();
  std::string certPath = paths.Resolve(certText);
  std::string keyPath = paths.Resolve(keyText);
  std::optional<Error> pathErr;
  KeyPairPtr loaded;
  // Both paths are checked before either file is opened, and the first failure becomes the path
  // error.
  if (!paths.IsSafePath(certPath)) {
    pathErr = paths.ErrNotSafePath(shownPath(certPath));
  } else if (!paths.IsSafePath(keyPath)) {
    pathErr = paths.ErrNotSafePath(shownPath(keyPath));
  } else if (auto r = LoadX509KeyPair(certPath, keyPath); !r) {
    pathErr = r.error();
  } else {
    loaded = *r;
  }
  if (pathErr) {
    return Fail(Errorf("parse certificate failed, maybe format error:%s, or path error: %s", parsed.error(), *pathErr));
  }
  return detail::NewReloadingLoader(certPath, keyPath, std::move(loaded), nullptr);
}

Result<CertPoolPtr> LoadCertificates(std::string_view certificate) {
  auto pool = std::make_shared<CertPool>();
  if (pool->AppendCertsFromPEM(certificate) > 0) return pool;

  std::string formatErr = fmt::format("invalid certificate: {}", certificate);
  auto& paths = constant::Path();
  std::string path = paths.Resolve(certificate);
  std::optional<Error> pathErr;
  if (paths.IsSafePath(path)) {
    auto data = readFile(path);
    if (!data) {
      pathErr = data.error();
    } else if (pool->AppendCertsFromPEM(*data) > 0) {
      return pool;
    }
  } else {
    pathErr = paths.ErrNotSafePath(path);
  }
  if (pathErr) {
    return Fail(Errorf("parse certificate failed, maybe format error:%s, or path error: %s", formatErr, *pathErr));
  }
  return pool;
}

Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view keyType) {
  auto key = generateKey(keyType);
  if (!key) return Fail(key.error());

  X509Ptr cert = AdoptX509(X509_new());
  if (!cert) return Fail(Error::New("x509: out of memory"));
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // A year either side of now by the local clock: a server's own clock is what its peers see.
  constexpr long kYear = 8760L * 3600;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kYear);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kYear);
  X509_set_pubkey(cert.get(), key->get());
  // No subject or issuer names: both stay empty.
  const EVP_MD* md = nullptr;
  // Ed25519 does its own hashing and X509_sign wants a null digest for it, so md stays null there.
  // Unknown key types got an RSA key and so fall under SHA-256.
  if (keyType == "p384") {
    md = EVP_sha384();
  } else if (keyType != "ed25519") {
    md = EVP_sha256();
  }
  // Signing comes after all the setters because the signature covers those fields. On success the
  // call returns the signature's length, not 1.
  if (X509_sign(cert.get(), key->get(), md) <= 0) {
    return Fail(Errorf("x509: sign certificate: %s", TakeOpenSSLError("failed")));
  }

  std::string der = CertificateDER(cert.get());
  if (der.empty()) return Fail(Error::New("x509: encode certificate failed"));

  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(key->get()),
                                                                               PKCS8_PRIV_KEY_INFO_free);
  if (!p8) return Fail(Errorf("x509: encode private key: %s", TakeOpenSSLError("failed")));
  // Starting from null makes the encoder allocate the buffer, which this function then has to
  // free.
  unsigned char* p8der = nullptr;
  int p8len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p8der);
  if (p8len <= 0) return Fail(Errorf("x509: encode private key: %s", TakeOpenSSLError("failed")));
  RandomKeyPair out;
  out.PrivateKey = pemOf("PRIVATE KEY", p8der, size_t(p8len));
  // The buffer holds the bare private key, so it is wiped before it goes back to the allocator;
  // the PEM text has been made by now.
  OPENSSL_cleanse(p8der, size_t(p8len));
  OPENSSL_free(p8der);
  out.Certificate = pemOf("CERTIFICATE", reinterpret_cast<const unsigned char*>(der.data()), der.size());
  out.Fingerprint = CalculateFingerprint(der);
  return out;
}

// The match is exact and case-sensitive: "Request" gives NoClientCert.
ClientAuthType ClientAuthTypeFromString(std::string_view text) {
  if (text == "request") return ClientAuthType::RequestClientCert;
  if (text == "require-any") return ClientAuthType::RequireAnyClientCert;
  if (text == "verify-if-given") return ClientAuthType::VerifyClientCertIfGiven;
  if (text == "require-and-verify") return ClientAuthType::RequireAndVerifyClientCert;
  return ClientAuthType::NoClientCert;
}

}  // namespace vantorel::ca
