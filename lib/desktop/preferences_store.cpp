#include "desktop/preferences_store.h"

#include <QFileInfo>
#include <QSettings>

#include "runtime/errors.h"

namespace vantorel::app::desktop {
namespace {

QString qkey(std::string_view key) { return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())); }

}  // namespace

PreferencesStore::PreferencesStore(std::unique_ptr<QSettings> settings) : settings_(std::move(settings)) {}

PreferencesStore::~PreferencesStore() = default;

std::shared_ptr<PreferencesStore> PreferencesStore::load(const QString& path) {
  QFileInfo info(path);
  // QSettings takes an unreadable path for an empty store; that would hide a broken one.
  if (info.exists() && (!info.isFile() || !info.isReadable())) return nullptr;
  auto settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
  // With an application object QSettings reads lazily: reading the keys makes it parse now.
  settings->allKeys();
  if (settings->status() != QSettings::NoError) return nullptr;
  return std::shared_ptr<PreferencesStore>(new PreferencesStore(std::move(settings)));
}

std::optional<std::string> PreferencesStore::getString(std::string_view key) const {
  QVariant v = settings_->value(qkey(key));
  // A hand-edited value with bare commas reads as a list: it is no text this app wrote.
  if (!v.isValid() || v.typeId() != QMetaType::QString) return std::nullopt;
  return v.toString().toStdString();
}

void PreferencesStore::setString(std::string_view key, std::string_view value) {
  const QString k = qkey(key);
  const QString text = QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
  // The text it holds already is not written again: a write locks, syncs and replaces the file on
  // the loop (tens of milliseconds on a busy disk), and every signed-out start stored its login
  // state unchanged just before its first frame.
  const QVariant held = settings_->value(k);
  if (held.isValid() && held.typeId() == QMetaType::QString && held.toString() == text && onDisk()) return;
  settings_->setValue(k, text);
  save();
}

void PreferencesStore::remove(std::string_view key) {
  const QString k = qkey(key);
  if (!settings_->contains(k) && onDisk()) return;
  settings_->remove(k);
  save();
}

bool PreferencesStore::onDisk() const { return QFileInfo::exists(settings_->fileName()); }

QString PreferencesStore::path() const { return settings_->fileName(); }

void PreferencesStore::save() {
  settings_->sync();
  if (settings_->status() != QSettings::NoError) {
    throw AppError("cannot write the preferences store " + path().toStdString());
  }
}

}  // namespace vantorel::app::desktop
