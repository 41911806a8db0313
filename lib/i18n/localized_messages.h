#pragma once
// Which table the app reads its shared dialog texts from: the message registry (tables by locale
// name and the default locale), loading a locale at start-up, and LocalizedMessages, whose
// accessors always answer (the English default when no table matches or the key is missing).
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "i18n/messages.h"
#include "model/config.h"

namespace vantorel::app::i18n {

// The locale the platform runs in (language and country, as the system names it).
LocaleParts platformLocale();

// The name a locale is loaded under: the language alone when the country is present but empty,
// else language, script and country joined by "_", with deprecated codes replaced by their
// current ones ("iw" -> "he", "DD" -> "DE"); then canonicalised.
std::string localeNameOf(const LocaleParts& locale);

class MessageRegistry {
 public:
  // The registry, once the first load has made it; none before.
  static MessageRegistry* instance();
  static MessageRegistry& create();

  // Registers the table that findMessagesFor gives for name, under name and its canonical form;
  // a name already registered is left alone.
  void registerLocale(const std::string& name);
  void setDefaultLocale(std::string name) { defaultLocale_ = std::move(name); }
  const std::string& defaultLocale() const { return defaultLocale_; }
  // The text of key in the table matching the default locale, else defaultText.
  std::string lookup(std::string_view key, std::string_view defaultText) const;

 private:
  std::map<std::string, const MessageTable*, std::less<>> tables_;
  std::string defaultLocale_;
};

// Loads a locale for the app's messages: registers its table when it matches "en" or "zh_CN",
// makes its name the default locale and a new LocalizedMessages the current one. False when no
// table matches (every text then reads its English default).
bool loadLocale(const LocaleParts& locale);
// Start-up's load: the locale text of the settings when it parses (parseLocale), else the
// platform's locale.
bool loadLocaleSetting(const std::optional<std::string>& localeText);

class LocalizedMessages {
 public:
  // The instance the last load made (earlier ones stay valid); reading before any load is a
  // programming error.
  static const LocalizedMessages& current();

  std::string confirm() const { return read("confirm", "Confirm"); }
  std::string cancel() const { return read("cancel", "Cancel"); }
  std::string add() const { return read("add", "Add"); }
  std::string profile() const { return read("profile", "Profile"); }
  std::string doYouWantToPass() const { return read("doYouWantToPass", "Do you want to pass"); }
  std::string create() const { return read("create", "Create"); }
  std::string tip() const { return read("tip", "tip"); }
  std::string cacheCorrupt() const { return read("cacheCorrupt", "The cache is corrupt. Do you want to clear it?"); }
  std::string pleaseUploadValidQrcode() const {
    return read("pleaseUploadValidQrcode", "Please upload a valid QR code");
  }

  // Title of the profile-import question: the two words run together ("AddProfile", "添加配置").
  std::string importProfileTitle() const { return add() + profile(); }

 private:
  static std::string read(std::string_view key, std::string_view defaultText);
};

}  // namespace vantorel::app::i18n
