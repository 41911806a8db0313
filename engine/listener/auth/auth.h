#pragma once
// User tables that guard the local listeners, and the stores through which listeners find them.
// The shared default store holds the users of the configuration's `authentication` list and is
// replaced in place, so running listeners see new users without being re-created; the nil store
// always answers that no authentication is needed.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::auth {

// A user table.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Whether the pair is accepted.
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
  // The configured user names, in configuration order.
  virtual std::vector<std::string> Users() const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

struct AuthUser {
  std::string User;
  std::string Pass;
};

// An in-memory table; a repeated user name keeps its last password. Null for an empty list.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

// Where a listener finds its current user table; none means no authentication.
class AuthStore {
 public:
  virtual ~AuthStore() = default;
  // The current table, or null.
  virtual AuthenticatorPtr Authenticator() const = 0;
  // Replaces the table (null: none).
  virtual void SetAuthenticator(AuthenticatorPtr a) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

// A store of its own holding `a` (the named listeners' own `users`).
AuthStorePtr NewAuthStore(AuthenticatorPtr a);
// The process-wide default store (empty at start) and the store that never authenticates.
const AuthStorePtr& Default();
const AuthStorePtr& Nil();

}  // namespace vantorel::auth
