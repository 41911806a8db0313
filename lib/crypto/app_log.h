#pragma once
// The app's own log, apart from the core's: every writeAppLog prints one line on the console and
// hands an event to the logger, whose file is one per day under <home>/logs starting with a
// header line. Only a debug build lets events through to the file (as plain lines, one per
// event); a release build's file holds its header line alone. The log's public key is loaded
// and kept for the file but not used.
#include <memory>
#include <optional>
#include <string>

#include <QString>

#include "crypto/crypto.h"
#include "runtime/async.h"

namespace vantorel::app::crypto {

// Whether the logger lets events through to the file (debug builds only).
#ifdef NDEBUG
inline constexpr bool kAppLogWritesEvents = false;
#else
inline constexpr bool kAppLogWritesEvents = true;
#endif

class LogFileOutput {
 public:
  // Makes <homePath>/logs when missing, opens the day's file and prints the directory.
  Task<> initLogFile(QString homePath);
  // Picks today's file and writes its header line when the file is new.
  Task<> openDailyLogFile();
  // Appends one line to the day's file.
  void write(const QString& line);

  const QString& directory() const { return directory_; }
  const QString& dateText() const { return dateText_; }
  QString filePath() const;

 private:
  QString directory_;
  QString dateText_;
};

// Lays an event out as its line of the file: the text as it is.
struct AppLogPrinter {
  QString format(const QString& event) const { return event; }
};

class AppLog {
 public:
  static AppLog& instance();

  LogFileOutput& output();
  const std::optional<RsaPublicKey>& publicKey() const { return publicKey_; }
  bool hasLogger() const { return logger_ != nullptr; }

 private:
  struct Logger;
  friend Task<> initAppLog(QString homePath);
  friend void writeAppLog(const QString& text);

  std::shared_ptr<Logger> logger_;
  std::unique_ptr<LogFileOutput> output_;
  std::optional<RsaPublicKey> publicKey_;
};

// Sets up the day's file under homePath + "/logs", the log's public key and the logger.
// Fails when the folder or the file cannot be made.
Task<> initAppLog(QString homePath);

// Prints text with a time stamp on the console and hands it to the logger; never fails.
void writeAppLog(const QString& text);
// The same for UTF-8 text (what fmt and the standard library make).
void appLog(const std::string& text);

}  // namespace vantorel::app::crypto
