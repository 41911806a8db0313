#include "system/system_proxy.h"

#include <fmt/format.h>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringList>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/console.h"
#include "runtime/errors.h"
#include "system/proxy_backends.h"

namespace vantorel::app::system {

namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

// The saved settings, or nothing when there is no file.
std::optional<boost::json::object> readSaved(const QString& path, const std::string& backend) {
  QFile f(path);
  if (!f.exists()) return std::nullopt;
  if (!f.open(QIODevice::ReadOnly)) throw AppError("cannot read " + path.toStdString());
  return decodeSavedSettings(f.readAll().toStdString(), backend);
}

void writeSaved(const QString& path, const std::string& backend, const boost::json::object& settings) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QSaveFile f(path);
  auto text = boost::json::serialize(boost::json::object{{"backend", backend}, {"settings", settings}});
  if (!f.open(QIODevice::WriteOnly) || f.write(text.data(), qint64(text.size())) != qint64(text.size()) ||
      !f.commit()) {
    throw AppError("cannot save the system proxy settings to " + path.toStdString());
  }
}

// Octet values 0..255 whose decimal form starts with digits.
std::vector<int> octetsStartingWith(std::string_view digits) {
  std::vector<int> out;
  for (int v = 0; v < 256; ++v) {
    if (std::to_string(v).starts_with(digits)) out.push_back(v);
  }
  return out;
}

struct Range {
  std::uint32_t lo, hi;  // inclusive
};

// The private ranges a glob over part of an octet stands for: loopback, link-local and the
// three of RFC 1918.
constexpr Range kPrivate[] = {{0x0A000000u, 0x0AFFFFFFu},
                              {0x7F000000u, 0x7FFFFFFFu},
                              {0xA9FE0000u, 0xA9FEFFFFu},
                              {0xAC100000u, 0xAC1FFFFFu},
                              {0xC0A80000u, 0xC0A8FFFFu}};

// The aligned blocks that cover lo..hi exactly, in order.
void appendCidrs(std::uint32_t lo, std::uint32_t hi, std::vector<std::string>& out) {
  std::uint64_t a = lo;
  const std::uint64_t end = std::uint64_t(hi) + 1;
  while (a < end) {
    int bits = 32;
    while (bits > 0) {
      const std::uint64_t size = std::uint64_t(1) << (33 - bits);
      if (a % size != 0 || a + size > end) break;
      --bits;
    }
    out.push_back(fmt::format("{}.{}.{}.{}/{}", (a >> 24) & 255, (a >> 16) & 255, (a >> 8) & 255, a & 255, bits));
    a += std::uint64_t(1) << (32 - bits);
  }
}

// "10.*", "172.16.*", "172.2*": CIDR ranges for the addresses the glob matches; nothing when the
// pattern is not such a glob. A glob that ends inside an octet ("172.2*") is the shorthand of a
// private range (172.20-172.29 beside "172.16.*" ... "172.31.*"): read literally it would also
// send public addresses (172.2.x, 172.200-255.x) past the proxy, so it keeps to the private ranges.
std::optional<std::vector<std::string>> ipv4GlobToCidrs(std::string_view p) {
  if (p.size() < 2 || p.back() != '*') return std::nullopt;
  std::vector<int> full;
  std::string_view rest = p.substr(0, p.size() - 1);
  while (true) {
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    auto part = rest.substr(0, dot);
    int v = -1;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || part.size() > 3 || ec != std::errc{} || end != part.data() + part.size() || v > 255) {
      return std::nullopt;
    }
    full.push_back(v);
    rest.remove_prefix(dot + 1);
  }
  if (full.empty() || full.size() > 3 || rest.size() > 3 ||
      !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t prefix = 0;
  for (std::size_t i = 0; i < full.size(); ++i) prefix |= std::uint32_t(full[i]) << (24 - 8 * i);
  const int shift = 24 - 8 * int(full.size());  // bits below the octet after the full ones
  std::vector<Range> matched;
  if (rest.empty()) {
    matched.push_back({prefix, prefix | ((std::uint32_t(1) << (shift + 8)) - 1)});
  } else {
    const auto values = octetsStartingWith(rest);
    for (std::size_t i = 0; i < values.size();) {
      std::size_t j = i;
      while (j + 1 < values.size() && values[j + 1] == values[j] + 1) ++j;
      matched.push_back({prefix | (std::uint32_t(values[i]) << shift),
                         prefix | (std::uint32_t(values[j]) << shift) | ((std::uint32_t(1) << shift) - 1)});
      i = j + 1;
    }
    std::vector<Range> kept;
    for (const Range& m : matched)
      for (const Range& r : kPrivate)
        if (m.lo <= r.hi && r.lo <= m.hi) kept.push_back({std::max(m.lo, r.lo), std::min(m.hi, r.hi)});
    std::sort(kept.begin(), kept.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
    matched = std::move(kept);
  }
  std::vector<std::string> out;
  for (const Range& m : matched) appendCidrs(m.lo, m.hi, out);
  return out;
}

}  // namespace

boost::json::object decodeSavedSettings(std::string_view bytes, const std::string& backend) {
  boost::system::error_code ec;
  auto v = boost::json::parse(bytes, ec);
  if (ec || !v.is_object()) throw FormatError("saved system proxy settings do not decode");
  const auto& o = v.as_object();
  auto* name = o.if_contains("backend");
  auto* settings = o.if_contains("settings");
  if (!name || !name->is_string() || !settings || !settings->is_object()) {
    throw FormatError("saved system proxy settings do not decode");
  }
  // Settings of another desktop mean nothing here: switching off is all this backend can do.
  if (name->as_string() != backend) return boost::json::object{};
  return settings->as_object();
}

