#pragma once
// The engine's one logger. Every leveled call publishes its message as an Event to the
// subscribers (the app's "log" messages, the REST log stream) whatever the current level, and
// writes it as one line to standard output when its level passes the current level.
//
// Calls never wait on subscribers: a subscriber whose queue is full loses events (counted by its
// queue) instead of stalling the engine. With the level gate closed and nobody subscribed a call
// costs two atomic loads; the text is not even formatted.

#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fmt.h"
#include "common/observable/observable.h"
#include "common/text/printf.h"

namespace vantorel::log {

enum class LogLevel : int32_t {
  Debug = 0,
  Info = 1,
  Warning = 2,
  Error = 3,
  Silent = 4,
};

// "debug", "info", "warning", "error", "silent"; "unknown" for other values.
std::string_view ToString(LogLevel level);
inline std::string MarshalText(LogLevel level) { return std::string(ToString(level)); }
// Case-insensitive lookup in LevelMapping; "invalid log-level" otherwise.
Result<LogLevel> ParseLogLevel(std::string_view text);
// As ParseLogLevel; on failure the level stays unchanged.
Result<> UnmarshalText(LogLevel& level, std::string_view text);
// The five level texts and their values (the REST log stream looks its level parameter up here).
const std::map<std::string, LogLevel, std::less<>>& LevelMapping();

struct Event {
  vantorel::log::LogLevel LogLevel = vantorel::log::LogLevel::Info;
  std::string Payload;  // the formatted message, without a trailing line feed

  // The level's text form.
  std::string_view Type() const { return ToString(LogLevel); }
  // {"LogLevel":"warning","Payload":"..."}
  std::string MarshalJSON() const;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, LogLevel level);
boost::json::result<LogLevel> tag_invoke(boost::json::try_value_to_tag<LogLevel>, const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Event& ev);

// A subscriber's queue of 200 events; read it with co_await sub->Receive() until it yields none.
using Subscription = observable::Subscription<Event>;
// A new subscription (never null while the process runs).
Subscription Subscribe();
// Removes the subscriber and closes its queue; the reader then sees the end of it.
void UnSubscribe(const Subscription& sub);

void SetLevel(LogLevel level);
LogLevel CurrentLevel();

// Where lines go: standard output by default. `terminal` selects the coloured form, subject to
// CLICOLOR_FORCE and CLICOLOR (read whenever the output is set). Lines are handed over whole, one
// call at a time.
using Writer = std::function<void(std::string_view line)>;
void SetOutput(Writer writer, bool terminal);
// A stream; it is a terminal when isatty says so.
void SetOutput(std::FILE* file);

namespace detail {
inline std::atomic<int32_t> gLevel{static_cast<int32_t>(LogLevel::Info)};
bool HasSubscribers();
// Whether a call at this level has anyone to reach: the gate is open or someone subscribed.
inline bool Wanted(LogLevel level) {
  return static_cast<int32_t>(level) >= gLevel.load(std::memory_order_relaxed) || HasSubscribers();
}
void Log(LogLevel level, std::string payload);
[[noreturn]] void Fatal(std::string payload);
}  // namespace detail

// printf-style, as the fixed texts are written; Error values format as their message.
template <class... Args>
void Debugln(std::string_view format, const Args&... args) {
  if (detail::Wanted(LogLevel::Debug)) detail::Log(LogLevel::Debug, text::Sprintf(format, args...));
}
template <class... Args>
void Infoln(std::string_view format, const Args&... args) {
  if (detail::Wanted(LogLevel::Info)) detail::Log(LogLevel::Info, text::Sprintf(format, args...));
}
template <class... Args>
void Warnln(std::string_view format, const Args&... args) {
  if (detail::Wanted(LogLevel::Warning)) detail::Log(LogLevel::Warning, text::Sprintf(format, args...));
}
template <class... Args>
void Errorln(std::string_view format, const Args&... args) {
  if (detail::Wanted(LogLevel::Error)) detail::Log(LogLevel::Error, text::Sprintf(format, args...));
}
// Writes the line at fatal severity (no event, no level gate) and ends the process with status 1.
template <class... Args>
[[noreturn]] void Fatalln(std::string_view format, const Args&... args) {
  detail::Fatal(text::Sprintf(format, args...));
}

// Severities of the logger interface that protocol stacks (TUN stack, multiplex service,
// QUIC-based protocols) log through.
enum class Severity { Trace, Debug, Info, Warn, Error, Fatal, Panic };

// A logger for protocol stacks: each call joins its values (a space between two neighbours when
// neither is a text) and logs the text unchanged. The context argument is ignored.
class ContextLogger {
 public:
  virtual ~ContextLogger() = default;
  // The level a severity is logged at.
  virtual LogLevel LevelOf(Severity severity) const = 0;

