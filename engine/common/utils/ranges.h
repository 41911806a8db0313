#pragma once
// Lists of unsigned integer ranges: ports, status codes, DSCP values, hop intervals, stream
// offsets. One text syntax for all: "80", "1000-2000", items joined by "," or "/", "*" for any.
// An empty list means any value.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantorel::utils {

// "intRanges error": the identity of the too-many-ranges failure.
const Error& ErrIntRanges();

inline constexpr size_t kMaxIntRanges = 28;

template <std::unsigned_integral T>
class Range {
 public:
  constexpr Range() = default;
  constexpr Range(T start, T end) : start_(start), end_(end) {}

  constexpr T Start() const { return start_; }
  constexpr T End() const { return end_; }
  constexpr bool Contains(T v) const { return start_ <= v && v <= end_; }
  // "5" for a single value, else "1-5".
  std::string String() const {
    if (start_ == end_) return std::to_string(uint64_t(start_));
    return std::to_string(uint64_t(start_)) + "-" + std::to_string(uint64_t(end_));
  }
  bool operator==(const Range&) const = default;

 private:
  T start_ = 0;
  T end_ = 0;
};

template <std::unsigned_integral T>
class IntRanges : public std::vector<utils::Range<T>> {
 public:
  using std::vector<utils::Range<T>>::vector;

  // True for the empty list (any value) or when some range holds v.
  bool Check(T v) const {
    if (this->empty()) return true;
    for (const auto& r : *this) {
      if (r.Contains(v)) return true;
    }
    return false;
  }

  // Calls fn with every value of every range in list order, ascending within a range; stops as
  // soon as fn returns false. Never wraps past the type's largest value.
  void Range(const std::function<bool(T)>& fn) const {
    for (const auto& r : *this) {
      if (r.Start() > r.End()) continue;
      for (T v = r.Start();; ++v) {
        if (!fn(v)) return;
        if (v == r.End()) break;
      }
    }
  }

  // Sorts by start and joins overlapping and adjacent ranges, in place.
  IntRanges& Merge() {
    if (this->empty()) return *this;
    std::sort(this->begin(), this->end(), [](const auto& a, const auto& b) { return a.Start() < b.Start(); });
    size_t cur = 0;
    for (size_t i = 1; i < this->size(); ++i) {
      auto& c = (*this)[cur];
      const auto next = (*this)[i];
      if (c.End() < std::numeric_limits<T>::max() && T(c.End() + 1) < next.Start()) {
        (*this)[++cur] = next;
      } else if (next.End() > c.End()) {
        c = utils::Range<T>(c.Start(), next.End());
      }
    }
    this->resize(cur + 1);
    return *this;
  }

  // "*" for the empty list, else the ranges joined with "/".
  std::string String() const {
    if (this->empty()) return "*";
    std::string out;
    for (size_t i = 0; i < this->size(); ++i) {
      if (i) out += '/';
      out += (*this)[i].String();
    }
    return out;
  }
};

namespace detail {

std::string_view TrimSpace(std::string_view s);
// Unsigned decimal of at most 64 bits: digits only.
Result<uint64_t> ParseUint64(std::string_view s);
// The item text (after trimming) when a range item cannot be read.
Error InvalidRange(std::string_view item);

template <std::unsigned_integral T>
using NumberReader = Result<T> (*)(std::string_view);

// Reads a number and keeps its low-order bits: there is deliberately no range check against T.
template <std::unsigned_integral T>
Result<T> ReadUnsigned(std::string_view s) {
  auto v = ParseUint64(s);
  if (!v) return Fail(v.error());
  return static_cast<T>(*v);
}

inline std::string_view TrimBrackets(std::string_view s) {
  constexpr std::string_view cut = "[ ]";
  size_t b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(cut);
  return s.substr(b, e - b + 1);
}

template <std::unsigned_integral T>
Result<utils::Range<T>> newIntRange(std::string_view text, NumberReader<T> read) {
  std::string_view item = TrimSpace(text);
  if (item.empty()) return utils::Range<T>(0, 0);
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t dash = item.find('-', from);
    parts.push_back(item.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from));
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  auto start = read(TrimBrackets(parts[0]));
  if (!start) return Fail(InvalidRange(item));
  if (parts.size() == 1) return utils::Range<T>(*start, *start);
  if (parts.size() != 2) return Fail(InvalidRange(item));
  auto end = read(TrimBrackets(parts[1]));
  if (!end) return Fail(InvalidRange(item));
  return utils::Range<T>(std::min(*start, *end), std::max(*start, *end));
}

template <std::unsigned_integral T>
Result<IntRanges<T>> newIntRanges(std::string_view text, NumberReader<T> read) {
  std::string_view s = TrimSpace(text);
  if (s.empty() || s == "*") return IntRanges<T>{};
  std::string norm(s);
  std::replace(norm.begin(), norm.end(), ',', '/');
  std::vector<std::string_view> items;
  std::string_view rest = norm;
  for (;;) {
    size_t slash = rest.find('/');
    items.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (items.size() > kMaxIntRanges) {
    return Fail(Errorf("%w, too many ranges to use, maximum support 28 ranges", ErrIntRanges()));
  }
  IntRanges<T> out;
  for (auto item : items) {
    if (item.empty()) continue;
    auto r = newIntRange<T>(item, read);
    if (!r) return Fail(r.error());
    out.push_back(*r);
  }
  return out;
}

template <std::unsigned_integral T>
Result<IntRanges<T>> newIntRangesFromList(const std::vector<std::string>& list, NumberReader<T> read) {
  IntRanges<T> out;
  for (const auto& item : list) {
    if (item.empty()) continue;
    auto r = newIntRange<T>(item, read);
    if (!r) return Fail(r.error());
    out.push_back(*r);
  }
  return out;
}

}  // namespace detail

// One item: "80", "1000-2000", "[1000 - 2000]". An item of blanks gives 0-0.
template <std::unsigned_integral T>
Result<Range<T>> NewUnsignedRange(std::string_view text) {
  return detail::newIntRange<T>(text, &detail::ReadUnsigned<T>);
}

// A whole list: items separated by "," or "/", at most 28 of them; "" and "*" mean any value.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  return detail::newIntRanges<T>(text, &detail::ReadUnsigned<T>);
}

// One item per non-empty text of the list, without a limit on their number.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRangesFromList(const std::vector<std::string>& list) {
  return detail::newIntRangesFromList<T>(list, &detail::ReadUnsigned<T>);
}

}  // namespace vantorel::utils
