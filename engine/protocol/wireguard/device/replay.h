#pragma once
// The sliding window of received transport counters: a counter is taken once, and one more than
// the window's size behind the newest is refused.

#include <array>
#include <cstdint>

namespace vantorel::wireguard {

class ReplayWindow {
 public:
  static constexpr uint64_t kBits = 2048;
  // The largest counter a peer may use (2^64 - 2^13 - 1).
  static constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);

  void Reset() {
    last_ = 0;
    words_.fill(0);
  }
  // True when `counter` is new and inside the window; marks it seen.
  bool Accept(uint64_t counter) {
    if (counter >= kRejectAfterMessages) return false;
    uint64_t block = counter / 64;
    if (counter > last_ || (last_ == 0 && words_[0] == 0 && counter == 0)) {
      uint64_t current = last_ / 64;
      uint64_t diff = block - current;
      if (diff > kWords) diff = kWords;
      for (uint64_t i = 1; i <= diff; ++i) words_[(current + i) % kWords] = 0;
      last_ = counter;
    } else if (last_ - counter >= kBits - 64) {
      // Too old: the word that held it has been reused.
      return false;
    }
    uint64_t& w = words_[block % kWords];
    uint64_t bit = uint64_t{1} << (counter % 64);
    if (w & bit) return false;
    w |= bit;
    return true;
  }

 private:
  static constexpr uint64_t kWords = kBits / 64;
  uint64_t last_ = 0;
  std::array<uint64_t, kWords> words_{};
};

}  // namespace vantorel::wireguard
