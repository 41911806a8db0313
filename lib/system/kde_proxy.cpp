#include <QString>
#include <utility>
#include <vector>

#include "runtime/errors.h"
#include "system/proxy_backends.h"
#include "system/run_program.h"

namespace vantorel::app::system {

namespace {

const char* const kKdeKeys[] = {"httpProxy",  "httpsProxy",        "socksProxy",
                                "NoProxyFor", "ReversedException", "ProxyType"};

QStringList at(const char* key) { return {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key}; }

}  // namespace

KdeSystemProxyBackend::KdeSystemProxyBackend(QString kwriteconfig, QString kreadconfig)
    : write_(std::move(kwriteconfig)), read_(std::move(kreadconfig)) {}

Task<boost::json::object> KdeSystemProxyBackend::snapshot() {
  boost::json::object saved;
  for (const char* key : kKdeKeys) {
    auto r = co_await runProgramLogged(read_, at(key));
    if (r.exitCode != 0) throw AppError(std::string("kreadconfig5 cannot read ") + key);
    auto lines = outputLines(r.output);
    saved[key] = lines.isEmpty() ? std::string() : lines.front().toStdString();
  }
  co_return saved;
}

Task<bool> KdeSystemProxyBackend::enable(int port, std::vector<std::string> bypass) {
  QStringList hosts;
  for (const auto& h : desktopIgnoreHosts(bypass)) hosts.push_back(QString::fromStdString(h));
  // KDE writes a proxy as "scheme://host port". "--" ends the options, so no value is read as one.
  const std::vector<std::pair<const char*, QString>> values = {
      {"httpProxy", "http://127.0.0.1 " + QString::number(port)},
      {"httpsProxy", "http://127.0.0.1 " + QString::number(port)},
      {"socksProxy", "socks://127.0.0.1 " + QString::number(port)},
      {"NoProxyFor", hosts.join(',')},
      {"ReversedException", "false"},
      {"ProxyType", "1"},
  };
  bool ok = true;
  for (const auto& [key, v] : values) {
    const QStringList args = at(key) + QStringList{"--", v};
    ok = (co_await runProgramLogged(write_, args)).exitCode == 0 && ok;
  }
  co_return ok;
}

Task<bool> KdeSystemProxyBackend::restore(boost::json::object saved) {
  if (saved.empty()) saved["ProxyType"] = "0";
  bool ok = true;
  for (const char* key : kKdeKeys) {
    auto* v = saved.if_contains(key);
    if (!v || !v->is_string()) continue;
    QString value = QString::fromStdString(std::string(v->as_string()));
    // A key the user never had is removed again rather than left empty.
    QStringList args = at(key) + (value.isEmpty() ? QStringList{"--delete", "--", ""} : QStringList{"--", value});
    ok = (co_await runProgramLogged(write_, args)).exitCode == 0 && ok;
  }
  co_return ok;
}

}  // namespace vantorel::app::system