  template <class... Args>
  void Trace(const Args&... args) const {
    write(Severity::Trace, args...);
  }
  template <class... Args>
  void Debug(const Args&... args) const {
    write(Severity::Debug, args...);
  }
  template <class... Args>
  void Info(const Args&... args) const {
    write(Severity::Info, args...);
  }
  template <class... Args>
  void Warn(const Args&... args) const {
    write(Severity::Warn, args...);
  }
  template <class... Args>
  void Error(const Args&... args) const {
    write(Severity::Error, args...);
  }
  template <class... Args>
  void Fatal(const Args&... args) const {
    write(Severity::Fatal, args...);
  }
  template <class... Args>
  void Panic(const Args&... args) const {
    write(Severity::Panic, args...);
  }
  template <class Ctx, class... Args>
  void TraceContext(const Ctx&, const Args&... args) const {
    write(Severity::Trace, args...);
  }
  template <class Ctx, class... Args>
  void DebugContext(const Ctx&, const Args&... args) const {
    write(Severity::Debug, args...);
  }
  template <class Ctx, class... Args>
  void InfoContext(const Ctx&, const Args&... args) const {
    write(Severity::Info, args...);
  }
  template <class Ctx, class... Args>
  void WarnContext(const Ctx&, const Args&... args) const {
    write(Severity::Warn, args...);
  }
  template <class Ctx, class... Args>
  void ErrorContext(const Ctx&, const Args&... args) const {
    write(Severity::Error, args...);
  }
  template <class Ctx, class... Args>
  void FatalContext(const Ctx&, const Args&... args) const {
    write(Severity::Fatal, args...);
  }
  template <class Ctx, class... Args>
  void PanicContext(const Ctx&, const Args&... args) const {
    write(Severity::Panic, args...);
  }

 private:
  template <class... Args>
  void write(Severity s, const Args&... args) const {
    LogLevel level = LevelOf(s);
    if (detail::Wanted(level)) detail::Log(level, text::Sprint(args...));
  }
};

// Trace and Debug at debug, Info at info, Warn at warning, Error at error. Fatal and Panic log at
// error and do not end the process: a protocol stack's complaint must not take the engine down.
class ProtocolAdapter final : public ContextLogger {
 public:
  constexpr explicit ProtocolAdapter(bool infoToDebug) : infoToDebug_(infoToDebug) {}
  LogLevel LevelOf(Severity severity) const override;

 private:
  bool infoToDebug_;
};

// For the TUN stack and the protocol servers and clients.
extern const ProtocolAdapter ProtocolLogger;
// For the multiplex service, whose informational chatter is demoted to debug.
extern const ProtocolAdapter ProtocolInfoToDebugLogger;

}  // namespace vantorel::log

template <>
struct fmt::formatter<vantorel::log::LogLevel> : vantorel::NameFormatter {
  auto format(vantorel::log::LogLevel l, fmt::format_context& ctx) const {
    return FormatName(vantorel::log::ToString(l), ctx);
  }
};
