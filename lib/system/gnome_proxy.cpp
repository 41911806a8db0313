#include <QString>
#include <utility>
#include <vector>

#include "runtime/errors.h"
#include "system/proxy_backends.h"
#include "system/run_program.h"

namespace vantorel::app::system {

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
// The keys this backend changes, other than the mode; the mode is always written last so the
// desktop never uses half-written settings.
const std::pair<const char*, const char*> kGnomeKeys[] = {
    {"org.gnome.system.proxy.http", "host"},
    {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},
    {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy.socks", "host"},
    {"org.gnome.system.proxy.socks", "port"},
    {kSchema, "ignore-hosts"},
};

std::string savedKey(const char* schema, const char* key) { return std::string(schema) + " " + key; }

// A GVariant text string: single-quoted, with quote and backslash escaped.
QString gvariantString(const QString& s) {
  QString out = "'";
  for (QChar c : s) {
    // For example, it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

GnomeSystemProxyBackend::GnomeSystemProxyBackend(QString gsettings) : tool_(std::move(gsettings)) {}

Task<boost::json::object> GnomeSystemProxyBackend::snapshot() {
  boost::json::object saved;
  for (const auto& [schema, key] : kGnomeKeys) {
    const QStringList args{"get", schema, key};
    auto r = co_await runProgramLogged(tool_, args);
    if (r.exitCode != 0) throw AppError(std::string("gsettings cannot read ") + schema + " " + key);
    saved[savedKey(schema, key)] = QString::fromStdString(r.output).trimmed().toStdString();
  }
  const QStringList args{"get", kSchema, "mode"};
  auto mode = co_await runProgramLogged(tool_, args);
  if (mode.exitCode != 0) throw AppError("gsettings cannot read the proxy mode");
  saved[savedKey(kSchema, "mode")] = QString::fromStdString(mode.output).trimmed().toStdString();
  co_return saved;
}

Task<bool> GnomeSystemProxyBackend::enable(int port, std::vector<std::string> bypass) {
  QStringList hosts;
  for (const auto& h : desktopIgnoreHosts(bypass)) hosts.push_back(gvariantString(QString::fromStdString(h)));
  const QString p = QString::number(port);
  std::vector<QStringList> commands;
  for (const char* kind : {".http", ".https", ".socks"}) {
    commands.push_back({"set", kSchema + QString(kind), "host", "'127.0.0.1'"});
    commands.push_back({"set", kSchema + QString(kind), "port", p});
  }
  // Hosts a and b give the single argument ['a', 'b'], and no hosts give [].
  commands.push_back({"set", kSchema, "ignore-hosts", "[" + hosts.join(", ") + "]"});
  commands.push_back({"set", kSchema, "mode", "'manual'"});
  bool ok = true;
  // The await stands before "&& ok", so an earlier failure does not skip the command.
  for (const auto& args : commands) ok = (co_await runProgramLogged(tool_, args)).exitCode == 0 && ok;
  co_return ok;
}

Task<bool> GnomeSystemProxyBackend::restore(boost::json::object saved) {
  auto value = [&](const char* schema, const char* key) -> QString {
    auto* v = saved.if_contains(savedKey(schema, key));
    return v && v->is_string() ? QString::fromStdString(std::string(v->as_string())) : QString();
  };
  bool ok = true;
  // Only the keys this backend changes are written back, whatever else the file holds; each value
  // is one argument that gsettings parses as a value of the key's type.
  for (const auto& [schema, key] : kGnomeKeys) {
    QString v = value(schema, key);
    if (v.isEmpty()) continue;
    const QStringList args{"set", schema, key, v};
    ok = (co_await runProgramLogged(tool_, args)).exitCode == 0 && ok;
  }
  QString mode = value(kSchema, "mode");
  if (mode.isEmpty()) mode = "'none'";
  const QStringList args{"set", kSchema, "mode", mode};
  ok = (co_await runProgramLogged(tool_, args)).exitCode == 0 && ok;
  co_return ok;
}

}  // namespace vantorel::app::system
