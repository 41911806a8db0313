// Configuration routes, and the restart and upgrade routes.

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "common/structure/decoder.h"
#include "common/structure/marshal.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"
#include "component/resolver/resolver.h"
#include "component/updater/core.h"
#include "component/updater/geo.h"
#include "component/updater/ui.h"
#include "config/config.h"
#include "constant/path.h"
#include "hub/executor/executor.h"
#include "hub/hub.h"
#include "hub/route/config_patch.h"
#include "hub/route/http.h"
#include "inbound/access.h"
#include "listener/listener.h"
#include "protocol/shadowsocks/server.h"
#include "protocol/tuic/server.h"
#include "protocol/vmess/listener.h"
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
    // The keys of the VmessServer record's JSON form.
    if (auto* users = o.if_contains("users"); users && users->is_array())
      for (auto& u : users->as_array())
        if (u.is_object()) blank(u.as_object(), "uuid");
    blank(o, "private-key");
    blank(o, "ech-key");
    if (auto* r = o.if_contains("reality-config"); r && r->is_object()) blank(r->as_object(), "private-key");
  }
  return boost::json::serialize(v);
}

// The general settings as outside tools may see them: no credential of any server listener.
Result<boost::json::value> generalJSON(const listener::Manager& listeners) {
  auto g = hub::executor::GetGeneral(listeners);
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

// The configuration routes act on the engine's listeners; a server made without them has none.
Task<bool> noListeners(Ctx& c) {
  if (c.settings.Listeners) co_return false;
  co_await SendError(c, http::status::service_unavailable, "the engine's listeners are not running here");
  co_return true;
}

Task<void> getConfigs(Ctx& c) {
  if (co_await noListeners(c)) co_return;
  auto v = generalJSON(*c.settings.Listeners);
  if (!v) {
    auto msg = v.error().Message();
    co_return co_await SendText(c, http::status::internal_server_error, msg);
  }
  co_await SendJSON(c, std::move(*v));
}

constexpr std::string_view kPortKeys[5] = {"port", "socks-port", "redir-port", "tproxy-port", "mixed-port"};

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::optional<inbound::PrefixList> prefixList(const boost::json::value& v) {
  if (!v.is_array()) return std::nullopt;
  inbound::PrefixList out;
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return std::nullopt;
    auto p = inbound::ParsePrefix(std::string_view(e.as_string()));
    if (!p) return std::nullopt;
    out.push_back(*p);
  }
  return out;
}

// The keys of "tun" that a patch may set (the profile's own keys); the others (the device's IPv4
// address and the port exclusions among them) stay as last applied.
bool tunField(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"device",
                                               "stack",
                                               "dns-hijack",
                                               "auto-route",
                                               "auto-detect-interface",
                                               "mtu",
                                               "gso",
                                               "gso-max-size",
                                               "inet6-address",
                                               "iproute2-table-index",
                                               "iproute2-rule-index",
                                               "auto-redirect",
                                               "auto-redirect-input-mark",
                                               "auto-redirect-output-mark",
                                               "auto-redirect-iproute2-fallback-rule-index",
                                               "loopback-address",
                                               "strict-route",
                                               "route-address",
                                               "route-address-set",
                                               "route-exclude-address",
                                               "route-exclude-address-set",
                                               "include-interface",
                                               "exclude-interface",
                                               "include-uid",
                                               "include-uid-range",
                                               "exclude-uid",
                                               "exclude-uid-range",
                                               "include-android-user",
                                               "include-package",
                                               "exclude-package",
                                               "include-mac-address",
                                               "exclude-mac-address",
                                               "endpoint-independent-nat",
                                               "udp-timeout",
                                               "file-descriptor",
                                               "inet4-route-address",
                                               "inet6-route-address",
                                               "inet4-route-exclude-address",
                                               "inet6-route-exclude-address",
                                               "recvmsgx",
                                               "sendmsgx"};
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

// JSON numbers arrive signed; the strict decoder takes only unsigned numbers for unsigned fields.
bool unsignedKey(std::string_view key) {
  return key == "mtu" || key == "gso-max-size" || key == "auto-redirect-input-mark" ||
         key == "auto-redirect-output-mark" || key == "include-uid" || key == "exclude-uid";
}
structure::Value asUnsigned(const structure::Value& v) {
  if (const auto* i = v.If<int64_t>(); i && *i >= 0) return structure::Value(static_cast<uint64_t>(*i));
  if (const auto* l = v.If<structure::Value::List>()) {
    structure::Value::List out;
    for (const auto& e : *l) out.push_back(asUnsigned(e));
    return structure::Value(std::move(out));
  }
  return v;  // anything else fails in the decoder as it should
}

