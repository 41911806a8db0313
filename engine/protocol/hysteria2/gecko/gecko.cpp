#include "protocol/hysteria2/gecko/gecko.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "common/asio.h"
#include "common/net/waiters.h"
#include "common/utils/masks.h"
#include "protocol/hysteria2/gecko/forward.h"
#include "protocol/hysteria2/gecko/salamander.h"

namespace vantorel::hysteria2 {

// Zeros are replaced before the range check, so one given size is checked against the other's
// default: 0 and 400 become 512 and 400 and fail.
Result<std::pair<int, int>> GeckoPacketSizes(int minSize, int maxSize) {
  if (minSize == 0) minSize = kGeckoDefaultMinPacketSize;
  if (maxSize == 0) maxSize = kGeckoDefaultMaxPacketSize;
  if (minSize <= 0 || maxSize < minSize || maxSize > kGeckoMaxPacketSize) {
    return Fail(Error::New("gecko: invalid packet size range"));
  }
  return std::pair{minSize, maxSize};
}

// The top bit of the first byte is not tested here; callers do that first. A fragment with no data
// after its padding is valid.
std::optional<GeckoFragment> ParseGeckoFragment(std::span<const std::byte> d) {
  if (d.size() < kGeckoHeaderLen) return std::nullopt;
  auto b2 = static_cast<uint8_t>(d[2]);
  // For example 0x27 is fragment 2 of 7, while 0x77 is dropped because index 7 is not below 7.
  uint8_t count = b2 & 0x0f, index = b2 >> 4;
  if (count < kGeckoMinFragments || count > kGeckoMaxFragments || index >= count) return std::nullopt;
  size_t p = (static_cast<size_t>(d[3]) << 8) | static_cast<size_t>(d[4]);
  if (d.size() < kGeckoHeaderLen + p) return std::nullopt;
  return GeckoFragment{static_cast<uint8_t>(d[1]), index, count, kGeckoHeaderLen + p};
}

// The sender's count goes down first, because the key is read from the entry about to be erased. A
// count that reaches 0 is removed, so the map holds only senders with open messages.
void GeckoReassembly::erase(std::map<Key, Entry>::iterator it) {
  if (auto s = perSource_.find(it->first.first); s != perSource_.end() && --s->second == 0) perSource_.erase(s);
  entries_.erase(it);
}

// An empty result means either that pieces are still awaited or that the fragment was dropped.
// There is no lock inside; callers must serialise calls.
std::optional<std::vector<std::byte>> GeckoReassembly::Add(const std::string& sender, uint8_t msgID, uint8_t index,
                                                           uint8_t count, std::span<const std::byte> data,
                                                           TimePoint now) {
  if (now - lastSweep_ >= kGeckoSweepInterval) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      // The next position is taken first, since erasing invalidates the current iterator.
      auto next = std::next(it);
      if (it->second.deadline <= now) erase(it);
      it = next;
    }
    lastSweep_ = now;
  }
  Key key{sender, msgID};
  auto it = entries_.find(key);
  // The first fragment fixes the count; one that disagrees is dropped and the message stays.
  if (it != entries_.end() && it->second.total != count) return std::nullopt;
  if (it == entries_.end()) {
    // This check comes before the eviction below, so a sender at its own limit cannot push out the
    // messages of others.
    if (auto s = perSource_.find(sender); s != perSource_.end() && s->second >= kGeckoMaxPerSource) return std::nullopt;
    if (entries_.size() >= kGeckoMaxMessages) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.deadline < b.second.deadline;
      });
      erase(oldest);
    }
    Entry e;
    e.chunks.resize(count);
    e.filled.assign(count, false);
    e.total = count;
    // Set once by the first fragment; later ones do not extend it. With the same timeout for each
    // entry, the smallest deadline marks the oldest message.
    e.deadline = now + kGeckoMessageTimeout;
    it = entries_.emplace(std::move(key), std::move(e)).first;
    ++perSource_[sender];
  }
  Entry& e = it->second;
  // A repeated index is ignored and the first copy kept, so `received` counts distinct fragments
  // and reaching the total means that no slot is missing.
  if (index >= e.total || e.filled[index]) return std::nullopt;
  if (e.bytes + data.size() > kGeckoMaxMessageBytes) {
    erase(it);  // cannot become one datagram: the whole message goes
    return std::nullopt;
  }
  e.chunks[index].assign(data.begin(), data.end());
  e.filled[index] = true;
  e.bytes += data.size();
  if (++e.received < e.total) return std::nullopt;
  std::vector<std::byte> out;
  out.reserve(e.bytes);
  // Chunks are joined by index, whatever order they arrived in.
  for (auto& c : e.chunks) out.insert(out.end(), c.begin(), c.end());
  erase(it);
  return out;
}

