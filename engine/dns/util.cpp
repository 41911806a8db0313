/*
 * Caches DNS answers by question and edits or describes DNS messages. A lookup goes from the
 * question key to a per-thread slot and, when that slot cannot answer, to the cache behind it; a
 * store goes to that cache and then raises a generation number that makes remembered slots stale.
 * Stored messages are shared between threads, so code that rewrites TTLs has to work on its own
 * copy. The remaining functions work on the message they are given and keep no state between
 * calls.
 */
#include "dns/util.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "common/cache/arc.h"
#include "common/cache/lru.h"
#include "common/log/log.h"

namespace vantorel::dns {
namespace {

// Hits of the last few keys each thread asked for, checked against the cache's generation: a
// repeated hit reads thread-local memory and one shared counter, never the cache's lock. Every
// change of the cache bumps the generation, so a remembered answer is one the cache still holds.
// One hit in kTouchEvery still goes to the cache to keep a busy entry recently used there: rarely
// enough that eight threads hitting one name do not queue on the cache's lock (one in 64 did).
struct frontSlot {
  // Id of the cache that filled the slot; 0 marks an unused slot, as ids start at 1.
  uint64_t owner = 0;
  uint64_t gen = 0;
  uint32_t hits = 0;
  std::string key;
  MsgPtr msg;
  SysTime expire;
};
constexpr size_t kFrontSlots = 8;
constexpr uint32_t kTouchEvery = 4096;
std::atomic<uint64_t> nextCacheID{1};

template <class C>
class cacheOf final : public dnsCache {
 public:
  template <class... Opts>
  explicit cacheOf(Opts&&... opts) : c_(std::forward<Opts>(opts)...) {}
  void Clear() override {
    // The cache changes first and the generation second, as in SetWithExpire. The other way round,
    // a reader could pair the new number with the old entry and go on serving it.
    c_.Clear();
    gen_.fetch_add(1, std::memory_order_release);
  }
  std::tuple<MsgPtr, SysTime, bool> GetWithExpire(const std::string& key) override {
    const frontSlot* slot = find(key);
    if (!slot) return {nullptr, SysTime{}, false};
    return {slot->msg, slot->expire, true};
  }
  bool Peek(const std::string& key, const std::function<void(const Msg&, SysTime)>& fn) override {
    // find fills a slot only with a non-null message, so the dereference below holds. A nested
    // lookup from fn could refill this very slot while fn still reads from it.
    const frontSlot* slot = find(key);
    if (!slot) return false;
    fn(*slot->msg, slot->expire);
    return true;
  }
  void SetWithExpire(const std::string& key, MsgPtr m, SysTime expire) override {
    c_.SetWithExpire(key, std::move(m), expire);
    gen_.fetch_add(1, std::memory_order_release);
  }

 private:
  // The calling thread's slot holding key's entry, refreshed from the cache unless it holds a fresh
  // answer already; null when the cache does not hold key.
  const frontSlot* find(const std::string& key) {
    // One array per thread for each cache type C, shared by the caches of that type; owner tells
    // them apart. Ids come from a counter, so a slot left by a destroyed cache does not match a
    // newer one.
    thread_local std::array<frontSlot, kFrontSlots> front;
    frontSlot& slot = front[std::hash<std::string>{}(key) % kFrontSlots];
    // Read before the lookup below: if a store lands in between, the slot keeps the older number
    // and the next call fetches again.
    const uint64_t gen = gen_.load(std::memory_order_acquire);
    // Expired answers are the cache's to judge (stale or gone), so only fresh ones are served here.
    if (slot.owner == id_ && slot.gen == gen && slot.key == key && ++slot.hits % kTouchEvery != 0 &&
        slot.expire > std::chrono::system_clock::now())
      return &slot;
    // Match number 4096 on a slot also comes here, although the slot is still good.
    auto [msg, expire, ok] = c_.GetWithExpire(key);
    if (ok && msg) {
      slot.owner = id_;
      slot.gen = gen;
      slot.key = key;
      slot.msg = std::move(msg);
      slot.expire = expire;
      return &slot;
    }
    // A miss empties a slot of this cache and lets go of its message; a slot of another cache may
    // still be good and stays.
    if (slot.owner == id_) slot = frontSlot{};
    return nullptr;
  }

