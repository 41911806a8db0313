#include "crypto/app_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include "crypto/assets.h"
#include "runtime/clock.h"
#include "runtime/console.h"
#include "runtime/errors.h"

namespace vantorel::app::crypto {
namespace {

QDateTime localNow() { return QDateTime::fromMSecsSinceEpoch(clock().nowMicros() / 1000); }

// "2024-03-07 14:05:09.123", with three more digits when the microseconds are not zero.
QString timeStamp() {
  const std::int64_t us = clock().nowMicros();
  QString text = QDateTime::fromMSecsSinceEpoch(us / 1000).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
  const int micros = static_cast<int>(((us % 1000) + 1000) % 1000);
  if (micros != 0) text += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
  return text;
}

}  // namespace

struct AppLog::Logger {
  AppLogPrinter printer;
  LogFileOutput* output;

  void log(const QString& event) {
    if (!kAppLogWritesEvents) return;
    output->write(printer.format(event));
  }
};

Task<> LogFileOutput::initLogFile(QString homePath) {
  directory_ = homePath + QStringLiteral("/logs");
  if (!QDir().mkpath(directory_)) throw AppError(("cannot create the log folder " + directory_).toStdString());
  co_await openDailyLogFile();
  consolePrint(QStringLiteral("QV日志目录：") + directory_);
}

Task<> LogFileOutput::openDailyLogFile() {
  dateText_ = localNow().toString(QStringLiteral("yyyy-MM-dd"));
  QFile f(filePath());
  if (f.exists()) co_return;  // a second start on the same day adds no second header
  // NewOnly: should another process make the file meanwhile, its header stays the only one.
  if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
    if (f.exists()) co_return;
    throw AppError(("cannot create the log file " + filePath() + ": " + f.errorString()).toStdString());
  }
  f.write((QStringLiteral("=== Vantorel LOG START [") + dateText_ + QStringLiteral("] ===\n")).toUtf8());
}

void LogFileOutput::write(const QString& line) {
  QFile f(filePath());
  if (f.open(QIODevice::WriteOnly | QIODevice::Append)) f.write((line + QLatin1Char('\n')).toUtf8());
}

QString LogFileOutput::filePath() const { return directory_ + QLatin1Char('/') + dateText_ + QStringLiteral(".log"); }

AppLog& AppLog::instance() {
  static AppLog log;
  return log;
}

LogFileOutput& AppLog::output() {
  if (!output_) output_ = std::make_unique<LogFileOutput>();
  return *output_;
}

Task<> initAppLog(QString homePath) {
  AppLog& log = AppLog::instance();
  co_await log.output().initLogFile(homePath);
  try {
    log.publicKey_ = parseRsaPublicKeyCached(QString::fromUtf8(readAsset(QStringLiteral("logkey/log_public_key.pem"))));
  } catch (const std::exception& e) {
    consolePrint(QStringLiteral("QVLog: 未加载日志加密公钥，文件日志将以明文写入: ") + QString::fromUtf8(e.what()));
    log.publicKey_.reset();
  }
  log.logger_ = std::make_shared<AppLog::Logger>(AppLog::Logger{{}, &log.output()});
  // Making the logger starts its output's set-up without waiting for it: the folder and the
  // day's file are there by now, so it only prints the folder once more.
  spawn(log.output().initLogFile(homePath), "app log output");
}

void writeAppLog(const QString& text) {
  const QString line = text + QStringLiteral(":时间戳") + timeStamp();
  if (auto logger = AppLog::instance().logger_) logger->log(QStringLiteral("QVLog写入log：") + line);
  consolePrint(line);
}

void appLog(const std::string& text) { writeAppLog(QString::fromStdString(text)); }

}  // namespace vantorel::app::crypto
