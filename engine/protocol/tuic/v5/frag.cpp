/*
 * Splits one UDP packet into numbered fragments sent as QUIC datagrams, and puts received
 * fragments back together. The sender reuses one header and the caller's buffer for all pieces.
 * The receiver collects pieces in a bag per packet id, kept in a cache bounded by age and count;
 * the piece that completes a bag makes Feed return the whole packet, and until then it returns
 * nothing. A bag's lock is held while the cache is called, so code under the cache's lock must not
 * lock a bag.
 */
#include "protocol/tuic/v5/frag.h"

#include "common/log/log.h"
#include "transport/quic/quic.h"

namespace vantorel::tuic::v5 {

Task<Result<void>> fragWriteNative(quic::Connection& conn, pool::ByteBuffer& buffer, size_t fragSize, const Packet& p,
                                   std::span<const std::byte> data) {
  if (fragSize < 1) co_return Fail(Errorf("tuic: invalid fragment size %d", int(fragSize)));
  // Rounds up: 3000 bytes at 1170 give (3000 + 1169) / 1170 = 3 fragments of 1170, 1170 and 660
  // bytes. Empty data gives 0, and nothing is sent. The total has to fit the one byte of
  // FRAG_TOTAL.
  size_t total = (data.size() + fragSize - 1) / fragSize;
  if (total > 255) {
    co_return Fail(Errorf("tuic: a %d-byte packet needs %d fragments of %d bytes, more than 255", int(data.size()),
                          int(total), int(fragSize)));
  }
  Packet frag;
  frag.head = p.head;
  frag.ASSOC_ID = p.ASSOC_ID;
  frag.PKT_ID = p.PKT_ID;
  frag.FRAG_TOTAL = uint8_t(total);
  frag.ADDR = p.ADDR;
  size_t sent = 0;
  for (size_t i = 0; sent < data.size(); ++i) {
    size_t n = std::min(fragSize, data.size() - sent);
    frag.FRAG_ID = uint8_t(i);
    buffer.Reset();
    frag.WriteTo(buffer, data.subspan(sent, n));
    auto r = co_await conn.SendDatagram(buffer.Bytes());
    if (!r) co_return r;
    sent += n;
    frag.ADDR = Address{};  // the none address from the second fragment on
  }
  co_return Result<void>{};
}

struct deFragger::Bag {
  std::mutex mu;
  std::vector<std::optional<Packet>> frags;
  uint8_t count = 0;
  size_t bytes = 0;
  // Read by the cache's eviction callback without the bag's lock.
  std::atomic<bool> done{false};  // completed or dropped: its removal from the cache is no eviction
  // Time of the latest fragment, in clock ticks. The callback compares it with kMaxAgeSeconds - 1.
  std::atomic<std::chrono::system_clock::rep> touched{0};
};

deFragger::deFragger(std::function<std::chrono::system_clock::time_point()> clock) : clock_(std::move(clock)) {}
deFragger::~deFragger() = default;

deFragger::Cache& deFragger::cache() {
  std::call_once(once_, [this] {
    auto now = clock_ ? clock_ : [] { return std::chrono::system_clock::now(); };
    cache_ = std::make_unique<Cache>(
        cache::WithAge(kMaxAgeSeconds), cache::WithUpdateAgeOnGet{}, cache::WithSize(kMaxBags), cache::WithClock(now),
        cache::WithEvict([this, now](const uint16_t&, const std::shared_ptr<Bag>& b) {
          // Called under the cache's lock; a bag still young that leaves was pushed out by the count.
          if (!b->done && now().time_since_epoch().count() - b->touched.load() <
                              std::chrono::system_clock::duration(std::chrono::seconds(kMaxAgeSeconds - 1)).count())
            bound("packets");
        }));
  });
  return *cache_;
}

void deFragger::bound(const char* what) {
  // The exchange lets one caller through, so each deFragger logs a single line, for whichever
  // limit is met first.
  if (!logged_.exchange(true)) {
    log::Warnln("[TUIC] UDP reassembly limit reached (%s): incomplete packets dropped", what);
  }
}

std::optional<Packet> deFragger::Feed(Packet p) {
  // Totals of 0 and 1 mean an unfragmented packet, which needs no bag.
  if (p.FRAG_TOTAL < 2) return p;
  if (p.FRAG_ID >= p.FRAG_TOTAL) return std::nullopt;
  auto& c = cache();
  auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  auto [bag, found] = c.GetOrStore(p.PKT_ID, [] { return std::make_shared<Bag>(); });
  std::lock_guard lk(bag->mu);
  bag->touched = now.time_since_epoch().count();
  if (bag->done) {
    // Completed or dropped by another task between the look-up and the lock: start afresh.
    bag = std::make_shared<Bag>();
    bag->touched = now.time_since_epoch().count();
    c.Set(p.PKT_ID, bag);
    std::lock_guard lk2(bag->mu);
    bag->frags.resize(p.FRAG_TOTAL);
    bag->bytes = p.DATA.Len();
    bag->count = 1;
    uint8_t id = p.FRAG_ID;
    bag->frags[id] = std::move(p);
    return std::nullopt;
  }
  // A new bag holds no slots, so its first fragment comes this way too. A different total under
  // the same id is taken as another packet, and the pieces held are dropped.
  if (bag->frags.size() != p.FRAG_TOTAL) {
    bag->frags.clear();
    bag->frags.resize(p.FRAG_TOTAL);
    bag->bytes = p.DATA.Len();
    bag->count = 1;
    uint8_t id = p.FRAG_ID;
    bag->frags[id] = std::move(p);
    return std::nullopt;
  }
  if (bag->frags[p.FRAG_ID]) return std::nullopt;  // a duplicate
  bag->bytes += p.DATA.Len();
  if (bag->bytes > kMaxBagBytes) {
    // Set before Delete, because the eviction callback reads it.
    bag->done = true;
    bag->frags.clear();
    c.Delete(p.PKT_ID);
    bound("bytes");
    return std::nullopt;
  }
  uint8_t id = p.FRAG_ID;
  bag->frags[id] = std::move(p);
  if (++bag->count < bag->frags.size()) return std::nullopt;

  // Duplicates were turned away, so a full count means that each slot is filled. The address comes
  // from fragment 0, as the sender leaves it out of later ones.
  Packet& first = *bag->frags[0];
  Packet out;
  out.head = first.head;
  out.ASSOC_ID = first.ASSOC_ID;
  out.PKT_ID = first.PKT_ID;
  out.ADDR = first.ADDR;
  out.FRAG_TOTAL = 1;
  out.FRAG_ID = 0;
  out.DATA = buf::Buffer::New(bag->bytes);
  for (auto& f : bag->frags) out.DATA.Write(f->DATA.Bytes());
  out.SIZE = uint16_t(out.DATA.Len());
  bag->done = true;
  bag->frags.clear();
  c.Delete(out.PKT_ID);
  return out;
}

}  // namespace vantorel::tuic::v5
