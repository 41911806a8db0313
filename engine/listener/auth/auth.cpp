#include "listener/auth/auth.h"

#include <openssl/crypto.h>

#include <atomic>
#include <map>

namespace vantorel::auth {

namespace {

class memoryAuth final : public Authenticator {
 public:
  explicit memoryAuth(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      storage_[u.User] = u.Pass;
      users_.push_back(u.User);
    }
  }
  bool Verify(std::string_view user, std::string_view pass) const override {
    auto it = storage_.find(user);
    if (it == storage_.end()) return false;
    // Constant time in the password's content: a client must not learn it byte by byte from
    // how long a refusal takes.
    const std::string& want = it->second;
    return want.size() == pass.size() && CRYPTO_memcmp(want.data(), pass.data(), want.size()) == 0;
  }
  std::vector<std::string> Users() const override { return users_; }

 private:
  std::map<std::string, std::string, std::less<>> storage_;
  std::vector<std::string> users_;
};

// Published atomically: connections read it while configuration application replaces it.
class authStore final : public AuthStore {
 public:
  explicit authStore(AuthenticatorPtr a) : a_(std::move(a)) {}
  AuthenticatorPtr Authenticator() const override { return a_.load(); }
  void SetAuthenticator(AuthenticatorPtr a) override { a_.store(std::move(a)); }

 private:
  std::atomic<AuthenticatorPtr> a_;
};

class nilAuthStore final : public AuthStore {
 public:
  AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(AuthenticatorPtr) override {}
};

}  // namespace

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<memoryAuth>(users);
}

AuthStorePtr NewAuthStore(AuthenticatorPtr a) { return std::make_shared<authStore>(std::move(a)); }

// Both are read by connections on the runtime's threads up to the end of the process.
const AuthStorePtr& Default() {
  static const auto& s = *new AuthStorePtr(NewAuthStore(nullptr));
  return s;
}

const AuthStorePtr& Nil() {
  static const auto& s = *new AuthStorePtr(std::make_shared<nilAuthStore>());
  return s;
}

}  // namespace vantorel::auth
