#pragma once
// How the core's reply to each action is delivered to the waiting request.
#include <optional>
#include <string_view>

namespace vantorel::app::core {

enum class ReplyKind {
  Message,      // a pushed message: its data is the JSON text of the message
  Truth,        // the data must be a truth value
  PassThrough,  // the data is handed on unchanged
  Text,         // the data must be a text
};

// The kind of an action's reply by the action's name; nothing for a name that is no action.
std::optional<ReplyKind> replyKindOf(std::string_view method);

}  // namespace vantorel::app::core
