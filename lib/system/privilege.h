#pragma once
// Privileged set-up of the core program, which needs network administration rights for TUN.
// Linux grants the file the two network capabilities (no set-user-ID root); macOS makes it owned
// by root:admin with the set-user-ID bit, after the system's administrator prompt.
#include <QString>
#include <memory>
#include <string_view>

#include "model/enums.h"
#include "runtime/async.h"

namespace vantorel::app::system {

class PrivilegeBackend {
 public:
  virtual ~PrivilegeBackend() = default;
  // True when the file already has the rights; a failed check counts as false.
  virtual Task<bool> isPrivileged(QString path) = 0;
  // Asks the user (administrator prompt) and sets the rights up; true when that worked.
  virtual Task<bool> grant(QString path) = 0;
};

// getcap to check, pkexec setcap to grant. Program paths are injectable for tests.
class LinuxPrivilegeBackend final : public PrivilegeBackend {
 public:
  LinuxPrivilegeBackend(QString getcap = {}, QString pkexec = {}, QString setcap = {});
  Task<bool> isPrivileged(QString path) override;
  Task<bool> grant(QString path) override;

 private:
  QString getcap_, pkexec_, setcap_;
};

// stat -f to check, osascript "do shell script ... with administrator privileges" to grant.
class MacPrivilegeBackend final : public PrivilegeBackend {
 public:
  explicit MacPrivilegeBackend(QString stat = "/usr/bin/stat", QString osascript = "/usr/bin/osascript");
  Task<bool> isPrivileged(QString path) override;
  Task<bool> grant(QString path) override;

 private:
  QString stat_, osascript_;
};

// In memory, for tests of callers.
class FakePrivilegeBackend final : public PrivilegeBackend {
 public:
  bool privileged = false;
  bool grantWorks = true;
  int grants = 0;
  Task<bool> isPrivileged(QString) override { co_return privileged; }
  Task<bool> grant(QString) override {
    ++grants;
    privileged = privileged || grantWorks;
    co_return grantWorks;
  }
};

// The backend of the platform the app runs on.
std::unique_ptr<PrivilegeBackend> platformPrivilegeBackend();

// True when the core program at path already has its rights.
Task<bool> checkCoreSetUid(PrivilegeBackend& backend, QString path);
// none when nothing was needed, success when the grant worked, error otherwise (a cancelled
// prompt included). Paths must be absolute, so no tool reads one as an option.
Task<AuthorizeCode> authorizeCore(PrivilegeBackend& backend, QString path);

// Parsers of the tools' output, exposed for tests and fuzzing.
// getcap's line for path: true when cap_net_admin and cap_net_raw are effective and permitted.
bool hasNetworkCapabilities(std::string_view getcapOutput, std::string_view path);
// stat -f "%Su:%Sg %Sp": true for owner root, group admin, owner bits "rws".
bool isRootAdminSetUid(std::string_view statOutput);
// The AppleScript statement that runs the chown and chmod for path as administrator.
QString setUidAppleScript(const QString& path);

}  // namespace vantorel::app::system
