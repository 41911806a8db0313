#pragma once
// The app's two message tables, English ("en") and Simplified Chinese ("zh_CN"), generated from
// messages.tsv. Both hold the same keys; no message takes arguments.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantorel::app::i18n {

struct MessageEntry {
  std::string_view key;
  std::string_view text;
};

class MessageTable {
 public:
  MessageTable(std::string_view localeName, std::span<const MessageEntry> entries)
      : localeName_(localeName), entries_(entries) {}

  std::string_view localeName() const { return localeName_; }
  // The message under key, or none when the table lacks it.
  std::optional<std::string_view> operator[](std::string_view key) const;
  // Every entry, ascending by key.
  std::span<const MessageEntry> entries() const { return entries_; }

 private:
  std::string_view localeName_;
  std::span<const MessageEntry> entries_;
};

const MessageTable& enMessages();
const MessageTable& zhCnMessages();

// The table of exactly this locale name ("en", "zh_CN"; case counts), or none.
const MessageTable* findExact(std::string_view localeName);
// Whether findExact has a table; false when looking fails.
bool localeExists(std::string_view localeName) noexcept;
// The table of the known locale that localeName matches (see matchLocale), or none.
const MessageTable* findMessagesFor(std::string_view localeName);

}  // namespace vantorel::app::i18n
