#pragma once
// Native relay mode cuts a UDP packet into QUIC datagrams (fragments) and puts them back together
// on the other side.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/cache/lru.h"
#include "protocol/tuic/v5/protocol.h"

namespace vantorel::tuic::v5 {

// Sends packet `p` with `data` as its whole payload as fragments of at most `fragSize` data bytes,
// one QUIC datagram each; only the first carries the address. A size below 1, or one that would
// need more than 255 fragments, is refused before anything is sent. The first send error ends it
// (fragments already sent stay sent).
Task<Result<void>> fragWriteNative(quic::Connection& conn, pool::ByteBuffer& buffer, size_t fragSize, const Packet& p,
                                   std::span<const std::byte> data);

// The reassembly state of one UDP session (client) or association (server). Incomplete packets
// are kept 10 s after their last fragment; at most kMaxBags of them (the least recently touched
// goes first), and a packet whose fragments add up to more than a UDP payload is dropped.
// Safe to Feed from several tasks at once.
class deFragger {
 public:
  static constexpr int64_t kMaxBags = 256;
  static constexpr size_t kMaxBagBytes = 65535;
  static constexpr int64_t kMaxAgeSeconds = 10;

  // clock: the wall clock the bags age by (tests give their own).
  explicit deFragger(std::function<std::chrono::system_clock::time_point()> clock = {});
  ~deFragger();
  deFragger(const deFragger&) = delete;
  deFragger& operator=(const deFragger&) = delete;

  // The complete packet when p was its last missing fragment, p itself when it is not
  // fragmented, else none.
  std::optional<Packet> Feed(Packet p);

 private:
  struct Bag;
  using Cache = cache::LruCache<uint16_t, std::shared_ptr<Bag>>;
  Cache& cache();
  void bound(const char* what);

  std::function<std::chrono::system_clock::time_point()> clock_;
  std::once_flag once_;
  std::unique_ptr<Cache> cache_;
  std::atomic<bool> logged_{false};
};

}  // namespace vantorel::tuic::v5
