/*
 * Carries a log message from the call to its two outlets, the event subscribers and one output
 * writer. Log publishes each event first and then hands it to print, which applies the level gate,
 * builds the line and passes it to the shared Output. Output's mutex guards the writer and its
 * colour flag, while the level is a lone atomic. The event source and the output are created on
 * first use and never destroyed, so late calls during exit still find them. Fatal goes straight to
 * the writer and ends the process.
 */
#include "common/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <boost/json.hpp>

#include "common/text/strings.h"

namespace vantorel::log {

std::string_view ToString(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    case LogLevel::Silent: return "silent";
  }
  return "unknown";
}

const std::map<std::string, LogLevel, std::less<>>& LevelMapping() {
  static const std::map<std::string, LogLevel, std::less<>> m{
      {"error", LogLevel::Error}, {"warning", LogLevel::Warning}, {"info", LogLevel::Info},
      {"debug", LogLevel::Debug}, {"silent", LogLevel::Silent},
  };
  return m;
}

Result<LogLevel> ParseLogLevel(std::string_view text) {
  static const Error& invalid = *new Error(Error::New("invalid log-level"));
  std::string lower(text);
  // The unsigned char parameter matters: tolower is undefined for most negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto& m = LevelMapping();
  auto it = m.find(lower);
  if (it == m.end()) return Fail(invalid);
  return it->second;
}

Result<> UnmarshalText(LogLevel& level, std::string_view text) {
  auto l = ParseLogLevel(text);
  if (!l) return Fail(l.error());
  level = *l;
  return {};
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, LogLevel level) {
  jv = boost::json::string(ToString(level));
}

boost::json::result<LogLevel> tag_invoke(boost::json::try_value_to_tag<LogLevel>, const boost::json::value& jv) {
  if (!jv.is_string()) return boost::json::make_error_code(boost::json::error::not_string);
  auto l = ParseLogLevel(jv.get_string());
  if (!l) return boost::json::make_error_code(boost::json::error::unknown_name);
  return *l;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Event& ev) {
  boost::json::object o;
  o["LogLevel"] = ToString(ev.LogLevel);
  o["Payload"] = ev.Payload;
  jv = std::move(o);
}

std::string Event::MarshalJSON() const { return boost::json::serialize(boost::json::value_from(*this)); }

namespace {

observable::Observable<Event>& source() {
  // Never destroyed: logging may happen while other statics are torn down.
  static auto* o = new observable::Observable<Event>();
  return *o;
}

// The output writer: lines are built outside the lock and written whole under it.
class Output {
 public:
  Output() { set(fileWriter(stdout), ::isatty(STDOUT_FILENO) == 1); }

  void set(Writer w, bool terminal) {
    bool colored = colorsFor(terminal);
    std::lock_guard lk(mu_);
    // Writers run under this same lock, so once set returns, the previous writer is no longer
    // running and will not be called again from here.
    writer_ = std::move(w);
    colored_ = colored;
  }
  bool colored() {
    std::lock_guard lk(mu_);
    return colored_;
  }
  void write(std::string_view line) {
    std::lock_guard lk(mu_);
    // An empty writer discards the line. The mutex is not recursive, so a writer must not write a
    // log line itself.
    if (writer_) writer_(line);
  }

  static Writer fileWriter(std::FILE* f) {
    return [f](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), f);
      // Flushing per line hands each line to the system at once, so it is not left in the stdio
      // buffer if the process dies abruptly. The stream is borrowed and must stay open while this
      // writer is set.
      std::fflush(f);
    };
  }

 private:
  // CLICOLOR_FORCE set to anything but "0" forces colours, "0" forbids them; without it,
  // CLICOLOR equal to "0" forbids them.
  static bool colorsFor(bool terminal) {
    // This variable wins over CLICOLOR and the terminal check. Set but empty counts as forced,
    // because "" differs from "0".
    if (const char* force = std::getenv("CLICOLOR_FORCE")) return std::string_view(force) != "0";
    if (const char* c = std::getenv("CLICOLOR"); c && std::string_view(c) == "0") return false;
    return terminal;
  }

  std::mutex mu_;
  Writer writer_;
  bool colored_ = false;
};

Output& output() {
  static auto* o = new Output();
  return *o;
}

enum class Severity5 { Debug, Info, Warning, Error, Fatal };

std::string_view severityWord(Severity5 s) {
  switch (s) {
    case Severity5::Debug: return "debug";
    case Severity5::Info: return "info";
    case Severity5::Warning: return "warning";
    case Severity5::Error: return "error";
    case Severity5::Fatal: return "fatal";
  }
  return "unknown";
}

