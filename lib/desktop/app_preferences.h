#pragma once
// The loaded preferences store, shared by everyone who waits for it, and the saved settings that
// start-up reads from it. A store that fails to load stays none for the rest of the run.
#include <QString>
#include <memory>

#include "desktop/app_directories.h"
#include "desktop/preferences_store.h"
#include "model/config.h"
#include "model/zelvo_config.h"
#include "runtime/async.h"
#include "runtime/completer.h"

namespace vantorel::app::desktop {

using PreferencesStorePtr = std::shared_ptr<PreferencesStore>;

class AppPreferences {
 public:
  // The process's preferences, loaded at first use.
  static AppPreferences& instance();

  // Starts loading the store in dirs' home directory.
  explicit AppPreferences(const AppDirectories& dirs = AppDirectories::instance());

  // The store, or none when it did not load.
  Task<PreferencesStorePtr> store() const { co_return co_await store_; }
  Task<bool> isPreferencesLoaded() const;

  // The engine settings saved under "zelvo_config"; none when there is no store or no text.
  // Text that is not a JSON object fails the read (a malformed "dns" falls back to its defaults).
  Task<std::unique_ptr<ZelvoConfig>> readZelvoConfig() const;
  // The app settings saved under "config", printed on the console first with secret values
  // masked; none when there is no store or no text. Fails as readZelvoConfig does.
  Task<std::unique_ptr<Config>> readConfig() const;

 private:
  Completer<PreferencesStorePtr> store_;
};

// The path of the preferences store's file in the home directory.
Task<QString> preferencesStorePath(const AppDirectories& dirs = AppDirectories::instance());

}  // namespace vantorel::app::desktop
