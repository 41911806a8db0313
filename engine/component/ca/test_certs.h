#pragma once
// Test helpers: certificates made in code (CA, intermediates, leaves with chosen names and
// validity) and an `openssl s_server` peer on loopback. Used by the tests only.

#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "component/ca/x509.h"

extern char** environ;

namespace vantorel::ca::testing {

// The strings encode the two objects beside them: certPEM and der hold the same certificate,
// keyPEM its private key in the clear.
struct TestCert {
  X509Ptr cert;
  PKeyPtr key;
  std::string certPEM;
  std::string keyPEM;
  std::string der;
};

// The context names issuer and subject because some values are computed from them, such as "hash"
// for the key identifier. X509_add_ext stores a copy, so ext is freed here; -1 appends it after
// the extensions already present.
inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for cn, valid from now+notBefore to now+notAfter (seconds), signed by issuer (self
// when null). sans: "DNS:localhost,IP:127.0.0.1" or empty.
inline TestCert MakeCert(const std::string& cn, const std::string& sans, const TestCert* issuer, bool isCA,
                         long notBefore = -3600, long notAfter = 86400) {
  // Incremented before use, so the first certificate gets 101; within one process the numbers
  // differ even between certificates of the same name.
  static long serial = 100;
  TestCert out;
  out.key = AdoptPKey(EVP_EC_gen("P-256"));
  out.cert = AdoptX509(X509_new());
  X509* x = out.cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  // Both offsets count from now: the defaults give a certificate valid from an hour ago until a
  // day ahead, and a negative notAfter gives one that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(x), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(x), notAfter);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate stands in for its own, so its subject, set just above, is
  // also copied as the issuer name.
  X509* issuerCert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  // Hashes the public key, so it has to come after X509_set_pubkey.
  addExt(x, issuerCert, NID_subject_key_identifier, "hash");
  if (isCA) {
    addExt(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    addExt(x, issuerCert, NID_basic_constraints, "CA:FALSE");
    addExt(x, issuerCert, NID_ext_key_usage, "serverAuth,clientAuth");
    // Names are added to leaves only; sans is ignored when isCA is set.
    if (!sans.empty()) addExt(x, issuerCert, NID_subject_alt_name, sans.c_str());
  }
  // The signature covers every field and extension, so nothing may be changed after this, and the
  // encodings below are taken from the signed certificate.
  X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  out.certPEM = CertificatePEM(x);
  out.der = CertificateDER(x);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, out.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  out.keyPEM.assign(data, size_t(n));
  BIO_free(bio);
  return out;
}

// A PEM text as a double-quoted YAML scalar, for option texts.
inline std::string PEMScalar(const std::string& pem) {
  // Each line break becomes the two characters \n, which YAML turns back inside double quotes, so
  // a PEM of many lines fits on one line of options.
  std::string out = "\"";
  for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

// A client's certificate options towards a server whose client CA is `authority`: none, one the
// authority signed, one of another CA; and whether the server lets each in.
struct ClientCertCase {
  std::string name, options;
  bool accepted = false;
};
// The expectations suit a server that insists on a client certificate, since the case without one
// is refused too. Each non-empty options text starts with a comma, so it can be appended to a list
// of options already begun.
inline std::vector<ClientCertCase> ClientCertCases(const TestCert& authority) {
  auto stranger = MakeCert("strangers", "", nullptr, true);
  auto good = MakeCert("alice", "", &authority, false);
  auto bad = MakeCert("mallory", "", &stranger, false);
  auto opts = [](const TestCert& c) {
    return ", certificate: " + PEMScalar(c.certPEM) + ", private-key: " + PEMScalar(c.keyPEM);
  };
  return {{"none", "", false}, {"signed", opts(good), true}, {"another CA", opts(bad), false}};
}

namespace detail {
// The folders TempDir made, removed when the process that made them exits: not by a death test's
// child, which exits through the same destructors while its parent still uses them.
struct MadeDirs {
  std::mutex mu;
  std::vector<std::filesystem::path> dirs;
  const pid_t owner = getpid();
  ~MadeDirs() {
    if (getpid() != owner) return;
    std::error_code ec;
    for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
  }
};
inline MadeDirs& madeDirs() {
  static MadeDirs made;
  return made;
}
}  // namespace detail

// A new folder under the system's temporary folder, gone when the process ends.
inline std::filesystem::path TempDir(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  auto& made = detail::madeDirs();
  std::lock_guard lock(made.mu);
  made.dirs.emplace_back(tmpl);
  return tmpl;
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// `openssl s_server` on 127.0.0.1 (a free port), answering "GET /" with its status page (-www).
class SServer {
 public:
  SServer(const std::string& certFile, const std::string& keyFile, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                     certFile,  "-key",     keyFile,   "-www"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[512];
    while (fgets(line, sizeof line, out_)) {
      std::string s(line);
      if (s.rfind("ACCEPT ", 0) == 0) {
        port_ = std::stoi(s.substr(s.rfind(':') + 1));
        break;
      }
    }
    if (port_ == 0) throw std::runtime_error("s_server did not start");
  }
  ~SServer() {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    if (out_) fclose(out_);
  }
  int Port() const { return port_; }

 private:
  pid_t pid_ = 0;
  FILE* out_ = nullptr;
  int port_ = 0;
};

}  // namespace vantorel::ca::testing