// The last applied TUN settings with a patch's "tun" object laid over them: "enable" is taken
// always (absent counts as false), every other patchable key only when present.
Result<config::Tun> overlayTun(config::Tun base, const structure::ValueMap& patch) {
  structure::ValueMap fields;
  base.Enable = false;
  for (const auto& [k, v] : patch) {
    if (v.IsNull()) continue;
    if (k == "enable") {
      const bool* on = v.If<bool>();
      if (on == nullptr) return Fail(Error::New("enable: not a truth value"));
      base.Enable = *on;
    } else if (tunField(k)) {
      fields.Set(k, unsignedKey(k) ? asUnsigned(v) : v);
    }
  }
  // Read as the profile reads the section, but strictly typed.
  structure::Decoder dec({"yaml", false, nullptr});
  if (auto r = dec.Decode(fields, static_cast<config::RawTun*>(&base)); !r) return Fail(r.error());
  return base;
}

// The keys of "tuic-server" that a patch may set; the TLS client-certificate and ECH settings, the
// datagram frame size and the multiplex options stay as last applied.
bool tuicField(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"listen",        "token",
                                               "users",         "certificate",
                                               "private-key",   "congestion-controller",
                                               "max-idle-time", "authentication-timeout",
                                               "alpn",          "max-udp-relay-packet-size",
                                               "cwnd",          "bbr-profile"};
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

// The last TUIC server settings with a patch's "tuic-server" object laid over them, as for "tun".
Result<tuic::server::TuicServer> overlayTuic(tuic::server::TuicServer base, const structure::ValueMap& patch) {
  base.Enable = false;
  // Decoded whole: the record as it stands, with the patched keys laid over it.
  error_code ec;
  auto current = boost::json::parse(structure::JSONString(base), ec);
  if (ec) return Fail(Error::New(ec.message()));
  auto whole = structure::FromJSONValue(current);
  if (!whole.IsMap()) return Fail(Error::New("tuic-server: not a record"));
  structure::ValueMap fields = *whole.If<structure::ValueMap>();
  for (const auto& [k, v] : patch) {
    if (v.IsNull()) continue;
    if (k == "enable") {
      const bool* on = v.If<bool>();
      if (on == nullptr) return Fail(Error::New("enable: not a truth value"));
      base.Enable = *on;
    } else if (tuicField(k)) {
      fields.Set(k, v);
    }
  }
  fields.Set("enable", structure::Value(base.Enable));
  structure::Decoder dec({"json", false, nullptr});
  if (auto r = dec.Decode(fields, &base); !r) return Fail(r.error());
  return base;
}

}  // namespace

