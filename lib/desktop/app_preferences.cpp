#include "desktop/app_preferences.h"

#include <QDir>
#include <array>
#include <exception>
#include <optional>
#include <string>

#include <boost/json/serialize.hpp>

#include "model/values.h"
#include "runtime/console.h"

namespace vantorel::app::desktop {
namespace {

// Members whose values are secrets: the backup server's password, and links, which carry the
// subscription's access token.
bool isSecretKey(std::string_view key) {
  static constexpr std::array<std::string_view, 5> keys{"password", "secret", "token", "url", "uri"};
  for (auto k : keys) {
    if (key == k) return true;
  }
  return false;
}

// A copy of v with every text under a secret key replaced by "***".
boost::json::value masked(const boost::json::value& v) {
  if (const auto* o = v.if_object()) {
    boost::json::object out;
    for (const auto& [k, member] : *o) {
      out[k] = member.is_string() && isSecretKey(k) ? boost::json::value("***") : masked(member);
    }
    return out;
  }
  if (const auto* a = v.if_array()) {
    boost::json::array out;
    for (const auto& item : *a) out.push_back(masked(item));
    return out;
  }
  return v;
}

Task<std::optional<std::string>> savedText(const AppPreferences& prefs, std::string_view key) {
  PreferencesStorePtr store = co_await prefs.store();
  co_return store ? store->getString(key) : std::nullopt;
}

}  // namespace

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
    shown = toJsonText(masked(decoded));
  } catch (const std::exception&) {
    shown = boost::json::serialize(masked(decoded));  // a number the app's writer refuses
  }
  consolePrint("configString----------------" + shown);
  consolePrint("configMap----------------" + shown);
  co_return Config::fromJson(decoded);
}

Task<QString> preferencesStorePath(const AppDirectories& dirs) {
  co_return QDir(co_await dirs.homePath()).filePath(PreferencesStore::kFileName);
}

}  // namespace vantorel::app::desktop
