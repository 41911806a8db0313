/*
 * Holds the two message tables and finds one by locale name or a text by key. Exact lookup is the
 * base, and the looser match uses it both as its test and to fetch the result.
 */
#include "i18n/messages.h"

#include <algorithm>

#include "i18n/locale_match.h"

namespace vantorel::app::i18n {
namespace {
#include "message_tables.inc"
}  // namespace

std::optional<std::string_view> MessageTable::operator[](std::string_view key) const {
  // Finds the first entry not below key; that entry may be a different key or the end, hence the
  // check after it.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const MessageEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return std::nullopt;
  return it->text;
}

const MessageTable& enMessages() {
  // Built on the first call and kept for the process, so returned references and pointers stay
  // valid.
  static const MessageTable table("en", kEnglishEntries);
  return table;
}

const MessageTable& zhCnMessages() {
  static const MessageTable table("zh_CN", kChineseEntries);
  return table;
}

const MessageTable* findExact(std::string_view localeName) {
  if (localeName == "en") return &enMessages();
  if (localeName == "zh_CN") return &zhCnMessages();
  return nullptr;
}

bool localeExists(std::string_view localeName) noexcept {
  try {
    return findExact(localeName) != nullptr;
  } catch (...) {
    return false;
  }
}

const MessageTable* findMessagesFor(std::string_view localeName) {
  auto matched = matchLocale(localeName, [](const std::string& n) { return localeExists(n); });
  return matched ? findExact(*matched) : nullptr;
}

}  // namespace vantorel::app::i18n
