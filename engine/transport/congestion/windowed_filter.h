#pragma once
// A windowed best-of filter (Kathleen Nichols' algorithm): the best, second-best and third-best
// samples of the last `windowLength` time units, updated in constant time. Time here is counted in
// round trips.

#include <array>
#include <cstdint>

namespace vantorel::congestion {

// Max filter ordering: a is at least as good as b.
struct MaxFilter {
  template <class T>
  bool operator()(const T& a, const T& b) const {
    return a >= b;
  }
};

template <class T, class Compare = MaxFilter>
class WindowedFilter {
 public:
  // `emptyByTime`: the filter counts as empty while its best sample was taken at time 0 (time starts
  // at 1); otherwise while its best value is zero.
  WindowedFilter(int64_t windowLength, bool emptyByTime) : windowLength_(windowLength), emptyByTime_(emptyByTime) {}

  void Update(T sample, int64_t time) {
    auto& e = estimates_;
    if (empty() || better(sample, e[0].value) || time - e[2].time > windowLength_) {
      Reset(sample, time);
      return;
    }
    if (better(sample, e[1].value)) {
      e[1] = {sample, time};
      e[2] = e[1];
    } else if (better(sample, e[2].value)) {
      e[2] = {sample, time};
    }
    if (time - e[0].time > windowLength_) {
      // The best left the window: shift down, and once more when the second is gone too.
      e[0] = e[1];
      e[1] = e[2];
      e[2] = {sample, time};
      if (time - e[0].time > windowLength_) {
        e[0] = e[1];
        e[1] = e[2];
      }
      return;
    }
    if (e[1].value == e[0].value && time - e[1].time > windowLength_ / 4) {
      // A quarter of the window without a better second: take a fresh one.
      e[1] = {sample, time};
      e[2] = e[1];
      return;
    }
    if (e[2].value == e[1].value && time - e[2].time > windowLength_ / 2) e[2] = {sample, time};
  }

  void Reset(T sample, int64_t time) { estimates_.fill({sample, time}); }

  T GetBest() const { return estimates_[0].value; }
  T GetSecondBest() const { return estimates_[1].value; }
  T GetThirdBest() const { return estimates_[2].value; }

 private:
  struct Sample {
    T value{};
    int64_t time = 0;
  };
  bool empty() const { return emptyByTime_ ? estimates_[0].time == 0 : estimates_[0].value == T{}; }
  bool better(const T& a, const T& b) const { return Compare{}(a, b); }

  int64_t windowLength_;
  bool emptyByTime_;
  std::array<Sample, 3> estimates_{};
};

}  // namespace vantorel::congestion
