/*
 * Wraps a rule so that its hits and misses are counted with the time of the latest one, and gives
 * the stored times an RFC 3339 text form. Counters are spread over shards that are allocated on
 * first use, and each thread keeps to one shard, so matching threads seldom write to the same one.
 * Readers walk the shards, adding up counts and taking the latest time. Since the shards are read
 * one after another, a total taken during matching is not a snapshot of a single moment.
 */
#include "rules/wrapper/wrapper.h"

#include <charconv>
#include <ctime>

#include "common/text/strings.h"

namespace vantorel::rules::wrapper {

using Clock = std::chrono::system_clock;

namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Where the system clock ticks more coarsely than a nanosecond, the cast drops the remainder.
Clock::time_point fromNanos(int64_t ns) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

// Threads take shards round robin on first use.
size_t threadShard() {
  static std::atomic<size_t> next{0};
  // The number is drawn once per thread and kept; shard() reduces it modulo kShards, so threads
  // beyond that count share.
  thread_local size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

// Reads exactly n decimal digits; signs and blanks are refused. The length check comes first, so a
// position past the end gives false.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. January and February therefore
  // belong to the year before.
  y -= m <= 2;
  // Division rounds toward zero, so negative years are shifted first to land in the right 400-year
  // era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969, era 4, with doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + int64_t(doe) - 719468;
}

}  // namespace

AtomicTime::TimePoint AtomicTime::Load() const { return fromNanos(Nanos()); }

void AtomicTime::Store(TimePoint t) {
  StoreNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// One atomic exchange, so a store by another thread cannot fall between reading the old time and
// writing the new.
AtomicTime::TimePoint AtomicTime::Swap(TimePoint t) {
  return fromNanos(ns_.exchange(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()));
}

std::string AtomicTime::MarshalText() const { return text::FormatRFC3339Nano(Load()); }

// The stored time changes only once the whole text has proved valid; each failure leaves the old
// value.
Result<void> AtomicTime::UnmarshalText(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time \"%s\" as RFC 3339: invalid format", std::string(s))); };
  int y, mo, d, h, mi, sec;
  // The size test has to precede the fixed positions that follow. Twenty characters are the
  // shortest form: nineteen up to the seconds and a "Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows 29 days in February, and the leap test takes the last one back in common
  // years. A seconds value of 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      sec > 59) {
    return bad();
  }
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    size_t n = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      // Digits after the ninth are read but dropped, and shorter fractions are filled up below:
      // ".5" becomes 500000000.
      if (n < 9) frac = frac * 10 + (s[i] - '0');
    }
    if (n == 0) return bad();
    for (; n < 9; ++n) frac *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    // The offset is subtracted later, so 12:00+02:00, with offset 7200, is stored as 10:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Text after the zone makes the whole input invalid.
  if (i != s.size()) return bad();
  int64_t secs = daysFromCivil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + sec - offset;
  StoreNanos(secs * 1000000000 + frac);
  return {};
}

RuleWrapper::~RuleWrapper() {
  // Relaxed order is enough because no other thread may still use the wrapper when it is
  // destroyed.
  for (auto& s : shards_) delete s.load(std::memory_order_relaxed);
}

RuleWrapper::Shard& RuleWrapper::shard() {
  auto& slot = shards_[threadShard() % kShards];
  // Acquire pairs with the exchange below, so a thread that sees the pointer also sees the
  // constructed shard.
  if (Shard* s = slot.load(std::memory_order_acquire)) return *s;
  auto* mine = new Shard();
  Shard* none = nullptr;
  // When the slot is already taken, the exchange writes the winner's pointer into `none`, which is
  // then returned.
  if (slot.compare_exchange_strong(none, mine, std::memory_order_acq_rel)) return *mine;
  delete mine;  // another thread of the same shard was first
  return *none;
}

constant::RuleMatch RuleWrapper::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  // A disabled rule reports no match and counts neither a hit nor a miss.
  if (IsDisabled()) return {};
  auto res = rule_->Match(metadata, helper);
  // A provisional result goes back to the caller uncounted.
  if (helper.Provisional && *helper.Provisional) return res;
  // A nonzero WalkNanos serves as the time, which saves reading the clock for this rule.
  count(res.matched, helper.WalkNanos ? helper.WalkNanos : nowNanos());
  return res;
}

void RuleWrapper::Hit() { count(true, nowNanos()); }
void RuleWrapper::Miss() { count(false, nowNanos()); }

// Count and time are two separate atomic writes, so a reader may see the new count with the old
// time.
void RuleWrapper::count(bool matched, int64_t at) {
  auto& s = shard();
  if (matched) {
    s.hits.fetch_add(1, std::memory_order_relaxed);
    s.hitAt.StoreNanos(at);
  } else {
    s.misses.fetch_add(1, std::memory_order_relaxed);
    s.missAt.StoreNanos(at);
  }
}

uint64_t RuleWrapper::HitCount() const {
  uint64_t n = 0;
  for (const auto& p : shards_)
    if (const Shard* s = p.load(std::memory_order_acquire)) n += s->hits.load(std::memory_order_relaxed);
  return n;
}

uint64_t RuleWrapper::MissCount() const {
  uint64_t n = 0;
  for (const auto& p : shards_)
    if (const Shard* s = p.load(std::memory_order_acquire)) n += s->misses.load(std::memory_order_relaxed);
  return n;
}

// With no hit recorded this is the clock's epoch, which callers can take as "not yet".
Clock::time_point RuleWrapper::HitAt() const {
  int64_t latest = 0;
  for (const auto& p : shards_)
    if (const Shard* s = p.load(std::memory_order_acquire)) latest = std::max(latest, s->hitAt.Nanos());
  return fromNanos(latest);
}

Clock::time_point RuleWrapper::MissAt() const {
  int64_t latest = 0;
  for (const auto& p : shards_)
    if (const Shard* s = p.load(std::memory_order_acquire)) latest = std::max(latest, s->missAt.Nanos());
  return fromNanos(latest);
}

constant::RuleWrapperPtr NewRuleWrapper(constant::RulePtr rule) {
  return std::make_shared<RuleWrapper>(std::move(rule));
}

}  // namespace vantorel::rules::wrapper
