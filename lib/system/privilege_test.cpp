#include "system/privilege.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>

#include "system/test_support.h"
#include "testing/loop.h"

namespace vantorel::app::system {
namespace {

using app::testing::runTask;
using namespace system::testing;

// File names a shell would split, expand or end a command at.
const QString kHardNames[] = {
    "plain",    "with space", "quote\"d", "it's", "back\\slash", "semi;colon rm -rf x", "dollar$HOME$(id)`id`",
    "new\nline"};

TEST(Privilege, CapabilityTextOfGetcap) {
  struct Case {
    const char* out;
    bool ok;
  } cases[] = {
      {"/x/core cap_net_admin,cap_net_raw=ep\n", true},
      {"/x/core = cap_net_admin,cap_net_raw+ep\n", true},  // the older form
      {"/x/core cap_net_raw,cap_net_admin=eip", true},
      {"/x/core =ep", true},                 // every capability
      {"/x/core =ep cap_net_raw-e", false},  // one taken back
      {"/x/core cap_net_admin=ep cap_net_raw+ep", true},
      {"/x/core cap_net_raw=ep", false},                // only one of the two
      {"/x/core cap_net_admin,cap_net_raw=p", false},   // permitted but not effective
      {"/x/core cap_net_admin,cap_net_raw=eq", false},  // not capability text
      {"/x/core", false},
      {"", false},
      {"/x/other cap_net_admin,cap_net_raw=ep", false},  // another file's line
  };
  for (const auto& c : cases) EXPECT_EQ(hasNetworkCapabilities(c.out, "/x/core"), c.ok) << c.out;
}

TEST(Privilege, OwnershipTextOfStat) {
  struct Case {
    const char* out;
    bool ok;
  } cases[] = {
      {"root:admin -rwsr-sr-x\n", true},
      {"root:admin -rwsr-xr-x", true},
      {"root:wheel -rwsr-xr-x", false},  // wrong group
      {"me:staff -rwxr-xr-x", false},
      {"root:admin -rwxr-sr-x", false},  // set-group-ID only: runs with the user's rights
      {"root:admin -rwSr-xr-x", false},  // set-user-ID without execute
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRootAdminSetUid(c.out), c.ok) << c.out;
}

// Linux with the real getcap and setcap; pkexec is a fake that logs and runs its arguments.
TEST(Privilege, LinuxGrantsBothCapabilitiesToAnyFileName) {
  if (geteuid() != 0) GTEST_SKIP() << "setcap needs root";
  QTemporaryDir dir;
  ScopedEnv log("FAKE_LOG", dir.filePath("log").toUtf8());
  ScopedEnv run("FAKE_PKEXEC_RUN", "1");
  LinuxPrivilegeBackend backend({}, fakeTool(dir, "pkexec"));
  for (const auto& name : kHardNames) {
    QString core = dir.filePath(name);
    ASSERT_TRUE(QFile::copy("/bin/true", core));
    EXPECT_FALSE(runTask(checkCoreSetUid(backend, core))) << name.toStdString();
    EXPECT_EQ(runTask(authorizeCore(backend, core)), AuthorizeCode::success) << name.toStdString();
    EXPECT_EQ(runTask(authorizeCore(backend, core)), AuthorizeCode::none) << name.toStdString();
    auto calls = readLog(dir.filePath("log"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][2], "cap_net_admin,cap_net_raw+ep");
    EXPECT_EQ(calls[0][3], core.toStdString());
    QFile::remove(dir.filePath("log"));
  }
}

TEST(Privilege, LinuxCancelledPromptOrBrokenCheckGivesError) {
  QTemporaryDir dir;
  QString core = dir.filePath("core");
  ASSERT_TRUE(QFile::copy("/bin/true", core));
  ScopedEnv cancel("FAKE_PKEXEC_EXIT", "126");
  LinuxPrivilegeBackend cancelled({}, fakeTool(dir, "pkexec"));
  EXPECT_EQ(runTask(authorizeCore(cancelled, core)), AuthorizeCode::error);
  // A check tool that cannot start counts as not set up; a pkexec that cannot start is an error.
  LinuxPrivilegeBackend missing(dir.filePath("no-getcap"), dir.filePath("no-pkexec"));
  EXPECT_FALSE(runTask(checkCoreSetUid(missing, core)));
  EXPECT_EQ(runTask(authorizeCore(missing, core)), AuthorizeCode::error);
  // A relative path never reaches a privileged tool.
  EXPECT_EQ(runTask(authorizeCore(cancelled, "-r")), AuthorizeCode::error);
}

// macOS: stat is a fake answering with the ownership text; osascript decodes the statement and
// runs the shell command it holds, with chown and chmod being fakes that log their arguments.
TEST(Privilege, MacCommandsGetEachPathAsOneUnchangedArgument) {
  QTemporaryDir dir;
  QDir bin(dir.filePath("bin"));
  ASSERT_TRUE(QDir().mkpath(bin.path()));
  fakeTool(dir, "bin/chown");
  fakeTool(dir, "bin/chmod");
  ScopedEnv path("PATH", (bin.path() + ":" + qgetenv("PATH")).toUtf8());
  ScopedEnv log("FAKE_LOG", dir.filePath("log").toUtf8());
  ScopedEnv owner("FAKE_STAT_OUTPUT", "me:staff -rwxr-xr-x\n");
  MacPrivilegeBackend backend(fakeTool(dir, "stat"), testdata("fake_osascript"));
  for (const auto& name : kHardNames) {
    std::string core = ("/Applications/My App/" + name + "/VantorelCore").toStdString();
    EXPECT_EQ(runTask(authorizeCore(backend, QString::fromStdString(core))), AuthorizeCode::success) << core;
    using Call = std::vector<std::string>;
    auto calls = readLog(dir.filePath("log"));
    ASSERT_EQ(calls.size(), 3u) << core;
    EXPECT_EQ(calls[0], (Call{"stat", "-f", "%Su:%Sg %Sp", core}));
    EXPECT_EQ(calls[1], (Call{"chown", "root:admin", core}));
    EXPECT_EQ(calls[2], (Call{"chmod", "u+s,a+x", core}));
    QFile::remove(dir.filePath("log"));
  }
}

TEST(Privilege, MacOutcomes) {
  QTemporaryDir dir;
  struct Case {
    const char* statOut;
    const char* osascriptExit;
    AuthorizeCode code;
  } cases[] = {
      {"root:admin -rwsr-sr-x\n", "", AuthorizeCode::none},
      {"root:wheel -rwsr-xr-x\n", "1", AuthorizeCode::error},  // the prompt was cancelled
      {"", "", AuthorizeCode::success},                        // stat failed: the prompt follows
  };
  for (const auto& c : cases) {
    ScopedEnv out("FAKE_STAT_OUTPUT", c.statOut);
    ScopedEnv exit("FAKE_STAT_EXIT", *c.statOut ? "0" : "1");
    ScopedEnv cancel("FAKE_OSASCRIPT_EXIT", c.osascriptExit);
    ScopedEnv path("PATH", (dir.path() + ":" + qgetenv("PATH")).toUtf8());
    fakeTool(dir, "chown");
    fakeTool(dir, "chmod");
    MacPrivilegeBackend backend(fakeTool(dir, "stat"), testdata("fake_osascript"));
    EXPECT_EQ(runTask(authorizeCore(backend, "/Applications/VantorelCore")), c.code) << c.statOut;
  }
}

}  // namespace
}  // namespace vantorel::app::system
