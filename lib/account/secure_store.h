#pragma once
// Where the account's secrets live (the tokens and the remembered password): the desktop's
// keyring. There is no plain-text fallback: when no keyring answers, the store fails.
#include <map>
#include <optional>
#include <string>

#include "runtime/async.h"

namespace vantorel::app::account {

class SecureStore {
 public:
  virtual ~SecureStore() = default;
  // None when nothing is stored under key; fails with AppError when the keyring cannot be used.
  virtual Task<std::optional<std::string>> read(std::string key) = 0;
  virtual Task<> write(std::string key, std::string value) = 0;
  virtual Task<> remove(std::string key) = 0;
};

// The desktop keyring (Secret Service) through qtkeychain, under the service name given.
class KeychainSecureStore final : public SecureStore {
 public:
  explicit KeychainSecureStore(std::string service = "Vantorel");
  Task<std::optional<std::string>> read(std::string key) override;
  Task<> write(std::string key, std::string value) override;
  Task<> remove(std::string key) override;

 private:
  std::string service_;
};

// Secrets held in memory only (tests, and a process that must not touch the keyring).
class MemorySecureStore final : public SecureStore {
 public:
  Task<std::optional<std::string>> read(std::string key) override;
  Task<> write(std::string key, std::string value) override;
  Task<> remove(std::string key) override;
  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace vantorel::app::account
