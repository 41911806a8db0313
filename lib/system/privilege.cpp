#include "system/privilege.h"

#include <QDir>
#include <QStandardPaths>
#include <array>

#include "runtime/console.h"
#include "system/run_program.h"

namespace vantorel::app::system {

namespace {

// A given path is used as it stands. If the search finds nothing the result is still absolute:
// getcap becomes /usr/sbin/getcap.
QString findTool(const char* name, const QString& given) {
  if (!given.isEmpty()) return given;
  // pkexec resets PATH, so the tools it runs are named by absolute path.
  auto found = QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
  return found.isEmpty() ? QString("/usr/sbin/") + name : found;
}

// A name's index here is also its index in hit and flags, so the three arrays must agree in length
// and order.
constexpr std::array<std::string_view, 2> kNetworkCaps = {"cap_net_admin", "cap_net_raw"};
constexpr unsigned kEffective = 1, kPermitted = 2, kInheritable = 4;

// Applies one textual capability clause ("cap_a,cap_b+ep", "=ep", "cap_a-e") to the flags of the
// two capabilities of interest. False when the clause is malformed.
bool applyClause(std::string_view clause, std::array<unsigned, 2>& flags) {
  auto opAt = clause.find_first_of("=+-");
  if (opAt == std::string_view::npos) return false;
  std::string_view names = clause.substr(0, opAt);
  std::array<bool, 2> hit{};
  if (names.empty() || names == "all") {
    hit = {true, true};
  } else {
    while (!names.empty()) {
      auto comma = names.find(',');
      auto name = names.substr(0, comma);
      if (name.empty()) return false;
      for (size_t i = 0; i < kNetworkCaps.size(); ++i) hit[i] = hit[i] || name == kNetworkCaps[i];
      names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
    }
  }
  std::string_view rest = clause.substr(opAt);
  while (!rest.empty()) {
    char op = rest[0];
    unsigned set = 0;
    size_t i = 1;
    for (; i < rest.size() && rest[i] != '=' && rest[i] != '+' && rest[i] != '-'; ++i) {
      switch (rest[i]) {
        case 'e': set |= kEffective; break;
        case 'p': set |= kPermitted; break;
        case 'i': set |= kInheritable; break;
        default: return false;
      }
    }
    for (size_t c = 0; c < flags.size(); ++c) {
      if (!hit[c]) continue;
      if (op == '=')
        flags[c] = set;
      else if (op == '+')
        flags[c] |= set;
      else
        flags[c] &= ~set;
    }
    rest = rest.substr(i);
  }
  return true;
}

}  // namespace

// Expects the path followed by clauses. With the path /opt/core, "/opt/core
// cap_net_admin,cap_net_raw=ep" leaves one clause that brings both flags to 3, so the answer is
// true. With "cap_net_raw=ep" alone the other flag stays 0 and the answer is false, as it is for a
// malformed clause or none.
bool hasNetworkCapabilities(std::string_view out, std::string_view path) {
  if (path.empty() || out.substr(0, path.size()) != path) return false;
  out.remove_prefix(path.size());
  out = out.substr(0, out.find('\n'));
  if (out.substr(0, 3) == " = ") out.remove_prefix(3);  // the older "path = caps" form
  std::array<unsigned, 2> flags{};
  bool any = false;
  while (!out.empty()) {
    auto start = out.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) break;
    out.remove_prefix(start);
    auto clause = out.substr(0, out.find_first_of(" \t\r"));
    if (!applyClause(clause, flags)) return false;
    any = true;
    out.remove_prefix(clause.size());
  }
  if (!any) return false;
  for (unsigned f : flags) {
    // Both bits are needed for each capability; the inheritable bit makes no difference.
    if ((f & (kEffective | kPermitted)) != (kEffective | kPermitted)) return false;
  }
  return true;
}

// Matches a line such as "root:admin -rwsr-xr-x": after the space comes the file type, then the
// owner's three characters. A capital S, which is set-user-ID without execute, does not match.
bool isRootAdminSetUid(std::string_view out) {
  out = out.substr(0, out.find('\n'));
  auto space = out.find(' ');
  if (space == std::string_view::npos) return false;
  // Only the owner's triple counts: "rws" in the group's bits is set-group-ID, which gives no root.
  std::string_view perms = out.substr(space + 1);
  return out.substr(0, space) == "root:admin" && perms.size() >= 4 && perms.substr(1, 3) == "rws";
}

