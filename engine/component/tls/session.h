#pragma once
// TLS 1.3 session tickets kept for resumption: what a NewSessionTicket gave (the ticket, the
// pre-shared key derived from it, its age and lifetime) with the certificates the session was
// authenticated by, in a bounded cache per server name. A ticket is taken out when it is offered:
// each is used once, so that two connections cannot be linked by it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/cache/lru.h"
#include "component/ca/config.h"
#include "component/tls/crypto.h"

namespace vantorel::tls {

struct ClientSession {
  ClientSession() = default;
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;
  ~ClientSession();

  uint16_t suite = 0;  // of the connection that got the ticket: its hash is the key's
  Bytes ticket;
  Bytes psk;
  uint32_t ageAdd = 0;
  std::chrono::steady_clock::time_point received, expires;
  // Checked again against the configuration of the connection that would resume.
  std::vector<ca::X509Ptr> peerCertificates;
  // The ticket's max_early_data_size (0: no early data), and what 0-RTT must match: the ALPN of
  // the connection and (QUIC) the server's transport parameters then.
  uint32_t maxEarlyData = 0;
  std::string alpn;
  Bytes quicTransportParameters;

  // The obfuscated age sent with the ticket.
  uint32_t ObfuscatedAge(std::chrono::steady_clock::time_point now) const;
};
using ClientSessionPtr = std::shared_ptr<const ClientSession>;

class SessionCache {
 public:
  // Tickets of at most `names` server names, the least recently used dropped first.
  explicit SessionCache(int64_t names = 128);

  // Stores a ticket; a name keeps its newest few.
  void Put(const std::string& key, ClientSessionPtr s);
  // Takes out the newest unexpired ticket of the name; none when there is none.
  ClientSessionPtr Take(const std::string& key);

  // Tickets a server name keeps (servers send two or more per handshake).
  static constexpr size_t kTicketsPerName = 4;

 private:
  cache::LruCache<std::string, std::vector<ClientSessionPtr>> lru_;
};
using SessionCachePtr = std::shared_ptr<SessionCache>;

// The process-wide cache of the connections whose configuration names none.
const SessionCachePtr& DefaultSessionCache();

}  // namespace vantorel::tls
