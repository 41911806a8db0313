#include "constant/path.h"

#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "common/text/strings.h"
#include "common/utils/hash.h"

namespace vantorel::constant {

namespace fs = std::filesystem;

namespace {

// An empty part is dropped together with its separator, so "" and "kestrovan" give "kestrovan"
// rather than a rooted path. An absolute second part still lands below the first, but ".." can
// climb out: "/h" with "../x" gives "/x".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return {};
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// `full` lies at or below `base`, both already cleaned (the lexical relative path from base to
// full is local).
bool lexicallyInside(const std::string& base, const std::string& full) {
  bool baseAbs = !base.empty() && base[0] == '/';
  bool fullAbs = !full.empty() && full[0] == '/';
  if (baseAbs != fullAbs) return false;
  if (base == full) return true;
  // Root already ends in the separator, so the general test below would look for a second slash
  // and reject "/etc".
  if (base == "/") return true;
  if (base == ".") return full != ".." && full.rfind("../", 0) != 0;
  // The character after the prefix must be a slash: for base "/srv/a", "/srv/ab/c" shares six
  // characters but has 'b' next and is refused.
  return full.size() > base.size() && full.compare(0, base.size(), base) == 0 && full[base.size()] == '/';
}

std::optional<std::string> realPath(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  if (ec) return std::nullopt;
  // Resolves links in the part that exists and appends the rest, so a file not yet created still
  // gets a location.
  fs::path r = fs::weakly_canonical(abs, ec);
  if (ec) return std::nullopt;
  return CleanPath(r.string());
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
    if (x >= 'A' && x <= 'Z') x = (unsigned char)(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = (unsigned char)(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> passwordHome(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_dir || !*out->pw_dir) {
    return std::nullopt;
  }
  // The entry's strings live in buf, so the directory is copied before the buffer goes away.
  return std::string(out->pw_dir);
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." removes the element before it unless that is itself a kept "..". With nothing to
      // remove, it vanishes at the root but stays in a relative path: "/a/../../b" gives "/b",
      // "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

bool EnvironmentTrusted() { return getauxval(AT_SECURE) == 0 && getuid() == geteuid() && getgid() == getegid(); }

PathEnvironment PathEnvironment::System() {
  PathEnvironment env;
  std::error_code ec;
  env.workingDir = fs::current_path(ec).string();
  if (EnvironmentTrusted()) {
    env.getenv = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      if (!v) return std::nullopt;
      return std::string(v);
    };
    // An empty HOME counts as unset, which leaves the constructor to build on the working
    // directory.
    if (const char* home = std::getenv("HOME"); home && *home) env.userHome = home;
  } else {
    env.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    env.userHome = passwordHome(getuid());
  }
  return env;
}

const Error& ErrNotSafePathKind() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // being destroyed at exit.
  static const Error& e = *new Error(Error::New("path is not subpath of home directory or SAFE_PATHS"));
  return e;
}

PathConfig::PathConfig(const PathEnvironment& env) {
  auto get = [&](const char* name) -> std::optional<std::string> {
    if (!env.getenv) return std::nullopt;
    return env.getenv(name);
  };
  std::string base = env.userHome.value_or(env.workingDir);
  if (auto v = get("SKIP_SAFE_PATH_CHECK")) allowUnsafePath_ = text::ParseBool(*v).value_or(false);
  homeDir_ = joinPath(joinPath(base, ".config"), "kestrovan");
  struct stat st {};
  // XDG_CONFIG_HOME is consulted only when stat on the default home fails; a set but empty value
  // then yields the relative home "kestrovan".
  if (::stat(homeDir_.c_str(), &st) != 0) {
    if (auto xdg = get("XDG_CONFIG_HOME")) homeDir_ = joinPath(*xdg, "kestrovan");
  }
  if (auto v = get("SAFE_PATHS")) {
    std::string_view rest = *v;
    for (;;) {
      size_t colon = rest.find(':');
      // Without a further colon substr takes the whole remainder. " /srv/a :: /srv/b" splits into
      // three pieces, and the blank middle one is skipped.
      std::string_view part = trimSpace(rest.substr(0, colon));
      if (!part.empty()) safePaths_.emplace_back(part);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
}

std::string PathConfig::HomeDir() const {
  std::shared_lock lk(mu_);
  return homeDir_;
}

void PathConfig::SetHomeDir(std::string dir) {
  std::unique_lock lk(mu_);
  homeDir_ = std::move(dir);
}

std::string PathConfig::Resolve(std::string_view name) const {
  // Returned without cleaning, so ".." may remain; IsSafePath cleans the result before comparing.
  if (!name.empty() && name[0] == '/') return std::string(name);
  return joinPath(HomeDir(), name);
}

bool PathConfig::IsSafePath(std::string_view name) const {
  if (allowUnsafePath_) return true;
  std::vector<std::string> bases;
  bases.push_back(CleanPath(HomeDir()));
  for (const auto& p : safePaths_) bases.push_back(CleanPath(p));
  std::string full = CleanPath(Resolve(name));

  bool inside = std::any_of(bases.begin(), bases.end(), [&](const std::string& b) { return lexicallyInside(b, full); });
  if (!inside) return false;
  // The text may lie inside while a symbolic link on the way leads elsewhere: the real location
  // must lie inside some allowed directory's real location too.
  auto realFull = realPath(full);
  if (!realFull) return false;
  // Bases are resolved as well, since home may itself be reached through a link. Any base will do
  // here, so a link from home into a safe directory passes.
  return std::any_of(bases.begin(), bases.end(), [&](const std::string& b) {
    auto realBase = realPath(b);
    return realBase && lexicallyInside(*realBase, *realFull);
  });
}

Error PathConfig::ErrNotSafePath(std::string_view path) const {
  std::vector<std::string> allowed{HomeDir()};
  allowed.insert(allowed.end(), safePaths_.begin(), safePaths_.end());
  std::string list = "[";
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i) list += ' ';
    list += allowed[i];
  }
  list += ']';
  return Error::Wrap(
      fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: {}", path, list),
      {ErrNotSafePathKind()});
}

std::string PathConfig::GetPathByHash(std::string_view prefix, std::string_view data) const {
  return joinPath(joinPath(HomeDir(), prefix), utils::MakeHash(data).String());
}

// Candidates are tried in byte order of the files found, not in the order of names: "GEOIP.DB"
// wins over "country.mmdb" because capitals sort first.
std::string PathConfig::find(std::initializer_list<std::string_view> names, std::string* stored,
                             std::string_view fallback) {
  std::string home = HomeDir();
  std::error_code ec;
  fs::directory_iterator it(fs::path(home), ec);
  if (ec) return {};
  std::vector<std::string> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (!sec && fs::is_directory(st)) continue;
    files.push_back(it->path().filename().string());
  }
  // A failed increment yields the end iterator and stops the loop before its own test, so the
  // error is caught here.
  if (ec) return {};
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    for (auto n : names) {
      if (equalFold(f, n)) {
        {
          std::unique_lock lk(mu_);
          *stored = f;
        }
        return joinPath(home, f);
      }
    }
  }
  return joinPath(home, fallback);
}

std::string PathConfig::MMDB() {
  return find({"Country.mmdb", "geoip.db", "geoip.kelmdb"}, &mmdbName_, "geoip.kelmdb");
}
std::string PathConfig::ASN() { return find({"ASN.mmdb"}, &asnName_, ASNName()); }
std::string PathConfig::GeoIP() { return find({"GeoIP.dat"}, &geoipName_, "GeoIP.dat"); }
std::string PathConfig::GeoSite() { return find({"GeoSite.dat"}, &geositeName_, "GeoSite.dat"); }

std::string PathConfig::MMDBName() const {
  std::shared_lock lk(mu_);
  return mmdbName_;
}
std::string PathConfig::ASNName() const {
  std::shared_lock lk(mu_);
  return asnName_;
}
std::string PathConfig::GeoIPName() const {
  std::shared_lock lk(mu_);
  return geoipName_;
}
std::string PathConfig::GeoSiteName() const {
  std::shared_lock lk(mu_);
  return geositeName_;
}

PathConfig& Path() {
  static PathConfig p;
  return p;
}

}  // namespace vantorel::constant
