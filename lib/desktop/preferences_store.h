#pragma once
// The platform's key-value preferences store: an ini file in the app's home directory (QSettings).
// Values are texts; the login state, the account name and the last chosen proxy live here.
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QSettings;

namespace vantorel::app::desktop {

class PreferencesStore {
 public:
  // The store's file name in the home directory.
  static constexpr const char* kFileName = "preferences.ini";

  // Opens the store at path; none when the file exists but cannot be read or is not a valid
  // store. A missing file is an empty store.
  static std::shared_ptr<PreferencesStore> load(const QString& path);

  ~PreferencesStore();

  std::optional<std::string> getString(std::string_view key) const;
  // Stores and writes the file at once; fails with AppError when it cannot be written. A text the
  // store holds already, or the removal of a key it does not hold, leaves the file as it is (unless
  // the file has gone: it is written again).
  void setString(std::string_view key, std::string_view value);
  void remove(std::string_view key);
  QString path() const;

 private:
  explicit PreferencesStore(std::unique_ptr<QSettings> settings);
  void save();
  bool onDisk() const;

  std::unique_ptr<QSettings> settings_;
};

}  // namespace vantorel::app::desktop
