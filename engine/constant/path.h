#pragma once
// The engine's home directory and the rules for turning configured file names into paths:
// relative names lie below home, and configured files must lie inside home or a directory of
// SAFE_PATHS unless SKIP_SAFE_PATH_CHECK is set. Also where the geo databases and downloaded
// provider content lie.
//
// The core may run set-user-ID: then the invoking user's environment cannot widen what counts as
// safe (SAFE_PATHS, SKIP_SAFE_PATH_CHECK, XDG_CONFIG_HOME and HOME are not read).

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantorel::constant {

// What the path value reads from the process at start; tests supply their own.
struct PathEnvironment {
  // Environment look-up; none for an unset variable.
  std::function<std::optional<std::string>(const char*)> getenv;
  // The user's home directory; none when unknown (the working directory is used).
  std::optional<std::string> userHome;
  // The working directory.
  std::string workingDir;

  // The running process: the environment only when real and effective ids agree; the home
  // directory from HOME then, else from the password database of the real user.
  static PathEnvironment System();
};

// The environment may be trusted: real and effective user and group ids agree and the process
// was not started in secure mode.
bool EnvironmentTrusted();

// Identity of the error Path::ErrNotSafePath builds.
const Error& ErrNotSafePathKind();

class PathConfig {
 public:
  explicit PathConfig(const PathEnvironment& env = PathEnvironment::System());

  std::string HomeDir() const;
  // Replaced once by the bridge program's initialisation request.
  void SetHomeDir(std::string dir);
  // "config.yaml"
  std::string Config() const { return configFile_; }
  bool AllowUnsafePath() const { return allowUnsafePath_; }
  const std::vector<std::string>& SafePaths() const { return safePaths_; }

  // An absolute name unchanged; anything else joined to home and cleaned.
  std::string Resolve(std::string_view name) const;
  // The resolved name lies inside home or a safe path, both by its text and by its real location
  // (symbolic links resolved). Always true when the check is switched off.
  bool IsSafePath(std::string_view name) const;
  // "path is not subpath of home directory or SAFE_PATHS: <path> \n allowed paths: [home ...]"
  Error ErrNotSafePath(std::string_view path) const;
  // home/prefix/<MD5 of data in hex>: where downloaded provider content is kept.
  std::string GetPathByHash(std::string_view prefix, std::string_view data) const;

  // Database files in home; a file found under another letter case is remembered by its name.
  // Empty when home cannot be listed.
  std::string MMDB();
  std::string ASN();
  std::string GeoIP();
  std::string GeoSite();

  // The remembered file names.
  std::string MMDBName() const;
  std::string ASNName() const;
  std::string GeoIPName() const;
  std::string GeoSiteName() const;

 private:
  std::string find(std::initializer_list<std::string_view> names, std::string* stored, std::string_view fallback);

  mutable std::shared_mutex mu_;
  std::string homeDir_;
  std::string configFile_ = "config.yaml";
  bool allowUnsafePath_ = false;
  std::vector<std::string> safePaths_;
  std::string mmdbName_ = "geoip.kelmdb";
  std::string asnName_ = "ASN.mmdb";
  std::string geoipName_ = "GeoIP.dat";
  std::string geositeName_ = "GeoSite.dat";
};

// The process-wide value, built on first use.
PathConfig& Path();

// Lexical path clean: drops "." elements and duplicate separators, resolves ".." lexically.
std::string CleanPath(std::string_view p);

}  // namespace vantorel::constant