  C c_;
  const uint64_t id_ = nextCacheID.fetch_add(1);
  std::atomic<uint64_t> gen_{0};
};

}  // namespace

dnsCachePtr newCache(const std::string& algorithm, int64_t maxSize) {
  if (maxSize == 0) maxSize = 4096;
  if (algorithm == "arc") return std::make_shared<cacheOf<cache::ARC<std::string, MsgPtr>>>(cache::WithSize(maxSize));
  return std::make_shared<cacheOf<cache::LruCache<std::string, MsgPtr>>>(cache::WithSize(maxSize),
                                                                         cache::WithStale(true));
}

std::tuple<MsgPtr, SysTime, bool> getMsgFromCacheShared(dnsCache& c, std::string_view name, uint16_t qtype,
                                                        uint16_t qclass) {
  return c.GetWithExpire(Msg::QuestionKey(name, qtype, qclass));
}

std::tuple<std::optional<Msg>, SysTime, bool> getMsgFromCache(dnsCache& c, std::string_view name, uint16_t qtype,
                                                              uint16_t qclass) {
  auto [m, expire, ok] = getMsgFromCacheShared(c, name, qtype, qclass);
  if (!ok || !m) return {std::nullopt, expire, false};
  return {*m, expire, true};
}

void putMsgToCache(dnsCache& c, std::string_view name, uint16_t qtype, uint16_t qclass, const Msg& m) {
  // The challenge token changes between validations, and a cached answer would hide a new one.
  // Other record types under the name are cached as usual.
  if (qtype == TypeTXT && name.starts_with("_acme-challenge.")) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: %s", std::string(name));
    return;
  }
  auto copy = std::make_shared<Msg>(m);
  // An OPT record keeps flags in its TTL field. Left in, one with no flags set would count as TTL
  // 0 and stop the whole answer from being stored.
  std::erase_if(copy->Extra, [](const RR& rr) { return rr.Rrtype == TypeOPT; });
  // Holds for a server failure even without records; with other codes, a message without records
  // gets 0 from minimalTTL and is dropped below.
  uint32_t ttl = 5;
  if (copy->Hdr.Rcode != RcodeServerFailure) {
    std::vector<RR> all;
    all.reserve(copy->Answer.size() + copy->Ns.size() + copy->Extra.size());
    all.insert(all.end(), copy->Answer.begin(), copy->Answer.end());
    all.insert(all.end(), copy->Ns.begin(), copy->Ns.end());
    all.insert(all.end(), copy->Extra.begin(), copy->Extra.end());
    ttl = minimalTTL(all);
  }
  if (ttl == 0) return;
  // Drops the bytes that only the erased OPT records used, before the message becomes shared.
  copy->Compact();
  c.SetWithExpire(Msg::QuestionKey(name, qtype, qclass), std::move(copy),
                  std::chrono::system_clock::now() + std::chrono::seconds(ttl));
}

uint32_t minimalTTL(const std::vector<RR>& rrs) {
  if (rrs.empty()) return 0;
  uint32_t m = rrs[0].Ttl;
  for (const auto& rr : rrs) m = std::min(m, rr.Ttl);
  return m;
}

// Shifts the TTLs by one amount so that the smallest becomes seconds and the gaps stay: 300 and 60
// with seconds 20 give a delta of 40, hence 260 and 20.
void updateTTL(std::vector<RR>& rrs, uint32_t seconds) {
  if (rrs.empty()) return;
  uint32_t delta = minimalTTL(rrs) - seconds;
  for (auto& rr : rrs) {
    // Unsigned wrap-around matters here: with a smallest TTL of 60 and seconds 100, the 60 would
    // become 100, which is larger, so it is left alone. A result of 0 is written as 1.
    uint32_t v = rr.Ttl - delta;
    if (v == 0) {
      rr.Ttl = 1;
    } else if (v <= rr.Ttl) {
      rr.Ttl = v;
    }
  }
}

void setMsgTTL(Msg& m, uint32_t ttl) {
  for (auto& rr : m.Answer) rr.Ttl = ttl;
  for (auto& rr : m.Ns) rr.Ttl = ttl;
  for (auto& rr : m.Extra) {
    // The TTL field of an OPT record holds the extended response code, version and flags, so a
    // lifetime must not overwrite it.
    if (rr.Rrtype != TypeOPT) rr.Ttl = ttl;
  }
}