namespace {

class GeckoPacketConn final : public ForwardPacketConn, private net::DatagramTransform {
 public:
  GeckoPacketConn(net::PacketConnPtr inner, int minSize, int maxSize)
      : ForwardPacketConn(std::move(inner)),
        min_(minSize),
        max_(maxSize),
        reassembly_(std::chrono::steady_clock::now()) {}

  // A packet longer than `b` is cut to fit and the rest is lost.
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    auto r = co_await WaitReadFrom();
    if (!r) co_return Fail(r.error());
    size_t n = std::min(r->data.Len(), b.size());
    if (n) std::memcpy(b.data(), r->data.Bytes().data(), n);
    co_return std::pair{n, std::move(r->from)};
  }

  // Returns only for a short-header packet, a completed message or an error; everything else keeps
  // the loop going. The lock is held across the waits, so concurrent readers queue up, and the
  // guard releases it on every exit.
  Task<Result<net::Packet>> WaitReadFrom() override {
    co_await readAccess_.Lock();
    Unlocker unlock{readAccess_};
    for (;;) {
      auto r = co_await inner_->WaitReadFrom();
      if (!r) co_return r;
      if (r->data.IsNull() || r->data.Empty()) continue;
      auto d = r->data.Bytes();
      if ((static_cast<uint8_t>(d[0]) & 0x80) == 0) co_return r;
      auto f = ParseGeckoFragment(d);
      if (!f) continue;
      std::optional<std::vector<std::byte>> joined;
      {
        // The mutex is confined to this block so that it is never held while the coroutine is
        // suspended.
        std::lock_guard lk(reassemblyAccess_);
        joined = reassembly_.Add(r->from.String(), f->msgID, f->index, f->count, d.subspan(f->dataOffset),
                                 std::chrono::steady_clock::now());
      }
      if (!joined) continue;
      net::Packet p{buf::Buffer::New(std::max<size_t>(joined->size(), 1)), std::move(r->from)};
      p.data.Write(*joined);
      co_return p;
    }
  }

  // Short-header packets pass one to one; fragmenting is left to WritePacket.
  net::DatagramTransform* Transform() override { return this; }

