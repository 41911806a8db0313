#include "desktop/app_preferences.h"

#include <QDir>
#include <exception>

namespace vantorel::app::desktop {

AppPreferences& AppPreferences::instance() {
  static AppPreferences p;
  return p;
}

AppPreferences::AppPreferences(const AppDirectories& dirs) {
  // Any failure, the home directory's included, means no store: start-up then offers to clear it.
  spawn([](const AppDirectories& dirs, Completer<PreferencesStorePtr> done) -> Task<> {
    try {
      done.complete(PreferencesStore::load(co_await preferencesStorePath(dirs)));
    } catch (...) {
      done.complete(nullptr);
    }
  }(dirs, store_), "load preferences");
}

Task<bool> AppPreferences::isPreferencesLoaded() const { co_return (co_await store_) != nullptr; }

Task<QString> preferencesStorePath(const AppDirectories& dirs) {
  co_return QDir(co_await dirs.homePath()).filePath(PreferencesStore::kFileName);
}

}  // namespace vantorel::app::desktop
