#include "i18n/localized_messages.h"

#include <QLocale>
#include <array>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "i18n/locale_match.h"

namespace vantorel::app::i18n {
namespace {

// Deprecated codes and their preferred values in the IANA subtag registry.
std::string preferredLanguage(const std::string& code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> map{
      {{"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}}};
  for (auto [from, to] : map) {
    if (code == from) return std::string(to);
  }
  return code;
}

std::string preferredRegion(const std::string& code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> map{
      {{"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"}}};
  for (auto [from, to] : map) {
    if (code == from) return std::string(to);
  }
  return code;
}

std::unique_ptr<MessageRegistry>& registrySlot() {
  static std::unique_ptr<MessageRegistry> r;
  return r;
}

// Every instance a load made: a later load makes a new current one, while references to the
// earlier ones stay good.
std::vector<std::unique_ptr<LocalizedMessages>>& madeInstances() {
  static std::vector<std::unique_ptr<LocalizedMessages>> made;
  return made;
}

}  // namespace

LocaleParts platformLocale() {
  // name() is language_COUNTRY without the script ("zh_CN", not "zh_Hans_CN"), as the platform
  // names its locale; the script would keep Chinese users from their table.
  QString name = QLocale::system().name();
  LocaleParts id;
  qsizetype sep = name.indexOf(u'_');
  id.language = name.left(sep < 0 ? name.size() : sep).toStdString();
  if (sep >= 0) id.country = name.mid(sep + 1).toStdString();
  return id;
}

std::string localeNameOf(const LocaleParts& locale) {
  std::string name = preferredLanguage(locale.language);
  if (!(locale.country && locale.country->empty())) {
    if (locale.script) name += "_" + *locale.script;
    if (locale.country) name += "_" + preferredRegion(*locale.country);
  }
  return canonicalLocaleName(name);
}

MessageRegistry* MessageRegistry::instance() { return registrySlot().get(); }

MessageRegistry& MessageRegistry::create() {
  auto& r = registrySlot();
  if (!r) r = std::make_unique<MessageRegistry>();
  return *r;
}

void MessageRegistry::registerLocale(const std::string& name) {
  if (tables_.contains(name)) return;
  const MessageTable* table = findMessagesFor(name);
  tables_.emplace(name, table);
  tables_.emplace(canonicalLocaleName(name), table);
}

std::string MessageRegistry::lookup(std::string_view key, std::string_view defaultText) const {
  auto matched = matchLocale(defaultLocale_, [this](const std::string& n) { return tables_.contains(n); });
  if (matched) {
    const MessageTable* table = tables_.find(*matched)->second;
    if (table) {
      if (auto text = (*table)[key]) return std::string(*text);
    }
  }
  return std::string(defaultText);
}

bool loadLocale(const LocaleParts& locale) {
  std::string name = localeNameOf(locale);
  auto matched = matchLocale(name, [](const std::string& n) { return n == "en" || n == "zh_CN"; });
  if (matched) MessageRegistry::create().registerLocale(*matched);
  // The default locale is set whether or not a table matched: with none registered for it, every
  // text reads its English default.
  MessageRegistry::create().setDefaultLocale(name);
  madeInstances().push_back(std::make_unique<LocalizedMessages>());
  return matched.has_value();
}

bool loadLocaleSetting(const std::optional<std::string>& localeText) {
  return loadLocale(parseLocale(localeText).value_or(platformLocale()));
}

const LocalizedMessages& LocalizedMessages::current() {
  auto& made = madeInstances();
  if (made.empty()) throw std::logic_error("messages read before the locale was loaded");
  return *made.back();
}

std::string LocalizedMessages::read(std::string_view key, std::string_view defaultText) {
  const MessageRegistry* registry = MessageRegistry::instance();
  return registry ? registry->lookup(key, defaultText) : std::string(defaultText);
}

}  // namespace vantorel::app::i18n
