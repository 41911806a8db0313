/*
 * Turns key=value text into a sorted map and back, and runs timed callbacks on an executor. The
 * one-shot timer and its cancel function share one state, whose atomic flag decides which of them
 * wins. The periodic routine is a coroutine that sleeps, runs its action and stops through its
 * context or on an exception.
 */
#include "protocol/anytls/util.h"

#include <atomic>
#include <exception>
#include <memory>

#include <boost/stacktrace.hpp>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/runtime.h"

namespace vantorel::anytls {

std::string StringMap::Get(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? std::string() : it->second;
}

std::string StringMap::ToBytes() const {
  std::string out;
  for (const auto& [k, v] : m_) {
    // Testing out for emptiness finds the first entry even when its key and value are empty, since
    // each entry adds at least the "=".
    if (!out.empty()) out += '\n';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

StringMap StringMapFromBytes(std::string_view s) {
  StringMap m;
  size_t at = 0;
  for (;;) {
    size_t nl = s.find('\n', at);
    std::string_view line = s.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // "a=b=c" gives key "a" and value "b=c". The empty piece after a final line feed has no "="
    // and adds nothing.
    if (auto eq = line.find('='); eq != std::string_view::npos) {
      m.Set(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return m;
}

StringMap StringMapFromBytes(std::span<const std::byte> b) {
  return StringMapFromBytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void LogBug(std::string_view what) {
  log::Errorln("[BUG] %v %s", what, boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
}

std::function<void()> NewDeadlineWatcher(asio::any_io_executor ex, Clock::duration d, std::function<void()> action) {
  struct State {
    explicit State(asio::any_io_executor e) : timer(e) {}
    asio::steady_timer timer;
    std::atomic<bool> over{false};
  };
  auto st = std::make_shared<State>(ex);
  // Arming and cancelling both go through ex, so the caller's thread never touches the timer. A
  // cancel that came before this handler ran leaves the timer unarmed.
  asio::post(ex, [st, d, action = std::move(action)]() mutable {
    if (st->over.load()) return;
    st->timer.expires_after(d);
    st->timer.async_wait([st, action = std::move(action)](error_code ec) {
      // The exchange lets one side win: a cancel made after expiry but before this handler still
      // stops the action.
      if (ec || st->over.exchange(true)) return;
      action();
    });
  });
  return [st, ex] {
    if (st->over.exchange(true)) return;
    asio::post(ex, [st] { st->timer.cancel(); });
  };
}

void StartRoutine(asio::any_io_executor ex, Context ctx, Clock::duration d, std::function<void()> action) {
  auto body = [ctx = std::move(ctx), d, action = std::move(action)]() -> Task<> {
    for (;;) {
      // The sleep comes first, so the first run is d after the start, and the time the action
      // takes adds to each period.
      if (!co_await SleepUnder(ctx, d)) co_return;
      try {
        action();
      } catch (const std::exception& e) {
        LogBug(e.what());
        co_return;
      } catch (...) {
        LogBug("unknown fault");
        co_return;
      }
      if (ctx.Done()) co_return;
    }
  };
  Spawn(ex, std::move(body));
}

}  // namespace vantorel::anytls
