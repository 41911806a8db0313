#include "component/ca/config.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include <openssl/x509.h>

#include "common/text/strings.h"
#include "ntp/clock.h"

namespace vantorel::ca {

namespace {

// Debian's bundle first; OpenSSL's compiled-in default otherwise. The environment's SSL_CERT_FILE
// is not read: the core may run set-user-ID, and the invoking user must not choose its roots.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// The CA bundle compiled into the program. This system ships it empty.
constexpr std::string_view kEmbedBundle = "";

std::optional<std::string> readBundleFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::mutex poolMu;

// Guarded by poolMu. Handshakes on the I/O threads, which are never joined, read it up to the exit:
// it is never destroyed (destroyed at exit, a dial that copied it afterwards freed the pool again).
CertPoolPtr& sharedPool() {
  static auto& pool = *new CertPoolPtr;
  return pool;
}

CertPoolPtr sharedPoolLocked() {
  CertPoolPtr& pool = sharedPool();
  if (!pool) pool = detail::NewRootPool(StartupSwitches());
  return pool;
}

}  // namespace

const std::vector<X509Ptr>& SystemRoots() {
  static const auto& roots = *new std::vector<X509Ptr>([] {  // a new root pool may be made up to the exit
    for (const char* path : {kSystemBundle, X509_get_default_cert_file()}) {
      if (auto data = readBundleFile(path)) {
        auto certs = ParsePEMCertificates(*data);
        if (!certs.empty()) return certs;
      }
    }
    return std::vector<X509Ptr>{};
  }());
  return roots;
}

CertPoolPtr SystemCertPool() {
  static const auto& pool = *new CertPoolPtr([] {  // handshakes read it up to the exit
    auto p = std::make_shared<CertPool>();
    for (const auto& c : SystemRoots()) p->AddCert(c);
    return p;
  }());
  return pool;
}

namespace detail {

Switches ReadSwitches() { return Switches{text::EnvBool("DISABLE_SYSTEM_CA"), text::EnvBool("DISABLE_EMBED_CA")}; }

CertPoolPtr EmbedPool() {
  static const auto& pool = *new CertPoolPtr([]() -> CertPoolPtr {  // handshakes read it up to the exit
    if (kEmbedBundle.empty()) return nullptr;
    auto p = std::make_shared<CertPool>();
    if (p->AppendCertsFromPEM(kEmbedBundle) == 0) return nullptr;
    return p;
  }());
  return pool;
}

CertPoolPtr NewRootPool(const Switches& s) {
  auto pool = std::make_shared<CertPool>();
  if (!s.DisableSystemCA) {
    for (const auto& c : SystemRoots()) pool->AddCert(c);
  }
  if (!s.DisableEmbedCA) pool->AppendCertsFromPEM(kEmbedBundle);
  return pool;
}

}  // namespace detail

const Switches& StartupSwitches() {
  static const Switches s = detail::ReadSwitches();
  return s;
}

Result<void> AddCertificate(std::string_view certificate) {
  static const Error& empty = *new Error(Error::New("certificate is empty"));
  static const Error& failed = *new Error(Error::New("add certificate failed"));
  if (certificate.empty()) return Fail(empty);
  std::lock_guard lk(poolMu);
  auto pool = sharedPoolLocked();
  if (pool->AppendCertsFromPEM(certificate) > 0) return {};
  auto der = ParseDERCertificate(certificate);
  if (!der) return Fail(failed);
  pool->AddCert(*der);
  return {};
}

void ResetCertificate() {
  std::lock_guard lk(poolMu);
  sharedPool() = detail::NewRootPool(StartupSwitches());
}

CertPoolPtr GetCertPool() {
  std::lock_guard lk(poolMu);
  return sharedPoolLocked();
}

CertPoolPtr TLSConfig::Roots() const {
  if (RootCAs) return RootCAs;
  return SharedRoots ? GetCertPool() : SystemCertPool();
}

Result<TLSConfigPtr> GetTLSConfig(Option opt) {
  TLSConfigPtr cfg = opt.TLSConfig ? opt.TLSConfig : std::make_shared<TLSConfig>();
  cfg->Time = [] { return ntp::Now(); };
  // Not the pool of this moment: an apply rebuilds the shared pool after the proxies were made.
  cfg->RootCAs = opt.ZeroTrust ? detail::EmbedPool() : nullptr;
  cfg->SharedRoots = !opt.ZeroTrust;

  if (!opt.Fingerprint.empty()) {
    auto verifier = NewFingerprintVerifier(opt.Fingerprint, cfg->Time);
    if (!verifier) return Fail(verifier.error());
    cfg->VerifyConnection = [v = std::move(*verifier)](const ConnectionState& st) {
      return v(st.PeerCertificates, st.ServerName);
    };
    // The pin alone decides.
    cfg->InsecureSkipVerify = true;
  }

  if (!opt.Certificate.empty() || !opt.PrivateKey.empty()) {
    auto loader = NewTLSKeyPairLoader(opt.Certificate, opt.PrivateKey);
    if (!loader) return Fail(loader.error());
    cfg->GetClientCertificate = std::move(*loader);
  }
  return cfg;
}

}  // namespace vantorel::ca
