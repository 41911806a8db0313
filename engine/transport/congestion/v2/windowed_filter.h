#pragma once
// A windowed maximum over rounds: the best three samples of the last `windowLength` rounds, the
// best first. A filter is empty while its best value compares equal to a zero value, and an empty
// filter reads as that zero value.

#include <array>
#include <cstdint>

namespace vantorel::congestion::v2 {

// Traits: `Better(a, b)` (a at least as good as b), `Equal(a, b)`, `IsZero(a)`.
template <typename T, typename Traits>
class WindowedFilter {
 public:
  struct Estimate {
    T value{};
    int64_t time = 0;
  };

  explicit WindowedFilter(int64_t windowLength) : windowLength_(windowLength) {}

  void Update(const T& sample, int64_t time) {
    Estimate& best = estimates_[0];
    Estimate& second = estimates_[1];
    Estimate& third = estimates_[2];
    if (Traits::IsZero(best.value) || Traits::Better(sample, best.value) || time - third.time > windowLength_) {
      Reset(sample, time);
      return;
    }
    if (Traits::Better(sample, second.value)) {
      second = third = {sample, time};
    } else if (Traits::Better(sample, third.value)) {
      third = {sample, time};
    }
    if (time - best.time > windowLength_) {
      best = second;
      second = third;
      third = {sample, time};
      if (time - best.time > windowLength_) {
        best = second;
        second = third;
      }
      return;
    }
    if (Traits::Equal(second.value, best.value) && time - second.time > windowLength_ / 4) {
      second = third = {sample, time};
      return;
    }
    if (Traits::Equal(third.value, second.value) && time - third.time > windowLength_ / 2) {
      third = {sample, time};
    }
  }

  void Reset(const T& sample, int64_t time) { estimates_.fill({sample, time}); }
  void Clear() { estimates_.fill({}); }

  const T& GetBest() const { return estimates_[0].value; }
  const T& GetSecondBest() const { return estimates_[1].value; }
  const T& GetThirdBest() const { return estimates_[2].value; }

 private:
  int64_t windowLength_;
  std::array<Estimate, 3> estimates_{};
};

}  // namespace vantorel::congestion::v2