// Each section is measured against its own minimum: with seconds 20, a lone answer at 300 and a
// lone authority record at 60 both end at 20.
void updateMsgTTL(Msg& m, uint32_t seconds) {
  updateTTL(m.Answer, seconds);
  updateTTL(m.Ns, seconds);
  updateTTL(m.Extra, seconds);
}

bool isIPRequest(const Question& q) {
  return q.Qclass == ClassINET && (q.Qtype == TypeA || q.Qtype == TypeAAAA || q.Qtype == TypeCNAME);
}

Msg handleMsgWithEmptyAnswer(const Msg& req) {
  Msg m;
  m.Hdr.Id = req.Hdr.Id;
  m.Hdr.Response = true;
  m.Hdr.Opcode = req.Hdr.Opcode;
  if (req.Hdr.Opcode == OpcodeQuery) {
    m.Hdr.RecursionDesired = req.Hdr.RecursionDesired;
    m.Hdr.CheckingDisabled = req.Hdr.CheckingDisabled;
  }
  if (!req.Questions.empty()) {
    Question q = req.Questions[0];
    // The copied question still refers to the request's arena, so its name has to be stored anew
    // in m.
    q.Name = m.Put(req.NameOf(req.Questions[0]));
    m.Questions.push_back(q);
  }
  m.Hdr.Rcode = RcodeSuccess;
  m.Hdr.Authoritative = true;
  m.Hdr.RecursionAvailable = true;
  return m;
}

std::vector<IPAddr> msgToIP(const Msg& m) {
  std::vector<IPAddr> ips;
  for (const auto& rr : m.Answer) {
    if (rr.Rrtype != TypeA && rr.Rrtype != TypeAAAA) continue;
    auto d = m.DataOf(rr);
    // The data length picks the address family, not the record type; data of any other length is
    // skipped.
    if (d.size() == 4) {
      ips.push_back(IPAddr::V4(std::array<uint8_t, 4>{d[0], d[1], d[2], d[3]}));
    } else if (d.size() == 16) {
      std::array<uint8_t, 16> b;
      std::copy(d.begin(), d.end(), b.begin());
      ips.push_back(IPAddr::V6(b).Unmap());
    }
  }
  return ips;
}

namespace {

// The public name of the first entry of an ECHConfigList (version 0xfe0d), or none.
std::optional<std::string> echPublicName(std::span<const uint8_t> list) {
  // Checks no bounds itself: each use must follow a test that both bytes are there.
  auto u16 = [&](size_t at) { return static_cast<size_t>(list[at] << 8 | list[at + 1]); };
  if (list.size() < 2 || u16(0) + 2 != list.size()) return std::nullopt;
  size_t off = 2;
  if (off + 4 > list.size()) return std::nullopt;
  size_t version = u16(off), len = u16(off + 2);
  off += 4;
  if (version != 0xfe0d || off + len > list.size()) return std::nullopt;
  const size_t end = off + len;
  // key config: config_id(1) kem_id(2) public_key<2> cipher_suites<2>
  if (off + 3 > end) return std::nullopt;
  off += 3;
  for (int i = 0; i < 2; i++) {
    if (off + 2 > end) return std::nullopt;
    size_t l = u16(off);
    off += 2 + l;
    if (off > end) return std::nullopt;
  }
  // maximum_name_length(1) public_name<1>
  if (off + 2 > end) return std::nullopt;
  size_t nl = list[off + 1];
  off += 2;
  if (nl == 0 || off + nl > end) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(&list[off]), nl);
}

}  // namespace

