#pragma once
// Fixtures the app's tests share: one home for the whole test program, a profile with the node
// group, and a started core with that profile applied under an app controller.
#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include "control/app_controller.h"
#include "control/profile_files.h"
#include "core/core_client.h"
#include "core/core_facade.h"
#include "desktop/app_directories.h"
#include "model/config.h"
#include "testing/loop.h"

namespace vantorel::app::testing {

// The app's directories are a process-wide singleton: every test of a program uses this home.
inline QString useTestHome() {
  static QTemporaryDir dir;
  static bool set = [] {
    desktop::AppDirectories::setHomeOverride(dir.path());
    return true;
  }();
  (void)set;
  return dir.path();
}

// The node group the home screens read, with two members the core always has.
inline constexpr const char* kNodeGroupProfile = R"(proxies: []
proxy-groups:
  - name: 节点选择
    type: select
    proxies: [DIRECT, REJECT]
rules:
  - MATCH,节点选择
)";

// A core and its app controller. Starting the core is the slow part, so a suite shares one.
struct TestCore {
  explicit TestCore(const char* program) : client(program) {}
  ZelvoConfig engine;
  Config config;
  ProxiesState proxies;
  RuntimeState runtime;
  core::CoreClient client;
  core::CoreFacade facade{client};
  AppController app{facade, engine, config, proxies, runtime};

  // Once connected: stores the profile as the current one, gives the core a free mixed port and
  // applies everything.
  void applyProfile(const char* yaml) {
    Profile p = runTask(saveProfileBytes(facade, newProfile(""), yaml));
    config.saveProfile(p);
    config.setCurrentProfileId(p.id);
    engine.setMixedPort(freeLoopbackPort());
    runTask(app.global().initCoreAndApply());
  }
};

}  // namespace vantorel::app::testing