int colorOf(Severity5 s) {
  switch (s) {
    case Severity5::Debug: return 37;
    case Severity5::Info: return 36;
    case Severity5::Warning: return 33;
    case Severity5::Error:
    case Severity5::Fatal: return 31;
  }
  return 0;
}

// Values made only of these characters are written bare in the plain form.
bool needsQuoting(std::string_view v) {
  // Space, colon and non-ASCII bytes are outside the set, so a timestamp is quoted because of its
  // colons. An empty value passes as bare.
  for (unsigned char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (needsQuoting(v)) {
    out += text::Quote(v);
  } else {
    out += v;
  }
}

size_t runeCount(std::string_view s) {
  // Counts the bytes that do not continue a UTF-8 sequence (10xxxxxx), so a two-byte letter such
  // as "é" counts as one.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string formatLine(Severity5 s, std::string_view msg, bool colored) {
  std::string ts = text::FormatRFC3339NanoFixed(std::chrono::system_clock::now());
  std::string line;
  line.reserve(msg.size() + 96);
  if (colored) {
    // Four letters keep the words aligned: "warning" becomes WARN and "info" becomes INFO.
    std::string word(severityWord(s).substr(0, 4));
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::toupper(c); });
    line += fmt::format("\x1b[{}m{}\x1b[0m[{}] ", colorOf(s), word, ts);
    line += msg;
    // Pads by characters, not bytes, to a width of 44: "hello 42" gets 36 spaces, and a message of
    // 44 or more gets none.
    for (size_t n = runeCount(msg); n < 44; ++n) line += ' ';
    line += " \n";
    return line;
  }
  line += "time=";
  appendValue(line, ts);
  line += " level=";
  line += severityWord(s);
  if (!msg.empty()) {
    line += " msg=";
    appendValue(line, msg);
  }
  line += '\n';
  return line;
}

void writeLine(Severity5 s, std::string_view msg) {
  auto& out = output();
  out.write(formatLine(s, msg, out.colored()));
}

// The level gate and the mapping to the writer's severities.
void print(const Event& ev) {
  // The gate is tested again here because Log also runs with the gate closed when somebody is
  // subscribed.
  if (static_cast<int32_t>(ev.LogLevel) < detail::gLevel.load(std::memory_order_relaxed)) return;
  switch (ev.LogLevel) {
    case LogLevel::Debug: writeLine(Severity5::Debug, ev.Payload); break;
    case LogLevel::Info: writeLine(Severity5::Info, ev.Payload); break;
    case LogLevel::Warning: writeLine(Severity5::Warning, ev.Payload); break;
    case LogLevel::Error: writeLine(Severity5::Error, ev.Payload); break;
    default: break;  // silent and unknown levels are never written
  }
}

}  // namespace

Subscription Subscribe() {
  auto sub = source().Subscribe();
  if (!sub) return nullptr;
  return *sub;
}

void UnSubscribe(const Subscription& sub) { source().UnSubscribe(sub); }

// Relaxed order is enough: the level stands alone and no other data is published through it.
void SetLevel(LogLevel level) { detail::gLevel.store(static_cast<int32_t>(level), std::memory_order_relaxed); }

LogLevel CurrentLevel() { return static_cast<LogLevel>(detail::gLevel.load(std::memory_order_relaxed)); }

void SetOutput(Writer writer, bool terminal) { output().set(std::move(writer), terminal); }

void SetOutput(std::FILE* file) { output().set(Output::fileWriter(file), ::isatty(::fileno(file)) == 1); }

namespace detail {

bool HasSubscribers() { return source().HasSubscribers(); }

void Log(LogLevel level, std::string payload) {
  Event ev{level, std::move(payload)};
  source().Publish(ev);
  print(ev);
}

void Fatal(std::string payload) {
  writeLine(Severity5::Fatal, payload);
  // _Exit runs no destructors or atexit handlers and need not flush streams, so everything
  // buffered is flushed first.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace detail

LogLevel ProtocolAdapter::LevelOf(Severity severity) const {
  switch (severity) {
    case Severity::Trace:
    case Severity::Debug: return LogLevel::Debug;
    case Severity::Info: return infoToDebug_ ? LogLevel::Debug : LogLevel::Info;
    case Severity::Warn: return LogLevel::Warning;
    case Severity::Error:
    case Severity::Fatal:
    case Severity::Panic: return LogLevel::Error;
  }
  // Reached only for a value outside the enum, which is logged at error rather than lost.
  return LogLevel::Error;
}

// The constexpr constructor makes these constant-initialised, so static initialisers in other
// files can already use them.
const ProtocolAdapter ProtocolLogger(false);
const ProtocolAdapter ProtocolInfoToDebugLogger(true);

}  // namespace vantorel::log
