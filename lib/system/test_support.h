#pragma once
// Shared by the folder's tests: environment overrides, the fake tools of testdata/ and their logs.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <boost/json.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::app::system::testing {

// Sets an environment variable for the test's life (the programs it starts inherit it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const QByteArray& value) : name_(name) {
    if (qEnvironmentVariableIsSet(name)) old_ = qgetenv(name);
    qputenv(name, value);
  }
  ~ScopedEnv() { old_ ? (void)qputenv(name_, *old_) : (void)qunsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<QByteArray> old_;
};

inline QString testdata(const char* name) {
  return QString::fromLocal8Bit(qgetenv("VANTOREL_SOURCE_DIR")) + "/lib/system/testdata/" + name;
}

// A fake under the given name in dir: a link to a script of testdata/.
inline QString fakeTool(const QTemporaryDir& dir, const QString& name, const char* script = "fake_tool") {
  QString path = dir.filePath(name);
  QFile::link(testdata(script), path);
  return path;
}

// The calls a fake logged: one argument list each, the tool's name first.
inline std::vector<std::vector<std::string>> readLog(const QString& path) {
  std::vector<std::vector<std::string>> calls;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return calls;
  for (const auto& line : f.readAll().split('\n')) {
    if (line.isEmpty()) continue;
    std::vector<std::string> call;
    auto v = boost::json::parse(line.toStdString());
    for (const auto& a : v.as_array()) call.emplace_back(a.as_string());
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace vantorel::app::system::testing