Result<ConfigPatch> DecodeConfigPatch(const listener::Manager& listeners, const boost::json::object& o,
                                      http::status& status) {
  ConfigPatch p;
  auto bad = [&]() -> Result<ConfigPatch> {
    status = http::status::bad_request;
    return Fail(Error::New(std::string(kBodyInvalid)));
  };
  for (const auto& [k, v] : o) {
    if (v.is_null()) continue;
    if (auto it = std::find(std::begin(kPortKeys), std::end(kPortKeys), std::string_view(k));
        it != std::end(kPortKeys)) {
      // A port outside 0..65535 could never be bound: refused here rather than closing the
      // running listener and answering success.
      if (!v.is_int64() && !v.is_uint64()) return bad();
      auto n = v.is_int64() ? v.as_int64() : static_cast<int64_t>(std::min<uint64_t>(v.as_uint64(), 1u << 20));
      if (n < 0 || n > 65535) return bad();
      p.ports[it - std::begin(kPortKeys)] = static_cast<int>(n);
    } else if (k == "allow-lan" || k == "sniffing" || k == "tcp-concurrent" || k == "ipv6") {
      if (!v.is_bool()) return bad();
      (k == "allow-lan"        ? p.allowLan
       : k == "sniffing"       ? p.sniffing
       : k == "tcp-concurrent" ? p.tcpConcurrent
                               : p.ipv6) = v.as_bool();
    } else if (k == "skip-auth-prefixes" || k == "lan-allowed-ips" || k == "lan-disallowed-ips") {
      auto l = prefixList(v);
      if (!l) return bad();
      (k == "skip-auth-prefixes" ? p.skipAuthPrefixes
       : k == "lan-allowed-ips"  ? p.lanAllowedIPs
                                 : p.lanDisAllowedIPs) = std::move(*l);
    } else if (k == "bind-address" || k == "interface-name") {
      if (!v.is_string()) return bad();
      (k == "bind-address" ? p.bindAddress : p.iface) = std::string(v.as_string());
    } else if (k == "tun") {
      if (!v.is_object()) return bad();
      auto m = structure::FromJSONValue(v);
      // Checked here against the current settings, so a bad key refuses the whole body.
      if (!m.IsMap() || !overlayTun(listeners.GetTunConf(), *m.If<structure::ValueMap>())) return bad();
      p.tun = *m.If<structure::ValueMap>();
    } else if (k == "mode") {
      tunnel::TunnelMode m{};
      if (!v.is_string() || !UnmarshalText(lowerText(v.as_string()), m)) return bad();
      p.mode = m;
    } else if (k == "log-level") {
      if (!v.is_string()) return bad();
      auto l = log::ParseLogLevel(lowerText(v.as_string()));
      if (!l) return bad();
      p.level = *l;
    } else if (k == "find-process-mode") {
      tunnel::FindProcessMode f{};
      if (!v.is_string() || !UnmarshalText(lowerText(v.as_string()), f)) return bad();
      p.fpm = f;
    } else if (k == "ss-config" || k == "vmess-config" || k == "tcptun-config" || k == "udptun-config") {
      if (!v.is_string()) return bad();
      if (k == "ss-config") {
        p.ssConfig = std::string(v.as_string());
      } else if (k == "vmess-config") {
        p.vmessConfig = std::string(v.as_string());
      }
    } else if (k == "tuic-server") {
      if (!v.is_object()) return bad();
      auto m = structure::FromJSONValue(v);
      if (!m.IsMap() || !overlayTuic(tuic::server::LastTopLevel(listeners), *m.If<structure::ValueMap>())) return bad();
      p.tuic = *m.If<structure::ValueMap>();
    }
    // Keys the schema does not have are ignored.
  }
  return p;
}

void ApplyConfigPatch(listener::Manager& listeners, const ConfigPatch& p) {
  if (p.allowLan) listeners.SetAllowLan(*p.allowLan);
  if (p.skipAuthPrefixes) inbound::SetSkipAuthPrefixes(*p.skipAuthPrefixes);
  if (p.lanAllowedIPs) inbound::SetAllowedIPs(*p.lanAllowedIPs);
  if (p.lanDisAllowedIPs) inbound::SetDisAllowedIPs(*p.lanDisAllowedIPs);
  if (p.bindAddress) listeners.SetBindAddress(*p.bindAddress);
  const auto& t = tunnel::Default();
  if (p.sniffing) t->SetSniffing(*p.sniffing);
  if (p.tcpConcurrent) dialer::SetTcpConcurrent(*p.tcpConcurrent);
  if (p.iface) {
    dialer::GlobalInterfaceName().Store(*p.iface);
    iface::FlushCache();
  }

  auto ports = listeners.GetPorts();
  auto port = [&](int i, int current) { return p.ports[i].value_or(current); };
  listeners.ReCreateHTTP(port(0, ports.Port), t);
  listeners.ReCreateSocks(port(1, ports.SocksPort), t);
  listeners.ReCreateRedir(port(2, ports.RedirPort), t);
  listeners.ReCreateTProxy(port(3, ports.TProxyPort), t);
  listeners.ReCreateMixed(port(4, ports.MixedPort), t);
  if (p.ssConfig) {
    listeners.ReCreateServer(shadowsocks::server::kTopLevelKey, shadowsocks::server::TopLevelServer(*p.ssConfig), t);
  }
  if (p.vmessConfig) {
    listeners.ReCreateServer(vmess::server::kTopLevelKey, vmess::server::TopLevelServer(*p.vmessConfig), t);
  }
  {
    auto tuic = tuic::server::LastTopLevel(listeners);
    if (p.tuic) {
      // Checked when decoded; a concurrent change of the last settings may still make it fail.
      if (auto r = overlayTuic(tuic, *p.tuic)) tuic = std::move(*r);
    }
    listeners.ReCreateServer(tuic::server::kTopLevelKey, tuic::server::TopLevelServer(tuic), t);
  }

  auto tun = listeners.GetTunConf();
  if (p.tun) {
    // Decoded once already against the same kind of record; a concurrent change of the last
    // settings cannot make it fail.
    if (auto merged = overlayTun(tun, *p.tun)) tun = std::move(*merged);
  }
  listeners.ReCreateTun(std::move(tun), t);

  if (p.mode) t->SetMode(*p.mode);
  if (p.fpm) t->SetFindProcessMode(*p.fpm);
  if (p.level) log::SetLevel(*p.level);
  if (p.ipv6) resolver::SetDisableIPv6(!*p.ipv6);
}