std::vector<std::string> desktopIgnoreHosts(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  for (const auto& raw : patterns) {
    std::string_view p = raw;
    while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
    while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
    if (p.empty()) continue;
    if (auto cidrs = ipv4GlobToCidrs(p)) {
      for (auto& c : *cidrs) add(std::move(c));
    } else if (p.size() > 1 && p[0] == '*' && p[1] != '.') {
      // "*example.com": the domain itself and its subdomains, the nearest the desktops can say.
      add(std::string(p.substr(1)));
      add("*." + std::string(p.substr(1)));
    } else {
      add(std::string(p));
    }
  }
  return out;
}

SystemProxyHelper::SystemProxyHelper(std::unique_ptr<SystemProxyBackend> backend, QString stateDir)
    : backend_(std::move(backend)), stateDir_(std::move(stateDir)) {}

QString SystemProxyHelper::savedFilePath() const { return QDir(stateDir_).filePath("system-proxy-saved.json"); }

Task<bool> SystemProxyHelper::switchOn(std::int64_t port, std::vector<std::string> bypass) {
  consolePrint(fmt::format("开启macos代理！！！！！！！！！！port------{}", port));
  try {
    if (port < 1 || port > 65535) throw ArgumentError(fmt::format("no such port: {}", port));
    // The first switch-on keeps the user's settings; later ones (a new port, a new bypass list)
    // must not save ours over them.
    if (!QFile::exists(savedFilePath())) writeSaved(savedFilePath(), backend_->name(), co_await backend_->snapshot());
    co_return co_await backend_->enable(int(port), std::move(bypass));
  } catch (const std::exception& e) {
    consolePrint(std::string("MacOS开启代理抛出的异常：") + e.what());
    co_return false;
  }
}

Task<bool> SystemProxyHelper::switchOff() {
  try {
    std::optional<boost::json::object> saved;
    try {
      saved = readSaved(savedFilePath(), backend_->name());
    } catch (const FormatError& e) {
      consolePrint(std::string("system proxy: ") + e.what() + "; switching off only");
      saved = boost::json::object{};
    }
    if (!saved) co_return true;  // nothing of ours is in place
    bool ok = co_await backend_->restore(std::move(*saved));
    // A failed restore keeps the file, so the next switch-off (or start) tries again.
    if (ok) QFile::remove(savedFilePath());
    co_return ok;
  } catch (const std::exception& e) {
    consolePrint(std::string("MacOS关闭代理抛出的异常：") + e.what());
    co_return false;
  }
}

Task<bool> SystemProxyHelper::enableSystemProxy(std::int64_t port, std::vector<std::string> bypass) {
  auto result = std::make_shared<bool>(false);  // stays false when a later request replaced this one
  std::function<Task<>()> work = [this, port, bypass, result]() -> Task<> {
    *result = co_await switchOn(port, bypass);
  };
  co_await runner_.run(std::move(work));
  co_return *result;
}

Task<bool> SystemProxyHelper::disableSystemProxy() {
  auto result = std::make_shared<bool>(false);
  std::function<Task<>()> work = [this, result]() -> Task<> { *result = co_await switchOff(); };
  co_await runner_.run(std::move(work));
  co_return *result;
}

Task<> SystemProxyHelper::updateSystemProxy(ProxyState state) {
  // Named first: GCC destroys temporaries of a co_await expression twice.
  std::function<Task<>()> work = [this, state]() -> Task<> {
    consolePrint(fmt::format("更新代理-----isStart：{}-------systemProxy:{}", boolText(state.isStart),
                             boolText(state.systemProxy)));
    if (state.isStart && state.systemProxy) {
      bool ok = co_await switchOn(state.port, state.bassDomain);
      consolePrint(fmt::format("windows端开启代理：{}", boolText(ok)));
    } else {
      bool ok = co_await switchOff();
      consolePrint(fmt::format("windows端关闭代理：{}", boolText(ok)));
    }
  };
  co_await runner_.run(std::move(work));
}

namespace {

// A desktop without a known proxy tool: switching on fails clearly, switching off has nothing to do.
class UnsupportedSystemProxyBackend final : public SystemProxyBackend {
 public:
  explicit UnsupportedSystemProxyBackend(QString desktop) : desktop_(std::move(desktop)) {}
  std::string name() const override { return "unsupported"; }
  Task<boost::json::object> snapshot() override {
    throw unsupported();
    co_return {};
  }
  Task<bool> enable(int, std::vector<std::string>) override {
    throw unsupported();
    co_return false;
  }
  Task<bool> restore(boost::json::object) override { co_return true; }

 private:
  AppError unsupported() const {
    return AppError("no system proxy tool for the desktop \"" + desktop_.toStdString() + "\"");
  }
  QString desktop_;
};

}  // namespace

std::unique_ptr<SystemProxyBackend> systemProxyBackendFor(const QString& xdgCurrentDesktop) {
  const QStringList desktops = xdgCurrentDesktop.split(':', Qt::SkipEmptyParts);
  for (const auto& d : desktops) {
    if (d.compare("KDE", Qt::CaseInsensitive) == 0) return std::make_unique<KdeSystemProxyBackend>();
  }
  for (const auto& d : desktops) {
    for (const char* g : {"GNOME", "Unity", "X-Cinnamon", "Budgie"}) {
      if (d.compare(g, Qt::CaseInsensitive) == 0) return std::make_unique<GnomeSystemProxyBackend>();
    }
  }
  return std::make_unique<UnsupportedSystemProxyBackend>(xdgCurrentDesktop);
}

std::unique_ptr<SystemProxyBackend> platformSystemProxyBackend() {
#ifdef Q_OS_MACOS
  return std::make_unique<MacSystemProxyBackend>();
#else
  return systemProxyBackendFor(qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
#endif
}

}  // namespace vantorel::app::system