QString setUidAppleScript(const QString& path) {
  // An AppleScript string literal of the path; "quoted form of" then quotes it for the shell,
  // so the shell sees the path as one word whatever it holds.
  QString lit;
  for (QChar c : path) {
    if (c == '\\' || c == '"') lit += '\\';
    if (c == '\n')
      lit += "\\n";
    else if (c == '\r')
      lit += "\\r";
    else if (c == '\t')
      lit += "\\t";
    else
      lit += c;
  }
  QString quoted = QStringLiteral("quoted form of \"%1\"").arg(lit);
  return QStringLiteral(
             "do shell script \"chown root:admin \" & %1 & \" && chmod u+s,a+x \" & %1"
             " with administrator privileges")
      .arg(quoted);
}

LinuxPrivilegeBackend::LinuxPrivilegeBackend(QString getcap, QString pkexec, QString setcap)
    : getcap_(findTool("getcap", getcap)), pkexec_(findTool("pkexec", pkexec)), setcap_(findTool("setcap", setcap)) {}

Task<bool> LinuxPrivilegeBackend::isPrivileged(QString path) {
  const QStringList args{path};
  auto r = co_await runProgramLogged(getcap_, args);
  co_return r.exitCode == 0 && hasNetworkCapabilities(r.output, path.toStdString());
}

Task<bool> LinuxPrivilegeBackend::grant(QString path) {
  const QStringList args{setcap_, "cap_net_admin,cap_net_raw+ep", path};
  auto r = co_await runProgramLogged(pkexec_, args);
  co_return r.exitCode == 0;
}

MacPrivilegeBackend::MacPrivilegeBackend(QString stat, QString osascript)
    : stat_(std::move(stat)), osascript_(std::move(osascript)) {}

Task<bool> MacPrivilegeBackend::isPrivileged(QString path) {
  // The format prints owner, colon, group, a space and the mode string, which is the form
  // isRootAdminSetUid reads.
  const QStringList args{"-f", "%Su:%Sg %Sp", path};
  auto r = co_await runProgramLogged(stat_, args);
  co_return isRootAdminSetUid(r.output);
}

Task<bool> MacPrivilegeBackend::grant(QString path) {
  const QStringList args{"-e", setUidAppleScript(path)};
  auto r = co_await runProgramLogged(osascript_, args);
  co_return r.exitCode == 0;
}

std::unique_ptr<PrivilegeBackend> platformPrivilegeBackend() {
#ifdef Q_OS_MACOS
  return std::make_unique<MacPrivilegeBackend>();
#else
  return std::make_unique<LinuxPrivilegeBackend>();
#endif
}

Task<bool> checkCoreSetUid(PrivilegeBackend& backend, QString path) {
  if (!QDir::isAbsolutePath(path)) co_return false;  // no tool may read a path as an option
  try {
    co_return co_await backend.isPrivileged(path);
  } catch (const std::exception& e) {
    // A check that cannot run counts as not set up: the prompt follows.
    consolePrint(std::string("core privilege check failed: ") + e.what());
    co_return false;
  }
}

Task<AuthorizeCode> authorizeCore(PrivilegeBackend& backend, QString path) {
  if (!QDir::isAbsolutePath(path)) {
    consolePrint("core privilege set-up refused: the path is not absolute: " + path);
    co_return AuthorizeCode::error;
  }
  // none means the rights were already there and grant was not called; success means that grant
  // was called and reported true.
  if (co_await checkCoreSetUid(backend, path)) co_return AuthorizeCode::none;
  try {
    co_return co_await backend.grant(path) ? AuthorizeCode::success : AuthorizeCode::error;
  } catch (const std::exception& e) {
    consolePrint(std::string("core privilege set-up failed: ") + e.what());
    co_return AuthorizeCode::error;
  }
}

}  // namespace vantorel::app::system