namespace {

// Listeners the configuration asks for that could not be opened, as one error ("listeners not
// started: " and their lines); none when all run.
std::optional<Error> notStarted(const std::vector<std::string>& failures) {
  if (failures.empty()) return std::nullopt;
  std::string msg = "listeners not started: ";
  for (size_t i = 0; i < failures.size(); ++i) msg += (i ? "; " : "") + failures[i];
  return Error::New(msg);
}
// Marks the error of an apply that went through with listeners left closed.
struct notOpened {};

Task<void> patchConfigs(Ctx& c) {
  error_code ec;
  auto body = ParseBody(c.req.body(), ec);
  if (ec || !(body.is_object() || body.is_null()))
    co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
  if (body.is_null()) co_return co_await SendNoContent(c);
  if (co_await noListeners(c)) co_return;
  listener::Manager* listeners = c.settings.Listeners;
  http::status status{};
  auto patch = DecodeConfigPatch(*listeners, body.as_object(), status);
  if (!patch) {
    auto msg = patch.error().Message();
    co_return co_await SendError(c, status, msg);
  }
  // Re-creating listeners binds sockets and may set up a TUN device: not on an I/O thread.
  auto work = [listeners, p = std::move(*patch)]() -> std::optional<Error> {
    auto before = listeners->Failures();
    ApplyConfigPatch(*listeners, p);
    auto after = listeners->Failures();
    std::erase_if(after, [&](const std::string& f) { return std::ranges::find(before, f) != before.end(); });
    return notStarted(after);
  };
  if (auto err = co_await RunBlocking(std::move(work))) {
    co_return co_await SendError(c, http::status::internal_server_error, err->Message());
  }
  co_await SendNoContent(c);
}

Task<void> updateConfigs(Ctx& c) {
  error_code ec;
  auto body = ParseBody(c.req.body(), ec);
  if (ec || !(body.is_object() || body.is_null()))
    co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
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
  if (co_await noListeners(c)) co_return;
  listener::Manager* listeners = c.settings.Listeners;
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
  auto work = [listeners, payload, path, force]() -> std::optional<Error> {
    auto cfg = payload.empty() ? hub::executor::ParseWithPath(path) : config::Parse(payload);
    if (!cfg) return cfg.error();
    hub::executor::ApplyConfig(*listeners, **cfg, force);
    // Applied, but a listener it asks for is not open: the caller must not read that as done.
    if (auto e = notStarted(listeners->Failures())) return Error::WithDetail(e->Message(), notOpened{}, {});
    return std::nullopt;
  };
  auto err = co_await RunBlocking(std::move(work));
  if (err) {
    auto msg = err->Message();
    auto status = err->As<notOpened>() ? http::status::internal_server_error : http::status::bad_request;
    co_return co_await SendError(c, status, msg);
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

// The working directory at process start, read before main runs: a relative start path is
// relative to it, whatever the process did to its directory since.
Result<std::string> readStartDir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return Fail(Error::FromCode(ec, "getwd"));
  return dir.string();
}
const Result<std::string> kStartDir = readStartDir();

// The running program's file, by the path the process was started under (as the kernel recorded
// it for the exec), made absolute against the start directory. Not /proc/self/exe: once the
// program file was replaced on disk, that names the deleted old file.
Result<std::string> executablePath() {
  const auto* start = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (!start || !*start) return Fail(Error::New("cannot find executable path"));
  std::string path(start);
  if (path.front() == '/') return path;
  if (!kStartDir) return Fail(kStartDir.error());
  if (path.size() > 2 && path.starts_with("./")) path.erase(0, 2);
  return *kStartDir + "/" + path;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

[[noreturn]] void restartExecutable(const std::string& path, listener::Manager* listeners) {
  if (listeners) hub::executor::Shutdown(*listeners);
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
  asio::post(Runtime::Default().Blocking(), [p, l = c.settings.Listeners] { restartExecutable(p, l); });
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
  asio::post(Runtime::Default().Blocking(), [p, l = c.settings.Listeners] { restartExecutable(p, l); });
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
