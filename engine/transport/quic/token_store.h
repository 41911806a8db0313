#pragma once
// The LRU store of address-validation tokens behind NewLRUTokenStore (declared in quic.h).

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "transport/quic/quic.h"

namespace vantorel::quic {

class LRUTokenStore final : public TokenStore {
 public:
  LRUTokenStore(size_t maxOrigins, size_t tokensPerOrigin) : maxOrigins_(maxOrigins), perOrigin_(tokensPerOrigin) {}
  void Put(const std::string& key, Bytes token) override;
  std::optional<Bytes> Pop(const std::string& key) override;

 private:
  struct Origin {
    std::string key;
    std::list<Bytes> tokens;  // newest first
  };
  std::mutex mu_;
  size_t maxOrigins_, perOrigin_;
  std::list<Origin> origins_;  // most recently used first
  std::unordered_map<std::string, std::list<Origin>::iterator> index_;
};

}  // namespace vantorel::quic
