#pragma once
// Small pieces the AnyTLS sessions and their pool rest on: the settings text map, a one-shot
// watchdog, a periodic routine, and the guard that turns a fault in a background task into one
// logged line instead of the end of the process.

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/task.h"

namespace vantorel::anytls {

// Key-value lines ("key=value", joined by line feeds), as settings and padding schemes travel.
class StringMap {
 public:
  // The value of key, empty when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const { return m_.find(std::string(key)) != m_.end(); }
  void Set(std::string key, std::string value) { m_[std::move(key)] = std::move(value); }
  size_t Size() const { return m_.size(); }
  bool Empty() const { return m_.empty(); }
  // Lines joined by "\n", none after the last; keys and values verbatim.
  std::string ToBytes() const;

 private:
  std::map<std::string, std::string, std::less<>> m_;
};

// Splits at every line feed and each line at its first "="; lines without "=" are skipped, a later
// duplicate wins, nothing is trimmed.
StringMap StringMapFromBytes(std::span<const std::byte> b);
StringMap StringMapFromBytes(std::string_view s);

// Runs action once after d unless the returned cancel operation ran first (later calls of it do
// nothing). The timer runs on ex.
std::function<void()> NewDeadlineWatcher(asio::any_io_executor ex, Clock::duration d, std::function<void()> action);

// Every d, runs action until ctx ends (checked after each run and during the sleep). A fault in
// the action is logged as a bug and ends the routine.
void StartRoutine(asio::any_io_executor ex, Context ctx, Clock::duration d, std::function<void()> action);

// Logs a caught fault at error level with the current stack ("[BUG] %v %s").
void LogBug(std::string_view what);

}  // namespace vantorel::anytls
