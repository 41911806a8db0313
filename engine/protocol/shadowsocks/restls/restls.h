#pragma once
// Restls glue: the outbound's Restls configuration (version hint, script, ClientHello identity)
// and the seam where a Restls client runs its handshake. The protocol's published documents leave
// out what byte-exact interoperation needs (how the secret comes from the password, the hashes,
// the header encodings), so no client is built in: without one installed a dial fails.

#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"

namespace vantorel::restls {

// Used when the configuration names no script.
inline constexpr const char* kDefaultScript = "250?100<1,350~100<1,600~100,300~200,300~100";

struct Config {
  std::string Host;
  std::string Password;
  bool TLS12 = false;         // the imitated server negotiates TLS 1.2 (session tickets are used)
  std::string Script;         // never empty
  std::string ClientID;       // "chrome", "firefox", "safari" or "ios"
  std::string ClientVersion;  // the identity's version text ("106" for Chrome)
};
using ConfigPtr = std::shared_ptr<const Config>;

// "invalid version hint: should be either tls12 or tls13" for a hint other than those two (in
// any case); the identity is the fingerprint's when it names one of the four, else Chrome.
Result<ConfigPtr> NewConfig(const std::string& host, const std::string& password, const std::string& versionHint,
                            const std::string& script, const std::string& clientFingerprint);

// A Restls client: the handshake over conn within ctx, then the stream. Errors leave conn to
// the caller.
class Client {
 public:
  virtual ~Client() = default;
  virtual Task<Result<net::ConnPtr>> Handshake(const Context& ctx, net::ConnPtr conn, const Config& config) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// The installed client; none until one is installed (tests install fakes).
ClientPtr InstalledClient();
void InstallClient(ClientPtr c);

// The handshake through the installed client: "restls: not built yet (protocol unpublished)"
// without one.
Task<Result<net::ConnPtr>> NewRestls(const Context& ctx, net::ConnPtr conn, const ConfigPtr& config);

// "not built yet (protocol unpublished)"
const Error& ErrNotBuilt();

}  // namespace vantorel::restls
