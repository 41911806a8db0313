// Configuration routes, and the restart and upgrade routes.

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/runtime.h"
#include "common/structure/marshal.h"
#include "component/updater/core.h"
#include "component/updater/geo.h"
#include "component/updater/ui.h"
#include "config/config.h"
#include "constant/path.h"
#include "hub/executor/executor.h"
#include "hub/hub.h"
#include "hub/route/http.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

extern char** environ;

namespace vantorel::route {

namespace {

void blank(boost::json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v && v->is_string()) *v = "";
}

// A listener's settings as JSON text with its credentials emptied.
std::string redactListenerText(const std::string& text, bool vmess) {
  if (text.empty()) return text;
  error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return {};  // unreadable: show nothing rather than a secret
  auto& o = v.as_object();
  if (!vmess) {
    blank(o, "Password");
  } else {
    if (auto* users = o.if_contains("Users"); users && users->is_array())
      for (auto& u : users->as_array())
        if (u.is_object()) blank(u.as_object(), "UUID");
    blank(o, "PrivateKey");
    blank(o, "EchKey");
    if (auto* r = o.if_contains("RealityConfig"); r && r->is_object()) blank(r->as_object(), "PrivateKey");
  }
  return boost::json::serialize(v);
}

// The general settings as outside tools may see them: no credential of any server listener.
Result<boost::json::value> generalJSON() {
  auto g = hub::executor::GetGeneral();
  g.TuicServer.Token.clear();
  g.TuicServer.Users.clear();
  g.TuicServer.PrivateKey.clear();
  g.ShadowSocksConfig = redactListenerText(g.ShadowSocksConfig, false);
  g.VmessConfig = redactListenerText(g.VmessConfig, true);
  auto text = structure::MarshalJSON(g);
  if (!text) return Fail(text.error());
  error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec) return Fail(Error::New(ec.message()));
  if (auto* t = v.as_object().if_contains("tuic-server"); t && t->is_object()) {
    t->as_object().erase("token");
    t->as_object().erase("users");
  }
  return v;
}

Task<void> getConfigs(Ctx& c) {
  auto v = generalJSON();
  if (!v) {
    auto msg = v.error().Message();
    co_return co_await SendText(c, http::status::internal_server_error, msg);
  }
  co_await SendJSON(c, std::move(*v));
}

Task<void> patchConfigs(Ctx& c) {
  error_code ec;
  auto body = boost::json::parse(c.req.body(), ec);
  if (ec || !(body.is_object() || body.is_null())) co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
  if (body.is_null()) co_return co_await SendNoContent(c);
  const auto& o = body.as_object();
  // Decode everything first: a bad value changes nothing, not even the keys before it.
  std::optional<tunnel::TunnelMode> mode;
  std::optional<log::LogLevel> level;
  std::optional<tunnel::FindProcessMode> fpm;
  std::optional<bool> ipv6, sniffing, tcpConcurrent;
  std::optional<std::string> iface;
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  };
  for (const auto& [k, v] : o) {
    if (v.is_null()) continue;
    if (k == "mode") {
      tunnel::TunnelMode m{};
      if (!v.is_string() || !UnmarshalText(lower(v.as_string()), m)) co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
      mode = m;
    } else if (k == "log-level") {
      auto l = v.is_string() ? log::ParseLogLevel(lower(v.as_string())) : Fail(Error::New("level"));
      if (!l) co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
      level = *l;
    } else if (k == "find-process-mode") {
      tunnel::FindProcessMode f{};
      if (!v.is_string() || !UnmarshalText(lower(v.as_string()), f)) co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
      fpm = f;
    } else if (k == "ipv6") {
      if (!v.is_bool()) co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
      ipv6 = v.as_bool();
    } else if (k == "sniffing" || k == "tcp-concurrent") {
      if (!v.is_bool()) co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
      (k == "sniffing" ? sniffing : tcpConcurrent) = v.as_bool();
    } else if (k == "interface-name") {
      if (!v.is_string()) co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
      iface = std::string(v.as_string());
    } else if (k == "tcptun-config" || k == "udptun-config") {
      continue;
    } else {
      // Listener, TUN, LAN and dialer settings are re-created by the listener manager's
      // patch, which this server cannot drive yet.
      auto msg = fmt::format("patching \"{}\": not built yet", std::string_view(k));
      co_return co_await SendError(c, http::status::not_implemented, msg);
    }
  }
  const auto& t = tunnel::Default();
  if (mode) t->SetMode(*mode);
  if (fpm) t->SetFindProcessMode(*fpm);
  if (level) log::SetLevel(*level);
  if (sniffing) t->SetSniffing(*sniffing);
  if (ipv6 || tcpConcurrent || iface) {
    auto g = hub::executor::GetGeneral();
    if (ipv6) g.IPv6 = *ipv6;
    if (tcpConcurrent) g.TCPConcurrent = *tcpConcurrent;
    if (iface) g.Interface = *iface;
    hub::executor::UpdateGeneral(g, false);
  }
  co_await SendNoContent(c);
}

