#pragma once
// Connection reuse of the XHTTP client: with reuse settings the client takes its transports from
// a manager, so that one HTTP/2 (or HTTP/1.1 pool of) connection carries many proxied connections
// within limits on simultaneous use, number of uses and age. One handle stands for one half of one
// proxied connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/xhttp/round_trip.h"

namespace vantorel::xhttp {

// Handles left of a transport without h-max-request-times: 2^30 - 1 stands for no limit.
inline constexpr int32_t kUnlimitedHandles = (1 << 30) - 1;

class ReuseManager {
 public:
  using NowFunc = std::function<Clock::time_point()>;

  // The manager of cfg; none (and no error) without settings. Range errors name their key.
  static Result<std::shared_ptr<ReuseManager>> New(const ReuseConfig* cfg, TransportMaker maker, NowFunc now = {});
  ~ReuseManager();

  // A handle on the transport with the fewest handles in use among those that qualify, or on a
  // new one. Never fails (making a transport cannot).
  HTTPTransportPtr GetTransport();
  // Closes every transport and empties the list.
  Result<void> Close();

  // Transports held now (for tests).
  size_t NumEntries() const;

  struct Entry;

 private:
  ReuseManager() = default;
  void cleanup(Clock::time_point now);

  int32_t maxConcurrency_ = 0;
  int32_t maxConnections_ = 0;
  ReuseConfig::EntryRanges ranges_;
  TransportMaker maker_;
  NowFunc now_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;  // creation order
};
using ReuseManagerPtr = std::shared_ptr<ReuseManager>;

}  // namespace vantorel::xhttp
