#pragma once
// The answer cache of a resolver and the small message operations the resolver, the client
// wrappers and the local DNS server share.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/netip.h"
#include "dnsmsg/msg.h"

namespace vantorel::dns {

using SysTime = std::chrono::system_clock::time_point;
using MsgPtr = std::shared_ptr<const Msg>;

// Answers by question key; expired entries are kept and returned (the resolver decides).
class dnsCache {
 public:
  virtual ~dnsCache() = default;
  virtual void Clear() = 0;
  virtual std::tuple<MsgPtr, SysTime, bool> GetWithExpire(const std::string& key) = 0;
  // Hands the stored answer and its expiry to fn without taking a share of it, so that threads
  // reading one popular answer write no memory in common; false (fn not called) on a miss. fn must
  // not use the cache itself.
  virtual bool Peek(const std::string& key, const std::function<void(const Msg&, SysTime)>& fn) = 0;
  virtual void SetWithExpire(const std::string& key, MsgPtr m, SysTime expire) = 0;
};
using dnsCachePtr = std::shared_ptr<dnsCache>;

// "arc" gives an ARC cache, anything else an LRU one; size 0 means 4096 entries.
dnsCachePtr newCache(const std::string& algorithm, int64_t maxSize);

// The stored answer itself (shared, never changed) with its expiry: read-only users need no copy.
std::tuple<MsgPtr, SysTime, bool> getMsgFromCacheShared(dnsCache& c, std::string_view name, uint16_t qtype,
                                                        uint16_t qclass);
// A private copy of the stored answer, its expiry and whether it was found.
std::tuple<std::optional<Msg>, SysTime, bool> getMsgFromCache(dnsCache& c, std::string_view name, uint16_t qtype,
                                                              uint16_t qclass);
// Stores a copy of m without OPT records for its smallest TTL (SERVFAIL: 5 seconds); lifetime 0
// and acme-challenge TXT answers are not stored.
void putMsgToCache(dnsCache& c, std::string_view name, uint16_t qtype, uint16_t qclass, const Msg& m);

uint32_t minimalTTL(const std::vector<RR>& rrs);
void updateTTL(std::vector<RR>& rrs, uint32_t seconds);
void setMsgTTL(Msg& m, uint32_t ttl);
void updateMsgTTL(Msg& m, uint32_t seconds);
bool isIPRequest(const Question& q);
Msg handleMsgWithEmptyAnswer(const Msg& req);
std::vector<IPAddr> msgToIP(const Msg& m);
std::string msgToHTTPSRRInfo(const Msg& m);
std::string msgToLogString(const Msg& m);

// Writes the EDNS client-subnet option into q; false when one exists and override is off.
bool setEdns0Subnet(Msg& q, const IPAddr& addr, int bits, bool override);

// "dns: id mismatch": an answer whose identifier (or question) is not the query's.
const char* const kErrIdMismatch = "dns: id mismatch";

}  // namespace vantorel::dns
