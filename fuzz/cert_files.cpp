// Certificate and key files named in profiles (a server's pair, the trusted roots of a client
// check), as users' machines leave them: PEM texts cut short, of another kind, or not PEM at all.
// The input is a certificate text and a key text split at the first NUL byte; any bytes end in a
// pair, a pool or a clear error.

#include <cstdint>
#include <string_view>

#include "component/ca/cert_pool.h"
#include "component/ca/keypair.h"
#include "component/ca/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorel::ca;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  std::string_view cert = in.substr(0, nul);
  std::string_view key = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  (void)ParsePEMCertificates(cert);
  (void)ParseDERCertificate(in);
  (void)ParsePEMPrivateKey(key);
  if (!cert.empty() && !key.empty()) (void)X509KeyPair(cert, key);
  CertPool pool;
  (void)pool.AppendCertsFromPEM(cert);
  return 0;
}