  // A short-header packet goes down in its own buffer (Salamander masks it in place).
  Task<Result<void>> WritePacket(buf::Buffer b, const NetAddr& to) override {
    // Anything else goes through WriteTo, which copies it into fragments; an empty buffer sends
    // nothing there and succeeds.
    if (!b.Empty() && (static_cast<uint8_t>(b.Bytes()[0]) & 0x80) == 0) {
      co_return co_await inner_->WritePacket(std::move(b), to);
    }
    auto r = co_await WriteTo(b.Bytes(), to);
    if (!r) co_return Fail(r.error());
    co_return Result<void>{};
  }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    if (b.empty()) co_return size_t{0};
    if ((static_cast<uint8_t>(b[0]) & 0x80) == 0) co_return co_await inner_->WriteTo(b, to);
    size_t count = kGeckoMinFragments + randombytes_uniform(kGeckoMaxFragments - kGeckoMinFragments + 1);
    auto id = static_cast<uint8_t>(msgIDCounter_.fetch_add(1, std::memory_order_relaxed) + 1);
    size_t share = b.size() / count;
    for (size_t i = 0; i < count; ++i) {
      size_t from = i * share, to_ = i + 1 == count ? b.size() : from + share;
      size_t n = to_ - from;
      size_t p = padding(n);
      auto out = buf::Buffer::WithHeadroom(kSalamanderSaltLen, kSalamanderSaltLen + kGeckoHeaderLen + p + n);
      auto w = out.Free();
      w[0] = std::byte{0x80};
      w[1] = std::byte{id};
      w[2] = static_cast<std::byte>((i << 4) | count);
      w[3] = static_cast<std::byte>(p >> 8);
      w[4] = static_cast<std::byte>(p & 0xff);
      if (!utils::FillRandom(w.subspan(kGeckoHeaderLen, p))) randombytes_buf(w.data() + kGeckoHeaderLen, p);
      if (n) std::memcpy(w.data() + kGeckoHeaderLen + p, b.data() + from, n);
      out.Extend(kGeckoHeaderLen + p + n);
      auto r = co_await inner_->WritePacket(std::move(out), to);
      if (!r) co_return Fail(r.error());
    }
    co_return b.size();
  }

 private:
  struct Unlocker {
    net::AsyncMutex& m;
    ~Unlocker() { m.Unlock(); }
  };

  // Padding that makes a fragment of n data bytes a UDP payload (salt and header counted)
  // uniformly sized between max(minimum, unpadded size) and the maximum; none when the fragment
  // alone is over the maximum.
  size_t padding(size_t n) const {
    size_t bare = n + kSalamanderSaltLen + kGeckoHeaderLen;
    size_t lo = std::max<size_t>(static_cast<size_t>(min_), bare);
    if (static_cast<size_t>(max_) < lo) return 0;
    // With a window of 512 to 1,200 and a bare size of 184, the total is drawn from 512 to 1,200,
    // so the padding is 328 to 1,016 bytes.
    return lo + randombytes_uniform(static_cast<uint32_t>(max_ - lo + 1)) - bare;
  }

  static bool longHeader(std::span<const std::byte> d) { return !d.empty() && (static_cast<uint8_t>(d[0]) & 0x80); }

  size_t Overhead() const override { return 0; }
  bool Accepts(std::span<const std::byte> d) const override { return !longHeader(d); }
  void Encode(std::span<const std::byte> in, std::span<std::byte> out) override {
    // In-place use needs no copy, and memcpy must not be given the same region twice.
    if (!in.empty() && in.data() != out.data()) std::memcpy(out.data(), in.data(), in.size());
  }
  // As WaitReadFrom reads, for a reader of the socket below.
  std::span<std::byte> Decode(std::span<std::byte> d, const NetAddr& from, buf::Buffer& joined) override {
    if (!longHeader(d)) return d;
    auto f = ParseGeckoFragment(d);
    if (!f) return {};
    std::optional<std::vector<std::byte>> whole;
    {
      std::lock_guard lk(reassemblyAccess_);
      whole = reassembly_.Add(from.String(), f->msgID, f->index, f->count, d.subspan(f->dataOffset),
                              std::chrono::steady_clock::now());
    }
    // A completed packet leaves through `joined`, because it does not fit the place of its last
    // fragment; the returned span is empty for every long-header datagram.
    if (whole && !whole->empty()) {
      joined = buf::Buffer::New(whole->size());
      joined.Write(*whole);
    }
    return {};
  }

  int min_, max_;
  std::atomic<uint32_t> msgIDCounter_{0};
  net::AsyncMutex readAccess_;
  // Needed beside readAccess_, which Decode does not take.
  std::mutex reassemblyAccess_;
  GeckoReassembly reassembly_;
};

}  // namespace

// The sizes are used as given, without GeckoPacketSizes: 0 and 0 here mean no padding, not the
// defaults.
net::PacketConnPtr NewGeckoLayer(net::PacketConnPtr inner, int minPacketSize, int maxPacketSize) {
  return std::make_shared<GeckoPacketConn>(std::move(inner), minPacketSize, maxPacketSize);
}

net::PacketConnPtr NewGeckoConn(net::PacketConnPtr pc, std::span<const std::byte> password, int minPacketSize,
                                int maxPacketSize) {
  // Gecko sits on top, so its headers and padding pass through Salamander too.
  return NewGeckoLayer(NewSalamanderConn(std::move(pc), password), minPacketSize, maxPacketSize);
}

}  // namespace vantorel::hysteria2
