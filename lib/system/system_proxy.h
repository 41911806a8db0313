#pragma once
// The system proxy: while proxying runs and the user's switch is on, the desktop's HTTP, HTTPS and
// SOCKS proxy point at the core's mixed listener on loopback; otherwise the user's own settings are
// back in place. Before the first switch-on the user's settings are saved to a small file, and
// switching off restores them and removes the file; with no file there is nothing of ours to undo,
// so a start after a crash repairs what the crashed run left and never touches a user's own set-up.
#include <QString>
#include <boost/json.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/state_records.h"
#include "runtime/async.h"

namespace vantorel::app::system {

class SystemProxyBackend {
 public:
  virtual ~SystemProxyBackend() = default;
  // Names the backend in the saved file; a file of another backend is not restored by this one.
  virtual std::string name() const = 0;
  // The user's current settings, in a form restore() takes back.
  virtual Task<boost::json::object> snapshot() = 0;
  // Points the desktop at 127.0.0.1:port with the bypass patterns; false when a command failed.
  virtual Task<bool> enable(int port, std::vector<std::string> bypass) = 0;
  // Puts saved settings back; an empty object switches the proxy off. False when a command failed.
  virtual Task<bool> restore(boost::json::object saved) = 0;
};

class SystemProxyHelper {
 public:
  // stateDir holds the saved settings (the app's home directory).
  SystemProxyHelper(std::unique_ptr<SystemProxyBackend> backend, QString stateDir);

  // Each request runs after any run still working; of the requests that wait meanwhile only the
  // latest is carried out. True when every command ran and succeeded (false for a request that a
  // later one replaced).
  Task<bool> enableSystemProxy(std::int64_t port, std::vector<std::string> bypass);
  Task<bool> disableSystemProxy();
  // Switches on or off as the state asks.
  Task<> updateSystemProxy(ProxyState state);

  SystemProxyBackend& backend() { return *backend_; }
  QString savedFilePath() const;

 private:
  Task<bool> switchOn(std::int64_t port, std::vector<std::string> bypass);
  Task<bool> switchOff();

  std::unique_ptr<SystemProxyBackend> backend_;
  QString stateDir_;
  LatestWinsRunner runner_;
};

// The backend of this platform and desktop: networksetup on macOS, by XDG_CURRENT_DESKTOP on
// Linux (gsettings for GNOME and its relatives, kwriteconfig5 for KDE).
std::unique_ptr<SystemProxyBackend> systemProxyBackendFor(const QString& xdgCurrentDesktop);
std::unique_ptr<SystemProxyBackend> platformSystemProxyBackend();

// Bypass patterns ("*.local", "10.*", "172.2*", "*example.com") in the form the Linux desktops
// take: host names, "*." suffixes and CIDR ranges.
std::vector<std::string> desktopIgnoreHosts(const std::vector<std::string>& patterns);

// The saved-settings file's content: the settings when they are the given backend's, an empty
// object (switch off only) when they are another's. Fails with FormatError when it does not decode.
boost::json::object decodeSavedSettings(std::string_view bytes, const std::string& backend);

}  // namespace vantorel::app::system
