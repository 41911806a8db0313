#include "protocol/shadowsocks/restls/restls.h"

#include <mutex>

#include <cctype>

namespace vantorel::restls {

namespace {

std::mutex mu;
ClientPtr installed;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

const Error& ErrNotBuilt() {
  static const Error& e = *new Error(Error::New("not built yet (protocol unpublished)"));
  return e;
}

Result<ConfigPtr> NewConfig(const std::string& host, const std::string& password, const std::string& versionHint,
                            const std::string& script, const std::string& clientFingerprint) {
  auto c = std::make_shared<Config>();
  if (equalFold(versionHint, "tls12")) {
    c->TLS12 = true;
  } else if (!equalFold(versionHint, "tls13")) {
    return Fail(Error::New("invalid version hint: should be either tls12 or tls13"));
  }
  c->Host = host;
  c->Password = password;
  c->Script = script.empty() ? kDefaultScript : script;
  static const char* const known[] = {"chrome", "firefox", "safari", "ios"};
  c->ClientID = "chrome";
  for (const char* k : known) {
    if (clientFingerprint == k) c->ClientID = k;
  }
  if (c->ClientID == "chrome") c->ClientVersion = "106";
  return ConfigPtr(std::move(c));
}

ClientPtr InstalledClient() {
  std::lock_guard lk(mu);
  return installed;
}

void InstallClient(ClientPtr c) {
  std::lock_guard lk(mu);
  installed = std::move(c);
}

Task<Result<net::ConnPtr>> NewRestls(const Context& ctx, net::ConnPtr conn, const ConfigPtr& config) {
  auto c = InstalledClient();
  if (!c || !config) co_return Fail(ErrNotBuilt());
  auto task = c->Handshake(ctx, std::move(conn), *config);
  co_return co_await std::move(task);
}

}  // namespace vantorel::restls