// Gives text such as "alpn:h2,h3;pn:example.com;ipv4hint". The first non-empty ALPN list and the
// first readable ECH name win, while a hint in any readable HTTPS record sets its flag; with none
// of these the text is empty.
std::string msgToHTTPSRRInfo(const Msg& m) {
  std::vector<std::string> alpn;
  std::string pn;
  bool v4 = false, v6 = false;
  std::vector<SVCBParam> params;
  for (const auto& rr : m.Answer) {
    if (rr.Rrtype != TypeHTTPS) continue;
    if (!ParseSVCB(m.DataOf(rr), nullptr, params)) continue;
    for (const auto& p : params) {
      switch (p.Key) {
        case SVCBAlpn:
          if (alpn.empty()) alpn = ParseALPN(p.Value);
          break;
        case SVCBIPv4Hint:
          if (p.Value.size() >= 4) v4 = true;
          break;
        case SVCBIPv6Hint:
          if (p.Value.size() >= 16) v6 = true;
          break;
        case SVCBECH:
          if (pn.empty() && !p.Value.empty()) {
            if (auto n = echPublicName(p.Value)) pn = *n;
          }
          break;
      }
    }
  }
  std::vector<std::string> parts;
  if (!alpn.empty()) {
    std::string s = "alpn:";
    for (size_t i = 0; i < alpn.size(); i++) s += (i ? "," : "") + alpn[i];
    parts.push_back(std::move(s));
  }
  if (!pn.empty()) parts.push_back("pn:" + pn);
  if (v4) parts.push_back("ipv4hint");
  if (v6) parts.push_back("ipv6hint");
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) out += (i ? ";" : "") + parts[i];
  return out;
}

std::string msgToLogString(const Msg& m) {
  std::string typeName = m.Questions.empty() ? "" : TypeName(m.Questions[0].Qtype);
  if (!m.Questions.empty() && m.Questions[0].Qtype == TypeHTTPS) return "[" + msgToHTTPSRRInfo(m) + "] " + typeName;
  std::string s = "[";
  auto ips = msgToIP(m);
  for (size_t i = 0; i < ips.size(); i++) s += (i ? " " : "") + ips[i].String();
  return s + "] " + typeName;
}

// Rebuilds the OPT data as a whole: the subnet option is replaced in its place or added last, and
// the other parsed options are copied in order. A query without an OPT record gets one.
bool setEdns0Subnet(Msg& q, const IPAddr& addr, int bits, bool override) {
  RR* opt = q.OPT();
  std::vector<EDNSOption> opts;
  int existing = -1;
  if (opt) {
    ParseOptions(q.DataOf(*opt), opts);
    for (size_t i = 0; i < opts.size(); i++) {
      if (opts[i].Code == EDNS0SUBNET) {
        existing = static_cast<int>(i);
        break;
      }
    }
    if (existing >= 0 && !override) return false;
  }
  const bool v4 = addr.Is4();
  const size_t full = v4 ? 4 : 16;
  // Limits the prefix to 32 or 128 bits, which keeps the loop below inside the address bytes.
  bits = std::clamp(bits, 0, static_cast<int>(full * 8));
  uint8_t scope = 0;
  if (existing >= 0 && opts[existing].Data.size() >= 4) scope = opts[existing].Data[3];
  // The address masked to the prefix and trimmed to whole bytes (RFC 7871).
  std::vector<uint8_t> ecs = {0, static_cast<uint8_t>(v4 ? 1 : 2), static_cast<uint8_t>(bits), scope};
  const auto& b = addr.Bytes();
  // 20 bits need three bytes; for the third, rest is 20 - 16 = 4, so the mask is 0xf0 and the low
  // four bits become zero.
  const size_t n = (static_cast<size_t>(bits) + 7) / 8;
  for (size_t i = 0; i < n; i++) {
    uint8_t byte = b[i];
    int rest = bits - static_cast<int>(i * 8);
    if (rest < 8) byte &= static_cast<uint8_t>(0xff << (8 - rest));
    ecs.push_back(byte);
  }
  // Gathered in a separate buffer because opts still views the message's bytes, which storing into
  // the message could move.
  std::vector<uint8_t> data;
  auto putOpt = [&](uint16_t code, std::span<const uint8_t> d) {
    data.push_back(static_cast<uint8_t>(code >> 8));
    data.push_back(static_cast<uint8_t>(code));
    data.push_back(static_cast<uint8_t>(d.size() >> 8));
    data.push_back(static_cast<uint8_t>(d.size()));
    data.insert(data.end(), d.begin(), d.end());
  };
  for (size_t i = 0; i < opts.size(); i++) {
    if (static_cast<int>(i) == existing) {
      putOpt(EDNS0SUBNET, ecs);
    } else {
      putOpt(opts[i].Code, opts[i].Data);
    }
  }
  if (existing < 0) putOpt(EDNS0SUBNET, ecs);
  if (!opt) {
    q.AddRR(q.Extra, ".", TypeOPT, 0, 0, data);
  } else {
    opt->Data = q.Put(std::span<const uint8_t>(data));
  }
  return true;
}

}  // namespace vantorel::dns
