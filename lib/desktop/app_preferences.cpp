#include "desktop/app_preferences.h"

#include <QDir>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "desktop/secret_mask.h"
#include "model/values.h"
#include "runtime/console.h"

namespace vantorel::app::desktop {
namespace {

Task<std::optional<std::string>> savedText(const AppPreferences& prefs, std::string_view key) {
  PreferencesStorePtr store = co_await prefs.store();
  co_return store ? store->getString(key) : std::nullopt;
}

}  // namespace

AppPreferences& AppPreferences::instance() {
  // One per home: a new home (tests) gets its own; each stays for whoever holds it.
  static std::vector<std::pair<const AppDirectories*, std::unique_ptr<AppPreferences>>> all;
  const AppDirectories& dirs = AppDirectories::instance();
  if (all.empty() || all.back().first != &dirs) all.emplace_back(&dirs, std::make_unique<AppPreferences>(dirs));
  return *all.back().second;
}

AppPreferences::AppPreferences(const AppDirectories& dirs) {
  // Any failure, the home directory's included, means no store: start-up then offers to clear it.
  spawn(
      [](const AppDirectories& dirs, Completer<PreferencesStorePtr> done) -> Task<> {
        try {
          done.complete(PreferencesStore::load(co_await preferencesStorePath(dirs)));
        } catch (...) {
          done.complete(nullptr);
        }
      }(dirs, store_),
      "load preferences");
}

Task<bool> AppPreferences::isPreferencesLoaded() const { co_return (co_await store_) != nullptr; }

Task<std::unique_ptr<ZelvoConfig>> AppPreferences::readZelvoConfig() const {
  auto text = co_await savedText(*this, "zelvo_config");
  if (!text) co_return std::unique_ptr<ZelvoConfig>();
  co_return ZelvoConfig::fromJson(parseJsonText(*text));
}

Task<std::unique_ptr<Config>> AppPreferences::readConfig() const {
  auto text = co_await savedText(*this, "config");
  if (!text) {
    consolePrint(std::string_view("configString----------------null"));
    co_return std::unique_ptr<Config>();
  }
  // The saved text holds passwords and subscription links: it is printed only decoded and masked.
  boost::json::value decoded;
  try {
    decoded = parseJsonText(*text);
  } catch (...) {
    consolePrint("configString----------------(not JSON, " + std::to_string(text->size()) + " bytes)");
    throw;
  }
  std::string shown;
  try {
    shown = toJsonText(maskSecrets(decoded));
  } catch (const std::exception&) {
    shown = boost::json::serialize(maskSecrets(decoded));  // a number the app's writer refuses
  }
  consolePrint("configString----------------" + shown);
  consolePrint("configMap----------------" + shown);
  co_return Config::fromJson(decoded);
}

Task<QString> preferencesStorePath(const AppDirectories& dirs) {
  co_return QDir(co_await dirs.homePath()).filePath(PreferencesStore::kFileName);
}

}  // namespace vantorel::app::desktop
