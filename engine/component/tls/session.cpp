/*
 * Wipes a session's pre-shared key on destruction, computes the age sent with a ticket, and keeps
 * tickets per name in vectors ordered oldest to newest. Put appends at the back and Take pops from
 * it, both inside the cache's Compute.
 */
#include "component/tls/session.h"

#include <openssl/crypto.h>

namespace vantorel::tls {

ClientSession::~ClientSession() { OPENSSL_cleanse(psk.data(), psk.size()); }

uint32_t ClientSession::ObfuscatedAge(std::chrono::steady_clock::time_point now) const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - received).count();
  // The cut to 32 bits makes the sum wrap modulo 2^32: ageAdd 0xffffffff and 5 ms give 4.
  return uint32_t(uint64_t(ms) + ageAdd);
}

SessionCache::SessionCache(int64_t names) : lru_(cache::WithSize(names)) {}

void SessionCache::Put(const std::string& key, ClientSessionPtr s) {
  lru_.Compute(key, [&](std::vector<ClientSessionPtr> old, bool) {
    // Keeps the newest three so the push makes four: with four stored, one is erased.
    if (old.size() >= kTicketsPerName) old.erase(old.begin(), old.end() - long(kTicketsPerName - 1));
    old.push_back(std::move(s));
    return std::make_pair(std::move(old), false);
  });
}

ClientSessionPtr SessionCache::Take(const std::string& key) {
  ClientSessionPtr out;
  auto now = std::chrono::steady_clock::now();
  lru_.Compute(key, [&](std::vector<ClientSessionPtr> list, bool) {
    std::erase_if(list, [&](const ClientSessionPtr& s) { return s->expires <= now; });
    if (!list.empty()) {
      out = std::move(list.back());
      list.pop_back();
    }
    bool empty = list.empty();
    return std::make_pair(std::move(list), empty);
  });
  return out;
}

const SessionCachePtr& DefaultSessionCache() {
  // Never destroyed: engine threads may still store tickets while the process exits.
  static const auto* c = new SessionCachePtr(std::make_shared<SessionCache>());
  return *c;
}

}  // namespace vantorel::tls