Task<void> updateConfigs(Ctx& c) {
  error_code ec;
  auto body = boost::json::parse(c.req.body(), ec);
  if (ec || !(body.is_object() || body.is_null())) co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
  std::string path, payload;
  if (body.is_object()) {
    const auto& o = body.as_object();
    for (auto [key, out] : {std::pair{"path", &path}, std::pair{"payload", &payload}}) {
      if (auto* v = o.if_contains(key); v && !v->is_null()) {
        if (!v->is_string()) co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
        *out = std::string(v->as_string());
      }
    }
  }
  bool force = c.Query("force") == "true";
  auto& paths = constant::Path();
  if (payload.empty()) {
    if (path.empty()) {
      path = paths.Resolve(paths.Config());
    } else if (path.front() != '/') {
      co_return co_await SendError(c, http::status::bad_request, "path is not a absolute path");
    } else if (!paths.IsSafePath(path)) {
      auto msg = paths.ErrNotSafePath(path).Message();
      co_return co_await SendError(c, http::status::bad_request, msg);
    }
  }
  // Parsing reads files and applying waits for providers: neither may run on an I/O thread.
  auto work = [payload, path, force]() -> std::optional<Error> {
    auto cfg = payload.empty() ? hub::executor::ParseWithPath(path) : config::Parse(payload);
    if (!cfg) return cfg.error();
    hub::executor::ApplyConfig(**cfg, force);
    return std::nullopt;
  };
  auto err = co_await RunBlocking(std::move(work));
  if (err) {
    auto msg = err->Message();
    co_return co_await SendError(c, http::status::bad_request, msg);
  }
  co_await SendNoContent(c);
}

// argv of this process as it was started.
std::vector<std::string> startArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  return args;
}

// The running program's file.
Result<std::string> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return Fail(Error::New("cannot find executable path"));
  return p.string();
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

[[noreturn]] void restartExecutable(const std::string& path) {
  hub::executor::Shutdown();
  auto args = startArgs();
  std::string list = "[";
  for (size_t i = 1; i < args.size(); ++i) list += (i > 1 ? " " : "") + quote(args[i]);
  list += "]";
  log::Infoln("restarting: %s %s", quote(path), list);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // None of the engine's sockets or files may pass to the new image.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(path.c_str(), argv.data(), environ);
  log::Fatalln("restarting: %s", std::strerror(errno));
}

Task<void> restart(Ctx& c) {
  auto path = executablePath();
  if (!path) {
    auto msg = fmt::format("getting path: {}", path.error().Message());
    co_return co_await SendError(c, http::status::internal_server_error, msg);
  }
  c.ex.CloseAfter();
  co_await SendOK(c);
  auto p = *path;
  asio::post(Runtime::Default().Blocking(), [p] { restartExecutable(p); });
}

Task<void> upgradeCore(Ctx& c) {
  log::Infoln("start update");
  auto path = executablePath();
  if (!path) {
    auto msg = fmt::format("getting path: {}", path.error().Message());
    co_return co_await SendError(c, http::status::internal_server_error, msg);
  }
  auto channel = c.Query("channel");
  bool force = c.Query("force") == "true";
  auto r = co_await updater::UpdateCore(*path, channel, force);
  if (!r) {
    auto msg = r.error().Message();
    log::Warnln("%s", msg);
    co_return co_await SendError(c, http::status::internal_server_error, msg);
  }
  c.ex.CloseAfter();
  co_await SendOK(c);
  auto p = *path;
  asio::post(Runtime::Default().Blocking(), [p] { restartExecutable(p); });
}

Task<void> updateUI(Ctx& c) {
  auto ui = updater::CurrentUIUpdater();
  Result<void> r = Fail(Error::New("can't download file: no dashboard is configured"));
  if (ui) r = co_await ui->DownloadUI();
  if (!r) {
    auto msg = r.error().Message();
    log::Warnln("%s", msg);
    co_return co_await SendError(c, http::status::internal_server_error, msg);
  }
  co_await SendOK(c);
}

}  // namespace

Task<void> UpdateGeoDatabases(Ctx& c) {
  auto r = co_await updater::UpdateGeoDatabases();
  if (!r) {
    auto msg = r.error().Message();
    log::Errorln("[GEO] update GEO databases failed: %v", msg);
    co_return co_await SendError(c, http::status::internal_server_error, msg);
  }
  co_await SendNoContent(c);
}

Task<void> ServeConfigs(Ctx& c) {
  if (c.Left() == 0) {
    switch (c.Method()) {
      case http::verb::get: co_return co_await getConfigs(c);
      case http::verb::patch: co_return co_await patchConfigs(c);
      case http::verb::put: co_return co_await updateConfigs(c);
      default: co_return co_await SendMethodNotAllowed(c, "GET PATCH PUT");
    }
  }
  if (c.Left() == 1 && c.Seg() == "geo") {
    if (c.Method() != http::verb::post) co_return co_await SendMethodNotAllowed(c, "POST");
    co_return co_await UpdateGeoDatabases(c);
  }
  co_await SendNotFound(c);
}

Task<void> ServeRestart(Ctx& c) {
  if (c.Left() != 0) co_return co_await SendNotFound(c);
  if (c.Method() != http::verb::post) co_return co_await SendMethodNotAllowed(c, "POST");
  co_await restart(c);
}

Task<void> ServeUpgrade(Ctx& c) {
  if (c.Left() > 1) co_return co_await SendNotFound(c);
  if (c.Method() != http::verb::post) co_return co_await SendMethodNotAllowed(c, "POST");
  if (c.Left() == 0) co_return co_await upgradeCore(c);
  if (c.Seg() == "ui") co_return co_await updateUI(c);
  if (c.Seg() == "geo") co_return co_await UpdateGeoDatabases(c);
  co_await SendNotFound(c);
}

}  // namespace vantorel::route
