#include <QString>
#include <exception>
#include <vector>

#include "runtime/errors.h"
#include "system/proxy_backends.h"
#include "system/run_program.h"

namespace vantorel::app::system {

namespace {

// Runs the commands at the same time and waits for all; true when every one exited with 0.
Task<bool> runTogether(const QString& tool, std::vector<QStringList> commands) {
  std::vector<Task<RunResult>> running;
  // The arguments stay in commands, which lives in this coroutine's frame until the tasks have
  // been awaited.
  for (auto& args : commands) running.push_back(runProgramLogged(tool, args));
  bool ok = true;
  std::exception_ptr failure;
  // Every one is awaited, also after a failure, so none outlives its task.
  for (auto& t : running) {
    try {
      ok = (co_await t).exitCode == 0 && ok;
    } catch (...) {
      // Only the first failure is kept; it is thrown again once the loop has awaited the rest.
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return ok;
}

// The three proxies networksetup keeps per service: get command, set command, state command.
struct Kind {
  // The entry name inside a snapshot, not a word of networksetup. snapshot writes it and restore
  // looks it up, so a changed name would no longer match objects saved earlier.
  const char* key;
  const char* get;
  const char* set;
  const char* state;
};
constexpr Kind kKinds[] = {
    {"web", "-getwebproxy", "-setwebproxy", "-setwebproxystate"},
    {"secure", "-getsecurewebproxy", "-setsecurewebproxy", "-setsecurewebproxystate"},
    {"socks", "-getsocksfirewallproxy", "-setsocksfirewallproxy", "-setsocksfirewallproxystate"},
};

// Looks for the exact text "Yes" printed by the tool; a missing field or one that is not a string
// counts as off.
bool enabled(const boost::json::object& fields) {
  auto* e = fields.if_contains("Enabled");
  return e && e->is_string() && e->as_string() == "Yes";
}

QString text(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? QString::fromUtf8(v->as_string().data(), qsizetype(v->as_string().size())) : QString();
}

}  // namespace

boost::json::object parseNetworksetupFields(std::string_view output) {
  boost::json::object out;
  for (const auto& line : outputLines(std::string(output))) {
    auto colon = line.indexOf(':');
    if (colon <= 0) continue;
    auto key = line.left(colon).trimmed().toStdString();
    if (!out.contains(key)) out[key] = line.mid(colon + 1).trimmed().toStdString();
  }
  return out;
}

MacSystemProxyBackend::MacSystemProxyBackend(QString networksetup) : tool_(std::move(networksetup)) {}

Task<QStringList> MacSystemProxyBackend::listNetworkServices() {
  const QStringList args{"-listallnetworkservices"};
  auto r = co_await runProgramLogged(tool_, args);
  QStringList services;
  for (auto& line : outputLines(r.output)) {
    // The tool's heading line contains an asterisk, and a disabled service is marked with one, so
    // this test drops both.
    if (!line.isEmpty() && !line.contains('*')) services.push_back(line);
  }
  co_return services;
}

Task<boost::json::object> MacSystemProxyBackend::snapshot() {
  boost::json::object saved;
  for (const auto& s : co_await listNetworkServices()) {
    boost::json::object service;
    for (const auto& k : kKinds) {
      const QStringList args{k.get, s};
      auto r = co_await runProgramLogged(tool_, args);
      if (r.exitCode != 0) throw AppError("networksetup cannot read the proxies of " + s.toStdString());
      service[k.key] = parseNetworksetupFields(r.output);
    }
    const QStringList autoArgs{"-getautoproxyurl", s}, bypassArgs{"-getproxybypassdomains", s};
    service["auto"] = parseNetworksetupFields((co_await runProgramLogged(tool_, autoArgs)).output);
    auto bypass = co_await runProgramLogged(tool_, bypassArgs);
    boost::json::array domains;
    // With none set the tool answers a sentence ("There aren't any bypass domains set on ...").
    for (const auto& d : outputLines(bypass.output)) {
      if (!d.isEmpty() && !d.contains(' ')) domains.emplace_back(d.toStdString());
    }
    service["bypass"] = std::move(domains);
    saved[s.toStdString()] = std::move(service);
  }
  co_return saved;
}

Task<bool> MacSystemProxyBackend::enable(int port, std::vector<std::string> bypass) {
  const QString p = QString::number(port);
  QStringList b;
  for (const auto& d : bypass) b.push_back(QString::fromStdString(d));
  bool ok = true;
  for (const auto& s : co_await listNetworkServices()) {
    std::vector<QStringList> on{
        {"-setwebproxystate", s, "on"},
        {"-setwebproxy", s, "127.0.0.1", p},
        {"-setsecurewebproxystate", s, "on"},
        {"-setsecurewebproxy", s, "127.0.0.1", p},
        {"-setsocksfirewallproxystate", s, "on"},
        {"-setsocksfirewallproxy", s, "127.0.0.1", p},
        {"-setproxybypassdomains", s, b.join(',')},
    };
    // The await comes before "&& ok", so a service is still set after an earlier one failed.
    ok = co_await runTogether(tool_, std::move(on)) && ok;
  }
  co_return ok;
}

Task<bool> MacSystemProxyBackend::restore(boost::json::object saved) {
  bool ok = true;
  for (const auto& s : co_await listNetworkServices()) {
    std::vector<QStringList> off{
        {"-setautoproxystate", s, "off"},      {"-setwebproxystate", s, "off"},
        {"-setsecurewebproxystate", s, "off"}, {"-setsocksfirewallproxystate", s, "off"},
        {"-setproxybypassdomains", s, ""},
    };
    ok = co_await runTogether(tool_, std::move(off)) && ok;
    // Then whatever of the user's own set-up this service had.
    auto* entry = saved.if_contains(s.toStdString());
    if (!entry || !entry->is_object()) continue;
    const auto& service = entry->as_object();
    std::vector<QStringList> again;
    for (const auto& k : kKinds) {
      auto* f = service.if_contains(k.key);
      if (f && f->is_object() && enabled(f->as_object())) {
        again.push_back({k.set, s, text(f->as_object(), "Server"), text(f->as_object(), "Port")});
      }
    }
    auto* a = service.if_contains("auto");
    if (a && a->is_object() && enabled(a->as_object())) again.push_back({"-setautoproxystate", s, "on"});
    auto* bypass = service.if_contains("bypass");
    if (bypass && bypass->is_array() && !bypass->as_array().empty()) {
      QStringList args{"-setproxybypassdomains", s};
      for (const auto& d : bypass->as_array()) {
        if (d.is_string()) args.push_back(QString::fromStdString(std::string(d.as_string())));
      }
      again.push_back(args);
    }
    if (!again.empty()) ok = co_await runTogether(tool_, std::move(again)) && ok;
  }
  co_return ok;
}

}  // namespace vantorel::app::system
