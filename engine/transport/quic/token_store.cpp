/*
 * Keeps a bounded number of tokens per key under one mutex. A list orders the origins by last use
 * and a map points into it; splicing moves a node without invalidating those iterators. Pop
 * removes the token it returns.
 */
#include "transport/quic/token_store.h"

namespace vantorel::quic {

void LRUTokenStore::Put(const std::string& key, Bytes token) {
  if (maxOrigins_ == 0 || perOrigin_ == 0) return;
  std::lock_guard lk(mu_);
  auto it = index_.find(key);
  if (it != index_.end()) {
    origins_.splice(origins_.begin(), origins_, it->second);
  } else {
    if (origins_.size() >= maxOrigins_) {
      // The index entry goes first, because its key is read from the node being removed.
      index_.erase(origins_.back().key);
      origins_.pop_back();
    }
    origins_.push_front(Origin{key, {}});
    index_[key] = origins_.begin();
  }
  auto& toks = origins_.front().tokens;
  toks.push_front(std::move(token));
  while (toks.size() > perOrigin_) toks.pop_back();
}

std::optional<Bytes> LRUTokenStore::Pop(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  auto o = it->second;
  // An indexed origin holds at least one token, so front() exists.
  Bytes t = std::move(o->tokens.front());
  o->tokens.pop_front();
  if (o->tokens.empty()) {
    origins_.erase(o);
    index_.erase(it);
  } else {
    origins_.splice(origins_.begin(), origins_, o);
  }
  return t;
}

TokenStorePtr NewLRUTokenStore(size_t maxOrigins, size_t tokensPerOrigin) {
  return std::make_shared<LRUTokenStore>(maxOrigins, tokensPerOrigin);
}

}  // namespace vantorel::quic
